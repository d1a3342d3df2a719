// The opening handshakes, pure over the request bytes: RFC 6455
// (Sec-WebSocket-Key, SHA-1 and base64) and the older draft one (Key1/Key2
// and eight body bytes, MD5), with the browser origin check for both.
#pragma once

#include <cstdint>

enum G_WS_REQUEST_E { WS_REQ_INCOMPLETE, WS_REQ_UPGRADE, WS_REQ_REFUSED, WS_REQ_HTTP, WS_REQ_NOT_HTTP };

struct G_WS_ANSWER {
    // UPGRADE: the 101 response (the draft's with its 16 answer bytes);
    // REFUSED: the full HTTP error response (400, 403 or 426).
    char out[2048];
    uint32_t out_n;
    // Bytes of buf that belong to the request (through its blank line, plus
    // the draft's 8 key bytes); the rest is the start of the frame stream.
    // Set for UPGRADE, REFUSED and HTTP.
    uint64_t request_n;
    uint32_t version;  // UPGRADE: 13 or 8; otherwise 0
    uint16_t status;   // REFUSED: 400, 403 or 426; UPGRADE: 101; otherwise 0
    // REFUSED by origin: the refused Origin value (pointing into buf);
    // otherwise null and 0.
    const char* origin;
    uint32_t origin_n;
};

// Examines a request assembled so far in buf[0..n) (call again with more
// bytes while INCOMPLETE). buf is only read.
// NOT_HTTP: the first line cannot be a request line (see http_request.h):
// a raw byte client.
// HTTP: a complete request that is no WebSocket upgrade (not GET, or no
// "Upgrade: websocket" with a "Connection" list holding "upgrade").
// origins: the --origin list (comma-separated "scheme://host[:port]",
// compared exactly; "*" any); null or empty allows only the same origin.
G_WS_REQUEST_E ws_examine_request(const char* buf, uint64_t n, const char* origins, G_WS_ANSWER& answer);

// The origin check of both handshakes, for other requests of a page
// (/status): true for a request without Origin (not a browser), a listed
// origin or the page's own.
struct G_HTTP_REQUEST;
bool ws_origin_allowed(const G_HTTP_REQUEST& r, const char* origins);

// The Host a request was sent to, against DNS rebinding (a name of the
// attacker's that comes to point at this machine): an IP literal,
// "localhost", the machine's own name host_name (its first label too, and
// either with ".local"), or the host of an --origin entry ("*": any).
// Names compare without regard to case and a trailing dot. True for a
// request without Host (not a browser).
bool ws_host_allowed(const G_HTTP_REQUEST& r, const char* origins, const char* host_name);

// A complete HTTP error response without body for status 400, 403, 408,
// 426 (with "Sec-WebSocket-Version: 13") or 431 into out; returns its
// length, 0 for another status or too small a buffer.
uint32_t ws_http_error(char* out, uint32_t out_size, uint16_t status);

// Accept value of RFC 6455 for the key bytes into out (29 bytes of room):
// 28, or 0 when a digest step failed.
unsigned long calc_web_socket_key(const char* key, unsigned long length, char* out);
// Standard base64 with padding; out gets a terminating zero (not counted).
long b64_encode(const unsigned char* p_in, long n_bytes, char* out);
