// A bridge built in this process on a real FIFO pair, without opening the
// network side: the page block and what is published to the slots, and an
// end that stops every thread it started, also one blocked in its COM read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "bridge/g_socket.h"
#include "support/fifo.h"
#include "tls/tls.h"

namespace {

constexpr int kWait = 20000;
constexpr uint64_t kLarge = 2097152;

int count_entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// Threads of this process. A thread that was just joined can still be
// listed for a moment, so the count is read until it shows `expected`
// (bounded), or, with none expected, until it stays the same.
int thread_count(int expected = -1) {
    int last = count_entries("/proc/self/task");
    for (int i = 0; i < 500; ++i) {
        usleep(10000);
        int now = count_entries("/proc/self/task");
        if (expected >= 0 ? now == expected : now == last) return now;
        last = now;
    }
    return last;
}

// Builds a bridge on a FIFO pair in a fresh directory, with a peer thread
// meeting it. The bridge's console output goes to a wide memory stream
// while it is built and destroyed, so the test runner's own stdout stays
// byte-oriented (and shows its failures).
class Startup : public ::testing::Test {
protected:
    std::string dir;
    tarvelin_test::fifo_peer peer;
    G_SOCKET* bridge = nullptr;
    std::vector<std::string> storage;
    FILE* saved_stdout = nullptr;
    FILE* console = nullptr;
    wchar_t* console_buf = nullptr;
    size_t console_len = 0;
    int threads_before = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/tarvelin-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The shared state starts as at program start.
        G_SO_TASK::b_stop = false;
        G_SO_TASK::b_pipe_closed = false;
        G_SO_TASK::task_count = 0;
        G_SO_TASK::so_listen = -1;
        // A sanitizer may add a thread of its own with the first one made.
        std::thread([] {}).join();
        threads_before = thread_count();
        saved_stdout = stdout;
        console = open_wmemstream(&console_buf, &console_len);
        ASSERT_NE(console, nullptr);
    }

    void TearDown() override {
        destroy();
        fclose(console);
        free(console_buf);
        std::string p = dir + "/com";
        unlink((p + ".r").c_str());
        unlink((p + ".w").c_str());
        rmdir(dir.c_str());
    }

    void build(const std::vector<std::string>& args) {
        storage = {"tarvelin", "-I", dir + "/com"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        int peer_result = -1;
        std::thread meet([&] { peer_result = peer.open_existing(dir + "/com", kWait); });
        stdout = console;
        bridge = new G_SOCKET(static_cast<int>(storage.size()), argv.data());
        stdout = saved_stdout;
        meet.join();
        ASSERT_EQ(peer_result, 0);
        ASSERT_TRUE(bridge->b_configured);
        ASSERT_TRUE(G_SO_TASK::h_pipe.b_open);
    }

    void destroy() {
        stdout = console;
        delete bridge;
        bridge = nullptr;
        stdout = saved_stdout;
    }

    std::string console_text() {
        fflush(console);
        std::string s;
        for (size_t i = 0; i < console_len; ++i) s += static_cast<char>(console_buf[i]);
        return s;
    }
};

struct layout_case {
    std::vector<std::string> args;
    unsigned connections;
    uint64_t slot_size;
    uint64_t units;      // large pages per half of the block
    uint64_t page_size_r;
    uint64_t page_size_w;
};

void PrintTo(const layout_case& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << " ";
}

class Layout : public Startup, public ::testing::WithParamInterface<layout_case> {};

TEST_P(Layout, PagesOfOneBlockAndPublishedSettings) {
    const layout_case& c = GetParam();
    build(c.args);
    const uint64_t half = c.units * kLarge;
    EXPECT_EQ(bridge->mem.page_count, 2 * c.units);
    EXPECT_EQ(bridge->mem.block_size, 2 * half);
    char* block = static_cast<char*>(bridge->mem.p_ram);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLarge, 0u);
    EXPECT_EQ(G_SO_TASK::page_size_r, c.page_size_r);
    EXPECT_EQ(G_SO_TASK::page_size_w, c.page_size_w);
    EXPECT_EQ(bridge->c_packet_length, c.page_size_r);
    EXPECT_EQ(G_SO_TASK::w_connections, c.connections);
    EXPECT_EQ(G_SO_TASK::stack_size, 65536u);
    EXPECT_EQ(G_SO_TASK::pCOM, block + c.connections * c.slot_size);
    // The COM page and every page in use stay inside their half.
    EXPECT_LE((c.connections + 1) * c.slot_size, half);
    for (unsigned i = 0; i < G_SO_TASK_MAX; ++i) {
        G_SO_TASK& t = bridge->tasks[i];
        EXPECT_EQ(t.id, i);
        if (i < c.connections) {
            EXPECT_EQ(t.p_page_w, block + i * c.slot_size) << i;
            EXPECT_EQ(t.p_page_r, block + half + i * c.slot_size) << i;
            EXPECT_EQ(t.ws.tls.p_recv, t.p_page_r) << i;
            EXPECT_EQ(t.ws.tls.p_recv_size, c.page_size_r) << i;
            EXPECT_TRUE(t.b_run) << i;
            EXPECT_TRUE(t.h_thread_r.b_valid) << i;
        } else {
            EXPECT_EQ(t.p_page_r, nullptr) << i;
            EXPECT_FALSE(t.b_run) << i;
            EXPECT_FALSE(t.h_thread_r.b_valid) << i;
        }
    }
    EXPECT_TRUE(G_SO_TASK::h_thread_c.b_valid);
    // One reader thread per working slot and the COM thread, all waiting.
    const int want = threads_before + int(c.connections) + 1;
    EXPECT_EQ(thread_count(want), want);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, Layout,
    ::testing::Values(
        // 32 pages of 64 KiB fill one large page: a block of 4 MiB.
        layout_case{{"-lp", "1"}, 31, 65536, 1, 65536, 65536},
        layout_case{{"-lp", "1", "-L", "1472"}, 31, 4096, 1, 1472, 1472},
        layout_case{{"-lp", "1", "-L", "3000000"}, 31, 65536, 1, 65536, 65536},
        layout_case{{"-lp", "1", "-L", "70000", "-c", "3"}, 3, 73728, 1, 70000, 70000},
        // Datagrams: any one fits the receive page, sends stay one datagram.
        layout_case{{"-u", "-lp", "1"}, 1, 65536, 1, 65536, 1472},
        layout_case{{"-u", "-lp", "1", "-L", "9000"}, 1, 65536, 1, 65536, 9000},
        layout_case{{"-lp", "1", "-L", "2097152"}, 31, kLarge, 32, kLarge, kLarge}));

TEST_F(Startup, PublishesTheSettingsToTheSlots) {
    build({"-lp", "1", "-N", "-b", "-q", "-O", "-c", "4"});
    EXPECT_EQ(G_SO_TASK::tasks, nullptr);
    EXPECT_TRUE(G_SO_TASK::b_websocket);
    EXPECT_TRUE(G_SO_TASK::b_listen);
    EXPECT_FALSE(G_SO_TASK::b_print_connections);
    EXPECT_FALSE(G_SO_TASK::b_echo);
    EXPECT_TRUE(G_SO_TASK::b_print_once);
    EXPECT_TRUE(G_SO_TASK::b_print_packets);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(bridge->tasks[i].ws.cw_frame_type, 2u) << i;
    destroy();

    G_SO_TASK::b_stop = false;
    G_SO_TASK::b_pipe_closed = false;
    build({"-lp", "1", "-c", "2"});
    EXPECT_EQ(G_SO_TASK::tasks, &bridge->tasks[0]);
    EXPECT_TRUE(G_SO_TASK::b_print_connections);
    EXPECT_TRUE(G_SO_TASK::b_echo);
    EXPECT_FALSE(G_SO_TASK::b_websocket);
}

// The end of the program with threads still waiting: the readers for their
// start, the COM thread in its read. All of them end, the COM side is
// closed, and nothing is printed for it.
TEST_F(Startup, DestructionEndsEveryThreadAlsoTheComThreadInItsRead) {
    build({"-lp", "1", "-c", "3"});
    const std::string before = console_text();
    // Let the COM thread go into its read of the pipe; whether it is there
    // yet or still at its event, the end must stop it.
    G_SO_TASK::resume_w();
    usleep(100000);

    destroy();
    EXPECT_EQ(console_text(), before);
    EXPECT_FALSE(G_SO_TASK::h_thread_c.b_valid);
    EXPECT_FALSE(G_SO_TASK::h_pipe.b_open);
    EXPECT_EQ(thread_count(threads_before), threads_before);
    // The peer sees the COM side close.
    std::string rest;
    EXPECT_EQ(peer.read_to_eof(&rest, kWait), 0);
    g_tls_t::free_ctx();
}

} // namespace
