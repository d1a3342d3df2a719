// The modem watchers: a change of the lines is counted once, every watcher
// is woken on its own eventfd, and a device that goes away drops CD until
// it is back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/modem_watch.h"
#include "endpoints/line.h"

namespace {

bool poked(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    uint64_t n;
    return read(fd, &n, sizeof(n)) == sizeof(n);
}

TEST(ModemWatch, ChangesCountedAndEveryWatcherWoken) {
    G_MODEM_WATCH w;
    const int a = eventfd(0, EFD_NONBLOCK), b = eventfd(0, EFD_NONBLOCK);
    EXPECT_FALSE(w.watched());
    w.add(2, a);
    w.add(40, b);
    EXPECT_TRUE(w.watched());
    const uint32_t c0 = w.count();
    EXPECT_TRUE(w.update(MODEM_CTS | MODEM_CD));
    EXPECT_FALSE(w.update(MODEM_CTS | MODEM_CD));
    EXPECT_EQ(w.count(), c0 + 1);
    EXPECT_EQ(w.lines(), MODEM_CTS | MODEM_CD);
    EXPECT_FALSE(poked(a));  // update only counts; the poller pokes
    w.poke();
    EXPECT_TRUE(poked(a));
    EXPECT_TRUE(poked(b));
    w.remove(2);
    w.poke();
    EXPECT_FALSE(poked(a));
    EXPECT_TRUE(poked(b));
    w.remove(40);
    EXPECT_FALSE(w.watched());
    close(a);
    close(b);
}

TEST(ModemWatch, LossDropsCdAndReturnGivesTheLinesBack) {
    G_MODEM_WATCH w;
    const int a = eventfd(0, EFD_NONBLOCK);
    w.add(0, a);
    w.update(MODEM_DSR | MODEM_CD);
    const uint32_t c0 = w.count();
    w.lost();
    EXPECT_EQ(w.lines(), MODEM_DSR);
    EXPECT_EQ(w.count(), c0 + 1);
    EXPECT_TRUE(poked(a));
    w.back();
    EXPECT_EQ(w.lines(), MODEM_DSR | MODEM_CD);
    EXPECT_EQ(w.count(), c0 + 2);
    EXPECT_TRUE(poked(a));
    close(a);
}

}  // namespace
