// Whose bytes reach the COM port and the other clients (--write). Every
// connection joins when its data phase starts and leaves when it ends; the
// data phase asks may_write for each payload. One word says who may write
// now, so the question costs one atomic load; joins and leaves, rare, take
// a lock and recompute it.
//
//   all    every client that is no viewer by role
//   first  the earliest joined client that is no viewer by role; when it
//          leaves, the longest-joined one left takes the right
//   none   nobody
//
// A client of role ROLE_RO (an `ro` user, a `--plain ro` client) never
// holds the right under any policy. The Modbus gateway's masters take
// seats of their own after the slots' (MASTER_SEAT + their number).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "access/auth.h"
#include "core/policy.h"

class G_WRITE_RIGHT {
public:
    // Slots numbered 0..SLOTS_MAX-1, one bit each; then the masters'.
    static constexpr uint32_t SLOTS_MAX = 31;
    static constexpr uint32_t MASTER_SEAT = 32;
    static constexpr uint32_t SEATS_MAX = 64;

    // Once, before any connection joins.
    void set_policy(G_POLICY_E p) { policy = p; }

    // The client of this seat starts its data phase; a seat that joins
    // again before it left keeps its place (its role may have changed).
    void join(uint32_t seat, G_ROLE_E role);
    // It ended. The seat that took the right over from it (`first`), or -1
    // when the right did not move to another client.
    int leave(uint32_t seat);
    bool may_write(uint32_t seat) const {
        return seat < SEATS_MAX && ((writers.load(std::memory_order_acquire) >> seat) & 1u) != 0;
    }
    // A bit per slot that may write now (the masters' seats not among them).
    uint32_t writers_now() const { return uint32_t(writers.load(std::memory_order_acquire)); }
    // Whether a client of this role is a writer by role and policy: for a
    // connection that holds no stream (the /control socket) and so takes
    // no place among the writers.
    bool may_write_as(G_ROLE_E role) const { return role == ROLE_RW && policy != G_POLICY_NONE; }

private:
    void settle();

    G_POLICY_E policy = G_POLICY_ALL;
    std::mutex lock;
    uint64_t next_order = 1;
    // 0: not in service, or a viewer by role; else the order of its join.
    uint64_t order[SEATS_MAX] = {};
    std::atomic<uint64_t> writers{0};  // bit per seat that may write now
};
