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

// The first bytes of a server connection while they are not told apart:
// classification sets them up, the data phase holds them at the start of
// the receive page and takes what comes behind them, until they are a
// byte stream (released to COM), a ClientHello or a request line (late:
// back to classification), or have waited too long (a byte stream).
struct G_FIRST_HOLD {
    // Bytes that can still be a request line wait this long from the
    // first of them the data phase received.
    static constexpr int64_t HOLD_MS = 10000;

    G_FIRST_BYTES opening;             // the bytes told apart so far
    uint64_t held = 0;                 // bytes held at the start of the page
    int64_t until_ms = 0;              // held bytes still undecided then go to COM as they are
    G_FIRST_E late = FIRST_UNDECIDED;  // the data phase found a ClientHello or request line
    bool late_sent = false;            // ... after the client got bytes of the stream

    bool undecided() const { return opening.verdict() == FIRST_UNDECIDED; }
    // Milliseconds until the held bytes go as they are (0: now); -1 when
    // nothing undecided is held.
    int64_t wait_ms(int64_t now_ms) const;
    // Bytes received behind the held ones, which they join; the verdict.
    // However late the first of them, the wait counts from it.
    G_FIRST_E take(const char* p, uint64_t n, int64_t now_ms);
    // The held bytes are a byte stream after all: their count; nothing is
    // held and nothing told apart from here on.
    uint64_t release();
};
