// The data loop every connection service runs in, with a service of the
// test's own on a real socket pair, a real wake-up and the real stop
// token: what reaches the service, and how a stop ends it.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "server/data_loop.h"

namespace {

struct DataLoop : ::testing::Test {
    int so[2] = {-1, -1};
    int wake = -1;
    G_STOP stop;
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, so), 0);
        wake = eventfd(0, EFD_NONBLOCK);
        ASSERT_NE(wake, -1);
    }
    void TearDown() override {
        close(so[0]);
        close(so[1]);
        close(wake);
    }
    void poke() {
        uint64_t one = 1;
        ASSERT_EQ(write(wake, &one, sizeof(one)), ssize_t(sizeof(one)));
    }
};

// Reads its socket until it got `want` bytes; counts what the loop did.
struct reading_service {
    int so = -1;
    size_t want = 0;
    std::vector<char> got;
    int rounds = 0, wakes = 0, handled = 0, drains = 0;
    bool b_saw_ending = false;
    bool b_end_on_stop = false;  // ends at once when the stop comes (no drain)
    bool b_again_once = false;   // the first round prepares again without waiting
    int wake_fd = -1;

    G_ROUND_E prepare(const G_PHASE& phase, G_ROUND& w) {
        ++rounds;
        if (phase.b_ending) {
            b_saw_ending = true;
            if (b_end_on_stop) return ROUND_END;
        }
        if (b_again_once) {
            b_again_once = false;
            return ROUND_AGAIN;
        }
        if (got.size() >= want && want > 0) return ROUND_END;
        w.so = so;
        w.events = POLLIN;
        return ROUND_WAIT;
    }
    void awake(bool b_woken) {
        if (!b_woken) return;
        ++wakes;
        uint64_t count;
        if (read(wake_fd, &count, sizeof(count)) < 0) {
            // Nothing was pending.
        }
    }
    G_ROUND_E handle(const G_PHASE&, short revents) {
        ++handled;
        if ((revents & POLLIN) == 0) return ROUND_AGAIN;
        char buf[64];
        const ssize_t n = read(so, buf, sizeof(buf));
        if (n <= 0) return ROUND_END;
        got.insert(got.end(), buf, buf + n);
        return ROUND_AGAIN;
    }
    void drained() { ++drains; }
};

TEST_F(DataLoop, SocketAndWakeReachTheService) {
    reading_service s;
    s.so = so[0];
    s.wake_fd = wake;
    s.want = 5;
    s.b_again_once = true;
    poke();
    ASSERT_EQ(write(so[1], "hello", 5), 5);
    data_loop(s, stop, wake);
    EXPECT_EQ(std::string(s.got.begin(), s.got.end()), "hello");
    EXPECT_GE(s.wakes, 1);
    EXPECT_FALSE(s.b_saw_ending);
    EXPECT_EQ(s.drains, 0);
    // The round that prepared again did not wait or handle.
    EXPECT_LT(s.handled, s.rounds);
}

// The peer's end reaches the service as readiness; its handle ends the loop.
TEST_F(DataLoop, HandleEndsTheLoop) {
    reading_service s;
    s.so = so[0];
    s.wake_fd = wake;
    s.want = 100;
    shutdown(so[1], SHUT_WR);
    data_loop(s, stop, wake);
    EXPECT_TRUE(s.got.empty());
    EXPECT_EQ(s.drains, 0);
}

// A stop asked for while the loop waits on a silent socket wakes it. A
// service that goes on gets the drain time, without the stop token
// waking it again meanwhile, then is told it is drained.
TEST_F(DataLoop, StopDrainsThenEnds) {
    reading_service s;
    s.so = so[0];
    s.wake_fd = wake;
    std::thread stopper([&] {
        usleep(50 * 1000);
        stop.request();
    });
    const int64_t t0 = monotonic_ms();
    data_loop(s, stop, wake);
    const int64_t took = monotonic_ms() - t0;
    stopper.join();
    EXPECT_TRUE(s.b_saw_ending);
    EXPECT_EQ(s.drains, 1);
    EXPECT_GE(took, G_STOP_DRAIN_MS);
    // Left out once seen: the readable stop token does not spin the loop.
    EXPECT_LT(s.rounds, 50);
}

// A service that ends with the stop (the UDP session) is not drained.
TEST_F(DataLoop, StopEndsAServiceThatDoesNotDrain) {
    reading_service s;
    s.so = so[0];
    s.wake_fd = wake;
    s.b_end_on_stop = true;
    std::thread stopper([&] {
        usleep(50 * 1000);
        stop.request();
    });
    data_loop(s, stop, wake);
    stopper.join();
    EXPECT_TRUE(s.b_saw_ending);
    EXPECT_EQ(s.drains, 0);
}

// What a round waits at most: the shortest of what is asked, never below 0.
TEST(DataLoopRound, WaitAtMostTakesTheShortest) {
    struct {
        std::vector<int64_t> asks;
        int64_t timeout;
    } cases[] = {
        {{}, -1}, {{500}, 500}, {{500, 20}, 20}, {{20, 500}, 20}, {{-5}, 0}, {{100, -1, 300}, 0},
    };
    for (const auto& c : cases) {
        G_ROUND r;
        for (int64_t ms : c.asks) r.wait_at_most(ms);
        EXPECT_EQ(r.timeout, c.timeout);
    }
}

}  // namespace
