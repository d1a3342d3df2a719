#include "runtime/event.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// How long a probe waits to show that a wait stays blocked: long enough to
// matter, short enough to keep the suite quick. Nothing here depends on it
// for correctness of the passing path.
const unsigned long long probe_ms = 50;

// Generous bound for anything that must finish "soon" on a loaded machine.
const int patience_ms = 10000;

long long now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits (bounded) until the object counts the given number of threads inside
// its operations, so a test knows its waiters have arrived.
template <typename E>
bool users_reach(const E& e, int count) {
    long long until = now_ms() + patience_ms;
    while (__atomic_load_n(&e.waiters, __ATOMIC_SEQ_CST) < count) {
        if (now_ms() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <typename E>
class EventTest : public ::testing::Test {
protected:
    E e;
};

using event_types = ::testing::Types<g_event>;
TYPED_TEST_SUITE(EventTest, event_types);

TYPED_TEST(EventTest, AutoResetSignalledTwiceReleasesOneWait) {
    ASSERT_EQ(this->e.init(false, false), 0);
    EXPECT_EQ(this->e.wait_time(0), ETIMEDOUT);
    EXPECT_EQ(this->e.signal(), 0);
    EXPECT_EQ(this->e.signal(), 0);
    EXPECT_EQ(this->e.wait(), 0);
    EXPECT_EQ(this->e.wait_time(probe_ms), ETIMEDOUT);
    // One signal given while nobody waits stays pending for the next wait.
    EXPECT_EQ(this->e.signal(), 0);
    EXPECT_EQ(this->e.wait_time(probe_ms), 0);
    EXPECT_EQ(this->e.wait_time(0), ETIMEDOUT);
}

TYPED_TEST(EventTest, ManualResetReleasesEveryWaitUntilReset) {
    ASSERT_EQ(this->e.init(true, false), 0);
    EXPECT_EQ(this->e.wait_time(probe_ms), ETIMEDOUT);
    EXPECT_EQ(this->e.signal(), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(this->e.wait(), 0);
    EXPECT_EQ(this->e.wait_time(0), 0);
    EXPECT_EQ(this->e.reset(), 0);
    EXPECT_EQ(this->e.wait_time(probe_ms), ETIMEDOUT);
}

TYPED_TEST(EventTest, InitiallySignalledPassesOneAutoResetWait) {
    ASSERT_EQ(this->e.init(false, true), 0);
    EXPECT_EQ(this->e.wait_time(0), 0);
    EXPECT_EQ(this->e.wait_time(0), ETIMEDOUT);
}

TYPED_TEST(EventTest, ReleasesBlockedWaitersBySemantics) {
    struct mode_case {
        bool manual;
        int released;  // waiters that get through one signal; the rest see the close
    };
    const mode_case cases[] = {{true, 3}, {false, 1}};
    for (const mode_case& c : cases) {
        TypeParam e;
        ASSERT_EQ(e.init(c.manual, false), 0);
        std::atomic<int> passed{0}, closed{0}, other{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; i++)
            waiters.emplace_back([&]() {
                int rc = e.wait();
                (rc == 0 ? passed : rc == EIDRM ? closed : other)++;
            });
        ASSERT_TRUE(users_reach(e, 3));
        EXPECT_EQ(e.signal(), 0);
        long long until = now_ms() + patience_ms;
        while (passed.load() < c.released && now_ms() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(e.close(), 0);
        for (std::thread& t : waiters) t.join();
        EXPECT_EQ(passed.load(), c.released) << "manual " << c.manual;
        EXPECT_EQ(closed.load(), 3 - c.released) << "manual " << c.manual;
        EXPECT_EQ(other.load(), 0);
    }
}

TYPED_TEST(EventTest, CloseWakesBlockedWaitersWithEidrm) {
    ASSERT_EQ(this->e.init(false, false), 0);
    std::atomic<int> results[4];
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++) {
        results[i] = -1;
        // Half wait without a limit, half with one far beyond the test.
        waiters.emplace_back(
            [this, &results, i]() { results[i] = i % 2 ? this->e.wait() : this->e.wait_time(600000); });
    }
    ASSERT_TRUE(users_reach(this->e, 4));
    EXPECT_EQ(this->e.close(), 0);
    // close returned only after every woken waiter left the object.
    EXPECT_EQ(__atomic_load_n(&this->e.waiters, __ATOMIC_SEQ_CST), 0);
    for (std::thread& t : waiters) t.join();
    for (int i = 0; i < 4; i++) EXPECT_EQ(results[i].load(), EIDRM) << "waiter " << i;
}

TYPED_TEST(EventTest, OperationsOnUninitialisedOrClosedReturnEidrm) {
    for (int round = 0; round < 2; round++) {
        TypeParam e;
        if (round == 1) {
            ASSERT_EQ(e.init(true, true), 0);
            ASSERT_EQ(e.close(), 0);
        }
        EXPECT_EQ(e.wait(), EIDRM);
        EXPECT_EQ(e.wait_time(probe_ms), EIDRM);
        EXPECT_EQ(e.signal(), EIDRM);
        EXPECT_EQ(e.reset(), EIDRM);
        EXPECT_EQ(e.close(), EIDRM);
        // A closed event can be set up again.
        EXPECT_EQ(e.init(false, true), 0);
        EXPECT_EQ(e.wait(), 0);
    }
}

TYPED_TEST(EventTest, WaitTimeIsEndedBySignalFromAnotherThread) {
    ASSERT_EQ(this->e.init(false, false), 0);
    std::thread signaller([this]() {
        users_reach(this->e, 1);
        this->e.signal();
    });
    EXPECT_EQ(this->e.wait_time(patience_ms), 0);
    signaller.join();
}

// Set up as a lock, the semaphore event admits one holder however often it
// was given back.
TEST(MutexTest, TimedLockOnAFreeMutexTakesItAtOnce) {
    pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
    struct timespec none = {0, 0};
    EXPECT_EQ(mutex_timedlock(&raw, &none), 0);
    EXPECT_EQ(mutex_timedlock(&raw, &none), ETIMEDOUT);
    pthread_mutex_unlock(&raw);
    pthread_mutex_destroy(&raw);
}

}  // namespace
