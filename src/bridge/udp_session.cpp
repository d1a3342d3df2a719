// The datagram server: one slot on the bound UDP socket. The first sender
// holds the session until it sends an empty datagram; datagrams of anybody
// else are dropped and cannot end it.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/console.h"
#include "runtime/deadline.h"

// Sends the stream to the datagram peer, one record per datagram.
// 0, or 1 when the socket is full.
int G_SO_TASK::pump_datagrams(int so, const sockaddr_in& peer) {
    for (;;) {
        G_FANOUT_RECORD rec = sh->fan.record(conn.reader.pos.load());
        if (rec.p == nullptr) return 0;
        if (rec.source != conn.source) {
            ssize_t r = sendto(so, rec.p, rec.n, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
            // A refused or failed datagram is lost for the peer only.
            if (r < 0 && errno != ECONNREFUSED && errno != EINTR) {
                print_format_inline(errno, L"send(so, msg, size_w, SO_SEND_FLAGS)");
            }
        }
        sh->fan.advance(conn.reader, rec.next);
    }
}

void G_SO_TASK::end_session_datagram(bool& b_session) {
    if (b_session) {
        sh->fan.detach(conn.reader);
        b_session = false;
    }
    int32_t m = sh->task_count.fetch_sub(1) - 1;
    if (cfg->b_print_connections) {
        wprintf(L":: server_%02u.fin  active %02u/%02u\n", id, unsigned(m), unsigned(cfg->connections));
    }
}

static bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

static void print_addr(const wchar_t* format, const sockaddr_in& a, const sockaddr_in& b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(&a.sin_addr.s_addr);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(&b.sin_addr.s_addr);
    wprintf(format, x[0], x[1], x[2], x[3], unsigned(ntohs(a.sin_port)), y[0], y[1], y[2], y[3],
            unsigned(ntohs(b.sin_port)));
}

// The datagram server: the first sender holds the session until it sends
// an empty datagram; datagrams of anybody else are dropped and cannot end
// it. Then the next sender takes it.
void G_SO_TASK::work_datagram() {
    const int so = sh->so_listen.load();
    sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    sockaddr_in last_refused;
    memset(&last_refused, 0, sizeof(last_refused));
    int64_t last_refused_ms = -1000000;
    bool b_session = false;
    bool b_counted = false;
    bool blocked = false;
    conn.source = sh->next_source.fetch_add(1);
    while (!sh->stop.requested()) {
        if (!b_counted) {
            sh->task_count.fetch_add(1);
            b_active = true;
            b_counted = true;
            if (cfg->b_print_connections) wprintf(L"\n\n");
        }
        if (b_session) blocked = pump_datagrams(so, peer) == 1;
        int timeout = -1;
        if (b_session && !blocked && !sh->fan.prepare_sleep(conn.reader)) timeout = 0;
        // While a datagram waits for the COM side, no further one is read.
        const bool com_waiting = conn.com_waiting();
        short events = static_cast<short>((com_waiting ? 0 : POLLIN) | (blocked ? POLLOUT : 0));
        const int com_fd = conn.com_poll_fd();
        pollfd fds[4] = {{so, events, 0}, {conn.fd_wake, POLLIN, 0}, {sh->stop.fd(), POLLIN, 0}, {com_fd, POLLOUT, 0}};
        int n = poll(fds, 4, timeout);
        conn.reader.sleeping.store(false);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) conn.drain_wake();
        if (com_waiting) {
            if (conn.feed() != 0) break;
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;

        sockaddr_in from;
        memset(&from, 0, sizeof(from));
        socklen_t from_size = sizeof(from);
        ssize_t got = recvfrom(so, page, cfg->page_size_r, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_size);
        if (got < 0) continue;
        if (b_session && !same_peer(from, peer)) {
            const int64_t now = monotonic_ms();
            if (!same_peer(from, last_refused) && now - last_refused_ms >= 1000) {
                print_addr(L"!! UDP datagram from %u.%u.%u.%u:%u dropped: the session belongs to "
                           L"%u.%u.%u.%u:%u\n",
                           from, peer);
                last_refused = from;
                last_refused_ms = now;
            }
            continue;
        }
        if (got == 0) {
            // An empty datagram ends the session (or the wait for one).
            end_session_datagram(b_session);
            b_counted = false;
            b_active = false;
            continue;
        }
        if (!b_session) {
            peer = from;
            const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
            wprintf(L"\r:: SYN from %u.%u.%u.%u:%u  UDP\n", a[0], a[1], a[2], a[3], unsigned(ntohs(peer.sin_port)));
            memset(&last_refused, 0, sizeof(last_refused));
            sh->fan.attach(conn.reader);
            b_session = true;
            sh->com.wake();
        }
        if (conn.take_input(page, static_cast<uint64_t>(got)) != 0) break;
    }
    // The datagram server does not wait for the COM side at its end.
    conn.abandon_com(true);
    // What the COM side sent last still goes to the peer.
    if (b_session) pump_datagrams(so, peer);
    if (b_counted) end_session_datagram(b_session);
    b_active = false;
}
