// The data phase's one loop, which every service of a connection shares:
// the byte stream, the web console's /control socket and the UDP session.
// Each round the service says what it waits for, the loop waits on that,
// the connection's wake-up and the stop token, and the service handles
// what came. When the stop is asked for, a service that goes on has until
// the stop token's one drain ends (G_STOP_DRAIN_MS from the request) to
// get out what is queued; the stop token is left out of the wait from
// then on (it stays readable).
//
// A service is a plain struct picked by the slot (no virtual calls):
//   G_ROUND_E prepare(const G_PHASE&, G_ROUND&)  before the wait: what to
//                                                 wait for, or again / end
//   void awake(bool b_woken)      after every wait (b_woken: the wake-up fired)
//   G_ROUND_E handle(const G_PHASE&, short so_revents)  what came
//   void drained()                the drain time is up: the loop ends
#pragma once

#include <errno.h>
#include <poll.h>

#include <cstdint>

#include "core/stop.h"
#include "runtime/deadline.h"

// What a round of the loop does next.
enum G_ROUND_E {
    ROUND_WAIT,   // wait as G_ROUND says, then handle
    ROUND_AGAIN,  // prepare again at once
    ROUND_END,    // the data phase is over
};

// What a service waits for in one round.
struct G_ROUND {
    int so = -1;           // its socket; -1: not this round
    short events = 0;      // on the socket
    int com_fd = -1;       // the COM handle, for room to write; -1: none
    int64_t timeout = -1;  // milliseconds; -1: no limit

    void wait_at_most(int64_t ms) {
        if (ms < 0) ms = 0;
        if (timeout < 0 || ms < timeout) timeout = ms;
    }
};

// The data phase as the loop keeps it for its service.
struct G_PHASE {
    bool b_ending = false;       // the stop was asked for
    int64_t drain_until_ms = 0;  // ... what is queued goes out until then
};

// Runs the service until it ends the round, the drain time is up or the
// wait fails. fd_wake: the connection's wake-up (the ring, the COM turn,
// the COM side's changes).
template <class SERVICE>
void data_loop(SERVICE& service, const G_STOP& stop, int fd_wake) {
    G_PHASE phase;
    for (;;) {
        if (!phase.b_ending && stop.requested()) {
            phase.b_ending = true;
            phase.drain_until_ms = stop.drain_until_ms();
        }
        G_ROUND round;
        const G_ROUND_E next = service.prepare(phase, round);
        if (next == ROUND_END) return;
        if (next == ROUND_AGAIN) continue;
        if (phase.b_ending) {
            const int64_t left = phase.drain_until_ms - monotonic_ms();
            if (left <= 0) {
                service.drained();
                return;
            }
            round.wait_at_most(left);
        }
        pollfd fds[4] = {{round.so, round.events, 0},
                         {fd_wake, POLLIN, 0},
                         {phase.b_ending ? -1 : stop.fd(), POLLIN, 0},
                         {round.com_fd, POLLOUT, 0}};
        const int n = poll(fds, 4, int(round.timeout));
        service.awake((fds[1].revents & POLLIN) != 0);
        if (n < 0 && errno != EINTR) return;
        if (service.handle(phase, fds[0].revents) == ROUND_END) return;
    }
}
