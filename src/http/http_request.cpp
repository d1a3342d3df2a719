/*
 * Parses the head of an HTTP request in place: a byte-fed state machine checks the request line,
 * then each header line is split, checked and sorted into the request record. The resulting views
 * point into the caller's buffer, which must outlive the record. Bad header lines only set
 * b_malformed and parsing goes on, so the caller has to test that flag besides the parse result. A
 * request that is not yet complete is parsed again from its first byte on the next call.
 */
#include "http/http_request.h"

#include <strings.h>

#include <cstring>

namespace {

// Lower-case letters are refused, so "get / HTTP/1.1" fails at its first byte.
bool method_char(char c) { return (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; }

bool target_char(char c) {
    // The cast makes bytes from 0x80 up compare as large values, not negative ones, so they fall
    // outside the range along with blanks and controls.
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also finds the terminating zero of its string, so a zero byte would pass as a token
    // character without the first test.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The length is compared first, which keeps strncasecmp inside the view; p needs no terminator.
bool equals_nocase(const char* p, uint64_t n, const char* s) { return strlen(s) == n && strncasecmp(p, s, n) == 0; }

bool value_ok(const char* p, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // Bytes from 0x80 up pass; control characters other than tab do not.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// One element of a comma-separated list, without blanks around it.
bool next_element(const char* p, uint64_t n, uint64_t& i, G_HTTP_VIEW& e) {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == ',')) i++;
    if (i >= n) return false;
    const uint64_t start = i;
    while (i < n && p[i] != ',') i++;
    uint64_t end = i;
    while (end > start && (p[end - 1] == ' ' || p[end - 1] == '\t')) end--;
    // The cursor i stays on the comma, which the next call skips. Empty elements vanish the same
    // way: "a, ,b" gives "a" and then "b".
    e = {p + start, end - start};
    return true;
}

// A token list (Firefox: "keep-alive, Upgrade") holds token.
bool list_has(G_HTTP_VIEW v, const char* token) {
    uint64_t i = 0;
    G_HTTP_VIEW e;
    while (next_element(v.p, v.n, i, e))
        if (equals_nocase(e.p, e.n, token)) return true;
    return false;
}

// "gzip", "gzip;q=0.5", "*": gzip is accepted unless its weight (or the
// weight of "*" when gzip is not named) is zero.
bool accepts_gzip(G_HTTP_VIEW v) {
    int named = -1;  // -1 not named, 0 refused, 1 accepted
    int any = -1;
    uint64_t i = 0;
    G_HTTP_VIEW e;
    while (next_element(v.p, v.n, i, e)) {
        uint64_t k = 0;
        while (k < e.n && e.p[k] != ';' && e.p[k] != ' ' && e.p[k] != '\t') k++;
        bool zero = false;
        // For "gzip;q=0.5" k stops at 4, the '=' is found behind it, and the 5 clears zero.
        // Without an '=' the weight counts as non-zero.
        const char* q = static_cast<const char*>(memchr(e.p + k, '=', e.n - k));
        if (q != nullptr) {
            // q=0, q=0.0, q=0.000: every digit after the '=' is zero.
            zero = true;
            for (const char* d = q + 1; d < e.p + e.n; d++)
                if (*d >= '1' && *d <= '9') zero = false;
        }
        if (equals_nocase(e.p, k, "gzip") || equals_nocase(e.p, k, "x-gzip"))
            named = zero ? 0 : 1;
        else if (equals_nocase(e.p, k, "*"))
            any = zero ? 0 : 1;
    }
    // An explicit gzip entry outranks the wildcard: "gzip;q=0, *" leaves named 0 and any 1, and is
    // refused.
    return named == 1 || (named == -1 && any == 1);
}

// raw: the value with only its leading blanks dropped.
void take_header(G_HTTP_REQUEST& r, G_HTTP_VIEW name, G_HTTP_VIEW value, G_HTTP_VIEW raw) {
    if (equals_nocase(name.p, name.n, "Upgrade")) {
        // Results of repeated lines are combined with "or", so a list split over several headers
        // counts as a whole.
        r.b_upgrade_ws = r.b_upgrade_ws || list_has(value, "websocket");
        return;
    }
    if (equals_nocase(name.p, name.n, "Connection")) {
        r.b_connection_up = r.b_connection_up || list_has(value, "upgrade");
        return;
    }
    if (equals_nocase(name.p, name.n, "Accept-Encoding")) {
        r.b_gzip = r.b_gzip || accepts_gzip(value);
        return;
    }
    // Counted apart from the view so that the caller can tell no Host from several. There is no
    // return here: the table below still stores the value.
    if (equals_nocase(name.p, name.n, "Host")) r.hosts++;
    struct {
        const char* name;
        G_HTTP_VIEW* view;
    } const singles[] = {{"Host", &r.host},     {"Sec-WebSocket-Key", &r.key},   {"Sec-WebSocket-Version", &r.version},
                         {"Origin", &r.origin}, {"Sec-WebSocket-Key1", &r.key1}, {"Sec-WebSocket-Key2", &r.key2}};
    // The two numbered keys are stored raw because the early WebSocket handshake that uses them
    // counts the spaces in them, so trimming could change the result.
    for (const auto& s : singles) {
        if (!equals_nocase(name.p, name.n, s.name)) continue;
        // Two values for one of these would let a client pick which one counts.
        if (s.view->present()) r.b_malformed = true;
        *s.view = s.view == &r.key1 || s.view == &r.key2 ? raw : value;
        return;
    }
    // Offered protocols may come in several lines; the first one counts.
    if (equals_nocase(name.p, name.n, "Sec-WebSocket-Protocol") && !r.protocol.present()) r.protocol = value;
}

void parse_header(G_HTTP_REQUEST& r, const char* line, uint64_t n) {
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    const G_HTTP_VIEW name{line, colon == nullptr ? 0 : static_cast<uint64_t>(colon - line)};
    bool ok = colon != nullptr && name.n > 0;
    // A blank is no token character, so "Host : x" is refused, as is a line that begins with a
    // blank.
    for (uint64_t i = 0; ok && i < name.n; i++) ok = tchar(name.p[i]);
    if (!ok) {
        r.b_malformed = true;  // also a folded continuation line
        return;
    }
    const char* v = colon + 1;
    const char* v_end = line + n;
    while (v < v_end && (*v == ' ' || *v == '\t')) v++;
    const G_HTTP_VIEW raw{v, static_cast<uint64_t>(v_end - v)};
    while (v_end > v && (v_end[-1] == ' ' || v_end[-1] == '\t')) v_end--;
    const G_HTTP_VIEW value{v, static_cast<uint64_t>(v_end - v)};
    // Checking raw covers value as well, since value is raw without its trailing blanks.
    if (!value_ok(raw.p, raw.n)) r.b_malformed = true;
    take_header(r, name, value, raw);
}

}  // namespace

// Exact and case-sensitive. The null test comes first so that a view without data matches nothing,
// not even an empty string.
bool G_HTTP_VIEW::is(const char* s) const { return p != nullptr && strlen(s) == n && memcmp(p, s, n) == 0; }

// Takes one byte and moves at most one state on, so the request line may arrive in pieces of any
// size. A byte that does not fit leads to NOT at once, without waiting for the line to end.
G_REQUEST_LINE_E G_REQUEST_LINE::feed(char c) {
    switch (state_) {
    case METHOD:
        if (c == ' ' && method_n_ > 0) {
            state_ = TARGET_FIRST;
        } else if (method_char(c) && method_n_ < METHOD_MAX) {
            method_n_++;
        } else {
            state_ = NOT;
        }
        break;
    // A state of its own for the first byte makes an empty target fail: in "GET  HTTP/1.1" the
    // second blank is refused here.
    case TARGET_FIRST: state_ = target_char(c) ? TARGET : NOT; break;
    case TARGET:
        if (c == ' ')
            state_ = H;
        else if (!target_char(c))
            state_ = NOT;
        break;
    case H: state_ = c == 'H' ? T1 : NOT; break;
    case T1: state_ = c == 'T' ? T2 : NOT; break;
    case T2: state_ = c == 'T' ? P : NOT; break;
    case P: state_ = c == 'P' ? SLASH : NOT; break;
    case SLASH: state_ = c == '/' ? MAJOR : NOT; break;
    case MAJOR: state_ = digit(c) ? DOT : NOT; break;
    case DOT: state_ = c == '.' ? MINOR : NOT; break;
    case MINOR: state_ = digit(c) ? CR : NOT; break;
    case CR:
        // A CR is taken here only as the first half of CR LF.
        if (c == '\n')
            state_ = DONE;
        else if (c == '\r')
            state_ = LF;
        else
            state_ = NOT;
        break;
    case LF: state_ = c == '\n' ? DONE : NOT; break;
    // Both states are final; further bytes change nothing.
    case DONE:
    case NOT: break;
    }
    return verdict();
}

// Stops at the first final verdict, so after DONE used counts the request line with its line end
// and the headers start at p + used.
G_REQUEST_LINE_E G_REQUEST_LINE::feed(const char* p, uint64_t n, uint64_t& used) {
    used = 0;
    while (used < n && verdict() == REQUEST_LINE_MORE) feed(p[used++]);
    return verdict();
}

G_HTTP_PARSE_E http_parse_request(const char* buf, uint64_t n, G_HTTP_REQUEST& r) {
    // Clears what an earlier attempt left; otherwise its single-valued headers would look like
    // duplicates.
    r = G_HTTP_REQUEST();
    G_REQUEST_LINE reader;
    uint64_t line_n = 0;
    const G_REQUEST_LINE_E v = reader.feed(buf, n, line_n);
    if (v == REQUEST_LINE_NOT) return HTTP_PARSE_NOT;
    if (v == REQUEST_LINE_MORE) return HTTP_PARSE_MORE;
    // The grammar holds: two single blanks, and a version of 8 bytes.
    const char* sp1 = static_cast<const char*>(memchr(buf, ' ', line_n));
    const char* sp2 = static_cast<const char*>(memchr(sp1 + 1, ' ', line_n - static_cast<uint64_t>(sp1 + 1 - buf)));
    r.method = {buf, static_cast<uint64_t>(sp1 - buf)};
    r.target = {sp1 + 1, static_cast<uint64_t>(sp2 - sp1 - 1)};
    // sp2 is the blank before "HTTP/1.1", so the major digit is at offset 6, the dot at 7 and the
    // minor digit at 8.
    r.major = sp2[6];
    r.minor = sp2[8];

    uint64_t at = line_n;
    for (;;) {
        // When at equals n the search covers zero bytes and finds nothing, which correctly asks
        // for more input.
        const char* lf = static_cast<const char*>(memchr(buf + at, '\n', n - at));
        if (lf == nullptr) return HTTP_PARSE_MORE;
        const uint64_t next = static_cast<uint64_t>(lf - buf) + 1;
        uint64_t end = next - 1;
        if (end > at && buf[end - 1] == '\r') end--;
        // An empty line ends the head, with CR LF or a bare LF. With "\r\n" at 40, lf is at 41 and
        // end drops from 41 to 40, which equals at; head_n becomes 42, blank line included.
        if (end == at) {
            r.head_n = next;
            return HTTP_PARSE_DONE;
        }
        parse_header(r, buf + at, end - at);
        at = next;
    }
}
