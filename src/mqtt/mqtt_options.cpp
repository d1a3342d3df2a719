/*
 * Turns MQTT settings text into checked values and COM bytes into message payloads. The URL and
 * login parsers fill a local struct and copy it to the caller's only on success, so a refused
 * input leaves the previous value untouched. The encoders work as a pair: the size function gives
 * the room needed, and the encoder then writes that form into the caller's buffer without a bound
 * check or a terminator. The topic builder cleans the host and device separately before joining
 * them, so neither can add a level.
 */
#include "mqtt/mqtt_options.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const char* mqtt_parse_url(const char* text, G_MQTT_URL& out) {
    G_MQTT_URL u;
    const char* p;
    if (strncmp(text, "mqtt://", 7) == 0) {
        p = text + 7;
    } else if (strncmp(text, "mqtts://", 8) == 0) {
        p = text + 8;
        u.b_tls = true;
    } else {
        return "not mqtt://host[:port] or mqtts://host[:port]";
    }
    const char* host_end;
    const char* rest;
    if (*p == '[') {
        host_end = strchr(p, ']');
        if (host_end == nullptr) return "an IPv6 host lacks its ']'";
        ++p;
        rest = host_end + 1;
        // p already stands past the '[', so "[]" is caught here as an empty host.
        if (host_end == p) return "no host";
        for (const char* q = p; q < host_end; ++q) {
            const char c = *q;
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return "not an IPv6 address in [ ]";
        }
    } else {
        host_end = p;
        while (*host_end != 0 && *host_end != ':' && *host_end != '/') ++host_end;
        rest = host_end;
        if (host_end == p) return "no host";
        for (const char* q = p; q < host_end; ++q) {
            const char c = *q;
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'))
                return "not a host name or address";
        }
    }
    const size_t len = size_t(host_end - p);
    // The length must stay below the array size, which leaves room for the terminator written
    // after the copy.
    if (len >= sizeof(u.host)) return "the host name is too long";
    memcpy(u.host, p, len);
    u.host[len] = 0;
    // The scheme picks the customary port, 8883 with TLS and 1883 without; an explicit port
    // replaces it below.
    u.port = u.b_tls ? 8883 : 1883;
    if (*rest == ':') {
        ++rest;
        unsigned v = 0;
        if (*rest < '0' || *rest > '9') return "not a port (1..65535)";
        while (*rest >= '0' && *rest <= '9') {
            v = v * 10 + unsigned(*rest - '0');
            // Checked after each digit, so v is at most 65535 before the next multiplication and
            // cannot overflow, however long the digits run.
            if (v > 65535) return "not a port (1..65535)";
            ++rest;
        }
        if (v == 0) return "not a port (1..65535)";
        u.port = uint16_t(v);
    }
    // A path means nothing to a broker: taken only when empty.
    if (*rest == '/') ++rest;
    if (*rest != 0) return "nothing may follow host[:port]";
    out = u;
    return nullptr;
}

int mqtt_read_login(const char* path, G_MQTT_LOGIN& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return -e;
    }
    // Asked of the open descriptor, so the file examined is the one read. A single group or other
    // bit refuses it: 0600 passes, 0640 does not.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -EPERM;
    }
    char text[600];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    // Saved before close, which may overwrite errno.
    const int e = errno;
    close(fd);
    if (n < 0) return -e;
    text[n] = 0;
    char* end = strpbrk(text, "\r\n");
    if (end != nullptr) *end = 0;
    char* colon = strchr(text, ':');
    // The first colon splits the line, so a password may hold colons: "a:b:c" is user "a",
    // password "b:c". An empty user is refused, an empty password is taken.
    if (colon == nullptr || colon == text) return -EINVAL;
    *colon = 0;
    if (strlen(text) >= sizeof(out.user) || strlen(colon + 1) >= sizeof(out.password)) return -EINVAL;
    G_MQTT_LOGIN l;
    strcpy(l.user, text);
    strcpy(l.password, colon + 1);
    // A plain memset of a buffer that is not read again could be optimized away.
    explicit_bzero(text, sizeof(text));
    out = l;
    return 0;
}

namespace {

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint64_t base64(const unsigned char* p, uint64_t n, char* out) {
    char* o = out;
    uint64_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        *o++ = B64[v >> 18];
        *o++ = B64[(v >> 12) & 63];
        *o++ = B64[(v >> 6) & 63];
        *o++ = B64[v & 63];
    }
    // One or two bytes left over are padded with '=' to a full group of four: the single byte 0x4D
    // becomes "TQ==".
    if (n - i == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        *o++ = B64[v >> 18];
        *o++ = B64[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        *o++ = B64[v >> 18];
        *o++ = B64[(v >> 12) & 63];
        *o++ = B64[(v >> 6) & 63];
        *o++ = '=';
    }
    return uint64_t(o - out);
}

// The sample time counts only by its length; any change to the JSON layout in mqtt_encode must be
// made here too.
constexpr uint64_t JSON_FIXED = sizeof("{\"t\":\"2026-12-19T05:56:44.123Z\",\"data\":\"\"}") - 1;

}  // namespace

uint64_t mqtt_encoded_size(G_MQTT_PAYLOAD_E e, uint64_t n) {
    switch (e) {
    case MQTT_PAYLOAD_HEX: return 2 * n;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    case MQTT_PAYLOAD_BASE64: return (n + 2) / 3 * 4;
    case MQTT_PAYLOAD_JSON: return JSON_FIXED + (n + 2) / 3 * 4;
    case MQTT_PAYLOAD_RAW: break;
    }
    return n;
}

uint64_t mqtt_encode(G_MQTT_PAYLOAD_E e, const char* p, uint64_t n, int64_t unix_ms, char* out) {
    // Unsigned, since a negative char would index outside the digit tables.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    switch (e) {
    case MQTT_PAYLOAD_HEX: {
        static const char digits[] = "0123456789abcdef";
        for (uint64_t i = 0; i < n; ++i) {
            out[2 * i] = digits[b[i] >> 4];
            out[2 * i + 1] = digits[b[i] & 15];
        }
        return 2 * n;
    }
    case MQTT_PAYLOAD_BASE64: return base64(b, n, out);
    case MQTT_PAYLOAD_JSON: {
        const time_t s = time_t(unix_ms / 1000);
        tm t;
        gmtime_r(&s, &t);
        char head[64];
        const int h = snprintf(head, sizeof(head), "{\"t\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\",\"data\":\"",
                               (t.tm_year + 1900) % 10000, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                               int(unix_ms % 1000));
        memcpy(out, head, size_t(h));
        // Base64 text needs no JSON escaping, whatever the device sent; it starts over snprintf's
        // terminator, which was not copied.
        uint64_t len = uint64_t(h) + base64(b, n, out + h);
        out[len++] = '"';
        out[len++] = '}';
        return len;
    }
    case MQTT_PAYLOAD_RAW: break;
    }
    memcpy(out, p, n);
    return n;
}

namespace {

// One topic level: no separator, no wildcard, never empty.
void level(const char* text, const char* fallback, char* out, uint64_t room) {
    if (text[0] == 0) text = fallback;
    uint64_t i = 0;
    for (; text[i] != 0 && i + 1 < room; ++i) {
        const char c = text[i];
        out[i] = c == '/' || c == '+' || c == '#' ? '_' : c;
    }
    out[i] = 0;
}

}  // namespace

void mqtt_default_topic(const char* host, const char* device, char* out, uint64_t room) {
    const char* slash = strrchr(device, '/');
    // "/dev/ttyUSB0" becomes "ttyUSB0"; with a trailing slash the whole path stays, and level()
    // turns its slashes into '_'.
    if (slash != nullptr && slash[1] != 0) device = slash + 1;
    char h[128];
    char d[128];
    level(host, "localhost", h, sizeof(h));
    level(device, "com", d, sizeof(d));
    snprintf(out, room, "tarvelin/%s/%s", h, d);
}
