// The line in effect, and who owns what of it: one record, changed only in
// the changer's write turn (so a change never overtakes bytes written
// before it) and read from anywhere as a copy published after each
// change. It remembers who changed it and whose break is on, so that each
// gives back what it set when it leaves, and under --control first who
// holds line control.
#pragma once

#include <atomic>
#include <cstdint>

#include "endpoints/line.h"

class G_LINE_OWNER {
public:
    static constexpr unsigned HOOKS_MAX = 4;

    // Start-up, before any thread: the line asked for, the device it is
    // applied on (-1 on a FIFO pair: what clients set is remembered and
    // answered, never applied) and the device's presence counter (odd
    // while it is gone). A device that is there gets it now, and the
    // record what the device put into effect of it. 0, or the -errno of
    // g_line_apply (the record then holds what could be read back).
    int init(const G_LINE& asked, int device_fd, const std::atomic<uint64_t>* presence);
    // The line in effect, from anywhere.
    G_LINE now() const;
    // The line start-up put into effect (the start line); fixed from then on.
    const G_LINE& start() const { return m_start; }
    // Counts changes: a watcher that saw another count reads the line again.
    uint32_t count() const { return line_gen.load(std::memory_order_acquire); }
    // Called after each change, in the changer's write turn (the watchers'
    // poke, the announced baud_rate); registered before start.
    void on_line(void (*fn)(void* ctx, const G_LINE& line), void* ctx);

    // In the caller's write turn: puts what differs from want into effect
    // (a purge too) and returns the line in effect after it (the device's
    // read-back; a refused value stays as it was). `who` is remembered
    // as one that changed the line, or as the one whose break is on,
    // until it leaves. On a FIFO pair the first caller gets true in told
    // (say so once).
    G_LINE set(const G_LINE& want, uint8_t purge, bool& told, uint32_t who);
    // Whose break is on: a writer's id, or -1 for nobody's.
    int32_t break_holder() const { return breaker.load(std::memory_order_acquire); }
    // Whether `who` holds the break or is among those that changed the
    // line: it has something to give back when it ends.
    bool owes(uint32_t who) const {
        return breaker.load(std::memory_order_acquire) == int32_t(who) ||
               (changers.load(std::memory_order_acquire) >> who & 1u) != 0;
    }
    // When `who` ends, in its write turn. A break it set is released: the
    // line after it, with b_released when there was one. Then, once no
    // connection that changed the line is left, the start-up line is put
    // back unless `keep`: true when that changed the line.
    G_LINE leave_break(uint32_t who, bool& b_released);
    bool leave(uint32_t who, bool keep);
    // `who` ended without the turn: nothing is given back, nothing kept for it.
    void forget(uint32_t who);

    // Line control under --control first: claimed by the first who
    // changes the line, held until that one leaves.
    bool claim_control(uint32_t who);
    // Nobody or `who` holds it.
    bool control_free_for(uint32_t who) const {
        const int32_t c = controller.load(std::memory_order_acquire);
        return c == -1 || c == int32_t(who);
    }
    void release_control(uint32_t who);
    // Who holds it: a writer's id, or -1 for nobody.
    int32_t control_holder() const { return controller.load(std::memory_order_acquire); }

private:
    // Written in the write turn only (and at start); a device that returns
    // after a loss gets it again (the COM side reads now()).
    G_LINE m_line;
    G_LINE m_start;
    int fd = -1;
    const std::atomic<uint64_t>* presence = nullptr;
    bool b_fifo_told = false;
    std::atomic<uint64_t> line_word{0};  // m_line packed, for readers outside the turn
    std::atomic<uint32_t> line_gen{0};
    std::atomic<uint64_t> changers{0};  // bit per writer that changed the line
    std::atomic<int32_t> breaker{-1};   // whose break is on; -1 nobody's
    std::atomic<int32_t> controller{-1};
    struct hook {
        void (*fn)(void*, const G_LINE&);
        void* ctx;
    };
    hook hooks[HOOKS_MAX] = {};
    unsigned hook_n = 0;

    bool gone() const { return presence != nullptr && (presence->load(std::memory_order_acquire) & 1) != 0; }
    void publish();
    // Puts what differs from want into effect (a purge too); true when the
    // line changed. b_remember: while the device is gone, want is taken
    // as it is, for its return.
    bool put(const G_LINE& want, uint8_t purge, bool b_remember);
};
