#include "runtime/mem.h"

#include <ctype.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "capture.h"

// An impossible size must come back as an allocator failure, not as an abort
// of the sanitizer's allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

const unsigned long long large_page = 2097152;

// Writes the block's address raw on descriptor 1 so that the parent can build
// the expected report; stdout itself is left to the code under test.
void send_address(const void* p) {
    char text[32];
    int n = snprintf(text, sizeof(text), "%08x", (unsigned int)(uintptr_t)p);
    if (write(1, text, (size_t)n) != n) _exit(99);
}

struct report_case {
    const char* name;
    bool locked;
    unsigned long long pages;
    const char* megabytes;  // the %4u field
};

const report_case report_cases[] = {
    {"two_pages", false, 2, "   4"},
    {"two_pages_locked", true, 2, "   4"},
    {"one_page", false, 1, "   2"},
};

void PrintTo(const report_case& c, std::ostream* os) { *os << c.name; }

class MemReportTest : public ::testing::TestWithParam<report_case> {};

TEST_P(MemReportTest, VerboseAllocationReportsAlignedBlock) {
    const report_case& c = GetParam();
    captured_output got = run_captured([&c]() {
        G_MEM mem;
        mem.b_verbose = true;
        mem.b_locked = c.locked;
        if (mem.allocate_ram(c.pages) != 0) return 1;
        send_address(mem.p_ram);
        if (mem.page_count != c.pages || mem.block_size != c.pages * large_page) return 2;
        if ((uintptr_t)mem.p_ram % large_page != 0) return 3;
        if (c.locked) {
            const unsigned char* p = (const unsigned char*)mem.p_ram;
            for (unsigned long long i = 0; i < mem.block_size; i++)
                if (p[i] != 0) return 4;
        }
        // Every byte is ours to write.
        memset(mem.p_ram, 0xa5, (size_t)mem.block_size);
        if (mem.free_ram() != 0 || mem.p_ram != nullptr) return 5;
        if (mem.free_ram() != -1) return 6;
        return 0;
    });
    ASSERT_EQ(got.status, 0);
    std::string expected = std::string(":: page size   2 MB  :: align ") + c.megabytes + " MB RAM at: 0x" + got.out +
                           " " + (c.locked ? "[LOCKED]" : "") + "\n";
    EXPECT_EQ(got.err, expected);
    EXPECT_EQ(got.out.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Mem, MemReportTest, ::testing::ValuesIn(report_cases),
                         [](const ::testing::TestParamInfo<report_case>& info) { return info.param.name; });

struct failure_case {
    const char* name;
    bool verbose;
    unsigned long long pages;
    const char* expected;
};

// 2^40 pages are 2^61 bytes; 2^43 pages wrap the byte count of 64 bits to 0.
const failure_case failure_cases[] = {
    {"quiet", false, 1ULL << 40,
     "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, Cannot allocate memory\n\n"},
    {"verbose", true, 1ULL << 40,
     ":: page size   2 MB  :: align    0 MB RAM at: 0x00000000 \n"
     "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, Cannot allocate memory\n\n"},
    {"size_wraps", false, 1ULL << 43,
     "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, Cannot allocate memory\n\n"},
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// Drops the allocator's own "==<pid>==WARNING ..." line that sanitizer
// builds write, possibly in the middle of the report line.
std::string without_sanitizer_lines(std::string text) {
    for (;;) {
        size_t at = text.find("==");
        if (at == std::string::npos) return text;
        size_t digits = at + 2;
        while (digits < text.size() && isdigit((unsigned char)text[digits])) digits++;
        if (digits == at + 2 || text.compare(digits, 2, "==") != 0) return text;
        size_t end = text.find('\n', digits);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
}

class MemFailureTest : public ::testing::TestWithParam<failure_case> {};

TEST_P(MemFailureTest, ReportsTheAllocatorsNumber) {
    const failure_case& c = GetParam();
    captured_output got = run_captured([&c]() {
        G_MEM mem;
        mem.b_verbose = c.verbose;
        // A report built from errno would show this instead of the allocator's result.
        errno = EDOM;
        if (mem.allocate_ram(c.pages) != -1) return 1;
        if (mem.p_ram != nullptr) return 2;
        return mem.free_ram() == -1 ? 0 : 3;
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(without_sanitizer_lines(got.err), c.expected);
    EXPECT_EQ(got.out, "");
}

INSTANTIATE_TEST_SUITE_P(Mem, MemFailureTest, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.name; });

TEST(MemTest, StartsEmptyWithItsSizes) {
    G_MEM mem;
    EXPECT_FALSE(mem.b_locked);
    EXPECT_FALSE(mem.b_verbose);
    EXPECT_EQ(mem.alloc_granule, 65536u);
    EXPECT_EQ(mem.page_size, large_page);
    EXPECT_EQ(mem.page_count, 0u);
    EXPECT_EQ(mem.block_size, 0u);
    EXPECT_EQ(mem.p_ram, nullptr);
    EXPECT_EQ(mem.free_ram(), -1);
}

// The block held at destruction is released: the leak checker of the
// sanitizer build fails this test's process otherwise.
TEST(MemTest, DestructionReleasesAHeldBlock) {
    G_MEM* mem = new G_MEM;
    ASSERT_EQ(mem->allocate_ram(1), 0);
    memset(mem->p_ram, 1, (size_t)mem->block_size);
    delete mem;
}

}  // namespace
