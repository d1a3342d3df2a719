// The web console's HTTP side: answers a request that is not a WebSocket
// upgrade with the built-in page, its script and style, the "bridging"
// text, or an error. Pure over the request bytes; the caller sends the
// reply and closes the connection.
#pragma once

#include <cstdint>

// One response. The body points into the embedded files or into head
// (behind the header block) and stays valid as long as the reply; a HEAD
// request gets body_n 0 with the Content-Length a GET would have.
struct G_HTTP_REPLY {
    char head[1024];
    uint32_t head_n;
    const char* body;
    uint64_t body_n;
};

// The largest request accepted, header block included.
constexpr uint64_t G_HTTP_REQUEST_MAX = 8192;

// Answers one HTTP request that is not a WebSocket upgrade. req[0..n) is
// the header block through its blank line or, with too_long, the first
// G_HTTP_REQUEST_MAX bytes without one (431). The files go gzip-compressed
// when the request's Accept-Encoding takes gzip, else as they are. bridging: what the page shows
// as the far side, e.g. "/dev/ttyUSB0 115200 8N1" (null: nothing). Returns
// the status code: 200, 400, 404, 405 or 431.
int http_answer(const char* req, uint64_t n, bool too_long, const char* bridging, G_HTTP_REPLY& reply);

// A well-formed GET or HEAD of /status: the caller makes the JSON and
// answers with http_answer_status.
bool http_is_status(const char* req, uint64_t n);
// The answer to it: 200 with body[0..body_n) as application/json (HEAD: its
// length only), 403 when a browser's Origin is refused as the WebSocket
// handshake refuses it (origins: the --origin list), 500 when body_n < 0
// (the JSON could not be made). The body stays the caller's.
int http_answer_status(const char* req, uint64_t n, const char* origins, const char* body, int64_t body_n,
                       G_HTTP_REPLY& reply);

// One file of the page, embedded at build time as it is and gzip-compressed
// (made by web/CMakeLists.txt).
struct G_WEB_FILE {
    const char* path;           // request path, e.g. "/console.js"
    const char* type;           // Content-Type
    const unsigned char* data;  // the file
    uint64_t size;
    const unsigned char* gz;  // the same as a gzip stream
    uint64_t gz_size;
};
extern const G_WEB_FILE G_WEB_FILES[];
extern const uint32_t G_WEB_FILE_COUNT;
