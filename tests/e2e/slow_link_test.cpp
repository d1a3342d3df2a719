// Timing at the start of a connection: a client that sends first is
// served at once, a silent one after its classification time, and the
// handshakes survive a link with a long round trip.
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "e2e/flow.h"
#include "support/relay.h"

namespace tarvelin_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Keeps the COM side full of bytes until stopped.
class com_flood {
public:
    explicit com_flood(bridge& b) : thread_([this, fd = b.com.fifo.write_fd()] { run(fd); }) {}
    ~com_flood() {
        quit_ = true;
        thread_.join();
    }

private:
    void run(int fd) {
        const std::string block(4096, 'c');
        while (!quit_) {
            if (::write(fd, block.data(), block.size()) < 0) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 20);
            }
        }
    }
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

struct latency_case {
    const char* name;
    bool cert;
    bool byte_first;  // the client sends one byte right after connecting
    int min_ms, max_ms;
};

class E2EFirstByte : public ::testing::TestWithParam<latency_case> {};

TEST_P(E2EFirstByte, ComReachesTheClientWithinItsClassificationTime) {
    const latency_case& c = GetParam();
    bridge b;
    if (c.cert) b.install_cert();
    ASSERT_TRUE(b.start_server({"-E"})) << b.describe();
    com_flood flood(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = clock_type::now();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    if (c.byte_first) {
        ASSERT_TRUE(s.send_all("x", kWait));
    }
    char byte = 0;
    ASSERT_EQ(s.recv_some(&byte, 1, kWait), 1) << b.describe();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    EXPECT_EQ(byte, 'c');
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EFirstByte,
                         // A client that spoke is not kept for the 0.5 s of a silent one.
                         ::testing::Values(latency_case{"byte_first", false, true, 0, 450},
                                           latency_case{"byte_first_with_certificate", true, true, 0, 450},
                                           latency_case{"silent", true, false, 400, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct slow_case {
    const char* name;
    bool tls, ws;
    const char* label;
};

class E2ESlowLink : public ::testing::TestWithParam<slow_case> {};

TEST_P(E2ESlowLink, HandshakeSucceedsWithASecondAndAHalfOfRoundTrip) {
    const slow_case& c = GetParam();
    bridge b;
    if (c.tls) b.install_cert();
    ASSERT_TRUE(b.start_server(c.ws ? std::vector<std::string>{"-w", "-E"} : std::vector<std::string>{"-E"}))
        << b.describe();
    delay_relay relay;
    ASSERT_TRUE(relay.start(b.port, 700));
    ws_client client;
    ASSERT_TRUE(client.s.connect(relay.port(), kWait));
    if (c.tls) {
        ASSERT_TRUE(client.s.start_tls(kWait)) << b.describe();
    }
    if (c.ws) {
        ASSERT_TRUE(client.handshake(kWait)) << client.response << b.describe();
    }
    EXPECT_TRUE(b.proc.wait_out(std::string("active 01/31  ") + c.label + "\n", kWait)) << b.describe();
    ASSERT_TRUE(c.ws ? client.send_text("over-the-sea", kWait) : client.s.send_all("over-the-sea", kWait));
    EXPECT_TRUE(b.com.wait_for("over-the-sea")) << b.describe();
    ASSERT_EQ(b.com.write("and-back"), 0);
    std::string got;
    if (c.ws) {
        EXPECT_TRUE(client.recv_payload(got, 8, kWait)) << b.describe();
    } else {
        EXPECT_TRUE(client.s.recv_exact(got, 8, kWait)) << b.describe();
    }
    EXPECT_EQ(got, "and-back");
    EXPECT_EQ(b.com.data(), "over-the-sea");
}

INSTANTIATE_TEST_SUITE_P(E2E, E2ESlowLink,
                         ::testing::Values(slow_case{"tls", true, false, "TLS"}, slow_case{"ws", false, true, "WS"},
                                           slow_case{"wss", true, true, "WSS"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin_test
