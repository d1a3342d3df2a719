// A client whose packets are all dropped, as when its link went away: the
// program frees its slot within the keep-alive bound.
#include "e2e/harness.h"
#include "support/netns.h"

namespace tarvelin_test {
namespace {

TEST(E2EDeadPeer, SlotIsFreedWithinTheKeepAliveBound) {
    net_namespace ns;
    const std::string why = ns.create();
    if (why == "not root") GTEST_SKIP() << "no network namespace: " << why;
    ASSERT_EQ(why, "") << "no network namespace";
    bridge b;
    // One slot: the next client is served only once the dead one's is free.
    ASSERT_TRUE(b.start_server({"-c", "1", "-E"})) << b.describe();
    stream dead;
    int fd = ns.connect_from_inside(b.port, kWait);
    ASSERT_GE(fd, 0) << "no connection from " << ns.inner_address() << " to " << ns.outer_address();
    dead.adopt(fd);
    ASSERT_TRUE(dead.send_all("from-afar", kWait));
    ASSERT_TRUE(b.com.wait_for("from-afar")) << b.describe();
    ASSERT_EQ(b.com.write("to-afar"), 0);
    ASSERT_TRUE(next_bytes(dead, "to-afar"));

    ASSERT_TRUE(ns.drop_all());
    const auto t0 = std::chrono::steady_clock::now();
    stream next;
    ASSERT_TRUE(next.connect(b.port, kWait));
    ASSERT_TRUE(next.send_all("next", kWait));
    // Idle 30 s, then probes 10 s apart, and no more than 30 s without an
    // answer: about 40 s; 75 s leaves room for a loaded machine.
    EXPECT_TRUE(b.com.wait_for("next", 75000)) << b.describe();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(b.proc.wait_out(":: server_00.fin  active 00/01\n", kWait)) << b.describe();
    EXPECT_GE(s, 25) << "freed before the keep-alive time: was it cut for another reason?";
    ASSERT_EQ(b.com.write("to-next"), 0);
    EXPECT_TRUE(next_bytes(next, "to-next"));
}

}  // namespace
}  // namespace tarvelin_test
