// The one HTTP request reader, pure over the bytes: the request line byte
// by byte as it comes (can these bytes still be one?), and the whole
// request (request line and header block) as the WebSocket handshake and
// the web console both read it.
//
// Line ends: a line ends with LF, and a CR right before that LF belongs to
// the line end (RFC 9112 lets a recipient take a bare LF as a line end).
// A CR anywhere else is a control byte: it ends a request line's chances,
// and makes a header line malformed.
#pragma once

#include <cstdint>

// Whether bytes read so far can still be, or are, a request line.
enum G_REQUEST_LINE_E : uint8_t {
    REQUEST_LINE_MORE,  // a prefix of one: the next byte decides
    REQUEST_LINE_DONE,  // a whole request line, through its line end
    REQUEST_LINE_NOT,   // no request line: a byte could not continue one
};

// "METHOD SP target SP HTTP/d.d" and a line end. METHOD: 1 to 32 capital
// letters, '-' or '_' (every registered method is written so); target:
// visible ASCII (0x21..0x7E); d: one digit. The reader has no length
// bound: the caller bounds what it keeps.
struct G_REQUEST_LINE {
    static constexpr uint32_t METHOD_MAX = 32;

    // Feeds one byte: MORE, or the verdict, which stays once reached.
    G_REQUEST_LINE_E feed(char c);
    // Feeds bytes until the verdict; used: how many of them it took (all
    // of them while MORE; through the deciding byte otherwise).
    G_REQUEST_LINE_E feed(const char* p, uint64_t n, uint64_t& used);
    G_REQUEST_LINE_E verdict() const {
        return state_ == DONE ? REQUEST_LINE_DONE : state_ == NOT ? REQUEST_LINE_NOT : REQUEST_LINE_MORE;
    }

private:
    enum part : uint8_t { METHOD, TARGET_FIRST, TARGET, H, T1, T2, P, SLASH, MAJOR, DOT, MINOR, CR, LF, DONE, NOT };
    part state_ = METHOD;
    uint32_t method_n_ = 0;
};

// A piece of the request, not terminated; p null when absent.
struct G_HTTP_VIEW {
    const char* p = nullptr;
    uint64_t n = 0;
    bool present() const { return p != nullptr; }
    bool is(const char* s) const;
};

// What the answers look at, as views into the request bytes.
struct G_HTTP_REQUEST {
    G_HTTP_VIEW method, target;
    char major = 0, minor = 0;  // the version's digits
    uint64_t head_n = 0;        // request line and header block, through the blank line
    // A header line that is not "token: value", a control byte in a value,
    // or a second value of a header that may come once (below but Protocol).
    bool b_malformed = false;
    uint32_t hosts = 0;            // Host lines
    bool b_upgrade_ws = false;     // "Upgrade" lists "websocket"
    bool b_connection_up = false;  // "Connection" lists "upgrade"
    bool b_gzip = false;           // "Accept-Encoding" accepts gzip
    // Values without the blanks around them; key1 and key2 keep their inner
    // and trailing blanks (the older handshake counts them). protocol: the
    // first line of it.
    G_HTTP_VIEW host, key, version, protocol, origin, key1, key2;
};

enum G_HTTP_PARSE_E : uint8_t {
    HTTP_PARSE_MORE,  // no blank line yet (and the request line can still be one)
    HTTP_PARSE_DONE,  // the header block is whole: see the request
    HTTP_PARSE_NOT,   // the first line is no request line
};

// Reads buf[0..n); call again with more bytes while MORE. buf is only read.
G_HTTP_PARSE_E http_parse_request(const char* buf, uint64_t n, G_HTTP_REQUEST& r);
