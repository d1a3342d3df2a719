// Classification of an accepted connection: TLS or plain, then (WebSocket
// mode) the WebSocket request or an HTTP request for the web console.
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "bridge/http.h"

namespace {

// Handshakes (TLS, the WebSocket or HTTP request) share one deadline.
constexpr int HANDSHAKE_MS = 10000;
// A TLS client that sends nothing after its handshake is a byte stream.
constexpr int FIRST_REQUEST_MS = 500;
// So is a client whose first bytes could begin a method and then pause.
constexpr int METHOD_PAUSE_MS = 500;

} // namespace

// Sends a whole handshake answer before the deadline; 0 or -1.
static int send_whole(g_tls_t& tls, const char* p, uint64_t n, const timespec& deadline) {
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
    http_answer(p_page_r, n, too_long, cfg->bridging, reply);
    if (send_whole(tls, reply.head, reply.head_n, deadline) != 0) return -1;
    return send_whole(tls, reply.body, reply.body_n, deadline);
}

// Reads the opening request on a WebSocket server. 1: serve the connection
// (first/first_n: bytes already received that belong to the stream);
// 0: answered (HTTP, a refusal) and done; -1: failed.
int G_SO_TASK::websocket_request(const timespec& deadline, char*& first, uint64_t& first_n) {
    timespec first_deadline = g_tls_t::deadline_in(tls.get_status() == 0 ? FIRST_REQUEST_MS : 0);
    const uint64_t cap = G_HTTP_REQUEST_MAX < page_room ? G_HTTP_REQUEST_MAX : page_room;
    timespec method_deadline = first_deadline;
    uint64_t n = 0;
    for (;;) {
        int64_t got = tls.recv(p_page_r + n, cap - n);
        if (got == -EAGAIN) {
            // A client that says nothing at first is a plain byte stream;
            // so is one that stops inside what could be a method ("OK"):
            // a request line never pauses there.
            const bool in_method = n > 0 && memchr(p_page_r, ' ', n) == nullptr;
            const timespec& until = n == 0 ? first_deadline : in_method ? method_deadline : deadline;
            const int ms = g_tls_t::ms_until(until);
            if (ms > 0 && wait_socket(POLLIN, ms) == 0) continue;
            if (n == 0 || in_method) {
                first = p_page_r;
                first_n = n;
                return 1;
            }
            return -1;
        }
        if (got <= 0) return -1;
        if (n == 0) method_deadline = g_tls_t::deadline_in(METHOD_PAUSE_MS);
        n += static_cast<uint64_t>(got);
        G_WS_ANSWER answer;
        G_WS_REQUEST_E kind = ws_examine_request(p_page_r, n, cfg->origins, answer);
        switch (kind) {
        case WS_REQ_INCOMPLETE:
            if (n < cap) continue;
            answer_http(n, true, deadline);
            return 0;
        case WS_REQ_NOT_HTTP:
            first = p_page_r;
            first_n = n;
            return 1;
        case WS_REQ_UPGRADE:
            if (send_whole(tls, answer.out, answer.out_n, deadline) != 0) return -1;
            ws.start(answer.version);
            first = p_page_r + answer.request_n;
            first_n = n - answer.request_n;
            return 1;
        case WS_REQ_REFUSED:
            // Its own line, whatever another slot's open SYN line does.
            sh->b_print_was_active = false;
            if (answer.origin != nullptr) {
                // Printable ASCII only: a byte wprintf cannot convert would lose the line.
                char shown[201];
                uint32_t k = 0;
                for (; k < answer.origin_n && k + 1 < sizeof(shown); ++k) {
                    const unsigned char c = static_cast<unsigned char>(answer.origin[k]);
                    shown[k] = c >= 0x20 && c < 0x7F ? char(c) : '?';
                }
                shown[k] = 0;
                wprintf(L"\n!! server_%02u  origin refused: %s\n", id, shown);
            } else {
                wprintf(L"\n\tInvalid or unsupported WebSocket handshake from the client!\n");
            }
            send_whole(tls, answer.out, answer.out_n, deadline);
            return 0;
        case WS_REQ_HTTP:
            answer_http(answer.request_n, false, deadline);
            return 0;
        }
        return -1;
    }
}

// TLS or plain, then (WebSocket mode) the request. 1: serve; 0: done; -1: failed.
int G_SO_TASK::classify(int so, char*& first, uint64_t& first_n) {
    timespec deadline = g_tls_t::deadline_in(HANDSHAKE_MS);
    if (tls.new_server_detect(so, deadline) == -1) return -1;
    first = p_page_r;
    first_n = 0;
    if (!cfg->b_websocket) return 1;
    return websocket_request(deadline, first, first_n);
}
