#pragma once
// Where a process's resident memory is, from /proc/PID/smaps: the shared
// libraries, the program's own pages (and the web console's embedded files
// in them), heap, thread stacks and, for tarvelin, its ring and page block.

#include <sys/types.h>
#include <cstdint>
#include <string>

struct MemParts {
    enum Part {
        libcrypto,
        libssl,
        libc,
        libstdcxx,
        other_libs,    // file pages of shared libraries
        program,       // the program file's read-only pages, its embedded files not counted
        assets,        // the embedded web files' pages that are resident
        program_data,  // the program's writable data (.data, .bss)
        heap,          // [heap] and malloc's thread arenas
        stacks,        // the threads' stacks
        main_stack,    // the main thread's stack
        ring,          // tarvelin's fan-out ring
        pages,         // tarvelin's page block (the slots' receive pages)
        other,         // every other mapping
        count
    };
    double kib[count] = {};
    double rss_kib = 0;  // smaps_rollup: the sum
    bool ok = false;
};

char const* mem_part_name(int part);
// ring_bytes: the size of tarvelin's ring mapping, 0 for another program
// (then no mapping counts as ring or page block).
MemParts mem_parts(pid_t pid, std::uint64_t ring_bytes);
// The mapping size of tarvelin's ring for the bound and largest record the
// bench runs it with (as the bridge sizes it).
std::uint64_t tarvelin_ring_bytes(std::uint64_t bound, std::uint64_t record_max);
