// A connection's /status record read by another thread while its owner
// begins connection after connection: a read is of one connection or
// none, never the peer of one with the kind of another.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>

#include "observe/status.h"

namespace {

sockaddr_storage peer(uint16_t port) {
    sockaddr_storage a{};
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Connection i: port 1000 + i, the kind i % 7, i bytes in.
TEST(ClientStatus, AReadIsOfOneConnection) {
    G_CLIENT_STATUS st;
    G_STATUS_CLIENT c{};
    char text[G_ADDR_TEXT_SIZE];
    EXPECT_FALSE(st.read(c, text)) << "not live yet";

    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (uint32_t n = 0; n < 200000; ++n) {
            const uint32_t i = n % 50000;
            st.begin(peer(uint16_t(1000 + i)), G_STATUS_CLIENT_KIND_E(i % 7));
            st.add_in(i);
            st.set_live(true);
        }
        done = true;
    });
    uint64_t reads = 0;
    uint64_t wrong = 0;
    std::string first_wrong;
    while (!done) {
        if (!st.read(c, text)) continue;
        ++reads;
        const std::string p = c.peer;
        const uint32_t i = p.rfind("127.0.0.1:", 0) == 0 ? uint32_t(std::stoul(p.substr(10))) - 1000 : ~0u;
        // Counted from 0 at its begin: nothing of another connection's.
        if (i == ~0u || uint32_t(c.kind) != i % 7 || (c.bytes_in != 0 && c.bytes_in != i)) {
            if (wrong++ == 0) first_wrong = p + " kind " + std::to_string(c.kind) + " in " + std::to_string(c.bytes_in);
        }
    }
    owner.join();
    EXPECT_EQ(wrong, 0u) << first_wrong;
    EXPECT_TRUE(st.read(c, text));
    EXPECT_EQ(std::string(c.peer), "127.0.0.1:" + std::to_string(1000 + 199999 % 50000));
    EXPECT_GT(reads, 0u);
}

TEST(ClientStatus, CountersAndTheEnd) {
    G_CLIENT_STATUS st;
    st.begin(peer(4242), STATUS_CLIENT_WSS);
    st.set_live(true);
    st.add_in(5);
    st.add_in(7);
    st.add_out(100);
    st.set_suspended(true);
    st.set_kind(STATUS_CLIENT_TELNETS);
    G_STATUS_CLIENT c{};
    char text[G_ADDR_TEXT_SIZE];
    ASSERT_TRUE(st.read(c, text));
    EXPECT_EQ(c.bytes_in, 12u);
    EXPECT_EQ(c.bytes_out, 100u);
    EXPECT_TRUE(c.b_suspended);
    EXPECT_EQ(c.kind, STATUS_CLIENT_TELNETS);
    EXPECT_GT(c.since.tv_sec, 1700000000);
    // The next connection starts from nothing.
    st.begin(peer(4243), STATUS_CLIENT_RAW);
    ASSERT_TRUE(st.read(c, text));
    EXPECT_EQ(c.bytes_in, 0u);
    EXPECT_EQ(c.bytes_out, 0u);
    EXPECT_FALSE(c.b_suspended);
    st.set_live(false);
    EXPECT_FALSE(st.read(c, text));
}

}  // namespace
