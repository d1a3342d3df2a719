// UTF-8 on buffers: the incremental check that WebSocket text messages,
// close reasons and JSON texts go through, and where a buffer may be cut
// without splitting a character. Pure: no I/O, no state but the check's.
#pragma once

#include <cstdint>

// Incremental UTF-8 check (RFC 3629: no overlongs, no surrogates, nothing
// above U+10FFFF). need: continuation bytes still expected; lo..hi: the range
// allowed for the next one.
struct G_UTF8_CHECK {
    uint8_t need = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    void reset() { need = 0, lo = 0x80, hi = 0xBF; }
    bool feed(const unsigned char* p, uint64_t n);  // false at the first invalid byte
    bool complete() const { return need == 0; }
};

// Longest prefix of p[0..n) that does not end inside a UTF-8 sequence (n
// minus at most 3). For holding an unfinished character back to the next
// frame in text mode.
uint64_t utf8_complete_prefix(const char* p, uint64_t n);
