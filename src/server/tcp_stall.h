// The kernel's word on a full TCP socket: whether its peer provably takes
// nothing. The ring cuts a reader at the bound only on such a proof.
#pragma once

#include <cstdint>

// True when the kernel probed the peer's closed window, or sent again into
// silence, at least `probes` times in a row: the probes back off from the
// retransmission timeout, which follows the peer's own RTT, and an
// acknowledgement of new data in between would have reset the count, so
// a slow but steady peer never gets there. False as well when the socket
// cannot tell (not TCP, an older kernel).
bool tcp_peer_stalled(int so, uint32_t probes);
