// An event, and the polling timed lock its timed wait takes the mutex with.
// Every operation returns 0, EIDRM for an object that is not initialised or
// already closed, ETIMEDOUT when a limit ran out, or the error of the
// underlying call.
#pragma once

#include <pthread.h>
#include <time.h>

// Condition-variable event with manual-reset or auto-reset semantics.
// A signal given while nobody waits stays pending for the next wait.
class g_event {
public:
    pthread_cond_t h_cond;    // waiters sleep on it
    pthread_mutex_t h_mutex;  // guards b_signalled and b_valid
    bool b_manual_reset;      // true: stays signalled and wakes all; false: a wait consumes it
    bool b_signalled;         // the state
    bool b_valid;             // initialised and not closed
    int waiters;              // threads inside an operation; close keeps the primitives until they left

    g_event();
    ~g_event();
    g_event(const g_event&) = delete;
    g_event& operator=(const g_event&) = delete;

    int init(bool manual_reset, bool initially_signalled);
    int signal();
    int reset();
    int wait();
    int wait_time(unsigned long long ms);
    int close();
};

// Try-lock, sleeping at most 1 ms between tries, until relative_time is
// used up: 0, ETIMEDOUT, or the error of pthread_mutex_trylock.
int mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* relative_time);
