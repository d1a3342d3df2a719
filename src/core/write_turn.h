// The COM write turn: one writer puts its payload on the COM handle whole
// before another starts, so payloads never interleave there (FIFO writes
// above PIPE_BUF would). Changes of the line are made in it too, so a
// change never overtakes bytes written before it.
#pragma once

#include <atomic>
#include <cstdint>

class G_WRITE_TURN {
public:
    // Data slots, the web console's front slots and the other writers.
    static constexpr unsigned WAITERS_MAX = 64;

    G_WRITE_TURN();
    // True when `who` holds it now; else wake_fd (an eventfd) is poked
    // once it comes free (take it again then).
    bool take(uint32_t who, int wake_fd);
    // Only the holder gives it back; every waiter is woken.
    void give(uint32_t who);
    bool holds(uint32_t who) const { return turn.load(std::memory_order_seq_cst) == int32_t(who); }

private:
    std::atomic<int32_t> turn{-1};     // who writes a payload now; -1 nobody
    std::atomic<uint64_t> waiters{0};  // bit per writer waiting for it
    std::atomic<int> wake_fds[WAITERS_MAX];
};
