/*
 * Judges a stall from a single TCP_INFO snapshot, keeping no state between calls.
 */
#include "server/tcp_stall.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

bool tcp_peer_stalled(int so, uint32_t probes) {
    tcp_info info;
    socklen_t size = sizeof(info);
    if (getsockopt(so, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    // The kernel may fill in less than the whole struct, and info is uninitialized beyond size.
    if (size < offsetof(tcp_info, tcpi_backoff) + sizeof(info.tcpi_backoff)) return false;
    return info.tcpi_backoff >= probes;
}
