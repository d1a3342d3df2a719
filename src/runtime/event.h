// Events, a semaphore-backed event that doubles as a lock, and a mutex with
// a polling timed lock. Every operation returns 0, EIDRM for an object that
// is not initialised or already closed, ETIMEDOUT when a limit ran out, or
// the error of the underlying call.
#pragma once

#include <pthread.h>
#include <semaphore.h>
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

// Event over a counting semaphore. Set up auto-reset and initially signalled
// it is a lock: wait takes it, signal gives it back.
class g_event_sem {
public:
    sem_t h_semaphore;    // the count
    bool b_manual_reset;  // as in g_event
    bool b_signalled;     // the state as last set; read without a lock
    bool b_valid;         // initialised and not closed
    int waiters;          // threads inside an operation; close destroys the semaphore after they left

    g_event_sem();
    ~g_event_sem();
    g_event_sem(const g_event_sem&) = delete;
    g_event_sem& operator=(const g_event_sem&) = delete;

    int init(bool manual_reset, bool initially_signalled);
    int signal();
    int reset();
    int wait();
    int wait_time(unsigned long long ms);
    int close();
};

// A POSIX mutex with validity tracking and a polling timed lock.
class g_mutex {
public:
    pthread_mutex_t h_mutex;  // the lock
    bool b_valid;             // initialised and not closed

    g_mutex();
    ~g_mutex();
    g_mutex(const g_mutex&) = delete;
    g_mutex& operator=(const g_mutex&) = delete;

    int init();                // -1 when already valid
    int init(bool locked);     // as init(), then locked when asked
    int init(g_mutex* other);  // takes over another valid mutex; -1 when not possible
    int lock();
    int unlock();
    int lock_time(unsigned long long ms);
    int close();

    // Try-lock, sleeping at most 1 ms between tries, until relative_time is used up.
    static int mac_timedlock(pthread_mutex_t* mutex, const struct timespec* relative_time);
};
