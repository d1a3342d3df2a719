#include "runtime/event.h"

#include "runtime/deadline.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

// Validity flags and use counters are read without a lock by threads that
// race with close, so they are accessed atomically (sequentially consistent:
// close clears b_valid and then reads the counter, an operation bumps the
// counter and then reads b_valid, so one of the two always sees the other).
static bool load_flag(const bool* flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }

static void store_flag(bool* flag, bool value) { __atomic_store_n(flag, value, __ATOMIC_SEQ_CST); }

static bool exchange_flag(bool* flag, bool value) { return __atomic_exchange_n(flag, value, __ATOMIC_SEQ_CST); }

// Registers the caller as a user of the object; false when it is not valid.
static bool enter(int* users, const bool* valid) {
    __atomic_add_fetch(users, 1, __ATOMIC_SEQ_CST);
    if (load_flag(valid)) return true;
    __atomic_sub_fetch(users, 1, __ATOMIC_SEQ_CST);
    return false;
}

static void leave(int* users) { __atomic_sub_fetch(users, 1, __ATOMIC_SEQ_CST); }

// Waits until only the closing thread itself still uses the object. Sleeping
// is a cancellation point, and close also runs in (noexcept) destructors, so
// cancellation is held off meanwhile.
static void wait_for_users(int* users) {
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    struct timespec pause = {0, 100000};
    while (__atomic_load_n(users, __ATOMIC_SEQ_CST) > 1) nanosleep(&pause, nullptr);
    pthread_setcancelstate(old_state, nullptr);
}

// Leaves an operation on every way out, also when the thread is cancelled
// inside a condition wait (glibc then re-takes the mutex before unwinding).
struct event_guard {
    int* users;
    pthread_mutex_t* mutex;  // non-null while held
    ~event_guard() {
        if (mutex != nullptr) pthread_mutex_unlock(mutex);
        leave(users);
    }
};

g_event::g_event()
    : h_cond(PTHREAD_COND_INITIALIZER),
      h_mutex(PTHREAD_MUTEX_INITIALIZER),
      b_manual_reset(false),
      b_signalled(false),
      b_valid(false),
      waiters(0) {}

g_event::~g_event() {
    if (load_flag(&b_valid)) close();
}

int g_event::init(bool manual_reset, bool initially_signalled) {
    // Initialising the primitives again under live waiters would corrupt them.
    if (load_flag(&b_valid)) close();
    int rc = pthread_mutex_init(&h_mutex, nullptr);
    if (rc != 0) return rc;
    rc = pthread_cond_init(&h_cond, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&h_mutex);
        h_mutex = PTHREAD_MUTEX_INITIALIZER;
        return rc;
    }
    b_manual_reset = manual_reset;
    b_signalled = initially_signalled;
    store_flag(&b_valid, true);
    return 0;
}

int g_event::signal() {
    if (!enter(&waiters, &b_valid)) return EIDRM;
    event_guard guard{&waiters, nullptr};
    pthread_mutex_lock(&h_mutex);
    guard.mutex = &h_mutex;
    if (!load_flag(&b_valid)) return EIDRM;
    b_signalled = true;
    return b_manual_reset ? pthread_cond_broadcast(&h_cond) : pthread_cond_signal(&h_cond);
}

int g_event::reset() {
    if (!enter(&waiters, &b_valid)) return EIDRM;
    event_guard guard{&waiters, nullptr};
    pthread_mutex_lock(&h_mutex);
    guard.mutex = &h_mutex;
    if (!load_flag(&b_valid)) return EIDRM;
    b_signalled = false;
    return 0;
}

int g_event::wait() {
    if (!enter(&waiters, &b_valid)) return EIDRM;
    event_guard guard{&waiters, nullptr};
    pthread_mutex_lock(&h_mutex);
    guard.mutex = &h_mutex;
    int rc = 0;
    while (!b_signalled) {
        rc = pthread_cond_wait(&h_cond, &h_mutex);
        if (rc != 0) break;
    }
    if (!load_flag(&b_valid)) return EIDRM;
    if (!b_signalled) return rc;
    if (!b_manual_reset) b_signalled = false;
    return 0;
}

int g_event::wait_time(unsigned long long ms) {
    if (!enter(&waiters, &b_valid)) return EIDRM;
    event_guard guard{&waiters, nullptr};
    struct timespec deadline = realtime_after(ms, true);
    struct timespec limit = relative_ms(ms);
    int rc = mutex_timedlock(&h_mutex, &limit);
    if (rc != 0) return rc;
    guard.mutex = &h_mutex;
    while (!b_signalled) {
        rc = pthread_cond_timedwait(&h_cond, &h_mutex, &deadline);
        if (rc != 0) break;
    }
    if (!load_flag(&b_valid)) return EIDRM;
    if (!b_signalled) return rc;
    if (!b_manual_reset) b_signalled = false;
    return 0;
}

int g_event::close() {
    if (!enter(&waiters, &b_valid)) return EIDRM;
    pthread_mutex_lock(&h_mutex);
    if (!exchange_flag(&b_valid, false)) {
        // Another close got here first and destroys the primitives.
        pthread_mutex_unlock(&h_mutex);
        leave(&waiters);
        return EIDRM;
    }
    b_signalled = true;
    pthread_cond_broadcast(&h_cond);
    pthread_mutex_unlock(&h_mutex);
    // Woken waiters still need the mutex to leave their condition wait.
    wait_for_users(&waiters);
    int rc = pthread_cond_destroy(&h_cond);
    pthread_mutex_destroy(&h_mutex);
    h_cond = PTHREAD_COND_INITIALIZER;
    h_mutex = PTHREAD_MUTEX_INITIALIZER;
    leave(&waiters);
    return rc;
}

static long long elapsed_ns(const struct timespec& from, const struct timespec& to) {
    return (long long)(to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

int mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* relative_time) {
    long long remaining = LLONG_MAX;
    if (relative_time->tv_sec < LLONG_MAX / 1000000000LL - 1)
        remaining = (long long)relative_time->tv_sec * 1000000000LL + relative_time->tv_nsec;
    for (;;) {
        int rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY) return rc;
        if (remaining <= 0) return ETIMEDOUT;
        // Short naps keep the lock reachable soon after it is released.
        struct timespec nap = {0, remaining < 1000000 ? (long)remaining : 1000000};
        struct timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        if (nanosleep(&nap, nullptr) != 0) return errno;
        clock_gettime(CLOCK_MONOTONIC, &after);
        remaining -= elapsed_ns(before, after);
    }
}
