/*
 * Keeps a join number per seat and derives from it the mask of seats that may write. Joins and
 * leaves change one seat's number under the lock, then settle() rebuilds the whole mask. Readers
 * load only the published mask, so they never wait for the lock.
 */
#include "access/write_right.h"

void G_WRITE_RIGHT::join(uint32_t slot, G_ROLE_E role) {
    if (slot >= SEATS_MAX) return;
    std::lock_guard<std::mutex> hold(lock);
    // Joined again (its first bytes were classified late): it keeps its place.
    if (role != ROLE_RW) {
        order[slot] = 0;
    } else if (order[slot] == 0) {
        order[slot] = next_order++;
    }
    settle();
}

int G_WRITE_RIGHT::leave(uint32_t slot) {
    if (slot >= SEATS_MAX) return -1;
    std::lock_guard<std::mutex> hold(lock);
    // Read before settle() replaces the mask; relaxed is enough, as the mask is stored only with
    // the lock held.
    const uint64_t before = writers.load(std::memory_order_relaxed);
    order[slot] = 0;
    settle();
    if (policy != G_POLICY_FIRST || (before >> slot & 1u) == 0) return -1;
    const uint64_t now = writers.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < SEATS_MAX; ++i) {
        if (now >> i & 1u) return int(i);
    }
    return -1;
}

// Called with the lock held.
void G_WRITE_RIGHT::settle() {
    uint64_t bits = 0;
    switch (policy) {
    case G_POLICY_ALL:
        for (uint32_t i = 0; i < SEATS_MAX; ++i) {
            if (order[i] != 0) bits |= uint64_t(1) << i;
        }
        break;
    case G_POLICY_FIRST: {
        uint32_t earliest = SEATS_MAX;
        for (uint32_t i = 0; i < SEATS_MAX; ++i) {
            // Numbers start at 1, so 0 is free to mean no claim: orders 5, 0, 3 pick seat 2, mask
            // 4.
            if (order[i] != 0 && (earliest == SEATS_MAX || order[i] < order[earliest])) earliest = i;
        }
        if (earliest < SEATS_MAX) bits = uint64_t(1) << earliest;
        break;
    }
    case G_POLICY_NONE: break;
    }
    writers.store(bits, std::memory_order_release);
}
