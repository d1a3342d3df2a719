// The keep-alive state of a TCP socket held by another process. The
// kernel's socket diagnostics (netlink sock_diag, as `ss -to` reads them)
// show whether the keep-alive timer runs and when it fires; they work in
// containers. The options themselves can only be read through a copy of
// the descriptor (pidfd_getfd), which containers usually forbid.
#pragma once

#include <sys/types.h>

namespace tarvelin_test {

struct tcp_liveness {
    int timer = -1;            // sock_diag timer: 0 none, 1 retransmit, 2 keep-alive, 4 zero window
    unsigned expires_ms = 0;   // until that timer fires
    int getfd_error = 0;       // 0: the options below were read; else why not (EPERM in a container)
    int keepalive = -1;        // SO_KEEPALIVE
    int idle_s = -1;           // TCP_KEEPIDLE
    int interval_s = -1;       // TCP_KEEPINTVL
    int probes = -1;           // TCP_KEEPCNT
    int user_timeout_ms = -1;  // TCP_USER_TIMEOUT
};

// Finds the established TCP socket of process `pid` on local port
// `local_port` whose peer is 127.0.0.1:peer_port (also as ::ffff:127.0.0.1
// on a dual-stack socket; a port of 0 matches any)
// and reads its timer, and its options where the system lets us. 0,
// ENOENT when there is no such socket, or the errno value of the failed call.
int socket_liveness(pid_t pid, int local_port, int peer_port, tcp_liveness* out);

}  // namespace tarvelin_test
