/*
 * Obtains and releases one aligned block of memory whose size is counted in 2 MiB pages. The
 * object owns the block through p_ram, and the destructor releases it.
 */
#include "runtime/mem.h"

#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "runtime/console.h"

G_MEM::G_MEM()
    : b_locked(false),
      b_verbose(false),
      alloc_granule(65536),
      page_count(0),
      page_size(2097152),
      block_size(0),
      p_ram(nullptr) {}

G_MEM::~G_MEM() { free_ram(); }

int G_MEM::allocate_ram(unsigned long long count) {
    page_count = count;
    page_size = 2097152;
    block_size = count * page_size;
    if (b_verbose) fwprintf(stderr, L":: page size %3d MB  ", (int)(page_size >> 20));

    int rc;
    void* block = nullptr;
    // With a 64-bit size_t the limit is 2^43 - 1 pages; 2^43 pages would wrap block_size to 0.
    if (count > SIZE_MAX / page_size) {
        // The product wrapped: no allocator could serve the real size.
        rc = ENOMEM;
    } else {
        rc = posix_memalign(&block, (size_t)page_size, (size_t)block_size);
        if (rc != 0) block = nullptr;
    }
    // Stays null after a failure, so a later free_ram or the destructor finds nothing to release.
    p_ram = block;

    if (b_verbose)
        fwprintf(stderr, L":: align %4u MB RAM at: 0x%08x %s\n", (unsigned int)(block_size >> 20),
                 (unsigned int)(uintptr_t)p_ram, b_locked ? "[LOCKED]" : "");
    if (b_locked && p_ram != nullptr) memset(p_ram, 0, (size_t)block_size);
    if (p_ram == nullptr) {
        // posix_memalign leaves errno alone and returns its error instead.
        print_format_stderr(rc, L"!! _aligned_malloc() failed to allocate RAM!");
        return -1;
    }
    return 0;
}

int G_MEM::free_ram() {
    if (p_ram == nullptr) return -1;
    // Recomputed from the public fields, so page_count and page_size must not change while a block
    // is held, or the zeroing below would cover the wrong length.
    block_size = page_count * page_size;
    if (b_locked) memset(p_ram, 0, (size_t)block_size);
    free(p_ram);
    p_ram = nullptr;
    return 0;
}

void mem_one_arena() { mallopt(M_ARENA_MAX, 1); }
