// The held first bytes as the data phase keeps them: how long undecided
// bytes wait, and what a release leaves.
#include <gtest/gtest.h>

#include <cstring>

#include "server/first_bytes.h"

namespace {

G_FIRST_HOLD undecided_hold() {
    G_FIRST_HOLD h;
    h.opening.start(true, true);
    return h;
}

G_FIRST_E take(G_FIRST_HOLD& h, const char* text, int64_t now) { return h.take(text, strlen(text), now); }

// A silent client's connection holds nothing: there is nothing to wait for.
TEST(FirstHold, NothingHeldWaitsForNothing) {
    G_FIRST_HOLD h = undecided_hold();
    EXPECT_TRUE(h.undecided());
    EXPECT_EQ(h.wait_ms(0), -1);
}

// The wait counts from the first byte the data phase got, however late
// that came, and later bytes do not move it.
TEST(FirstHold, WaitCountsFromTheFirstByte) {
    G_FIRST_HOLD h = undecided_hold();
    EXPECT_EQ(take(h, "GET /", 5000), FIRST_UNDECIDED);
    EXPECT_EQ(h.held, 5u);
    EXPECT_EQ(h.wait_ms(5000), G_FIRST_HOLD::HOLD_MS);
    EXPECT_EQ(take(h, "x", 9000), FIRST_UNDECIDED);
    EXPECT_EQ(h.held, 6u);
    EXPECT_EQ(h.wait_ms(9000), G_FIRST_HOLD::HOLD_MS - 4000);
    EXPECT_EQ(h.wait_ms(5000 + G_FIRST_HOLD::HOLD_MS - 1), 1);
    EXPECT_EQ(h.wait_ms(5000 + G_FIRST_HOLD::HOLD_MS), 0);
    EXPECT_EQ(h.wait_ms(5000 + G_FIRST_HOLD::HOLD_MS + 100), 0);
}

// Bytes classification already held keep the time it gave them.
TEST(FirstHold, ClassificationsTimeIsKept) {
    G_FIRST_HOLD h = undecided_hold();
    h.opening.feed("GET", 3);
    h.held = 3;
    h.until_ms = 700;
    EXPECT_EQ(take(h, " /", 600), FIRST_UNDECIDED);
    EXPECT_EQ(h.wait_ms(600), 100);
}

// The verdict covers everything held, across receives.
TEST(FirstHold, VerdictOverEverythingHeld) {
    G_FIRST_HOLD h = undecided_hold();
    EXPECT_EQ(take(h, "GET / HT", 0), FIRST_UNDECIDED);
    EXPECT_EQ(take(h, "TP/1.1\r\nHost", 1), FIRST_HTTP);
    EXPECT_EQ(h.held, 20u);
    // Told apart: nothing waits any more.
    EXPECT_EQ(h.wait_ms(1), -1);

    G_FIRST_HOLD s = undecided_hold();
    EXPECT_EQ(take(s, "HELLO", 0), FIRST_UNDECIDED);
    EXPECT_EQ(take(s, " raw\n", 1), FIRST_RAW);
    EXPECT_EQ(s.wait_ms(1), -1);
}

// Released bytes are a byte stream: their count once, and nothing after
// them is held or told apart.
TEST(FirstHold, ReleaseEndsTheHold) {
    G_FIRST_HOLD h = undecided_hold();
    take(h, "GET /", 0);
    EXPECT_EQ(h.release(), 5u);
    EXPECT_EQ(h.held, 0u);
    EXPECT_FALSE(h.undecided());
    EXPECT_EQ(h.wait_ms(0), -1);
    EXPECT_EQ(take(h, "GET / HTTP/1.1\r\n", 1), FIRST_RAW);
    EXPECT_EQ(h.held, 0u);
    EXPECT_EQ(h.release(), 0u);
}

}  // namespace
