// Writing JSON text into the caller's buffer, shared by the /control and
// /status formatters. Pure and allocation-free.
#pragma once

#include <cstdint>

// Appends to out[0..room); remembers that something did not fit.
struct G_JSON_OUT {
    char* out;
    uint64_t room;
    uint64_t n = 0;
    bool b_full = false;

    void put(char c) {
        if (n < room)
            out[n++] = c;
        else
            b_full = true;
    }
    void raw(const char* s) {
        while (*s != 0) put(*s++);
    }
    void number(uint64_t v);
    void key_number(const char* key, uint64_t v) {
        raw(key);
        number(v);
    }
    void flag(const char* key, bool b) {
        raw(key);
        raw(b ? "true" : "false");
    }
    void hex4(unsigned v);  // \uXXXX
    // s (nullptr: empty) as a quoted string. Control characters and DEL are
    // escaped, each byte that is not part of well-formed UTF-8 becomes
    // U+FFFD, so the result is always valid JSON; a byte grows to at most six.
    void text(const char* s);
    // The length written, or -ENOSPC when something did not fit.
    int done() const;
};
