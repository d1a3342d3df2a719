// A POSIX thread with a chosen stack size and integer results.
//
// kill() and the destructor end the thread by cancellation: it unwinds from
// its next cancellation point (read, accept, recv, the event waits, ...),
// running destructors on the way. A thread function must therefore not reach
// a cancellation point inside a noexcept function (every destructor is one):
// the unwinding would end the whole process there.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

class g_thread {
public:
    unsigned long long stack_size;  // stack for the next create; 0 = platform default
    pthread_t h_thread;             // the running thread
    bool b_valid;                   // a thread was created and not yet joined or forgotten

    g_thread();
    // Ends a thread still held: cancels it and joins it.
    ~g_thread();
    g_thread(const g_thread&) = delete;
    g_thread& operator=(const g_thread&) = delete;

    // b_valid read atomically: the thread may clear it itself through close().
    bool is_valid() const;

    void conf_stack(unsigned long long size, bool flag);
    int create(void* (*function)(void*), void* argument);
    int wait();                            // join; a joined thread is forgotten
    int wait_time(unsigned long long ms);  // join within ms; ETIMEDOUT when it runs on
    int kill();                            // cancels this one thread
    int kill(int signal);                  // sends that signal to the thread
    int cancel();
    int close();  // forget the thread without touching it
};

// Joins a thread with an absolute CLOCK_REALTIME deadline. join_result: 0
// joined in time (exit value stored through p_result), ETIMEDOUT when it still
// runs (it stays joinable), otherwise the join's error.
class mac_thread_timed_join {
public:
    pthread_t h_thread;  // the thread to join
    int join_result;     // the outcome
    bool b_joined;       // h_thread was joined
    void** p_result;     // where the joined thread's exit value goes (may be null)

    mac_thread_timed_join(pthread_t thread, void** result, const struct timespec* deadline);
    mac_thread_timed_join(const mac_thread_timed_join&) = delete;
    mac_thread_timed_join& operator=(const mac_thread_timed_join&) = delete;
};
