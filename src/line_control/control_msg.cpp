/*
 * Turns line, modem, device and role state into JSON text for the page, and the page's JSON
 * requests into a G_CONTROL_REQUEST. Each formatter fills the caller's buffer through a G_JSON_OUT
 * and returns what its done() gives. Parsing takes two steps: a reader walks the bytes once and
 * the values of known keys land in a table indexed by key, then control_parse checks the members
 * that the request's type uses. A syntax error therefore wins over a bad type or value, wherever
 * it stands in the text. Nothing is kept between calls.
 */
#include "line_control/control_msg.h"

#include <string.h>

#include "runtime/json_text.h"

// b_serial is passed twice because it also fills b_applied. The initializer is positional, so it
// depends on the member order of G_CONTROL_LINE.
G_CONTROL_LINE control_line_of(const G_LINE& l, bool b_serial, bool b_control) {
    return G_CONTROL_LINE{l, b_serial, b_serial, b_control};
}

namespace {

// ---- parsing ----

// The keys this side reads; their bit in the set of keys seen.
enum key_e : uint8_t {
    KEY_TYPE,
    KEY_SPEED,
    KEY_DATA,
    KEY_PARITY,
    KEY_STOP,
    KEY_FLOW,
    KEY_ON,
    KEY_MS,
    // Sizes the name table and the table of seen values. KEY_OTHER lies behind it, so it must be
    // sorted out before a key is used as an index.
    KEY_COUNT,
    KEY_OTHER
};
// In the order of key_e: key_of casts the index found here straight to the enum.
const char* const KEY_NAMES[KEY_COUNT] = {"type", "speed", "data", "parity", "stop", "flow", "on", "ms"};

enum kind_e : uint8_t { V_STRING, V_NUMBER, V_TRUE, V_FALSE, V_NULL };

// One value. A string keeps its first TEXT_ROOM bytes, decoded; longer
// ones, and any with an escape outside ASCII, match no name (b_odd). A
// number is kept when it is a plain non-negative integer (b_integer),
// saturated at NUMBER_CAP.
constexpr uint32_t TEXT_ROOM = 12;
constexpr uint64_t NUMBER_CAP = uint64_t(1) << 40;

// The text carries no terminating zero once all TEXT_ROOM bytes are used, so text_n alone tells
// its length. A name meant to match must fit in TEXT_ROOM bytes.
struct value {
    kind_e kind = V_NULL;
    char text[TEXT_ROOM] = {};
    uint32_t text_n = 0;
    bool b_odd = false;
    bool b_integer = false;
    uint64_t number = 0;

    bool is(const char* name) const {
        return kind == V_STRING && !b_odd && strlen(name) == text_n && memcmp(name, text, text_n) == 0;
    }
};

// A cursor over bytes it does not own and that need no terminating zero. at never passes n, which
// literal() relies on when it subtracts. After a failed parse the position means nothing more;
// control_parse gives up at the first failure.
struct reader {
    const char* p;
    uint64_t n;
    uint64_t at = 0;

    bool end() const { return at >= n; }
    // The 0 at the end equals none of the characters the callers look for, so running out of input
    // fails like a wrong character.
    char peek() const { return at < n ? p[at] : 0; }
    void blanks() {
        while (at < n && (p[at] == ' ' || p[at] == '\t' || p[at] == '\n' || p[at] == '\r')) ++at;
    }
    bool take(char c) {
        if (at < n && p[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool digit() const { return at < n && p[at] >= '0' && p[at] <= '9'; }

    bool string(value& v);
    bool number(value& v);
    bool literal(const char* word);
    bool any(value& v);
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At the opening quote.
bool reader::string(value& v) {
    v = value{};
    v.kind = V_STRING;
    if (!take('"')) return false;
    for (;;) {
        if (end()) return false;
        // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters
        // by the check below.
        unsigned char c = static_cast<unsigned char>(p[at++]);
        if (c == '"') return true;
        if (c < 0x20) return false;
        if (c == '\\') {
            if (end()) return false;
            char e = p[at++];
            switch (e) {
            case '"':
            case '\\':
            case '/': c = static_cast<unsigned char>(e); break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = end() ? -1 : hex_digit(p[at++]);
                    if (d < 0) return false;
                    code = code * 16 + unsigned(d);
                }
                if (code >= 0x80) {
                    // Nothing is stored, but scanning goes on: the string is still valid JSON and
                    // the closing quote must be found.
                    v.b_odd = true;
                    continue;
                }
                c = static_cast<unsigned char>(code);
                break;
            }
            default: return false;
            }
        }
        // Bytes beyond the room are dropped while the scan continues, so a long string under an
        // ignored key does no harm.
        if (v.text_n < TEXT_ROOM)
            v.text[v.text_n++] = char(c);
        else
            v.b_odd = true;
    }
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool reader::number(value& v) {
    v = value{};
    v.kind = V_NUMBER;
    bool negative = take('-');
    if (!digit()) return false;
    if (take('0')) {
        if (digit()) return false;  // no leading zeros
    } else {
        while (digit()) {
            // The cap is tested before multiplying, so the product stays far below 64 bits. A
            // value just under the cap may grow to about ten times the cap, and a further digit
            // sets it back to the cap; either way it is above the largest limit asked for,
            // 0xFFFFFFFF.
            uint64_t d = uint64_t(p[at++] - '0');
            v.number = v.number >= NUMBER_CAP ? NUMBER_CAP : v.number * 10 + d;
        }
    }
    // A sign, fraction or exponent is good syntax but clears b_integer. So "speed":9.6e3 ends as a
    // bad value, not as a malformed message.
    bool plain = !negative;
    if (take('.')) {
        if (!digit()) return false;
        while (digit()) ++at;
        plain = false;
    }
    if (take('e') || take('E')) {
        if (!take('+')) take('-');
        if (!digit()) return false;
        while (digit()) ++at;
        plain = false;
    }
    v.b_integer = plain;
    return true;
}

// Matches a prefix only. In "truex" the x stays unread, and control_parse fails on it when it
// wants a comma or a closing brace.
bool reader::literal(const char* word) {
    uint64_t k = strlen(word);
    if (n - at < k || memcmp(p + at, word, k) != 0) return false;
    at += k;
    return true;
}

bool reader::any(value& v) {
    char c = peek();
    if (c == '"') return string(v);
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    // The fresh value is already V_NULL, which is why the null case at the end sets no kind.
    v = value{};
    if (literal("true")) {
        v.kind = V_TRUE;
        return true;
    }
    if (literal("false")) {
        v.kind = V_FALSE;
        return true;
    }
    return literal("null");  // objects and arrays fail here: the messages are flat
}

// An odd key, too long or with a non-ASCII escape, matches no name and becomes KEY_OTHER, so it is
// ignored rather than refused.
key_e key_of(const value& v) {
    for (uint8_t k = 0; k < KEY_COUNT; ++k)
        if (v.is(KEY_NAMES[k])) return key_e(k);
    return KEY_OTHER;
}

// The index of the name becomes the enum value, so the table must follow the enum's order. out
// stays untouched when nothing matches.
template <typename E, unsigned N>
bool name_of(const value& v, const char* const (&names)[N], E& out) {
    for (unsigned i = 0; i < N; ++i)
        if (v.is(names[i])) {
            out = E(i);
            return true;
        }
    return false;
}

// Both bounds are inclusive. The kind is checked too, so "8" in quotes does not pass for 8.
bool integer_in(const value& v, uint64_t lo, uint64_t hi) {
    return v.kind == V_NUMBER && v.b_integer && v.number >= lo && v.number <= hi;
}

}  // namespace

int control_format_line(const G_CONTROL_LINE& m, char* out, uint64_t room) {
    const G_LINE& line = m.line;
    G_JSON_OUT w{out, room};
    w.flag("{\"type\":\"line\",\"serial\":", m.b_serial);
    w.flag(",\"applied\":", m.b_applied);
    w.raw(",\"speed\":");
    w.number(line.baud);
    w.raw(",\"data\":");
    w.number(line.data_bits);
    w.raw(",\"parity\":");
    // Parity, stop and flow go out by the same name tables that control_parse reads them with, so
    // the page can send back a name it was told.
    w.text(g_line_name(G_PARITY_NAMES, line.parity));
    w.raw(",\"stop\":");
    w.text(g_line_name(G_STOP_NAMES, line.stop));
    w.raw(",\"flow\":");
    w.text(g_line_name(G_FLOW_NAMES, line.flow));
    w.flag(",\"dtr\":", line.b_dtr);
    w.flag(",\"rts\":", line.b_rts);
    w.flag(",\"break\":", line.b_break);
    w.raw(m.b_control ? ",\"control\":\"yes\"}" : ",\"control\":\"no\"}");
    return w.done();
}

int control_format_modem(const G_CONTROL_MODEM& modem, char* out, uint64_t room) {
    G_JSON_OUT w{out, room};
    w.flag("{\"type\":\"modem\",\"cts\":", modem.b_cts);
    w.flag(",\"dsr\":", modem.b_dsr);
    w.flag(",\"cd\":", modem.b_cd);
    w.flag(",\"ri\":", modem.b_ri);
    w.put('}');
    return w.done();
}

int control_format_device(bool b_gone, char* out, uint64_t room) {
    G_JSON_OUT w{out, room};
    w.raw(b_gone ? "{\"type\":\"device\",\"state\":\"gone\"}" : "{\"type\":\"device\",\"state\":\"back\"}");
    return w.done();
}

int control_format_role(bool b_rw, const char* user, const char* writer_name, bool b_writing, bool b_history, char* out,
                        uint64_t room) {
    G_JSON_OUT w{out, room};
    w.raw(b_rw ? "{\"type\":\"role\",\"role\":\"rw\",\"user\":" : "{\"type\":\"role\",\"role\":\"ro\",\"user\":");
    w.text(user);
    w.raw(",\"writer\":");
    // User and writer go through text(), not raw(), because they need quoting and escaping.
    w.text(writer_name);
    w.raw(b_writing ? ",\"writing\":true" : ",\"writing\":false");
    w.raw(b_history ? ",\"history\":true}" : ",\"history\":false}");
    return w.done();
}

int control_format_clients(char* out, uint64_t room) {
    G_JSON_OUT w{out, room};
    w.raw("{\"type\":\"clients\"}");
    return w.done();
}

int control_format_error(const char* text, char* out, uint64_t room) {
    G_JSON_OUT w{out, room};
    w.raw("{\"type\":\"error\",\"text\":");
    w.text(text);
    w.put('}');
    return w.done();
}

G_CONTROL_PARSE_E control_parse(const char* p, uint64_t n, G_CONTROL_REQUEST& out) {
    if (n > G_CONTROL_REQUEST_MAX) return CONTROL_PARSE_TOO_LONG;
    if (p == nullptr) return CONTROL_PARSE_MALFORMED;

    // One pass over the object; the known values are kept for the check behind it.
    value seen[KEY_COUNT];
    // One bit per known key, 1 << key_e: after type and speed it is 1 | 2 = 3.
    uint32_t present = 0;
    reader r{p, n};
    r.blanks();
    if (!r.take('{')) return CONTROL_PARSE_MALFORMED;
    r.blanks();
    if (!r.take('}')) {
        for (;;) {
            value key, v;
            // Also catches a trailing comma: after it a quote must follow, so {"type":"set",} is
            // malformed.
            if (r.peek() != '"' || !r.string(key)) return CONTROL_PARSE_MALFORMED;
            r.blanks();
            if (!r.take(':')) return CONTROL_PARSE_MALFORMED;
            r.blanks();
            if (!r.any(v)) return CONTROL_PARSE_MALFORMED;
            key_e k = key_of(key);
            if (k != KEY_OTHER) {
                // A known key given twice is refused, as it would be unclear which value counts.
                // Unknown keys may repeat.
                if (present & (1u << k)) return CONTROL_PARSE_MALFORMED;
                present |= 1u << k;
                seen[k] = v;
            }
            r.blanks();
            if (r.take('}')) break;
            if (!r.take(',')) return CONTROL_PARSE_MALFORMED;
            r.blanks();
        }
    }
    r.blanks();
    if (!r.end()) return CONTROL_PARSE_MALFORMED;

    // Presence needs its own test, since an absent key and an explicit null both show as V_NULL.
    // "speed":null in a set is present and therefore a bad value.
    auto has = [&](key_e k) { return (present & (1u << k)) != 0; };
    // Built aside and zeroed, so a failure halfway leaves out alone and members of other types
    // stay zero.
    G_CONTROL_REQUEST q{};
    const value& type = seen[KEY_TYPE];
    if (!has(KEY_TYPE)) return CONTROL_PARSE_NO_TYPE;
    // No member is required: {"type":"set"} parses with fields 0. With "speed":9600 and "data":7,
    // fields becomes 1 | 2 = 3.
    if (type.is("set")) {
        q.kind = CONTROL_SET;
        if (has(KEY_SPEED)) {
            if (!integer_in(seen[KEY_SPEED], 1, 0xFFFFFFFFu)) return CONTROL_PARSE_BAD_VALUE;
            q.speed = uint32_t(seen[KEY_SPEED].number);
            q.fields |= CONTROL_SET_SPEED;
        }
        if (has(KEY_DATA)) {
            if (!integer_in(seen[KEY_DATA], 5, 8)) return CONTROL_PARSE_BAD_VALUE;
            q.data = uint8_t(seen[KEY_DATA].number);
            q.fields |= CONTROL_SET_DATA;
        }
        if (has(KEY_PARITY)) {
            if (!name_of(seen[KEY_PARITY], G_PARITY_NAMES, q.parity)) return CONTROL_PARSE_BAD_VALUE;
            q.fields |= CONTROL_SET_PARITY;
        }
        if (has(KEY_STOP)) {
            if (!name_of(seen[KEY_STOP], G_STOP_NAMES, q.stop)) return CONTROL_PARSE_BAD_VALUE;
            q.fields |= CONTROL_SET_STOP;
        }
        if (has(KEY_FLOW)) {
            if (!name_of(seen[KEY_FLOW], G_FLOW_NAMES, q.flow)) return CONTROL_PARSE_BAD_VALUE;
            q.fields |= CONTROL_SET_FLOW;
        }
    } else if (type.is("dtr") || type.is("rts")) {
        q.kind = type.is("dtr") ? CONTROL_DTR : CONTROL_RTS;
        // Reading this before has() is fine: an absent value is V_NULL and fails the test below.
        kind_e on = seen[KEY_ON].kind;
        if (!has(KEY_ON) || (on != V_TRUE && on != V_FALSE)) return CONTROL_PARSE_BAD_VALUE;
        q.b_on = on == V_TRUE;
    } else if (type.is("break")) {
        q.kind = CONTROL_BREAK;
        if (!has(KEY_MS) || !integer_in(seen[KEY_MS], 1, G_CONTROL_BREAK_MS_MAX)) return CONTROL_PARSE_BAD_VALUE;
        q.ms = uint32_t(seen[KEY_MS].number);
    } else {
        // Also reached when type is not a string, since is() matches strings alone.
        return CONTROL_PARSE_NO_TYPE;
    }
    out = q;
    return CONTROL_PARSE_OK;
}

// The results are string literals, so a caller may keep the pointer until the message goes out, as
// control_conn.cpp does in cs.error.
const char* control_parse_text(G_CONTROL_PARSE_E result) {
    switch (result) {
    case CONTROL_PARSE_OK: return "ok";
    case CONTROL_PARSE_TOO_LONG: return "message too long";
    case CONTROL_PARSE_MALFORMED: return "malformed message";
    case CONTROL_PARSE_NO_TYPE: return "unknown message type";
    default: return "bad value";
    }
}
