/*
 * Builds the two repeating test streams and compares received bytes with them. The first get()
 * makes both tables, which are then shared. feed() cuts its input into pieces that at() can serve,
 * so calls of any size may follow each other in stream order.
 */
#include "pattern.h"

#include <cstring>

Pattern::Pattern(Stream s) : bytes(period + max_chunk) {
    // xorshift64: fast, and no byte value or short cycle dominates.
    auto next = [](std::uint64_t& x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::uint64_t y = 0xD1B54A32D192ED03ull;  // picks the 0xFF bytes of ff_rich
    for (std::size_t i = 0; i < period; i += 8) {
        std::uint64_t v = next(x);
        std::uint64_t m = s == Stream::ff_rich ? next(y) : 1;
        for (std::size_t k = 0; k < 8 && i + k < period; k++) {
            // Two bits of m decide per byte; they are 0 in one case of four.
            bool ff = s == Stream::ff_rich && ((m >> (8 * k)) & 3) == 0;
            bytes[i + k] = ff ? static_cast<char>(0xFF) : static_cast<char>(v >> (8 * k));
        }
    }
    std::memcpy(bytes.data() + period, bytes.data(), max_chunk);
}

Pattern const& Pattern::get(Stream s) {
    static Pattern const plain(Stream::plain);
    static Pattern const ff_rich(Stream::ff_rich);
    return s == Stream::ff_rich ? ff_rich : plain;
}

void Checker::feed(char const* p, std::size_t n) {
    Pattern const& pat = Pattern::get(stream);
    while (n > 0) {
        std::size_t k = n < Pattern::max_chunk ? n : Pattern::max_chunk;
        char const* want = pat.at(pos);
        // After the first mismatch only pos moves on, so bad_at keeps the first offset.
        if (!bad && std::memcmp(p, want, k) != 0) {
            std::size_t i = 0;
            while (p[i] == want[i]) {
                i++;
            }
            bad = true;
            bad_at = pos + i;
        }
        pos += k;
        p += k;
        n -= k;
    }
}
