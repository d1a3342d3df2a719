#include "runtime/thread.h"

#include "runtime/deadline.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>

// A thread function may close its own object while the owner looks at it,
// so the two fields that both sides touch are accessed atomically.
static bool load_valid(const g_thread* t) { return __atomic_load_n(&t->b_valid, __ATOMIC_SEQ_CST); }

static pthread_t load_handle(const g_thread* t) { return __atomic_load_n(&t->h_thread, __ATOMIC_SEQ_CST); }

// After a join the id may be reused by a new thread: never touch it again.
static void forget(g_thread* t) {
    __atomic_store_n(&t->b_valid, false, __ATOMIC_SEQ_CST);
    __atomic_store_n(&t->h_thread, (pthread_t)0, __ATOMIC_SEQ_CST);
}

g_thread::g_thread() : stack_size(0), h_thread(0), b_valid(false) {}

g_thread::~g_thread() {
    if (load_valid(this)) {
        pthread_t thread = load_handle(this);
        // Cancelling ourselves would only take effect at our next cancellation point.
        if (!pthread_equal(thread, pthread_self())) {
            pthread_cancel(thread);
            // pthread_join is a cancellation point, and unwinding out of a
            // destructor would terminate the process.
            int old_state;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
            pthread_join(thread, nullptr);
            pthread_setcancelstate(old_state, nullptr);
        }
    }
    forget(this);
    stack_size = 0;
}

bool g_thread::is_valid() const { return load_valid(this); }

void g_thread::conf_stack(unsigned long long size, bool flag) {
    (void)flag;
    stack_size = size;
}

int g_thread::create(void* (*function)(void*), void* argument) {
    pthread_attr_t fresh;
    pthread_attr_t* attributes = nullptr;
    bool made = false;
    if (stack_size != 0 && pthread_attr_init(&fresh) == 0) {
        made = true;
        // A size the platform refuses falls back to its default.
        if (pthread_attr_setstacksize(&fresh, (size_t)stack_size) == 0) attributes = &fresh;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, attributes, function, argument);
    if (rc == 0) {
        __atomic_store_n(&h_thread, thread, __ATOMIC_SEQ_CST);
        __atomic_store_n(&b_valid, true, __ATOMIC_SEQ_CST);
    }
    if (made) pthread_attr_destroy(&fresh);
    return rc;
}

int g_thread::wait() {
    // Handle first, then the flag: a thread that closed itself has cleared the flag first.
    pthread_t thread = load_handle(this);
    if (!load_valid(this) || thread == 0) return EIDRM;
    int rc = pthread_join(thread, nullptr);
    if (rc == 0) forget(this);
    return rc;
}

int g_thread::wait_time(unsigned long long ms) {
    pthread_t thread = load_handle(this);
    if (!load_valid(this) || thread == 0) return EIDRM;
    struct timespec deadline = realtime_after(ms, true);
    mac_thread_timed_join join(thread, nullptr, &deadline);
    if (join.join_result == 0) forget(this);
    return join.join_result;
}

int g_thread::kill() {
    if (!load_valid(this)) return EIDRM;
    // SIGTERM would end the whole process; cancelling ends this thread only.
    return pthread_cancel(load_handle(this));
}

int g_thread::kill(int signal) {
    if (!load_valid(this)) return EIDRM;
    return pthread_kill(load_handle(this), signal);
}

int g_thread::cancel() {
    if (!load_valid(this)) return EIDRM;
    return pthread_cancel(load_handle(this));
}

int g_thread::close() {
    if (!__atomic_exchange_n(&b_valid, false, __ATOMIC_SEQ_CST)) return EIDRM;
    __atomic_store_n(&h_thread, (pthread_t)0, __ATOMIC_SEQ_CST);
    stack_size = 0;
    return 0;
}

mac_thread_timed_join::mac_thread_timed_join(pthread_t thread, void** result, const struct timespec* deadline)
    : h_thread(thread), join_result(-1), b_joined(false), p_result(result) {
    // glibc joins with a deadline itself; a helper joiner thread would have to
    // be cancelled inside pthread_join on a timeout, which the thread
    // sanitizer cannot follow. A cancelled or timed-out join leaves the
    // target joinable.
    void* value = nullptr;
    int rc;
    do {
        rc = pthread_timedjoin_np(h_thread, &value, deadline);
    } while (rc == EINTR);
    if (rc == 0) {
        b_joined = true;
        if (p_result != nullptr) *p_result = value;
    }
    join_result = rc;
}
