// The COM write turn: one connection writes its payload whole while the
// others wait on their eventfd, and each waiter is woken when it comes free.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "bridge/com_side.h"

namespace {

bool poked(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    uint64_t n;
    return read(fd, &n, sizeof(n)) == sizeof(n);
}

TEST(ComTurn, OneHolderOthersWokenWhenItIsGivenBack) {
    G_STOP stop;
    G_COM_SIDE com(stop);
    const int a = eventfd(0, EFD_NONBLOCK), b = eventfd(0, EFD_NONBLOCK), c = eventfd(0, EFD_NONBLOCK);
    ASSERT_TRUE(com.take_turn(3, a));
    EXPECT_TRUE(com.take_turn(3, a));  // still its own, across a partial payload
    EXPECT_TRUE(com.holds_turn(3));
    EXPECT_FALSE(com.take_turn(7, b));
    EXPECT_FALSE(com.take_turn(30, c));
    EXPECT_FALSE(com.holds_turn(7));
    // Only the holder can give it back.
    com.give_turn(7);
    EXPECT_TRUE(com.holds_turn(3));
    EXPECT_FALSE(poked(b));
    com.give_turn(3);
    EXPECT_TRUE(poked(b));
    EXPECT_TRUE(poked(c));
    EXPECT_FALSE(poked(a));
    // The first to try again gets it; the other waits for the next turn.
    EXPECT_TRUE(com.take_turn(30, c));
    EXPECT_FALSE(com.take_turn(7, b));
    com.give_turn(30);
    EXPECT_TRUE(poked(b));
    EXPECT_FALSE(poked(c));  // it no longer waited
    EXPECT_TRUE(com.take_turn(7, b));
    com.give_turn(7);
    for (int fd : {a, b, c}) close(fd);
}

}  // namespace
