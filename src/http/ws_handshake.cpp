// The opening handshakes, examined over the bytes assembled so far: nothing
// is consumed or changed, so the caller may call again after each receive.
#include "http/ws_handshake.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/addr.h"
#include "websocket/crypt.h"
#include "http/http_request.h"

namespace {

// The fixed text RFC 6455 has the server append to the client's key before hashing; another value
// would make clients reject the accept header.
constexpr char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr unsigned long ACCEPT_LENGTH = 28;  // base64 of a 20-byte SHA-1
constexpr uint64_t OLD_VALUE_MAX = 127;      // older handshake: Origin, Host and key digits
constexpr uint64_t OLD_BODY = 8;             // older handshake: key bytes after the blank line

using VIEW = G_HTTP_VIEW;
using REQUEST = G_HTTP_REQUEST;

// The lengths are compared first, so a mere prefix does not match and strncasecmp stays inside the
// unterminated view.
bool equals_nocase(const char* p, uint64_t n, const char* s) { return strlen(s) == n && strncasecmp(p, s, n) == 0; }

// host[:port] or [v6]:port. False when malformed.
bool split_authority(const char* p, uint64_t n, VIEW& host, uint32_t& port, bool& has_port) {
    // i ends up just past the host. The colons inside brackets are skipped as a block: "[::1]:80"
    // gives the host "[::1]", brackets included, and the port text "80".
    uint64_t i = 0;
    if (n > 0 && p[0] == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', n));
        if (close == nullptr) return false;
        i = static_cast<uint64_t>(close - p) + 1;
    } else {
        while (i < n && p[i] != ':') i++;
    }
    host = {p, i};
    has_port = i < n;
    port = 0;
    if (host.n == 0) return false;
    if (!has_port) return true;
    // After a closing bracket only a colon may follow, and a colon needs one to five digits after
    // it. Five digits reach at most 99999, so port cannot overflow before the range check at the
    // end.
    if (p[i] != ':' || n - i - 1 == 0 || n - i - 1 > 5) return false;
    for (uint64_t k = i + 1; k < n; k++) {
        if (p[k] < '0' || p[k] > '9') return false;
        port = port * 10 + static_cast<uint32_t>(p[k] - '0');
    }
    return port <= 65535;
}

// The page was served from this server: the origin's host and port are
// the ones the request was sent to.
bool same_origin(VIEW origin, VIEW host_header) {
    if (!host_header.present()) return false;
    const char* sep = nullptr;
    // Finds the first "://"; the bound i + 3 keeps memcmp inside the view. An origin without it,
    // such as the "null" browsers send for opaque origins, is never the same origin.
    for (uint64_t i = 0; i + 3 <= origin.n; i++) {
        if (memcmp(origin.p + i, "://", 3) == 0) {
            sep = origin.p + i;
            break;
        }
    }
    if (sep == nullptr) return false;
    const uint64_t scheme_n = static_cast<uint64_t>(sep - origin.p);
    uint32_t default_port;
    if (equals_nocase(origin.p, scheme_n, "http"))
        default_port = 80;
    else if (equals_nocase(origin.p, scheme_n, "https"))
        default_port = 443;
    else
        return false;
    VIEW oh, hh;
    uint32_t op, hp;
    bool o_has, h_has;
    if (!split_authority(sep + 3, origin.n - scheme_n - 3, oh, op, o_has) ||
        !split_authority(host_header.p, host_header.n, hh, hp, h_has))
        return false;
    if (!o_has) op = default_port;
    if (!h_has) hp = default_port;
    // IP literals as addresses: "[::1]" and "[0:0::1]" are one host.
    return op == hp && addr_same_host(oh.p, oh.n, hh.p, hh.n);
}

// The next entry of the --origin list at p (commas and blanks between
// entries): false when the list is done.
bool next_listed(const char*& p, const char*& start, uint64_t& len) {
    while (*p == ' ' || *p == ',') p++;
    if (*p == 0) return false;
    // An entry has at least one character here, because blanks, commas and the end were ruled out
    // above. p is left on the comma or the end, from where the next call goes on; start and len
    // are set only when true is returned.
    start = p;
    while (*p != 0 && *p != ',') p++;
    const char* end = p;
    while (end > start && end[-1] == ' ') end--;
    len = static_cast<uint64_t>(end - start);
    return true;
}

bool listed(VIEW origin, const char* origins) {
    if (origins == nullptr) return false;
    const char* start;
    uint64_t len;
    for (const char* p = origins; next_listed(p, start, len);) {
        if (len == 1 && *start == '*') return true;
        if (len == origin.n && memcmp(start, origin.p, len) == 0) return true;
    }
    return false;
}

bool origin_allowed(const REQUEST& r, const char* origins) {
    if (!r.origin.present()) return true;  // not a browser
    // The page's own origin stays allowed when a list is given; the list only adds to it.
    return listed(r.origin, origins) || same_origin(r.origin, r.host);
}

// 16 bytes in base64: 22 characters, the last of them carrying only 2 bits,
// then "==".
bool key_ok(VIEW key) {
    // The length test comes first, so an absent key fails before its null pointer is read.
    if (key.n != 24 || key.p[22] != '=' || key.p[23] != '=') return false;
    for (int i = 0; i < 22; i++) {
        const char c = key.p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    }
    // 22 characters carry 132 bits for 128 bits of key, so the last four must be zero. That leaves
    // the values 0, 16, 32 and 48, which are A, Q, g and w.
    return strchr("AQgw", key.p[21]) != nullptr;
}

// Leaves request_n alone, so the caller must have set it before refusing.
G_WS_REQUEST_E refuse(G_WS_ANSWER& a, uint16_t status) {
    a.status = status;
    a.version = 0;
    a.out_n = ws_http_error(a.out, sizeof(a.out), status);
    return WS_REQ_REFUSED;
}

// The origin is handed out as a pointer into the request bytes, so it is valid only as long as the
// caller keeps that buffer unchanged.
G_WS_REQUEST_E refuse_origin(G_WS_ANSWER& a, const REQUEST& r) {
    a.origin = r.origin.p;
    a.origin_n = static_cast<uint32_t>(r.origin.n);
    return refuse(a, 403);
}

G_WS_REQUEST_E answer_rfc6455(const REQUEST& r, const char* origins, G_WS_ANSWER& a) {
    a.request_n = r.head_n;
    // The version is judged before the key, so a client of another version gets the 426 that names
    // version 13 rather than a plain 400.
    if (!r.version.is("13")) return refuse(a, 426);
    if (!key_ok(r.key)) return refuse(a, 400);
    if (!origin_allowed(r, origins)) return refuse_origin(a, r);

    char accept[ACCEPT_LENGTH + 1];
    // The key is hashed as the 24 characters received, not as the 16 bytes they encode.
    if (calc_web_socket_key(r.key.p, static_cast<unsigned long>(r.key.n), accept) != ACCEPT_LENGTH)
        return refuse(a, 400);
    // Only the first offered protocol is echoed.
    uint64_t proto_n = 0;
    // The signed comparison stops at bytes from 0x80 up, which are negative, as well as at blanks
    // and control bytes. "chat, superchat" gives proto_n 4.
    if (r.protocol.present()) {
        while (proto_n < r.protocol.n && static_cast<signed char>(r.protocol.p[proto_n]) >= 0x21 &&
               r.protocol.p[proto_n] != ',')
            proto_n++;
    }
    int printed;
    // A name of 1024 bytes or more is left out of the answer and the upgrade still goes ahead. The
    // view has no terminator, hence the length given to the format.
    if (proto_n > 0 && proto_n < 1024)
        printed = snprintf(a.out, sizeof(a.out),
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %.*s\r\n\r\n",
                           accept, static_cast<int>(proto_n), r.protocol.p);
    else
        printed = snprintf(a.out, sizeof(a.out),
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: %s\r\n\r\n",
                           accept);
    // snprintf returns the length it wanted to write, so a value of the buffer size or more means
    // a cut response, which must not go out as a 101.
    if (printed <= 0 || static_cast<uint64_t>(printed) >= sizeof(a.out)) return refuse(a, 400);
    a.out_n = static_cast<uint32_t>(printed);
    a.version = 13;
    a.status = 101;
    return WS_REQ_UPGRADE;
}

// Key1/Key2: the number of its digits divided by its number of blanks.
// False when there is no blank or too many digits.
bool key_number(VIEW v, uint64_t& quotient) {
    // Digits are joined into one number wherever they stand, and other characters are ignored:
    // "1x2 3 4" gives 1234 and two blanks, so 617.
    uint64_t digits = 0;
    uint64_t spaces = 0;
    uint64_t value = 0;
    for (uint64_t i = 0; i < v.n; i++) {
        const char c = v.p[i];
        if (c == ' ') {
            spaces++;
        } else if (c >= '0' && c <= '9') {
            // 127 digits pass, the 128th refuses the key. Leading zeros count too.
            if (++digits > OLD_VALUE_MAX) return false;
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Saturating: a long digit string must not wrap into a small key.
            value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
        }
    }
    // Also keeps the division below from dividing by zero.
    if (spaces == 0) return false;
    quotient = value / spaces;
    return true;
}

// Most significant byte first, whatever the machine's byte order. Only the low 32 bits of v are
// written.
void put_be32(unsigned char* out, uint64_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

// Needs buf to hold the eight bytes after the header block; ws_examine_request makes sure of that
// before it calls.
G_WS_REQUEST_E answer_old(const REQUEST& r, const char* buf, const char* origins, G_WS_ANSWER& a) {
    a.request_n = r.head_n + OLD_BODY;
    // Both values are copied into the response, so their bounds also keep it far below the size of
    // out.
    if (!r.origin.present() || !r.host.present() || r.origin.n > OLD_VALUE_MAX || r.host.n > OLD_VALUE_MAX)
        return refuse(a, 400);
    if (!origin_allowed(r, origins)) return refuse_origin(a, r);
    uint64_t number1 = 0;
    uint64_t number2 = 0;
    if (!key_number(r.key1, number1) || !key_number(r.key2, number2)) return refuse(a, 400);

    // The hashed block is 16 bytes: number1 in 0 to 3, number2 in 4 to 7, and the eight body
    // bytes, taken as they came, in 8 to 15.
    unsigned char challenge[16];
    put_be32(challenge, number1);
    put_be32(challenge + 4, number2);
    memcpy(challenge + 8, buf + r.head_n, OLD_BODY);
    unsigned char digest[16];
    G_CRYPT crypto;
    crypto.init(1, 2);
    // The chain stops at the first failed step, so nothing is hashed in a context that did not
    // initialize. The digest is copied out before the context is released, and the release happens
    // on failure too.
    const bool ok = crypto.b_initialized && crypto.hash_data(0, challenge, sizeof(challenge)) == 0 &&
                    crypto.update_txt_hashes() == 0;
    if (ok) memcpy(digest, crypto.txt_hashes[0], sizeof(digest));
    crypto.free_context();
    if (!ok) return refuse(a, 400);

    const int printed = snprintf(a.out, sizeof(a.out),
                                 "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Origin: %.*s\r\n"
                                 "Sec-WebSocket-Location: ws://%.*s/\r\n"
                                 "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n",
                                 static_cast<int>(r.origin.n), r.origin.p, static_cast<int>(r.host.n), r.host.p);
    // The digest follows the blank line as raw bytes and overwrites the terminator snprintf left.
    // It may contain zeros, so the response must be sent by out_n and not as a string.
    if (printed <= 0 || static_cast<uint64_t>(printed) + sizeof(digest) > sizeof(a.out)) return refuse(a, 400);
    memcpy(a.out + printed, digest, sizeof(digest));
    a.out_n = static_cast<uint32_t>(printed) + sizeof(digest);
    a.version = 8;
    a.status = 101;
    return WS_REQ_UPGRADE;
}

// A host name as the Host header writes it, against one the machine has
// (with ".local" too when local is set).
bool same_name(const char* h, uint64_t n, const char* name, uint64_t name_n, bool local) {
    // An empty name, as from a host_name that is empty or starts with a dot, matches nothing;
    // otherwise a bare ".local" would match it.
    if (name_n == 0) return false;
    if (local) {
        // The length test guarantees six bytes at h + name_n. For the name "box", "BOX.local" has
        // n 9, which is 3 + 6, and is then compared as "BOX".
        if (n != name_n + 6 || strncasecmp(h + name_n, ".local", 6) != 0) return false;
        n = name_n;
    }
    return n == name_n && strncasecmp(h, name, n) == 0;
}

// With host_name "box.lan" the accepted forms are "box.lan", "box", "box.lan.local" and
// "box.local". Without a dot the label equals the full name and the tests merely repeat.
bool own_name(const char* h, uint64_t n, const char* host_name) {
    if (host_name == nullptr) return false;
    const uint64_t full = strlen(host_name);
    const char* dot = static_cast<const char*>(memchr(host_name, '.', full));
    const uint64_t label = dot != nullptr ? static_cast<uint64_t>(dot - host_name) : full;
    return same_name(h, n, host_name, full, false) || same_name(h, n, host_name, label, false) ||
           same_name(h, n, host_name, full, true) || same_name(h, n, host_name, label, true);
}

// The host of a --origin entry "scheme://host[:port]" is h's.
bool origin_host(const char* entry, uint64_t entry_n, const char* h, uint64_t h_n) {
    for (uint64_t i = 0; i + 3 <= entry_n; i++) {
        if (memcmp(entry + i, "://", 3) == 0) return addr_same_host(entry + i + 3, entry_n - i - 3, h, h_n);
    }
    // An entry without "://" yields no host and so admits none.
    return false;
}

// Unlike listed(), this looks only at the host of an entry; its scheme plays no part.
bool listed_host(const char* origins, const char* h, uint64_t n) {
    if (origins == nullptr) return false;
    const char* start;
    uint64_t len;
    for (const char* p = origins; next_listed(p, start, len);) {
        if (len == 1 && *start == '*') return true;
        if (origin_host(start, len, h, n)) return true;
    }
    return false;
}

}  // namespace

// ws_examine_request does not make this check, so a caller that wants it has to call this as well.
// A Host that cannot be split is refused before any name is compared.
bool ws_host_allowed(const G_HTTP_REQUEST& r, const char* origins, const char* host_name) {
    if (!r.host.present()) return true;
    const char* h = nullptr;
    uint64_t n = 0;
    uint32_t port = 0;
    bool has_port = false;
    if (!addr_split_authority(r.host.p, r.host.n, h, n, port, has_port)) return false;
    // addr_parse gets a terminated copy, since h points into the request. A host of 64 bytes or
    // more skips this step and can still match as a name.
    char text[64];
    if (n < sizeof(text)) {
        memcpy(text, h, n);
        text[n] = 0;
        sockaddr_storage ip;
        if (addr_parse(text, 0, ip) == 0) return true;
    }
    // "name." is the same host as "name".
    if (n > 1 && h[n - 1] == '.') n--;
    if (equals_nocase(h, n, "localhost")) return true;
    return own_name(h, n, host_name) || listed_host(origins, h, n);
}

bool ws_origin_allowed(const G_HTTP_REQUEST& r, const char* origins) { return origin_allowed(r, origins); }

G_WS_REQUEST_E ws_examine_request(const char* buf, uint64_t n, const char* origins, G_WS_ANSWER& answer) {
    // Cleared before parsing, so the early returns below hand back no leftovers from a previous
    // call with the same answer.
    answer.out_n = 0;
    answer.request_n = 0;
    answer.version = 0;
    answer.status = 0;
    answer.origin = nullptr;
    answer.origin_n = 0;
    REQUEST r;
    const G_HTTP_PARSE_E parsed = http_parse_request(buf, n, r);
    if (parsed == HTTP_PARSE_NOT) return WS_REQ_NOT_HTTP;
    if (parsed == HTTP_PARSE_MORE) return WS_REQ_INCOMPLETE;
    const uint64_t head_n = r.head_n;
    answer.request_n = head_n;
    // Anything that is no upgrade leaves here, before b_malformed is looked at, so WS_REQ_HTTP
    // says nothing about whether the header lines were well formed.
    if (!r.method.is("GET") || !r.b_upgrade_ws || !r.b_connection_up) return WS_REQ_HTTP;
    // One Sec-WebSocket-Key or version header is enough to choose the RFC 6455 path, even with
    // Key1 and Key2 present.
    const bool old = !r.key.present() && !r.version.present() && r.key1.present() && r.key2.present();
    if (old) {
        // Its eight key bytes are part of the request, whatever the answer.
        if (n < head_n + OLD_BODY) {
            // Takes back the length set above, as an incomplete request has none yet. With head_n
            // 200, 205 bytes end here and 208 go on with request_n 208.
            answer.request_n = 0;
            return WS_REQ_INCOMPLETE;
        }
        answer.request_n = head_n + OLD_BODY;
    }
    // Tested after the wait for the key bytes, so that a refusal of the older handshake also
    // reports them as part of the request.
    if (r.b_malformed) return refuse(answer, 400);
    if (old) return answer_old(r, buf, origins, answer);
    return answer_rfc6455(r, origins, answer);
}

uint32_t ws_http_error(char* out, uint32_t out_size, uint16_t status) {
    const char* reason;
    switch (status) {
    case 400: reason = "Bad Request"; break;
    case 403: reason = "Forbidden"; break;
    case 408: reason = "Request Timeout"; break;
    case 426: reason = "Upgrade Required"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    // Nothing is written for other statuses; a new one needs its reason added above.
    default: return 0;
    }
    const int printed =
        snprintf(out, out_size, "HTTP/1.1 %u %s\r\n%sConnection: close\r\nContent-Length: 0\r\n\r\n",
                 static_cast<unsigned>(status), reason, status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "");
    // A length equal to out_size is already too small, because snprintf needs one more byte for
    // its terminator. out may then hold a cut response, so 0 means its content is not to be used.
    if (printed <= 0 || static_cast<uint32_t>(printed) >= out_size) return 0;
    return static_cast<uint32_t>(printed);
}

// Hashes the key and the GUID as two consecutive pieces of one digest, which saves joining them in
// a buffer.
unsigned long calc_web_socket_key(const char* key, unsigned long length, char* out) {
    G_CRYPT crypto;
    crypto.init(1, 3);
    if (!crypto.b_initialized) return 0;
    // The minus one keeps the terminator of the GUID out of the hash.
    const bool ok = crypto.hash_data(0, key, length) == 0 && crypto.hash_data(0, WS_GUID, sizeof(WS_GUID) - 1) == 0 &&
                    crypto.update_txt_hashes() == 0;
    unsigned long n = 0;
    // Twenty digest bytes are six groups of three, or 24 characters, plus two bytes that make 4
    // more: 28. On failure n stays 0 and out is not written.
    if (ok) n = static_cast<unsigned long>(b64_encode(crypto.txt_hashes[0], crypto.hash_length, out));
    crypto.free_context();
    return n;
}

// out needs four characters for every started group of three bytes, plus one for the terminator.
// No input gives an empty string and 0.
long b64_encode(const unsigned char* p_in, long n_bytes, char* out) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    long o = 0;
    long i = 0;
    for (; i + 3 <= n_bytes; i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, so "TWFu".
        const uint32_t v = (uint32_t{p_in[i]} << 16) | (uint32_t{p_in[i + 1]} << 8) | p_in[i + 2];
        out[o++] = ALPHABET[(v >> 18) & 63];
        out[o++] = ALPHABET[(v >> 12) & 63];
        out[o++] = ALPHABET[(v >> 6) & 63];
        out[o++] = ALPHABET[v & 63];
    }
    // One or two bytes remain; the missing bits are zero and "=" fills the group up to four: "M"
    // becomes "TQ==" and "Ma" becomes "TWE=".
    if (i < n_bytes) {
        const bool two = i + 1 < n_bytes;
        const uint32_t v = (uint32_t{p_in[i]} << 16) | (two ? uint32_t{p_in[i + 1]} << 8 : 0);
        out[o++] = ALPHABET[(v >> 18) & 63];
        out[o++] = ALPHABET[(v >> 12) & 63];
        out[o++] = two ? ALPHABET[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = 0;
    return o;
}
