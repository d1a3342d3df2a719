// The datagram server serves one peer at a time: the first sender holds
// the session until it ends it, and nobody else can take it over or end it.
#include "e2e/flow.h"

namespace tarvelin_test {
namespace {

class E2EUdpSession : public ::testing::Test {
protected:
    void SetUp() override {
        b.port = free_udp_port();
        ASSERT_TRUE(b.start({"-u", "-lp", std::to_string(b.port), "-E"}, ":" + std::to_string(b.port) + ")  UDP"))
            << b.describe();
        ASSERT_TRUE(holder.open());
        ASSERT_TRUE(holder.send_to(b.port, "hold-1"));
        ASSERT_TRUE(b.com.wait_for("hold-1")) << b.describe();
        ASSERT_TRUE(b.proc.wait_out(syn(holder), kWait)) << b.describe();
        warnings = warning_lines(b.proc.out()).size();
    }
    static std::string syn(const udp_peer& p) {
        return "\r:: SYN from 127.0.0.1:" + std::to_string(p.port()) + "  UDP\n";
    }
    // The new "!! " lines since SetUp.
    std::vector<std::string> new_warnings() {
        std::vector<std::string> all = warning_lines(b.proc.out());
        return std::vector<std::string>(all.begin() + long(warnings), all.end());
    }
    // Waits for `n` new "!! " lines.
    bool wait_warnings(size_t n) {
        for (int i = 0; i < kWait / 10 && new_warnings().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return new_warnings().size() >= n;
    }
    bridge b;
    udp_peer holder;
    size_t warnings = 0;
};

TEST_F(E2EUdpSession, OtherSendersAreDroppedUntilTheHolderEndsTheSession) {
    udp_peer other;
    ASSERT_TRUE(other.open());
    for (const char* d : {"other-1", "other-2", "other-3"}) ASSERT_TRUE(other.send_to(b.port, d));
    ASSERT_TRUE(wait_warnings(1)) << b.describe();
    // The holder's next datagram comes after the other's three.
    ASSERT_TRUE(holder.send_to(b.port, "hold-2"));
    ASSERT_TRUE(b.com.wait_for("hold-2")) << b.describe();
    std::vector<std::string> told = new_warnings();
    ASSERT_EQ(told.size(), 1u) << b.describe();
    EXPECT_NE(told[0].find(":" + std::to_string(other.port())), std::string::npos) << told[0];

    // Replies go to the holder alone.
    ASSERT_EQ(b.com.write("reply-1"), 0);
    std::string got;
    ASSERT_TRUE(holder.recv(got, kWait)) << b.describe();
    EXPECT_EQ(got, "reply-1");
    EXPECT_FALSE(other.recv(got, 300)) << got;

    // The other's empty datagram does not end the session.
    ASSERT_TRUE(other.send_to(b.port, ""));
    ASSERT_TRUE(holder.send_to(b.port, "hold-3"));
    ASSERT_TRUE(b.com.wait_for("hold-3")) << b.describe();
    EXPECT_EQ(b.proc.count_out(".fin  active"), 0u) << b.describe();
    ASSERT_EQ(b.com.write("reply-2"), 0);
    ASSERT_TRUE(holder.recv(got, kWait)) << b.describe();
    EXPECT_EQ(got, "reply-2");

    // The holder's empty datagram ends it; the next sender takes it.
    ASSERT_TRUE(holder.send_to(b.port, ""));
    ASSERT_TRUE(b.proc.wait_out(":: server_00.fin  active 00/01\n", kWait)) << b.describe();
    ASSERT_TRUE(other.send_to(b.port, "other-4"));
    ASSERT_TRUE(b.com.wait_for("other-4")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out(syn(other), kWait)) << b.describe();
    ASSERT_EQ(b.com.write("reply-3"), 0);
    ASSERT_TRUE(other.recv(got, kWait)) << b.describe();
    EXPECT_EQ(got, "reply-3");
    EXPECT_FALSE(holder.recv(got, 300)) << got;
    EXPECT_EQ(b.com.data(), "hold-1hold-2hold-3other-4");
}

TEST_F(E2EUdpSession, WarningsAboutOtherSendersAreRateLimited) {
    std::vector<udp_peer> crowd(10);
    for (auto& p : crowd) {
        ASSERT_TRUE(p.open());
        ASSERT_TRUE(p.send_to(b.port, "crowd"));
    }
    ASSERT_TRUE(wait_warnings(1)) << b.describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The burst took well under a second; a second boundary may split it.
    EXPECT_LE(new_warnings().size(), 2u) << b.describe();
    const size_t after_burst = new_warnings().size();

    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    udp_peer late;
    ASSERT_TRUE(late.open());
    ASSERT_TRUE(late.send_to(b.port, "late"));
    ASSERT_TRUE(wait_warnings(after_burst + 1)) << b.describe();
    EXPECT_NE(new_warnings().back().find(":" + std::to_string(late.port())), std::string::npos)
        << new_warnings().back();
    ASSERT_TRUE(holder.send_to(b.port, "hold-2"));
    ASSERT_TRUE(b.com.wait_for("hold-2")) << b.describe();
    EXPECT_EQ(b.com.data(), "hold-1hold-2");
}

}  // namespace
}  // namespace tarvelin_test
