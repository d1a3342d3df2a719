// What a server connection's first bytes are, told apart as they come, pure
// over the bytes: a TLS ClientHello, an HTTP request line, or the start of
// a byte stream. Classification uses it on the bytes that come in time;
// the data phase feeds it the first bytes of a connection it serves raw
// before they were told apart (a silent client, one that paused), so that
// a late ClientHello or request line never reaches the COM side.
#pragma once

#include <cstdint>

#include "http/http_request.h"

enum G_FIRST_E : uint8_t {
    FIRST_UNDECIDED,  // the bytes so far can still be a hello or a request line
    FIRST_RAW,        // a byte stream: everything received goes to COM
    FIRST_TLS_HELLO,  // a TLS record header of a ClientHello (0x16, 4 bytes, type 1)
    FIRST_HTTP,       // a whole HTTP request line, or one longer than FIRST_LINE_MAX
};

struct G_FIRST_BYTES {
    // An undecided line this long is taken as a request line: no byte
    // stream is held back for longer, and no request is let through.
    static constexpr uint64_t FIRST_LINE_MAX = 8192;
    // Bytes of a TLS record header through the handshake type.
    static constexpr uint64_t HELLO_HEAD = 6;

    // tls: a ClientHello is caught (a plain connection on a server); http:
    // a request line is caught. With neither, the verdict is RAW at once.
    void start(bool tls, bool http);
    // Feeds received bytes; the verdict, which stays once reached. seen()
    // counts the bytes up to the deciding one.
    G_FIRST_E feed(const char* p, uint64_t n);
    G_FIRST_E verdict() const { return verdict_; }
    uint64_t seen() const { return n_; }

private:
    bool b_tls_ = false;
    bool b_http_ = false;
    bool b_hello_ = false;  // the first byte was 0x16
    uint64_t n_ = 0;
    G_REQUEST_LINE line_;
    G_FIRST_E verdict_ = FIRST_RAW;
};
