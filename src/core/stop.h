// The bridge's one stop token: a word every thread checks, and one eventfd
// that turns readable for good once the stop is asked for, so that every
// poll of every thread (slots, the COM thread) wakes with it. It is never
// drained: a poller that has seen it leaves it out of its next polls.
// The moment of the request starts the one drain every connection shares.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "runtime/deadline.h"

// What a stop gives each connection, its goodbye included.
constexpr int64_t G_STOP_DRAIN_MS = 2000;

class G_STOP {
public:
    G_STOP() : efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~G_STOP() {
        if (efd != -1) close(efd);
    }
    G_STOP(const G_STOP&) = delete;
    G_STOP& operator=(const G_STOP&) = delete;

    // True for the first caller only.
    bool request() {
        if (word.exchange(true, std::memory_order_seq_cst)) return false;
        at_ms.store(monotonic_ms(), std::memory_order_seq_cst);
        uint64_t one = 1;
        if (efd != -1 && write(efd, &one, sizeof(one)) < 0) {
            // Cannot fail on a fresh counter.
        }
        return true;
    }
    bool requested() const { return word.load(std::memory_order_seq_cst); }
    // When the drain ends; asked before the request's moment is stored, it
    // counts from now.
    int64_t drain_until_ms() const {
        const int64_t at = at_ms.load(std::memory_order_seq_cst);
        return (at != 0 ? at : monotonic_ms()) + G_STOP_DRAIN_MS;
    }
    // -1 when no eventfd could be made (the start-up refuses to go on).
    int fd() const { return efd; }
    const std::atomic<bool>& flag() const { return word; }

private:
    std::atomic<bool> word{false};
    std::atomic<int64_t> at_ms{0};
    int efd;
};
