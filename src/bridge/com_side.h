// The COM side as one object: the handle (serial port or FIFO pair), the
// thread that reads it into the fan-out ring, its wake-up and the lock that
// keeps each client's payload whole on the way out. Its end (end of file, a
// failure, SIGTERM or SIGINT) ends the service through the bridge's stop
// token; with --reopen a device that went away is waited for instead, and
// put back under the same descriptor numbers, so no writer notices.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "bridge/fanout.h"
#include "bridge/stop.h"
#include "endpoints/line.h"
#include "endpoints/pipe.h"
#include "pack/pack.h"
#include "runtime/thread.h"

class G_COM_SIDE {
public:
    g_pipe h_pipe;  // the COM handle
    bool b_echo;    // copy every block read to standard error
    // --reopen, set before start: what is opened again when it is lost.
    bool b_reopen = false;
    bool b_fifo = false;         // a FIFO pair, not a serial device
    bool b_fifo_create = false;  // this side makes the pair (-I)
    bool b_exclusive = false;    // a device reopened is locked again (not --shared-device)
    const char* path = nullptr;  // the device, or the pair's name
    // Read with no client attached (--history, --log), set before start.
    bool b_read_always = false;
    // --pack, set before start: each frame becomes one record in the ring.
    G_PACK_RULES pack;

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
    // The write turn: one connection writes its payload whole before
    // another starts, so payloads never interleave on the COM handle (FIFO
    // writes above PIPE_BUF would). True when `who` holds it now; else
    // wake_fd is poked once it comes free (take it again then).
    bool take_turn(uint32_t who, int wake_fd);
    void give_turn(uint32_t who);
    bool holds_turn(uint32_t who) const { return turn.load(std::memory_order_seq_cst) == int32_t(who); }
    // What the COM handle takes now, never waiting (the handle is
    // non-blocking once started): the count, -EAGAIN (poll write_fd() for
    // POLLOUT) or -errno.
    int64_t write_some(const char* p, uint64_t n);
    int write_fd() const { return h_pipe.h_write.h_fd.load(); }
    // Bytes of one COM read, the largest COM record in the ring.
    uint64_t block_bytes() const { return block; }

    // The device's state: the counter is even while it is there, odd while
    // it is gone, and moves on at each change (a poller compares it).
    uint64_t state_count() const { return state_gen.load(std::memory_order_acquire); }
    bool gone() const { return (state_count() & 1) != 0; }
    // Before start: the device is not there yet; the COM thread waits for
    // it as for one that went away.
    void start_gone() { state_gen.store(1, std::memory_order_release); }
    // Called on the COM thread after each change (the web console's
    // "device" message, a telnet client's CD); registered before start.
    void on_state(void (*fn)(void* ctx, bool gone), void* ctx);
    // Called after each change of the line in effect, in the changer's
    // write turn (the announced baud_rate); registered before start.
    void on_line(void (*fn)(void* ctx, const G_LINE& line), void* ctx);
    // Client bytes dropped while the device was gone, since the start.
    uint64_t dropped_bytes() const { return bytes_dropped.load(std::memory_order_relaxed); }
    // Bytes read from and written to the device since the start (/status).
    uint64_t bytes_from_com() const { return bytes_read.load(std::memory_order_relaxed); }
    uint64_t bytes_to_com() const { return bytes_written.load(std::memory_order_relaxed); }
    // Frames ended by --pack, and those of them with a bad Modbus CRC.
    uint64_t frames() const { return frames_out.load(std::memory_order_relaxed); }
    uint64_t bad_crcs() const { return frames_bad.load(std::memory_order_relaxed); }
    // The line. Start-up gives the settings in effect (b_serial) or those
    // of the command line (a FIFO pair: there is no line; what clients set
    // is remembered and answered, never applied).
    void init_line(const G_LINE& start, bool b_serial, const char* name);
    bool serial() const { return b_serial; }
    const char* name() const { return com_name; }
    // The line in effect and changes to it: only in the caller's write
    // turn, so a change never overtakes bytes written before it. set_line
    // puts what differs from want into effect (a purge too) and returns the
    // line in effect after it (the device's read-back; a refused value
    // stays as it was). On a FIFO pair want is remembered; the first
    // caller there gets true in told (say so once).
    // The line in effect, from anywhere (a copy published after each change).
    // `who` is remembered as one that changed the line, or as the one
    // whose break is on, until it leaves (leave_break, leave_line).
    G_LINE line() const;
    G_LINE set_line(const G_LINE& want, uint8_t purge, bool& told, uint32_t who);
    // The line start-up put into effect; fixed from then on.
    const G_LINE& start_line() const { return m_start; }
    // Whose break is on: a slot, or -1 for nobody's.
    int32_t break_holder() const { return breaker.load(std::memory_order_acquire); }
    // Whether `who` holds the break or is among those that changed the
    // line: it has something to give back when it ends.
    bool owes_line(uint32_t who) const {
        return breaker.load(std::memory_order_acquire) == int32_t(who) ||
               (changers.load(std::memory_order_acquire) >> who & 1u) != 0;
    }
    // When `who` ends, in its write turn. A break it set is released: the
    // line after it, with b_released when there was one. Then, once no
    // connection that changed the line is left, the start-up line is put
    // back unless `keep`: true when that changed the line.
    G_LINE leave_break(uint32_t who, bool& b_released);
    bool leave_line(uint32_t who, bool keep);
    // `who` ended without the turn: nothing is given back, nothing kept for it.
    void forget_line(uint32_t who);
    // Counts line changes: a watcher that saw another count reads the line again.
    uint32_t line_count() const { return line_gen.load(std::memory_order_acquire); }
    // Line control under --control first: claimed by the first who
    // changes the line, held until that one leaves.
    bool claim_control(uint32_t who);
    // Nobody or `who` holds it.
    bool control_free_for(uint32_t who) const {
        const int32_t c = controller.load(std::memory_order_acquire);
        return c == -1 || c == int32_t(who);
    }
    void release_control(uint32_t who);
    // Who holds it: a slot, or -1 for nobody.
    int32_t control_holder() const { return controller.load(std::memory_order_acquire); }

    // Modem lines (G_MODEM_E bits), polled every 100 ms by the COM thread
    // while anyone watches; each change counted and every watcher's
    // wake_fd poked.
    void watch(uint32_t who, int wake_fd);
    void unwatch(uint32_t who);
    uint8_t modem() const { return uint8_t(modem_lines.load(std::memory_order_acquire)); }
    uint32_t modem_count() const { return modem_gen.load(std::memory_order_acquire); }

private:
    G_FANOUT* fan;
    uint64_t block;
    g_thread thread;
    G_STOP& stop_token;
    int fd_wake;    // eventfd: a reader is ready
    int fd_signal;  // signalfd for SIGTERM, SIGINT (the end) and SIGHUP (the reload hooks)
    // Data slots and the web console's front slots.
    static constexpr unsigned TURN_WAITERS_MAX = 64;
    std::atomic<int32_t> turn{-1};          // who writes a payload now; -1 nobody
    std::atomic<uint64_t> turn_waiters{0};  // bit per connection waiting for the turn
    std::atomic<int> turn_wake[TURN_WAITERS_MAX];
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
    struct line_hook {
        void (*fn)(void*, const G_LINE&);
        void* ctx;
    };
    line_hook line_hooks[HOOKS_MAX] = {};
    unsigned line_n = 0;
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
    uint32_t pack_line_seen = ~0u;  // line_count the idle gap was taken at
    void pack_follow_line();
    // The packed frame into the ring; false when the COM side ended.
    bool commit_frame();
    bool read_packed();
    int pending_fd = -1;  // a FIFO end opened while the other is awaited

    // The one line record: written in the write turn only (and at start);
    // a device that returns after a loss gets it again (reopen_device).
    G_LINE m_line;
    G_LINE m_start;                      // the line start-up put into effect
    std::atomic<uint64_t> line_word{0};  // m_line packed, for readers outside the turn
    std::atomic<uint64_t> changers{0};   // bit per connection that changed the line (front slots too)
    std::atomic<int32_t> breaker{-1};    // whose break is on; -1 nobody's
    void publish_line();
    // Puts what differs from want into effect (a purge too); true when the
    // line changed. In the write turn. b_remember: while the device is
    // gone, want is taken as it is, for its return.
    bool put_line(const G_LINE& want, uint8_t purge, bool b_remember);
    bool b_serial = false;
    bool b_fifo_told = false;
    char com_name[128] = {};
    std::atomic<uint32_t> line_gen{0};
    std::atomic<int32_t> controller{-1};
    std::atomic<uint64_t> watchers{0};  // bit per connection watching the lines
    std::atomic<int> watch_wake[TURN_WAITERS_MAX];
    std::atomic<uint32_t> modem_lines{0};
    std::atomic<uint32_t> modem_gen{0};
    int64_t modem_due_ms = 0;        // the COM thread's next poll
    uint32_t modem_before_loss = 0;  // the lines when the device went away

    void poll_modem();
    void poke_watchers();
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
    void notify_line();
};

// The line that refuses a device another process holds, naming it:
// "!! /dev/ttyUSB0 is in use by PID 1234 (ModemManager)".
void print_in_use(const char* path);
