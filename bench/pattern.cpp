#include "pattern.h"

#include <cstring>

Pattern::Pattern() : bytes(period + max_chunk)
{
    // xorshift64: fast, and no byte value or short cycle dominates.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < period; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t k = 0; k < 8 && i + k < period; k++) {
            bytes[i + k] = static_cast<char>(x >> (8 * k));
        }
    }
    std::memcpy(bytes.data() + period, bytes.data(), max_chunk);
}

Pattern const& Pattern::get()
{
    static Pattern const pattern;
    return pattern;
}

void Checker::feed(char const* p, std::size_t n)
{
    Pattern const& pat = Pattern::get();
    while (n > 0) {
        std::size_t k = n < Pattern::max_chunk ? n : Pattern::max_chunk;
        char const* want = pat.at(pos);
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
