// The options of a socket held by another process, read through a copy of
// its descriptor (pidfd_getfd; needs the right to trace that process).
#pragma once

#include <sys/types.h>

namespace tarvelin_test {

struct tcp_liveness {
    int keepalive = -1;      // SO_KEEPALIVE
    int idle_s = -1;         // TCP_KEEPIDLE
    int interval_s = -1;     // TCP_KEEPINTVL
    int probes = -1;         // TCP_KEEPCNT
    int user_timeout_ms = -1; // TCP_USER_TIMEOUT
};

// Finds the TCP socket of process `pid` on local port `local_port` whose
// peer is 127.0.0.1:peer_port (a port of 0 matches any) and reads its
// options. 0, ENOENT when there is no such socket, or the errno value of
// the failed call.
int socket_liveness(pid_t pid, int local_port, int peer_port, tcp_liveness* out);

} // namespace tarvelin_test
