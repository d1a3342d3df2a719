#include "http/http.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "http/http_request.h"
#include "http/ws_handshake.h"

namespace {

using span = G_HTTP_VIEW;

// The "bridging" text goes into head behind the header block: it is cut to
// this many bytes.
constexpr uint64_t INFO_MAX = 200;
// A Host value longer than this is left out of the policy.
constexpr uint64_t HOST_MAX = 100;

// 0 when the request is well formed, else 400.
int check_request(const char* req, uint64_t n, G_HTTP_REQUEST& r) {
    if (http_parse_request(req, n, r) != HTTP_PARSE_DONE || r.b_malformed) return 400;
    if (r.major != '1') return 400;
    if (r.hosts > 1 || (r.minor != '0' && r.hosts == 0)) return 400;
    return 0;
}

// The path of the target: origin form as it is, absolute form without
// scheme and authority, both without query and fragment. Empty when the
// target has neither form.
span target_path(span t) {
    static const char* const SCHEMES[] = {"http://", "https://"};
    for (const char* scheme : SCHEMES) {
        uint64_t k = strlen(scheme);
        if (t.n >= k && strncasecmp(t.p, scheme, k) == 0) {
            const char* slash = static_cast<const char*>(memchr(t.p + k, '/', t.n - k));
            if (slash == nullptr) return {"/", 1};
            t = {slash, t.n - uint64_t(slash - t.p)};
            break;
        }
    }
    if (t.n == 0 || t.p[0] != '/') return {t.p, 0};
    for (uint64_t i = 0; i < t.n; ++i)
        if (t.p[i] == '?' || t.p[i] == '#') return {t.p, i};
    return t;
}

// host[:port] with only the characters a source expression allows.
bool plain_host(span h) {
    if (h.n == 0 || h.n > HOST_MAX) return false;
    uint64_t colons = 0;
    for (uint64_t i = 0; i < h.n; ++i) {
        char c = h.p[i];
        if (c == ':') {
            if (++colons > 1 || i == 0 || i + 1 == h.n) return false;
        } else if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '.' &&
                   c != '-') {
            return false;
        } else if (colons == 1 && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

// Everything the page loads comes from its own origin. Its WebSocket is
// named by scheme and host as well, for browsers in which 'self' does not
// cover ws: and wss:. xterm.js writes its theme and cell sizes into style
// elements it makes, hence inline styles; scripts stay 'self' alone.
int write_policy(char* out, uint64_t room, span host) {
    const char* fixed =
        "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; connect-src 'self'";
    if (!plain_host(host)) return snprintf(out, room, "%s\r\n", fixed);
    int h = int(host.n);
    return snprintf(out, room, "%s ws://%.*s wss://%.*s\r\n", fixed, h, host.p, h, host.p);
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Request Header Fields Too Large";
    }
}

// coding: 0 a text of the program's own; 1 an embedded file as it is; 2 one gzip-compressed.
void write_head(G_HTTP_REPLY& reply, int status, const char* type, int coding, uint64_t length, span host) {
    char* out = reply.head;
    uint64_t room = sizeof(reply.head);
    uint64_t at =
        uint64_t(snprintf(out, room,
                          "HTTP/1.1 %d %s\r\n"
                          "Content-Type: %s\r\n"
                          "Content-Length: %llu\r\n"
                          "%s%s%s"
                          "Cache-Control: no-cache\r\n"
                          "X-Content-Type-Options: nosniff\r\n",
                          status, reason(status), type, static_cast<unsigned long long>(length),
                          coding == 2 ? "Content-Encoding: gzip\r\n" : "",
                          coding != 0 ? "Vary: Accept-Encoding\r\n" : "", status == 405 ? "Allow: GET, HEAD\r\n" : ""));
    at += uint64_t(write_policy(out + at, room - at, host));
    at += uint64_t(snprintf(out + at, room - at, "Connection: close\r\n\r\n"));
    reply.head_n = uint32_t(at);
}

// The bridging text, printable bytes only, cut on a character boundary.
uint64_t info_text(const char* bridging, char* out) {
    uint64_t n = 0;
    for (const char* p = bridging ? bridging : ""; *p != 0 && n < INFO_MAX; ++p)
        out[n++] = (uint8_t(*p) < 0x20 || *p == 0x7F) ? '?' : *p;
    // Cut: bridging[n] is the first byte left out; a character it continues goes too.
    if (n == INFO_MAX)
        while (n > 0 && (uint8_t(bridging[n]) & 0xC0) == 0x80) --n;
    return n;
}

const G_WEB_FILE* find_file(span path) {
    for (uint32_t i = 0; i < G_WEB_FILE_COUNT; ++i)
        if (path.is(G_WEB_FILES[i].path)) return &G_WEB_FILES[i];
    return nullptr;
}

const char* error_body(int status) {
    switch (status) {
    case 400: return "400 Bad Request\n";
    case 404: return "404 Not Found\n";
    case 403: return "403 Forbidden\n";
    case 405: return "405 Method Not Allowed\n";
    case 500: return "500 Internal Server Error\n";
    default: return "431 Request Header Fields Too Large\n";
    }
}

int answer_error(G_HTTP_REPLY& reply, int status, bool head_only, span host) {
    const char* body = error_body(status);
    uint64_t length = strlen(body);
    write_head(reply, status, "text/plain; charset=utf-8", 0, length, host);
    reply.body = body;
    reply.body_n = head_only ? 0 : length;
    return status;
}

}  // namespace

int http_answer(const char* req, uint64_t n, bool too_long, const char* bridging, G_HTTP_REPLY& reply) {
    reply.head_n = 0;
    reply.body = nullptr;
    reply.body_n = 0;
    G_HTTP_REQUEST r;
    if (too_long || n > G_HTTP_REQUEST_MAX) return answer_error(reply, 431, false, r.host);
    if (req == nullptr || check_request(req, n, r) != 0) return answer_error(reply, 400, false, r.host);
    bool head_only = r.method.is("HEAD");
    if (!head_only && !r.method.is("GET")) return answer_error(reply, 405, false, r.host);
    span path = target_path(r.target);
    if (path.n == 0) return answer_error(reply, 400, head_only, r.host);

    if (path.is("/info")) {
        char text[INFO_MAX];
        uint64_t length = info_text(bridging, text);
        write_head(reply, 200, "text/plain; charset=utf-8", 0, length, r.host);
        memcpy(reply.head + reply.head_n, text, length);  // head has room: its header block stays far below
        reply.body = reply.head + reply.head_n;
        reply.body_n = head_only ? 0 : length;
        return 200;
    }
    const G_WEB_FILE* file = find_file(path);
    if (file == nullptr) return answer_error(reply, 404, head_only, r.host);
    // Compressed only for a client that says it can take it.
    const unsigned char* data = r.b_gzip ? file->gz : file->data;
    const uint64_t size = r.b_gzip ? file->gz_size : file->size;
    write_head(reply, 200, file->type, r.b_gzip ? 2 : 1, size, r.host);
    reply.body = reinterpret_cast<const char*>(data);
    reply.body_n = head_only ? 0 : size;
    return 200;
}

bool http_is_status(const char* req, uint64_t n) {
    G_HTTP_REQUEST r;
    if (req == nullptr || n > G_HTTP_REQUEST_MAX || check_request(req, n, r) != 0) return false;
    return (r.method.is("GET") || r.method.is("HEAD")) && target_path(r.target).is("/status");
}

int http_answer_status(const char* req, uint64_t n, const char* origins, const char* body, int64_t body_n,
                       G_HTTP_REPLY& reply) {
    reply.head_n = 0;
    reply.body = nullptr;
    reply.body_n = 0;
    G_HTTP_REQUEST r;
    if (req == nullptr || n > G_HTTP_REQUEST_MAX || check_request(req, n, r) != 0)
        return answer_error(reply, 400, false, r.host);
    const bool head_only = r.method.is("HEAD");
    // Another site's page may send the request; it gets nothing of the bridge.
    if (!ws_origin_allowed(r, origins)) return answer_error(reply, 403, head_only, r.host);
    if (body_n < 0) return answer_error(reply, 500, head_only, r.host);
    write_head(reply, 200, "application/json", 0, uint64_t(body_n), r.host);
    reply.body = body;
    reply.body_n = head_only ? 0 : uint64_t(body_n);
    return 200;
}
