#include "runtime/thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "capture.h"
#include "runtime/event.h"

namespace {

const unsigned long long patience_ms = 10000;

size_t stack_of_this_thread() {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

void* record_stack(void* argument) {
    *(size_t*)argument = stack_of_this_thread();
    return nullptr;
}

size_t default_stack() {
    pthread_attr_t attributes;
    size_t size = 0;
    pthread_attr_init(&attributes);
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

// glibc hands out a cached stack that is somewhat larger than asked for, and
// the thread sanitizer enlarges small stacks, so a configured size shows as
// at least that size and well below the platform default.
void expect_stack(size_t seen, size_t configured, const char* what) {
    if (configured == 0) {
        EXPECT_GE(seen, default_stack()) << what;
        return;
    }
    EXPECT_GE(seen, configured) << what;
    EXPECT_LT(seen, default_stack()) << what;
}

TEST(ThreadTest, RunsOnTheConfiguredStack) {
    struct stack_case {
        unsigned long long configured;
        size_t expected;  // 0: the platform default
    };
    // 1 byte is refused by the platform, which then uses its default.
    const stack_case cases[] = {{65536, 65536}, {262144, 262144}, {0, 0}, {1, 0}};
    for (const stack_case& c : cases) {
        g_thread t;
        size_t seen = 0;
        t.conf_stack(c.configured, false);
        ASSERT_EQ(t.create(record_stack, &seen), 0);
        EXPECT_TRUE(t.b_valid);
        ASSERT_EQ(t.wait(), 0);
        std::string what = "configured " + std::to_string(c.configured);
        expect_stack(seen, c.expected, what.c_str());
    }
}

TEST(ThreadTest, WaitJoinsOnceThenTheObjectIsEmpty) {
    g_thread t;
    ASSERT_EQ(t.create([](void*) -> void* { return nullptr; }, nullptr), 0);
    EXPECT_EQ(t.wait(), 0);
    EXPECT_FALSE(t.b_valid);
    // The joined id may belong to another thread by now: nothing may touch it.
    EXPECT_EQ(t.wait(), EIDRM);
    EXPECT_EQ(t.kill(), EIDRM);
}

struct self_closing {
    g_thread t;
    g_event go;
    g_event closed;
    int close_result = -1;
};

void* close_own_handle(void* argument) {
    self_closing* s = (self_closing*)argument;
    s->go.wait();
    s->close_result = s->t.close();
    s->closed.signal();
    return nullptr;
}

TEST(ThreadTest, WaitAfterTheThreadClosedItselfReturnsEidrm) {
    self_closing s;
    ASSERT_EQ(s.go.init(false, false), 0);
    ASSERT_EQ(s.closed.init(false, false), 0);
    ASSERT_EQ(s.t.create(close_own_handle, &s), 0);
    pthread_t raw = s.t.h_thread;
    ASSERT_EQ(s.go.signal(), 0);
    ASSERT_EQ(s.closed.wait(), 0);
    EXPECT_EQ(s.close_result, 0);
    EXPECT_FALSE(s.t.is_valid());
    EXPECT_EQ(s.t.wait(), EIDRM);
    EXPECT_EQ(s.t.wait_time(10), EIDRM);
    // The object forgot the thread; the test still reaps it.
    EXPECT_EQ(pthread_join(raw, nullptr), 0);
}

TEST(ThreadTest, InvalidObjectRefusesEveryOperation) {
    g_thread t;
    EXPECT_EQ(t.wait(), EIDRM);
    EXPECT_EQ(t.wait_time(10), EIDRM);
    EXPECT_EQ(t.kill(), EIDRM);
    EXPECT_EQ(t.kill(SIGUSR1), EIDRM);
    EXPECT_EQ(t.cancel(), EIDRM);
    EXPECT_EQ(t.close(), EIDRM);
}

// A thread that stays until its event is signalled or closed.
struct parked {
    g_thread t;
    g_event go;
    parked() {
        go.init(true, false);
        t.create(
            [](void* argument) -> void* {
                ((parked*)argument)->go.wait();
                return (void*)0x5a;
            },
            this);
    }
    ~parked() {
        go.signal();
        t.wait();
    }
};

TEST(ThreadTest, WaitTimeOutlastedThenJoinedInTime) {
    parked p;
    EXPECT_EQ(p.t.wait_time(50), ETIMEDOUT);
    EXPECT_TRUE(p.t.b_valid) << "a timed-out join must leave the thread joinable";
    p.go.signal();
    EXPECT_EQ(p.t.wait_time(patience_ms), 0);
    EXPECT_FALSE(p.t.b_valid);
    EXPECT_EQ(p.t.wait(), EIDRM);
}

TEST(ThreadTest, TimedJoinHandsOverTheExitValue) {
    parked p;
    pthread_t raw = p.t.h_thread;
    struct timespec past;
    clock_gettime(CLOCK_REALTIME, &past);
    void* value = nullptr;
    {
        mac_thread_timed_join late(raw, &value, &past);
        EXPECT_EQ(late.join_result, ETIMEDOUT);
        EXPECT_FALSE(late.b_joined);
    }
    p.go.signal();
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    mac_thread_timed_join join(raw, &value, &deadline);
    EXPECT_EQ(join.join_result, 0);
    EXPECT_TRUE(join.b_joined);
    EXPECT_EQ(value, (void*)0x5a);
    p.t.close();  // already joined here
}

// What a cancelled thread leaves behind: the flag is set by a destructor that
// only the cancellation's unwinding runs.
struct unwound_marker {
    std::atomic<bool>* flag;
    ~unwound_marker() { *flag = true; }
};

struct blocked_case {
    const char* name;
    void (*block)(int fd, g_event* e);  // never returns by itself
};

const blocked_case blocked_cases[] = {
    // The byte lands off the stack: GCC 12's AddressSanitizer aborts when a
    // cancellation skips a frame whose stack locals it has poisoned.
    {"read_on_pipe",
     [](int fd, g_event*) {
         static char c;
         (void)!read(fd, &c, 1);
     }},
    {"event_wait", [](int, g_event* e) { e->wait(); }},
    {"event_wait_time", [](int, g_event* e) { e->wait_time(600000); }},
};

struct blocked_thread {
    const blocked_case* c;
    int fd;
    g_event e;
    g_event started;
    std::atomic<bool> unwound{false};
    std::atomic<bool> returned{false};
};

void* block_in(void* argument) {
    blocked_thread* b = (blocked_thread*)argument;
    unwound_marker marker{&b->unwound};
    b->started.signal();
    b->c->block(b->fd, &b->e);
    b->returned = true;
    return nullptr;
}

void PrintTo(const blocked_case& c, std::ostream* os) { *os << c.name; }

class BlockedThreadTest : public ::testing::TestWithParam<blocked_case> {
protected:
    int pipe_fds[2] = {-1, -1};
    blocked_thread b;

    void SetUp() override {
        ASSERT_EQ(pipe(pipe_fds), 0);
        b.c = &GetParam();
        b.fd = pipe_fds[0];
        ASSERT_EQ(b.e.init(false, false), 0);
        ASSERT_EQ(b.started.init(true, false), 0);
    }
    void TearDown() override {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }

    // The event must be whole again: no lock left held, no waiter left
    // counted (close would wait for it forever).
    void expect_primitives_usable() {
        EXPECT_EQ(__atomic_load_n(&b.e.waiters, __ATOMIC_SEQ_CST), 0);
        EXPECT_EQ(b.e.signal(), 0);
        EXPECT_EQ(b.e.wait_time(patience_ms), 0);
        EXPECT_EQ(b.e.close(), 0);
    }
};

TEST_P(BlockedThreadTest, DestroyingTheObjectEndsOnlyThatThread) {
    {
        g_thread t;
        t.conf_stack(65536, false);
        ASSERT_EQ(t.create(block_in, &b), 0);
        ASSERT_EQ(b.started.wait(), 0);
    }
    // The destructor joined: the unwinding is complete by now.
    EXPECT_TRUE(b.unwound.load());
    EXPECT_FALSE(b.returned.load());
    expect_primitives_usable();
}

TEST_P(BlockedThreadTest, KillCancelsThatThreadAndWaitJoinsIt) {
    g_thread t;
    t.conf_stack(65536, false);
    ASSERT_EQ(t.create(block_in, &b), 0);
    ASSERT_EQ(b.started.wait(), 0);
    EXPECT_EQ(t.kill(), 0);
    EXPECT_EQ(t.wait(), 0);
    EXPECT_TRUE(b.unwound.load());
    EXPECT_FALSE(b.returned.load());
    expect_primitives_usable();
}

INSTANTIATE_TEST_SUITE_P(Thread, BlockedThreadTest, ::testing::ValuesIn(blocked_cases),
                         [](const ::testing::TestParamInfo<blocked_case>& info) { return info.param.name; });

struct exit_reader {
    int fds[2];
    g_event started;
};

void* read_until_cancelled(void* argument) {
    exit_reader* r = (exit_reader*)argument;
    static char byte;  // off the stack, see read_on_pipe
    r->started.signal();
    (void)!read(r->fds[0], &byte, 1);
    return nullptr;
}

// The shape of a program that ends with a worker still blocked in a read:
// the static thread object's destructor runs inside exit() and must end that
// thread only, so the exit status stays the program's own.
TEST(ThreadTest, ExitWithAStaticThreadBlockedInReadKeepsStatusZero) {
    captured_output got = run_captured([]() {
        static exit_reader r;
        static g_thread reader;
        if (pipe(r.fds) != 0 || r.started.init(true, false) != 0) return 1;
        reader.conf_stack(65536, false);
        if (reader.create(read_until_cancelled, &r) != 0) return 2;
        if (r.started.wait() != 0) return 3;
        exit(0);
    });
    EXPECT_EQ(got.status, 0) << got.err;
}

std::atomic<pthread_t> signalled_thread{0};

void note_signal(int) { signalled_thread = pthread_self(); }

// Naps until the handler ran: the thread sanitizer hands signals over at
// such calls rather than inside a condition wait.
void* nap_until_signalled(void*) {
    for (int i = 0; i < 10000 && signalled_thread.load() == 0; i++) usleep(1000);
    return nullptr;
}

TEST(ThreadTest, KillWithASignalDeliversItToThatThread) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_thread t;
    ASSERT_EQ(t.create(nap_until_signalled, nullptr), 0);
    pthread_t raw = t.h_thread;
    EXPECT_EQ(t.kill(SIGUSR1), 0);
    EXPECT_EQ(t.wait(), 0);
    EXPECT_TRUE(pthread_equal(signalled_thread.load(), raw));
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
