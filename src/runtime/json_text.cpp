/*
 * Writes numbers and escaped strings as JSON through put, which drops what does not fit and sets
 * b_full. Callers can therefore append without checking and ask done once at the end.
 */
#include "runtime/json_text.h"

#include <errno.h>

#include "runtime/utf8.h"

namespace {

// Length of the well-formed UTF-8 character at s (terminated by a zero
// byte, which never continues one), or 0.
int utf8_length(const unsigned char* s) {
    G_UTF8_CHECK check;
    int k = 0;
    do {
        if (!check.feed(s + k, 1)) return 0;
        ++k;
    } while (!check.complete());
    return k;
}

}  // namespace

void G_JSON_OUT::number(uint64_t v) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. They come out lowest
    // first and are put in reverse.
    char digits[20];
    int k = 0;
    do {
        digits[k++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (k > 0) put(digits[--k]);
}

void G_JSON_OUT::hex4(unsigned v) {
    const char* hex = "0123456789abcdef";
    raw("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) put(hex[(v >> shift) & 0xF]);
}

void G_JSON_OUT::text(const char* s) {
    put('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s != nullptr ? s : "");
    while (*p != 0) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            put('\\');
            put(char(c));
        } else if (c == '\n') {
            raw("\\n");
        } else if (c == '\r') {
            raw("\\r");
        } else if (c == '\t') {
            raw("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            hex4(c);
        } else if (c >= 0x80) {
            int k = utf8_length(p);
            // Skips just the one bad byte, so a valid character right behind it is still
            // recognised.
            if (k == 0) {
                hex4(0xFFFD);
                ++p;
                continue;
            }
            for (int i = 0; i < k; ++i) put(char(p[i]));
            p += k;
            continue;
        } else {
            put(char(c));
        }
        ++p;
    }
    put('"');
}

// The length is returned as an int, so more than 0x7FFFFFFF bytes also counts as not fitting.
int G_JSON_OUT::done() const { return b_full || n > 0x7FFFFFFF ? -ENOSPC : int(n); }
