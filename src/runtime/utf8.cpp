#include "runtime/utf8.h"

#include <cstring>

bool G_UTF8_CHECK::feed(const unsigned char* p, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        if (need != 0) {
            const unsigned char c = p[i++];
            if (c < lo || c > hi) return false;
            need--;
            lo = 0x80;
            hi = 0xBF;
            continue;
        }
        // ASCII a word at a time: the common case of a text message.
        while (n - i >= 8) {
            uint64_t w;
            memcpy(&w, p + i, sizeof(w));
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == n) break;
        const unsigned char c = p[i++];
        if (c < 0x80) continue;
        lo = 0x80;
        hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
    }
    return true;
}

uint64_t utf8_complete_prefix(const char* p, uint64_t n) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    // The last lead byte within the final four; continuation bytes before
    // it belong to an earlier character.
    for (uint64_t back = 1; back <= 4 && back <= n; back++) {
        const unsigned char c = u[n - back];
        if ((c & 0xC0) == 0x80) continue;
        const uint64_t size = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC0 && c <= 0xDF ? 2 : 1;
        return back < size ? n - back : n;
    }
    return n;
}
