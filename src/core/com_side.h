// The COM side: the handle (serial port or FIFO pair), the thread that
// reads it into the fan-out ring, its wake-up, the device's presence and
// the byte counters; beside it the write turn, the line owner and the
// modem watchers, which every writer uses. Its end (end of file, a
// failure, SIGTERM or SIGINT) ends the service through the bridge's stop
// token; with --reopen a device that went away is waited for instead, and
// put back under the same descriptor numbers, so no writer notices.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/fanout.h"
#include "core/line_owner.h"
#include "core/modem_watch.h"
#include "core/stop.h"
#include "core/write_turn.h"
#include "endpoints/line.h"
#include "endpoints/pipe.h"
#include "pack/pack.h"
#include "runtime/thread.h"

class G_COM_SIDE {
public:
    g_pipe h_pipe;  // the COM handle
    bool b_echo;    // copy every block read to standard error
    // The handle's kind and name, set before init_line.
    bool b_fifo = false;         // a FIFO pair, not a serial device
    const char* path = nullptr;  // the device, or the pair's name, as given
    // --reopen, set before start: what is opened again when it is lost.
    bool b_reopen = false;
    bool b_fifo_create = false;  // this side makes the pair (-I)
    bool b_exclusive = false;    // a device reopened is locked again (not --shared-device)
    // Read with no client attached (--history, --log), set before start.
    bool b_read_always = false;
    // --pack, set before start: each frame becomes one record in the ring.
    G_PACK_RULES pack;

    // Whose payload goes on the handle now.
    G_WRITE_TURN turn;
    // The line in effect and who changed it.
    G_LINE_OWNER line;
    // The modem lines and who watches the device.
    G_MODEM_WATCH modem;

    explicit G_COM_SIDE(G_STOP& stop);
    ~G_COM_SIDE();
    G_COM_SIDE(const G_COM_SIDE&) = delete;
    G_COM_SIDE& operator=(const G_COM_SIDE&) = delete;

    // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and in every
    // thread it starts afterwards: the COM thread takes them from a signalfd.
    static void block_signals();
    // What SIGHUP does (the session log reopens its file, the --auth users
    // are read again): up to HOOKS_MAX calls, registered before
    // start, run on the COM thread, which they must not hold up.
    static constexpr unsigned HOOKS_MAX = 4;
    void on_reload(void (*fn)(void*), void* ctx);
    // The line the command line asks for, to the line owner once the
    // handle is open (and start_gone called): a serial device that is
    // there gets it and settles; on a FIFO pair it is only remembered.
    // 0, or -errno when the device did not take it (G_LINE_OWNER::init).
    int init_line(const G_LINE& asked);
    bool serial() const { return !b_fifo; }
    // What the web console shows as the far side, with the line in effect
    // (a client may have changed it): "/dev/ttyUSB0 9600 7E1", or
    // "FIFO /tmp/board".
    void describe(char* out, uint32_t room) const;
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
    // What the COM handle takes now, never waiting (the handle is
    // non-blocking once started): the count, -EAGAIN (poll write_fd() for
    // POLLOUT) or -errno. Only in the caller's write turn.
    int64_t write_some(const char* p, uint64_t n);
    int write_fd() const { return h_pipe.h_write.h_fd.load(); }
    // Bytes of one COM read, the largest COM record in the ring.
    uint64_t block_bytes() const { return block; }

    // The device's presence: the counter is even while it is there, odd
    // while it is gone, and moves on at each change (a poller compares it).
    uint64_t state_count() const { return state_gen.load(std::memory_order_acquire); }
    bool gone() const { return (state_count() & 1) != 0; }
    // Before start: the device is not there yet; the COM thread waits for
    // it as for one that went away.
    void start_gone() { state_gen.store(1, std::memory_order_release); }
    // Called on the COM thread after each change of presence (the
    // announcer, the MQTT status); registered before start.
    void on_state(void (*fn)(void* ctx, bool gone), void* ctx);
    // `who` watches the device from now on (modem.add); on a serial port
    // the lines are read now and polled by the COM thread every 100 ms
    // while anyone watches, each change counted and every watcher poked.
    void watch(uint32_t who, int wake_fd);
    void unwatch(uint32_t who) { modem.remove(who); }

    // Client bytes dropped while the device was gone, since the start.
    uint64_t dropped_bytes() const { return bytes_dropped.load(std::memory_order_relaxed); }
    // Bytes read from and written to the device since the start (/status).
    uint64_t bytes_from_com() const { return bytes_read.load(std::memory_order_relaxed); }
    uint64_t bytes_to_com() const { return bytes_written.load(std::memory_order_relaxed); }
    // Frames ended by --pack, and those of them with a bad Modbus CRC.
    uint64_t frames() const { return frames_out.load(std::memory_order_relaxed); }
    uint64_t bad_crcs() const { return frames_bad.load(std::memory_order_relaxed); }

private:
    G_FANOUT* fan;
    uint64_t block;
    g_thread thread;
    G_STOP& stop_token;
    int fd_wake;    // eventfd: a reader is ready
    int fd_signal;  // signalfd for SIGTERM, SIGINT (the end) and SIGHUP (the reload hooks)
    struct hook {
        void (*fn)(void*);
        void* ctx;
    };
    hook reload_hooks[HOOKS_MAX] = {};
    unsigned reload_n = 0;
    struct state_hook {
        void (*fn)(void*, bool);
        void* ctx;
    };
    state_hook state_hooks[HOOKS_MAX] = {};
    unsigned state_n = 0;
    bool b_lock_told = false;  // the device's holder was named in this outage
    std::atomic<uint64_t> state_gen{0};
    std::atomic<uint64_t> dropped_gen{~uint64_t(0)};  // the outage whose drop was reported
    std::atomic<uint64_t> bytes_dropped{0};
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> bytes_written{0};
    std::atomic<uint64_t> frames_out{0};
    std::atomic<uint64_t> frames_bad{0};
    // The packer is the COM thread's own; its idle gap follows the line.
    G_PACKER packer;
    std::vector<char> pack_in;      // one read, before the packer cuts it
    uint32_t pack_line_seen = ~0u;  // line.count() the idle gap was taken at
    void pack_follow_line();
    // The packed frame into the ring; false when the COM side ended.
    bool commit_frame();
    bool read_packed();
    int pending_fd = -1;       // a FIFO end opened while the other is awaited
    int64_t modem_due_ms = 0;  // the COM thread's next poll of the modem lines

    void poll_modem();
    static void* bootstrap(void* self);
    void run();
    // Sleeps until a reader is attached and the COM handle has data (or
    // hung up). False: the thread is to leave.
    bool wait_data();
    // One block into the ring; false when the COM side ended.
    bool read_block();
    // What a read that returned n <= 0 means; false when the COM side ended.
    bool read_failed(int64_t n);
    void take_signal();
    static void signals_while_waiting(void* self);
    void poke();
    // The device is gone (generation `seen` saw it there): true for the
    // caller that marked it.
    bool lose(uint64_t seen);
    // Client bytes while gone: counted, one line per outage.
    int64_t drop(uint64_t gen, uint64_t n);
    // Waits for the device, trying every 0.5 s; false when the service ends.
    bool wait_return();
    // One try at opening the device (or the pair) again under the old
    // descriptors, with the line in effect. True when it is back.
    bool reopen_device();
    bool reopen_fifo();
    void notify_state(bool is_gone);
};

// The line that refuses a device another process holds, naming it:
// "!! /dev/ttyUSB0 is in use by PID 1234 (ModemManager)".
void print_in_use(const char* path);
