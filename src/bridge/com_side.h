// The COM side as one object: the handle (serial port or FIFO pair), the
// thread that reads it into the fan-out ring, its wake-up and the lock that
// keeps each client's payload whole on the way out. Its end (end of file, a
// failure, SIGTERM or SIGINT) ends the service through the bridge's stop
// token.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "bridge/fanout.h"
#include "bridge/stop.h"
#include "endpoints/pipe.h"
#include "runtime/thread.h"

class G_COM_SIDE {
public:
    g_pipe h_pipe;                  // the COM handle
    bool b_echo;                    // copy every block read to standard error

    explicit G_COM_SIDE(G_STOP& stop);
    ~G_COM_SIDE();
    G_COM_SIDE(const G_COM_SIDE&) = delete;
    G_COM_SIDE& operator=(const G_COM_SIDE&) = delete;

    // Blocks SIGTERM and SIGINT in the calling thread and in every thread
    // it starts afterwards: the COM thread takes them from a signalfd.
    static void block_signals();
    // Starts the thread that reads blocks of up to `block` bytes into fan
    // while a reader is attached. 0, or the thread library's error number.
    int start(G_FANOUT* fan, uint64_t block, uint64_t stack_size);
    // A reader became ready: the COM thread looks again.
    void wake();
    // Ends the service (the stop token); the first caller gets true (and
    // reports why).
    bool give_up();
    // Ends the service if it still runs, and joins the COM thread.
    void stop();
    // Writes one payload whole; the byte count, or -1 with the error
    // number in err (0 when the COM side had already ended).
    int64_t write(const char* p, uint64_t n, int& err);

private:
    G_FANOUT* fan;
    uint64_t block;
    g_thread thread;
    G_STOP& stop_token;
    int fd_wake;                    // eventfd: a reader is ready
    int fd_signal;                  // signalfd for SIGTERM and SIGINT
    pthread_mutex_t write_lock;

    static void* bootstrap(void* self);
    void run();
    // Sleeps until a reader is attached and the COM handle has data (or
    // hung up). False: the thread is to leave.
    bool wait_data();
    // One block into the ring; false when the COM side ended.
    bool read_block();
    void take_signal();
    void poke();
};
