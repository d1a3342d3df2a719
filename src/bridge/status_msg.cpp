/*
 * Builds one JSON object describing the bridge's state in a buffer the caller supplies, without
 * allocating. status_format first checks the bounds of its input, then sends every piece through
 * one writer, which counts the bytes stored and remembers an overflow, so the steps in between
 * need no error checks. Strings are escaped and broken UTF-8 is replaced on the way. The result is
 * the byte count or a negative errno value, and no terminating zero is added.
 */
#include "bridge/status_msg.h"

#include <errno.h>
#include <string.h>

#include "bridge/session_log.h"

namespace {

// Each table is indexed by the enum's numeric value, so its order must follow the enum. Entry 0
// also serves as the fallback for values out of range.
const char* const PARITY_NAMES[] = {"none", "odd", "even", "mark", "space"};
const char* const STOP_NAMES[] = {"1", "1.5", "2"};
const char* const FLOW_NAMES[] = {"none", "xonxoff", "hardware"};
const char* const KIND_NAMES[] = {"RAW", "TLS", "WS", "WSS", "TELNET", "TELNETS", "UDP"};

// Appends to out[0..room); remembers that something did not fit.
struct writer {
    char* out;
    uint64_t room;
    // Counts stored bytes only, so after an overflow it does not tell how much room would have
    // been enough.
    uint64_t n = 0;
    bool b_full = false;

    void put(char c) {
        if (n < room)
            out[n++] = c;
        else
            b_full = true;
    }
    void raw(const char* s) {
        while (*s != 0) put(*s++);
    }
    void number(uint64_t v) {
        // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
        char digits[20];
        int k = 0;
        // Digits come out lowest first, 407 as 7, 0, 4, and are put in reverse. Testing at the end
        // lets 0 still yield one digit.
        do {
            digits[k++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0) put(digits[--k]);
    }
    void key_number(const char* key, uint64_t v) {
        raw(key);
        number(v);
    }
    void hex4(unsigned v) {
        const char* hex = "0123456789abcdef";
        raw("\\u");
        for (int shift = 12; shift >= 0; shift -= 4) put(hex[(v >> shift) & 0xF]);
    }
    void text(const char* s);
    // Filling the room exactly is a success; only a byte that was refused, or a count too large
    // for int, gives -ENOSPC.
    int done() const { return b_full || n > 0x7FFFFFFF ? -ENOSPC : int(n); }
};

// Length of the well-formed UTF-8 character at s (terminated by a zero
// byte, which never continues one), or 0.
int utf8_length(const unsigned char* s) {
    unsigned char c = s[0];
    unsigned char lo = 0x80, hi = 0xBF;
    int need;
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i <= need; ++i) {
        // The terminating zero is below lo, so a character cut short by the end of the string
        // stops here and nothing past it is read.
        if (s[i] < lo || s[i] > hi) return 0;
        // The narrowed range applies to the second byte only.
        lo = 0x80, hi = 0xBF;
    }
    return need + 1;
}

void writer::text(const char* s) {
    put('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s != nullptr ? s : "");
    while (*p != 0) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            put('\\');
            put(char(c));
        } else if (c == '\n') {
            raw("\\n");
        } else if (c == '\r') {
            raw("\\r");
        } else if (c == '\t') {
            raw("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            hex4(c);
        } else if (c >= 0x80) {
            int k = utf8_length(p);
            if (k == 0) {
                // Only one byte is skipped, so the scan resumes at the next: E2 82 41 gives two
                // replacement characters, then A.
                hex4(0xFFFD);
                ++p;
                continue;
            }
            for (int i = 0; i < k; ++i) put(char(p[i]));
            p += k;
            continue;
        } else {
            put(char(c));
        }
        ++p;
    }
    put('"');
}

bool within(const char* s, uint32_t max) {
    // Looks at no more than max + 1 bytes, so an overlong string is not scanned to its end. Null
    // passes, as text writes it as an empty string.
    return s == nullptr || strnlen(s, size_t(max) + 1) <= max;
}

template <typename E, uint64_t N>
const char* name_in(const char* const (&names)[N], E v) {
    // A negative value turns into a huge unsigned one and also gets entry 0.
    return uint64_t(v) < N ? names[v] : names[0];
}

} // namespace

const char* status_kind_name(G_STATUS_CLIENT_KIND_E kind) {
    return name_in(KIND_NAMES, kind);
}

int status_format(const G_STATUS& status, char* out, uint64_t room) {
    // All checks come before the first write, so -EINVAL leaves out untouched, whereas -ENOSPC
    // leaves a truncated object in it.
    if (!within(status.version, G_STATUS_VERSION_MAX) || !within(status.com.path, G_STATUS_PATH_MAX) ||
        status.client_count > G_STATUS_CLIENTS_MAX || (status.client_count > 0 && status.clients == nullptr))
        return -EINVAL;
    for (uint32_t i = 0; i < status.client_count; ++i)
        if (!within(status.clients[i].peer, G_STATUS_PEER_MAX)) return -EINVAL;

    writer w{out, room};
    const G_STATUS_COM& com = status.com;
    w.raw("{\"version\":");
    w.text(status.version);
    w.raw(",\"com\":{\"path\":");
    w.text(com.path);
    w.raw(com.b_serial ? ",\"kind\":\"serial\"" : ",\"kind\":\"fifo\"");
    w.key_number(",\"settings\":{\"speed\":", com.speed);
    w.key_number(",\"data\":", com.data);
    w.raw(",\"parity\":");
    w.text(name_in(PARITY_NAMES, com.parity));
    w.raw(",\"stop\":");
    w.text(name_in(STOP_NAMES, com.stop));
    w.raw(",\"flow\":");
    w.text(name_in(FLOW_NAMES, com.flow));
    // The first brace closes settings, the last one closes com.
    w.raw(com.b_open ? "},\"state\":\"open\"}" : "},\"state\":\"gone\"}");
    w.key_number(",\"uptime_s\":", status.uptime_s);
    w.key_number(",\"bytes_from_com\":", status.bytes_from_com);
    w.key_number(",\"bytes_to_com\":", status.bytes_to_com);
    w.raw(",\"clients\":[");
    for (uint32_t i = 0; i < status.client_count; ++i) {
        const G_STATUS_CLIENT& c = status.clients[i];
        if (i > 0) w.put(',');
        w.key_number("{\"slot\":", c.slot);
        w.raw(",\"kind\":");
        w.text(status_kind_name(c.kind));
        w.raw(",\"peer\":");
        w.text(c.peer);
        w.raw(c.b_rw ? ",\"role\":\"rw\"" : ",\"role\":\"ro\"");
        char since[G_LOG_TIME_SIZE];
        since[log_format_time(c.since, since)] = 0;
        w.raw(",\"since\":");
        w.text(since);
        w.key_number(",\"bytes_in\":", c.bytes_in);
        w.key_number(",\"bytes_out\":", c.bytes_out);
        w.raw(c.b_suspended ? ",\"suspended\":true}" : ",\"suspended\":false}");
    }
    w.key_number("],\"cut_behind\":", status.cut_behind);
    w.put('}');
    return w.done();
}
