// A byte stream in which every byte tells its own offset: the 32-bit
// little-endian numbers 0, 1, 2, ... one after another. A lost, repeated
// or reordered piece shows at the first byte after it; the stream repeats
// only after 16 GiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvelin_test {

// The n bytes of the stream from `offset` on.
void pattern_fill(uint64_t offset, char* buf, size_t n);

// How many leading bytes of `buf` are the stream's from `offset` on.
size_t pattern_match(uint64_t offset, const char* buf, size_t n);

}  // namespace tarvelin_test
