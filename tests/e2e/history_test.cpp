// --history: a client that joins late first gets the last BYTES of what
// the COM side printed, also from inside a record, then the live stream
// with no gap and no byte twice.
#include <string>

#include "e2e/flow.h"

namespace tarvelin_test {
namespace {

// Chunk i: 1000 bytes of its five-digit number. Written one chunk per
// write, below PIPE_BUF, with -L 1000: each is one COM read, one record.
std::string chunk(int i) {
    char digits[8];
    snprintf(digits, sizeof(digits), "%05d", i);
    std::string s;
    for (int k = 0; k < 200; ++k) s += digits;
    return s;
}

TEST(E2EHistory, ALateClientGetsTheLastBytesThenTheLiveBytes) {
    bridge b;
    // 10500 bytes of history: ten whole chunks and the end of the one before.
    ASSERT_TRUE(b.start_server({"--history", "10500", "-L", "1000"})) << b.describe();
    constexpr int kChunks = 103;  // about 100 KiB, printed to nobody
    for (int i = 0; i < kChunks; ++i) ASSERT_EQ(b.com.write(chunk(i)), 0) << i;
    // The echo shows the COM side read the last chunk without any client.
    ASSERT_TRUE(b.proc.wait_err(chunk(kChunks - 1), kWait)) << b.describe();

    stream late;
    ASSERT_TRUE(late.connect(b.port, kWait));
    std::string want = chunk(kChunks - 11).substr(500);
    for (int i = kChunks - 10; i < kChunks; ++i) want += chunk(i);
    std::string got;
    ASSERT_TRUE(late.recv_exact(got, want.size(), kWait)) << b.describe();
    EXPECT_TRUE(got == want) << first_difference(want, got);
    EXPECT_TRUE(late.stays_silent(200)) << "more history than fits";
    ASSERT_EQ(b.com.write("live"), 0);
    EXPECT_TRUE(next_bytes(late, "live"));

    // A second client gets the window as it stands now, the live bytes in it.
    stream second;
    ASSERT_TRUE(second.connect(b.port, kWait));
    want = chunk(kChunks - 11).substr(504);
    for (int i = kChunks - 10; i < kChunks; ++i) want += chunk(i);
    want += "live";
    got.clear();
    ASSERT_TRUE(second.recv_exact(got, want.size(), kWait)) << b.describe();
    EXPECT_TRUE(got == want) << first_difference(want, got);
    ASSERT_EQ(b.com.write("both"), 0);
    EXPECT_TRUE(next_bytes(late, "both"));
    EXPECT_TRUE(next_bytes(second, "both"));
}

// The web console's data socket: a page opened (or reloaded) after the
// output gets it at once, in frames, then the live bytes.
TEST(E2EHistory, AWebSocketClientGetsTheHistoryAgainAfterAReconnect) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "--history", "4096", "-L", "1000"})) << b.describe();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(b.com.write(chunk(i)), 0) << i;
    ASSERT_TRUE(b.proc.wait_err(chunk(7), kWait)) << b.describe();
    const std::string kept = chunk(4) + chunk(5) + chunk(6) + chunk(7);
    for (int visit = 0; visit < 2; ++visit) {
        // The last 4096 bytes: the end of chunk 3, and "live" once written.
        const std::string want = visit == 0 ? chunk(3).substr(904) + kept : chunk(3).substr(908) + kept + "live";
        ws_client page;
        ASSERT_TRUE(page.s.connect(b.port, kWait));
        ASSERT_TRUE(page.handshake(kWait)) << b.describe();
        std::string got;
        ASSERT_TRUE(page.recv_payload(got, want.size(), kWait)) << visit << b.describe();
        EXPECT_TRUE(got == want) << visit << ": " << first_difference(want, got);
        if (visit == 0) {
            ASSERT_EQ(b.com.write("live"), 0);
            std::string live;
            ASSERT_TRUE(page.recv_payload(live, 4, kWait));
            EXPECT_EQ(live, "live");
        }
    }
}

// One burst larger than the history, read as one block: the history is
// its last bytes, not nothing.
TEST(E2EHistory, ABurstLargerThanTheHistoryGivesItsLastBytes) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--history", "4096"})) << b.describe();
    const std::string burst = random_bytes(10240, 7);
    ASSERT_EQ(b.com.write(burst), 0);
    // The echo shows it was read, to nobody.
    ASSERT_TRUE(b.proc.wait_err(burst.substr(burst.size() - 64), kWait)) << b.describe();
    stream late;
    ASSERT_TRUE(late.connect(b.port, kWait));
    std::string got;
    ASSERT_TRUE(late.recv_exact(got, 4096, kWait)) << b.describe();
    EXPECT_TRUE(got == burst.substr(burst.size() - 4096)) << first_difference(burst.substr(burst.size() - 4096), got);
    EXPECT_TRUE(late.stays_silent(200)) << "more history than asked";
}

}  // namespace
}  // namespace tarvelin_test
