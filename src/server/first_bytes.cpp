/*
 * Classifies a connection's opening bytes one at a time, keeping its place between calls so that a
 * hello or request line may arrive in pieces. The hold adds a byte count and a deadline; start
 * must precede feed, because a fresh object already answers raw.
 */
#include "server/first_bytes.h"

void G_FIRST_BYTES::start(bool tls, bool http) {
    b_tls_ = tls;
    b_http_ = http;
    b_hello_ = false;
    n_ = 0;
    line_ = G_REQUEST_LINE();
    verdict_ = tls || http ? FIRST_UNDECIDED : FIRST_RAW;
}

G_FIRST_E G_FIRST_BYTES::feed(const char* p, uint64_t n) {
    for (uint64_t i = 0; i < n && verdict_ == FIRST_UNDECIDED; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (n_ == 0 && b_tls_ && c == 0x16) {
            b_hello_ = true;
        } else if (b_hello_) {
            // Record version and length are not looked at; the handshake
            // type decides.
            if (n_ == HELLO_HEAD - 1) verdict_ = c == 1 ? FIRST_TLS_HELLO : FIRST_RAW;
        } else if (!b_http_) {
            verdict_ = FIRST_RAW;
        } else {
            const G_REQUEST_LINE_E v = line_.feed(p[i]);
            if (v == REQUEST_LINE_DONE) verdict_ = FIRST_HTTP;
            if (v == REQUEST_LINE_NOT) verdict_ = FIRST_RAW;
            // n_ does not yet include this byte: an unfinished line is settled at n_ 8191, its
            // 8192nd byte.
            if (v == REQUEST_LINE_MORE && n_ + 1 >= FIRST_LINE_MAX) verdict_ = FIRST_HTTP;
        }
        ++n_;
    }
    return verdict_;
}

int64_t G_FIRST_HOLD::wait_ms(int64_t now_ms) const {
    if (!undecided() || held == 0) return -1;
    return until_ms > now_ms ? until_ms - now_ms : 0;
}

G_FIRST_E G_FIRST_HOLD::take(const char* p, uint64_t n, int64_t now_ms) {
    if (!undecided()) return opening.verdict();
    // Later pieces don't extend the deadline: first bytes at 1000 set 11000, and more at 9000
    // leave it.
    if (held == 0 && n > 0) until_ms = now_ms + HOLD_MS;
    held += n;
    return opening.feed(p, n);
}

uint64_t G_FIRST_HOLD::release() {
    // Forces the raw verdict, so later take calls hold nothing.
    opening.start(false, false);
    const uint64_t n = held;
    held = 0;
    return n;
}
