// Classification of an accepted connection: TLS or plain, then its first
// line (a request line or a byte stream), then on a WebSocket server the
// WebSocket request or an HTTP request for the web console. A connection
// whose first bytes are not told apart in time is served raw with them
// held back; the data phase hands them back here if they turn out to be a
// ClientHello or a request line (reclassify).
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "http/http.h"
#include "http/http_request.h"
#include "line_control/line_control.h"
#include "runtime/addr.h"
#include "runtime/deadline.h"
#include "server/slot.h"

namespace {

// Handshakes (TLS, the WebSocket or HTTP request) share one deadline.
constexpr int HANDSHAKE_MS = 10000;
// A TLS client that sends nothing after its handshake is a byte stream.
constexpr int FIRST_REQUEST_MS = 500;
// So is one that pauses this long inside its first line: it is served raw
// with the line held back until its bytes are told apart.
constexpr int FIRST_PAUSE_MS = 500;

// "/control", with or without a query.
bool control_path(const G_HTTP_VIEW& target) {
    static const char path[] = "/control";
    const uint64_t k = sizeof(path) - 1;
    return target.n >= k && memcmp(target.p, path, k) == 0 && (target.n == k || target.p[k] == '?');
}

// The page's mark from "page=" in the target's query: letters, digits,
// '-' and '_' only, at most `room` - 1 of them; empty otherwise.
template <uint64_t N>
void page_mark_of(const G_HTTP_VIEW& target, char (&out)[N]) {
    out[0] = 0;
    const char* q = static_cast<const char*>(memchr(target.p, '?', target.n));
    if (q == nullptr) return;
    const char* end = target.p + target.n;
    for (const char* p = q + 1; p < end;) {
        const char* amp = static_cast<const char*>(memchr(p, '&', uint64_t(end - p)));
        const char* stop = amp != nullptr ? amp : end;
        if (stop - p > 5 && memcmp(p, "page=", 5) == 0) {
            uint64_t k = 0;
            for (const char* v = p + 5; v < stop; ++v) {
                const char c = *v;
                const bool ok =
                    (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
                if (!ok || k + 1 >= N) {
                    out[0] = 0;
                    return;
                }
                out[k++] = c;
            }
            out[k] = 0;
            return;
        }
        p = stop + 1;
    }
}

}  // namespace

int send_whole(g_tls_t& tls, const char* p, uint64_t n, const timespec& deadline) {
    while (n > 0 || tls.pending()) {
        if (n > 0) {
            int64_t r = tls.send(p, n);
            if (r > 0) {
                p += r;
                n -= static_cast<uint64_t>(r);
                continue;
            }
            if (r != -EAGAIN) return -1;
        } else if (tls.flush() < 0) {
            return -1;
        }
        int ms = g_tls_t::ms_until(deadline);
        pollfd f = {tls.so, POLLOUT, 0};
        if (ms == 0 || poll(&f, 1, ms) <= 0) return -1;
    }
    return 0;
}

int G_SO_TASK::answer_http(uint64_t n, bool too_long, const timespec& deadline) {
    G_HTTP_REPLY reply;
    if (!too_long && http_is_status(page, n)) {
        // The JSON goes into the page behind the longest request (start-up
        // made the page that large).
        char* body = page + G_HTTP_REQUEST_MAX;
        const uint64_t room = page_size > G_HTTP_REQUEST_MAX ? page_size - G_HTTP_REQUEST_MAX : 0;
        const int body_n = status_collect(*sh, body, room);
        http_answer_status(page, n, cfg->origins, body, body_n, reply);
    } else {
        char bridging[192];
        sh->com.describe(bridging, sizeof(bridging));
        http_answer(page, n, too_long, bridging, reply);
    }
    if (send_whole(tls, reply.head, reply.head_n, deadline) != 0) return -1;
    return send_whole(tls, reply.body, reply.body_n, deadline);
}

// With -v, one line for a request the front serves itself (or hands on):
// its peer and request line, printable ASCII only.
void G_SO_TASK::print_request(uint64_t n) const {
    if (!cfg->b_verbose) return;
    char line[161];
    uint32_t k = 0;
    for (; k < n && k + 1 < sizeof(line) && page[k] != '\r' && page[k] != '\n'; ++k) {
        const unsigned char c = static_cast<unsigned char>(page[k]);
        line[k] = c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    line[k] = 0;
    char shown[G_ADDR_TEXT_SIZE];
    addr_format(addr_peer, shown);
    if (sh->b_print_was_active.exchange(false)) wprintf(L"\n");
    wprintf(L":: web_%02u  %s  %s\n", id - G_SO_TASK_MAX + 1, shown, line);
}

// A line of its own, whatever another slot's open SYN line does.
void G_SO_TASK::print_closed(const wchar_t* why) {
    sh->b_print_was_active = false;
    wprintf(L"\n!! server_%02u  %ls: closed\n", id, why);
}

// A ClientHello that gets no session. Without a certificate the user is
// told once why.
G_CLASSIFY_E G_SO_TASK::tls_refused() {
    if (!g_tls_t::server_valid && g_tls_t::take_refusal_hint()) {
        sh->b_print_was_active = false;
        wprintf(L"\n!! TLS clients are refused: there is no usable brantlow.pem in the working directory\n");
    } else if (cfg->client_ca_file != nullptr && tls.alert_text() != nullptr) {
        // A client kept out by its certificate (or the lack of one) is
        // told by the alert; the operator by its reason.
        sh->b_print_was_active = false;
        wprintf(L"\n!! server_%02u  TLS handshake failed: %s\n", id, tls.alert_text());
    }
    return CLASSIFY_FAILED;
}

namespace {

// Printable ASCII only: a byte wprintf cannot convert would lose the line.
struct shown_value {
    char text[201];
    shown_value(const char* p, uint64_t n) {
        uint64_t k = 0;
        for (; k < n && k + 1 < sizeof(text); ++k) {
            const unsigned char c = static_cast<unsigned char>(p[k]);
            text[k] = c >= 0x20 && c < 0x7F ? char(c) : '?';
        }
        text[k] = 0;
    }
};

}  // namespace

// A whole request in page[0..request_n) on a WebSocket server. true: its
// Host is one this machine answers to; false: refused with 403 and done.
bool G_SO_TASK::check_host(uint64_t request_n, const timespec& deadline) {
    G_HTTP_REQUEST r;
    if (http_parse_request(page, request_n, r) != HTTP_PARSE_DONE) return true;
    if (ws_host_allowed(r, cfg->origins, cfg->host_name)) return true;
    sh->b_print_was_active = false;
    wprintf(L"\n!! server_%02u  host refused: %s\n", id, shown_value(r.host.p, r.host.n).text);
    char reply[256];
    const uint32_t n = ws_http_error(reply, sizeof(reply), 403);
    if (n > 0) send_whole(tls, reply, n, deadline);
    return false;
}

// The opening request on a WebSocket server; page[0..n) holds at least
// its request line. SERVE: first/first_n are bytes already received that
// belong to the stream; DONE: answered (HTTP, a refusal).
G_CLASSIFY_E G_SO_TASK::websocket_request(uint64_t n, const timespec& deadline, char*& first, uint64_t& first_n) {
    const uint64_t cap = G_HTTP_REQUEST_MAX < page_size ? G_HTTP_REQUEST_MAX : page_size;
    for (;;) {
        G_WS_ANSWER answer;
        G_WS_REQUEST_E kind = ws_examine_request(page, n, cfg->origins, answer);
        // Under --auth nothing is answered, a refusal neither, before the
        // login; a foreign Host is refused before it, so that no browser
        // asks for a password on a page of another name.
        const bool whole = kind == WS_REQ_UPGRADE || kind == WS_REQ_HTTP || kind == WS_REQ_REFUSED;
        if (whole && !check_host(answer.request_n, deadline)) return CLASSIFY_DONE;
        if (whole && check_login(answer.request_n, deadline) == 0) return CLASSIFY_DONE;
        switch (kind) {
        case WS_REQ_INCOMPLETE:
            if (n >= cap) {
                answer_http(n, true, deadline);
                return CLASSIFY_DONE;
            }
            break;
        case WS_REQ_NOT_HTTP:
            first = page;
            first_n = n;
            return CLASSIFY_SERVE;
        case WS_REQ_UPGRADE: {
            if (send_whole(tls, answer.out, answer.out_n, deadline) != 0) return CLASSIFY_FAILED;
            if (b_front) print_request(answer.request_n);
            conn.codec.start_ws(answer.version);
            // The web console's line control has a socket of its own.
            G_HTTP_REQUEST request;
            const bool parsed = http_parse_request(page, answer.request_n, request) == HTTP_PARSE_DONE;
            conn.b_control_socket = parsed && control_path(request.target);
            if (parsed) page_mark_of(request.target, conn.page_mark);
            first = page + answer.request_n;
            first_n = n - answer.request_n;
            return CLASSIFY_SERVE;
        }
        case WS_REQ_REFUSED:
            // Its own line, whatever another slot's open SYN line does.
            sh->b_print_was_active = false;
            if (answer.origin != nullptr) {
                wprintf(L"\n!! server_%02u  origin refused: %s\n", id,
                        shown_value(answer.origin, answer.origin_n).text);
            } else {
                wprintf(L"\n\tInvalid or unsupported WebSocket handshake from the client!\n");
            }
            send_whole(tls, answer.out, answer.out_n, deadline);
            return CLASSIFY_DONE;
        case WS_REQ_HTTP:
            if (b_front) print_request(answer.request_n);
            answer_http(answer.request_n, false, deadline);
            return CLASSIFY_DONE;
        }
        int64_t got = tls.recv(page + n, cap - n);
        if (got == -EAGAIN) {
            const int ms = g_tls_t::ms_until(deadline);
            if (ms > 0 && wait_socket(POLLIN, ms) == 0) continue;
            return CLASSIFY_FAILED;
        }
        if (got <= 0) return CLASSIFY_FAILED;
        n += static_cast<uint64_t>(got);
    }
}

// A whole request line in page[0..n): the web console's or the
// WebSocket's on a WebSocket server; on a byte-stream port nothing of it
// may reach the device.
G_CLASSIFY_E G_SO_TASK::http_request(uint64_t n, const timespec& deadline, char*& first, uint64_t& first_n) {
    if (cfg->b_websocket) return websocket_request(n, deadline, first, first_n);
    print_closed(L"HTTP request on a byte-stream port");
    return CLASSIFY_DONE;
}

// Reads the first bytes until they are told apart (see G_FIRST_BYTES).
// SERVE: with first/first_n for COM, or with the undecided bytes held
// (conn.hold).
G_CLASSIFY_E G_SO_TASK::first_line(const timespec& deadline, char*& first, uint64_t& first_n) {
    const bool secure = tls.get_status() == 0;
    if (secure && take_certificate() != 0) return CLASSIFY_FAILED;
    G_FIRST_HOLD& hold = conn.hold;
    hold.opening.start(!secure, cfg->b_websocket || !cfg->b_raw_http);
    first = page;
    first_n = 0;
    hold.held = 0;
    // Bytes held from here stay undecided until the deadline at most.
    hold.until_ms = monotonic_ms() + g_tls_t::ms_until(deadline);
    const uint64_t cap = G_FIRST_BYTES::FIRST_LINE_MAX < page_size ? G_FIRST_BYTES::FIRST_LINE_MAX : page_size;
    // Detection already gave a plain client its time to speak first. On a
    // plain port a request line is closed whenever it comes, so there the
    // stream need not wait for it.
    const bool wait = cfg->b_websocket;
    int64_t until = monotonic_ms() + (secure && wait ? FIRST_REQUEST_MS : 0);
    uint64_t n = 0;
    while (hold.undecided() && n < cap) {
        int64_t got = tls.recv(page + n, cap - n);
        if (got == -EAGAIN) {
            const int64_t left = until - monotonic_ms();
            if (left > 0 && wait_socket(POLLIN, int(left)) == 0) continue;
            // Silent, or paused: a byte stream until its bytes say otherwise.
            hold.held = n;
            return CLASSIFY_SERVE;
        }
        if (got == 0) {
            // It ended before its bytes were one thing or the other.
            first_n = n;
            hold.opening.start(false, false);
            return CLASSIFY_SERVE;
        }
        if (got < 0) return CLASSIFY_FAILED;
        hold.opening.feed(page + n, uint64_t(got));
        n += uint64_t(got);
        // A pause gets its time from the last byte, the line as a whole no
        // more than the handshake's: a line trickled past it is the byte
        // stream it still may be, held as a paused one is.
        until = monotonic_ms() + (wait ? FIRST_PAUSE_MS : 0);
        if (until > hold.until_ms) until = hold.until_ms;
    }
    switch (hold.opening.verdict()) {
    case FIRST_TLS_HELLO:
        if (tls.new_server_hello(page, n, deadline) != 0) return tls_refused();
        return first_line(deadline, first, first_n);
    case FIRST_HTTP: return http_request(n, deadline, first, first_n);
    default: first_n = n; return CLASSIFY_SERVE;
    }
}

// TLS or plain, then the first line.
G_CLASSIFY_E G_SO_TASK::classify(int so, char*& first, uint64_t& first_n) {
    timespec deadline = g_tls_t::deadline_in(HANDSHAKE_MS);
    conn.hold.late = FIRST_UNDECIDED;
    peer_id = G_PEER_ID{};
    conn.b_control_socket = false;
    conn.page_mark[0] = 0;
    if (tls.new_server_detect(so, deadline) == -1) return tls_refused();
    return admit(first_line(deadline, first, first_n));
}

// The data phase found the held first bytes (page[0..hold.held)) to
// be a ClientHello or a request line. Before the client got anything they
// are classified as if they had come in time; after, the connection is
// closed: the bytes never reach COM.
G_CLASSIFY_E G_SO_TASK::reclassify(char*& first, uint64_t& first_n) {
    const G_FIRST_E kind = conn.hold.late;
    const uint64_t n = conn.hold.held;
    conn.hold.late = FIRST_UNDECIDED;
    conn.hold.held = 0;
    if (conn.hold.late_sent) {
        if (kind == FIRST_TLS_HELLO)
            print_closed(L"TLS ClientHello after the stream began");
        else if (cfg->b_websocket)
            print_closed(L"HTTP request after the stream began");
        else
            print_closed(L"HTTP request on a byte-stream port");
        return CLASSIFY_FAILED;
    }
    timespec deadline = g_tls_t::deadline_in(HANDSHAKE_MS);
    if (kind == FIRST_TLS_HELLO) {
        if (tls.new_server_hello(page, n, deadline) != 0) return tls_refused();
        return admit(first_line(deadline, first, first_n));
    }
    return admit(http_request(n, deadline, first, first_n));
}
