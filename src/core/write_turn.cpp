#include "core/write_turn.h"

#include <unistd.h>

G_WRITE_TURN::G_WRITE_TURN() {
    for (auto& fd : wake_fds) fd.store(-1);
}

bool G_WRITE_TURN::take(uint32_t who, int wake_fd) {
    const int32_t me = int32_t(who);
    if (turn.load(std::memory_order_seq_cst) == me) return true;
    // Waiting is announced before the try: a turn given back in between
    // either lets the try succeed or sees the announcement and wakes us.
    wake_fds[who].store(wake_fd, std::memory_order_seq_cst);
    waiters.fetch_or(uint64_t(1) << who, std::memory_order_seq_cst);
    int32_t nobody = -1;
    if (turn.compare_exchange_strong(nobody, me, std::memory_order_seq_cst)) {
        waiters.fetch_and(~(uint64_t(1) << who), std::memory_order_seq_cst);
        return true;
    }
    return false;
}

void G_WRITE_TURN::give(uint32_t who) {
    int32_t me = int32_t(who);
    if (!turn.compare_exchange_strong(me, -1, std::memory_order_seq_cst)) return;
    uint64_t waiting = waiters.exchange(0, std::memory_order_seq_cst);
    for (uint32_t i = 0; waiting != 0; ++i, waiting >>= 1) {
        if ((waiting & 1) == 0) continue;
        uint64_t one = 1;
        const int fd = wake_fds[i].load();
        if (fd != -1 && ::write(fd, &one, sizeof(one)) < 0) {
            // Saturated: that writer is awake anyway.
        }
    }
}
