/*
 * Shares the last read modem lines and wakes whoever watches them. A change is stored first and
 * counted second; update() leaves the poke to its caller, while lost() and back() poke themselves.
 */
#include "core/modem_watch.h"

#include <unistd.h>

#include "endpoints/line.h"

G_MODEM_WATCH::G_MODEM_WATCH() {
    for (auto& fd : wake_fds) fd.store(-1);
}

void G_MODEM_WATCH::add(uint32_t who, int wake_fd) {
    // The descriptor goes in before the bit, so a poke that sees the bit finds it.
    wake_fds[who].store(wake_fd, std::memory_order_seq_cst);
    watchers.fetch_or(uint64_t(1) << who, std::memory_order_seq_cst);
}

void G_MODEM_WATCH::remove(uint32_t who) { watchers.fetch_and(~(uint64_t(1) << who), std::memory_order_seq_cst); }

bool G_MODEM_WATCH::update(uint8_t m) {
    if (uint32_t(m) == modem_lines.exchange(uint32_t(m), std::memory_order_acq_rel)) return false;
    modem_gen.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void G_MODEM_WATCH::lost() {
    before_loss = modem_lines.load(std::memory_order_relaxed);
    // Only CD is cleared; the full value stays in before_loss for back().
    modem_lines.store(before_loss & ~uint32_t(MODEM_CD), std::memory_order_release);
    modem_gen.fetch_add(1, std::memory_order_acq_rel);
    poke();
}

void G_MODEM_WATCH::back() {
    modem_lines.store(before_loss, std::memory_order_release);
    modem_gen.fetch_add(1, std::memory_order_acq_rel);
    poke();
}

void G_MODEM_WATCH::poke() {
    uint64_t w = watchers.load(std::memory_order_seq_cst);
    // Shifts the mask down, stopping after the highest watcher.
    for (uint32_t i = 0; w != 0; ++i, w >>= 1) {
        if ((w & 1) == 0) continue;
        uint64_t one = 1;
        const int fd = wake_fds[i].load();
        if (fd != -1 && ::write(fd, &one, sizeof(one)) < 0) {
            // Saturated: that watcher is awake anyway.
        }
    }
}
