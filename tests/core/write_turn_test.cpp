// The COM write turn: one connection writes its payload whole while the
// others wait on their eventfd, and each waiter is woken when it comes free.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/write_turn.h"

namespace {

bool poked(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    uint64_t n;
    return read(fd, &n, sizeof(n)) == sizeof(n);
}

TEST(WriteTurn, OneHolderOthersWokenWhenItIsGivenBack) {
    G_WRITE_TURN turn;
    const int a = eventfd(0, EFD_NONBLOCK), b = eventfd(0, EFD_NONBLOCK), c = eventfd(0, EFD_NONBLOCK);
    ASSERT_TRUE(turn.take(3, a));
    EXPECT_TRUE(turn.take(3, a));  // still its own, across a partial payload
    EXPECT_TRUE(turn.holds(3));
    EXPECT_FALSE(turn.take(7, b));
    EXPECT_FALSE(turn.take(30, c));
    EXPECT_FALSE(turn.holds(7));
    // Only the holder can give it back.
    turn.give(7);
    EXPECT_TRUE(turn.holds(3));
    EXPECT_FALSE(poked(b));
    turn.give(3);
    EXPECT_TRUE(poked(b));
    EXPECT_TRUE(poked(c));
    EXPECT_FALSE(poked(a));
    // The first to try again gets it; the other waits for the next turn.
    EXPECT_TRUE(turn.take(30, c));
    EXPECT_FALSE(turn.take(7, b));
    turn.give(30);
    EXPECT_TRUE(poked(b));
    EXPECT_FALSE(poked(c));  // it no longer waited
    EXPECT_TRUE(turn.take(7, b));
    turn.give(7);
    for (int fd : {a, b, c}) close(fd);
}

}  // namespace
