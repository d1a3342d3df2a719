// COM bytes that come while no client is served wait for the next client:
// none of them is lost in the gap between two clients.
#include <atomic>

#include "e2e/flow.h"

namespace tarvelin_test {
namespace {

struct gap_case {
    const char* name;
    bool client_before;  // a client came and went before the bytes
    size_t bytes;
};

class E2EComGap : public ::testing::TestWithParam<gap_case> {};

TEST_P(E2EComGap, BytesWrittenWhileNobodyIsServedReachTheNextClient) {
    const gap_case& c = GetParam();
    bridge b;
    ASSERT_TRUE(b.start_server({"-E"})) << b.describe();
    if (c.client_before) {
        stream first;
        ASSERT_TRUE(b.connect_ready(first, "first")) << b.describe();
        ASSERT_EQ(b.com.write("for-first"), 0);
        ASSERT_TRUE(next_bytes(first, "for-first"));
        first.close();
        ASSERT_TRUE(b.proc.wait_out(".fin  active 00/31\n", kWait)) << b.describe();
    }
    const std::string gap = random_bytes(c.bytes, 21);
    std::atomic<bool> written{false};
    int rc = -1;
    std::thread writer([&] {
        rc = b.com.write(gap, 2 * kWait);
        written = true;
    });
    // Time for a wrong read to happen; more than the pipe holds must stay
    // with the writer while nobody is served.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (c.bytes > 2 * MiB) {
        EXPECT_FALSE(written) << "the COM side was read while no client was served";
    }
    stream next;
    ASSERT_TRUE(b.connect_ready(next, "next")) << b.describe();
    std::string got;
    EXPECT_TRUE(next.recv_exact(got, gap.size(), 2 * kWait)) << b.describe();
    writer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(got == gap) << first_difference(gap, got);
    ASSERT_EQ(b.com.write("after"), 0);
    EXPECT_TRUE(next_bytes(next, "after"));
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EComGap,
                         ::testing::Values(gap_case{"before_the_first_client", false, 11},
                                           gap_case{"after_the_last_client_left", true, 11},
                                           gap_case{"more_than_the_pipe_holds", true, 4 * MiB}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin_test
