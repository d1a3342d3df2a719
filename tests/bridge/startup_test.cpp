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
        ASSERT_TRUE(bridge->shared.com.h_pipe.b_open);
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
    uint64_t room;   // bytes of each receive page
    uint64_t units;  // large pages of the block
    uint64_t page_size_r;
    uint64_t com_block;  // bytes of one COM read (one ring record)
};

void PrintTo(const layout_case& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << " ";
}

class Layout : public Startup, public ::testing::WithParamInterface<layout_case> {};

TEST_P(Layout, PagesOfOneBlockAndTheSettingsRecord) {
    const layout_case& c = GetParam();
    build(c.args);
    EXPECT_EQ(bridge->mem.page_count, c.units);
    char* block = static_cast<char*>(bridge->mem.p_ram);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLarge, 0u);
    const G_SETTINGS& s = bridge->settings;
    EXPECT_EQ(s.page_size_r, c.page_size_r);
    EXPECT_EQ(bridge->shared.com.block_bytes(), c.com_block);
    EXPECT_EQ(bridge->settings.page_size_r, c.page_size_r);
    EXPECT_EQ(s.connections, c.connections);
    EXPECT_EQ(s.stack_size, 65536u);
    EXPECT_EQ(s.backlog, 4u << 20);
    // Every page in use stays inside the block, and holds a whole receive.
    EXPECT_LE(c.connections * c.room, bridge->mem.block_size);
    EXPECT_GE(c.room, c.page_size_r);
    for (unsigned i = 0; i < G_SO_TASK_MAX; ++i) {
        G_SO_TASK& t = bridge->tasks[i];
        EXPECT_EQ(t.id, i);
        if (i < c.connections) {
            EXPECT_EQ(t.page, block + i * c.room) << i;
            EXPECT_EQ(t.page_size, c.room) << i;
            EXPECT_EQ(t.cfg, &bridge->settings) << i;
            EXPECT_EQ(bridge->shared.fan.readers[i], &t.conn.reader) << i;
            EXPECT_TRUE(t.b_run) << i;
            EXPECT_TRUE(t.h_thread_r.b_valid) << i;
        } else {
            EXPECT_EQ(t.page, nullptr) << i;
            EXPECT_EQ(bridge->shared.fan.readers[i], nullptr) << i;
            EXPECT_FALSE(t.b_run) << i;
            EXPECT_FALSE(t.h_thread_r.b_valid) << i;
        }
    }
    // The ring holds the backlog and at least two of the largest records.
    EXPECT_GE(bridge->shared.fan.size, s.backlog + 2 * c.page_size_r);
    // One thread per working slot and the COM thread, all waiting.
    const int want = threads_before + int(c.connections) + 1;
    EXPECT_EQ(thread_count(want), want);
}

INSTANTIATE_TEST_SUITE_P(Bridge, Layout,
                         ::testing::Values(layout_case{{"-lp", "1"}, 31, 65536, 1, 65536, 65536},
                                           // A small packet length still leaves room for a handshake request.
                                           layout_case{{"-lp", "1", "-L", "1472"}, 31, 16384, 1, 1472, 1472},
                                           layout_case{{"-lp", "1", "-L", "3000000"}, 31, 65536, 1, 65536, 65536},
                                           layout_case{
                                               {"-lp", "1", "-L", "70000", "-c", "3"}, 3, 73728, 1, 70000, 70000},
                                           // Datagrams: any one fits the receive page, sends stay one datagram.
                                           layout_case{{"-u", "-lp", "1"}, 1, 65536, 1, 65536, 1472},
                                           layout_case{{"-u", "-lp", "1", "-L", "9000"}, 1, 65536, 1, 65536, 9000},
                                           layout_case{{"-lp", "1", "-L", "2097152"}, 31, kLarge, 31, kLarge, kLarge}));

TEST_F(Startup, FillsTheSettingsRecord) {
    build({"-lp", "1", "-N", "-b", "-q", "-O", "-c", "4", "--backlog", "1048576", "--origin", "http://a:1"});
    const G_SETTINGS& s = bridge->settings;
    EXPECT_FALSE(s.b_forward);
    EXPECT_TRUE(s.b_websocket);
    EXPECT_TRUE(s.b_listen);
    EXPECT_FALSE(s.b_print_connections);
    EXPECT_FALSE(bridge->shared.com.b_echo);
    EXPECT_TRUE(s.b_print_once);
    EXPECT_TRUE(bridge->shared.b_print_packets);
    EXPECT_EQ(s.frame_type, 2u);
    EXPECT_EQ(s.backlog, 1048576u);
    EXPECT_STREQ(s.origins, "http://a:1");
    char bridging[192];
    bridge->shared.com.describe(bridging, sizeof(bridging));
    EXPECT_EQ(std::string(bridging), "FIFO " + dir + "/com");
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(bridge->tasks[i].conn.codec.frame_type, 2u) << i;
    destroy();

    build({"-lp", "1", "-c", "2"});
    EXPECT_TRUE(bridge->settings.b_forward);
    EXPECT_TRUE(bridge->settings.b_print_connections);
    EXPECT_TRUE(bridge->shared.com.b_echo);
    EXPECT_FALSE(bridge->settings.b_websocket);
    EXPECT_EQ(bridge->settings.origins, nullptr);
}

// The end of the program with threads still waiting: the readers for their
// start, the COM thread in its read. All of them end, the COM side is
// closed, and nothing is printed for it.
TEST_F(Startup, DestructionEndsEveryThreadAlsoTheComThreadInItsRead) {
    build({"-lp", "1", "-c", "3"});
    const std::string before = console_text();
    // Let the COM thread go into its wait on the pipe; whether it is there
    // yet or not, the end must stop it.
    bridge->shared.com.wake();
    usleep(100000);

    destroy();
    EXPECT_EQ(console_text(), before);
    EXPECT_EQ(thread_count(threads_before), threads_before);
    // The peer sees the COM side close.
    std::string rest;
    EXPECT_EQ(peer.read_to_eof(&rest, kWait), 0);
    g_tls_t::free_ctx();
}

}  // namespace
