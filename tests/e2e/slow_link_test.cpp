// Timing at the start of a connection: a client that sends first is
// served at once, a silent one after its classification time, and the
// handshakes survive a link with a long round trip.
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include <atomic>

#include "e2e/flow.h"
#include "support/pattern.h"
#include "support/relay.h"

namespace tarvelin_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Keeps the COM side full of the offset pattern until stopped: where a
// client's first bytes lie in it tells when it joined the stream.
class com_flood {
public:
    explicit com_flood(bridge& b) : thread_([this, fd = b.com.fifo.write_fd()] { run(fd); }) {}
    ~com_flood() {
        quit_ = true;
        thread_.join();
    }

private:
    void run(int fd) {
        char block[4096];
        uint64_t at = 0;
        size_t done = sizeof(block);
        while (!quit_) {
            if (done == sizeof(block)) {
                pattern_fill(at, block, sizeof(block));
                done = 0;
            }
            const ssize_t w = ::write(fd, block + done, sizeof(block) - done);
            if (w > 0) {
                done += size_t(w);
                at += uint64_t(w);
            } else {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 20);
            }
        }
    }
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// The offset in the pattern of the 8 bytes a client got first, -1 when
// they are no piece of it.
int64_t join_offset(const std::string& got) {
    if (got.size() < 8) return -1;
    for (int k = 0; k < 4; ++k) {
        uint32_t v = 0;
        memcpy(&v, got.data() + k, 4);
        const int64_t offset = int64_t(v) * 4 - k;
        if (offset >= 0 && pattern_match(uint64_t(offset), got.data(), got.size()) == got.size()) return offset;
    }
    return -1;
}

// A client that spoke is not kept for the 0.5 s of a silent one: one that
// connects after a silent one joins the stream before it. The order shows
// in the stream itself, not in a clock.
class E2EFirstByte : public ::testing::TestWithParam<bool> {};

TEST_P(E2EFirstByte, AClientThatSpokeJoinsBeforeASilentOne) {
    bridge b;
    if (GetParam()) b.install_cert();
    ASSERT_TRUE(b.start_server({"-E"})) << b.describe();
    com_flood flood(b);
    stream silent;
    ASSERT_TRUE(silent.connect(b.port, kWait));
    ASSERT_TRUE(b.proc.wait_out(":: SYN from ", kWait)) << b.describe();
    stream spoke;
    ASSERT_TRUE(spoke.connect(b.port, kWait));
    ASSERT_TRUE(spoke.send_all("x", kWait));
    std::string first_spoke, first_silent;
    ASSERT_TRUE(spoke.recv_exact(first_spoke, 8, kWait)) << b.describe();
    ASSERT_TRUE(silent.recv_exact(first_silent, 8, kWait)) << b.describe();
    const int64_t at_spoke = join_offset(first_spoke);
    const int64_t at_silent = join_offset(first_silent);
    ASSERT_GE(at_spoke, 0);
    ASSERT_GE(at_silent, 0);
    EXPECT_LT(at_spoke, at_silent) << "the client that spoke waited as long as the silent one";
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EFirstByte, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "with_certificate" : "plain"); });

// A silent client gets the stream after its classification time.
TEST(E2EFirstByteSilent, ComReachesTheClientAfterItsClassificationTime) {
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server({"-E"})) << b.describe();
    com_flood flood(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = clock_type::now();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    char byte = 0;
    ASSERT_EQ(s.recv_some(&byte, 1, kWait), 1) << b.describe();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    EXPECT_GE(ms, 400);
}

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
