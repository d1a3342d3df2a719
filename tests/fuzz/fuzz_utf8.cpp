// The hold-back of an unfinished character: any valid UTF-8 text cut at
// any byte keeps a prefix that ends on a character boundary, holding back
// at most 3 bytes; on any bytes it never holds back more than 3.
#include <cstdint>
#include <cstdio>

#include "runtime/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    G_UTF8_CHECK check;
    const bool valid = check.feed(data, size) && check.complete();
    for (size_t k = 0; k <= size; k++) {
        const uint64_t keep = utf8_complete_prefix(p, k);
        if (keep > k || k - keep > 3) __builtin_trap();
        if (!valid) continue;
        // A boundary: the kept bytes are whole UTF-8 by themselves.
        G_UTF8_CHECK head;
        if (!head.feed(data, keep) || !head.complete()) __builtin_trap();
        // And nothing whole was held: the held bytes do not end a character.
        if (keep < k && (k == size || (data[k] & 0xC0) != 0x80)) __builtin_trap();
    }
    return 0;
}
