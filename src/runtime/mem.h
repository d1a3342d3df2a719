// One block aligned to and sized in 2 MiB large pages.
#pragma once

class G_MEM {
public:
    bool b_locked;                     // zero the block after obtaining it and before releasing it
    bool b_verbose;                    // report the allocation on standard error
    unsigned long long alloc_granule;  // 64 KiB, the stack size the bridge gives its threads
    unsigned long long page_count;     // large pages in the block
    unsigned long long page_size;      // 2 MiB: the block's alignment and size unit
    unsigned long long block_size;     // page_count * page_size
    void* p_ram;                       // the block; null when none is held

    G_MEM();
    ~G_MEM();
    G_MEM(const G_MEM&) = delete;
    G_MEM& operator=(const G_MEM&) = delete;

    int allocate_ram(unsigned long long count);  // 0, or -1 after reporting the failure
    int free_ram();                              // 0, or -1 when no block is held
};

// One malloc arena for every thread. The threads allocate only while a
// connection starts (a TLS session's buffers), never per byte, so sharing
// one arena costs no speed, while an arena per thread keeps its own free
// pages and top for each of up to 8 per core.
void mem_one_arena();
