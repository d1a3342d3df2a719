// Counts heap allocations of the process it is preloaded into.
// LD_PRELOAD=libtarvelin_alloc_count.so TARVELIN_BENCH_ALLOCS=FILE program...
// FILE (16 bytes, made by the generator) is mapped shared: its first 64-bit
// word counts allocation calls, the second the bytes asked for, so the
// generator reads them at any moment without talking to the process.
// Every call goes on to the C library's own allocator.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

// Counts made before the file is mapped (the loader and early constructors).
static uint64_t early[2];
static uint64_t* counters = early;

static void count(size_t bytes) {
    __atomic_fetch_add(&counters[0], 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&counters[1], bytes, __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void map_counters(void) {
    char const* path = getenv("TARVELIN_BENCH_ALLOCS");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(NULL, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return;
    uint64_t* c = p;
    __atomic_fetch_add(&c[0], early[0], __ATOMIC_RELAXED);
    __atomic_fetch_add(&c[1], early[1], __ATOMIC_RELAXED);
    counters = c;
}

void* malloc(size_t n) {
    count(n);
    return __libc_malloc(n);
}

void* calloc(size_t k, size_t n) {
    count(k * n);
    return __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
    if (n > 0) count(n);
    return __libc_realloc(p, n);
}

void* reallocarray(void* p, size_t k, size_t n) {
    size_t total = 0;
    if (__builtin_mul_overflow(k, n, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(p, total);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t align, size_t n) {
    count(n);
    return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
    count(n);
    return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    count(n);
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t n) {
    count(n);
    return __libc_valloc(n);
}

void* pvalloc(size_t n) {
    count(n);
    return __libc_pvalloc(n);
}
