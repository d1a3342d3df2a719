/*
 * Generates the numbered stream and checks received bytes against it. The check regenerates the
 * expected bytes block by block through the fill, so both sides share one definition.
 */
#include "support/pattern.h"

#include <cstring>

namespace tarvelin_test {

namespace {

// Offset 1025 lies in number 256 (1025 >> 2) at byte 1, so the result is 256 >> 8 = 1.
char pattern_byte(uint64_t at) { return char(uint32_t(at >> 2) >> (8 * (at & 3))); }

}  // namespace

void pattern_fill(uint64_t offset, char* buf, size_t n) {
    size_t i = 0;
    for (; i < n && ((offset + i) & 3) != 0; ++i) buf[i] = pattern_byte(offset + i);
    for (; i + 4 <= n; i += 4) {
        uint32_t v = uint32_t((offset + i) >> 2);
        unsigned char w[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        memcpy(buf + i, w, 4);
    }
    for (; i < n; ++i) buf[i] = pattern_byte(offset + i);
}

size_t pattern_match(uint64_t offset, const char* buf, size_t n) {
    char want[4096];
    for (size_t at = 0; at < n; at += sizeof want) {
        size_t len = n - at < sizeof want ? n - at : sizeof want;
        pattern_fill(offset + at, want, len);
        if (memcmp(want, buf + at, len) == 0) continue;
        size_t i = 0;
        while (want[i] == buf[at + i]) ++i;
        return at + i;
    }
    return n;
}

}  // namespace tarvelin_test
