// The datagram server: one slot on the bound UDP socket. The first sender
// holds the session until it sends an empty datagram; datagrams of anybody
// else are dropped and cannot end it.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <cwchar>

#include "runtime/addr.h"
#include "runtime/console.h"
#include "runtime/deadline.h"
#include "server/data_loop.h"
#include "server/slot.h"

// Sends the stream to the datagram peer, one record per datagram.
// 0, or 1 when the socket is full.
int G_SO_TASK::pump_datagrams(int so, const sockaddr_storage& peer) {
    for (;;) {
        G_FANOUT_RECORD rec = sh->fan.record(conn.reader.pos.load());
        if (rec.p == nullptr) return 0;
        if (rec.source != conn.source) {
            // A history that begins inside its first record.
            const uint32_t skip = conn.reader.hist_skip < rec.n ? conn.reader.hist_skip : 0;
            ssize_t r = sendto(so, rec.p + skip, rec.n - skip, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer), addr_length(peer));
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
            if (r > 0) conn.status.add_out(uint64_t(r));
            // A refused or failed datagram is lost for the peer only.
            if (r < 0 && errno != ECONNREFUSED && errno != EINTR) {
                print_format_inline(errno, L"send(so, msg, size_w, SO_SEND_FLAGS)");
            }
        }
        conn.reader.hist_skip = 0;
        sh->fan.advance(conn.reader, rec.next);
    }
}

void G_SO_TASK::end_session_datagram(bool& b_session) {
    if (b_session) {
        sh->fan.detach(conn.reader);
        conn.leave_write_right();
        conn.status.set_live(false);
        b_session = false;
    }
    int32_t m = sh->task_count.fetch_sub(1) - 1;
    if (cfg->b_print_connections) {
        wprintf(L":: server_%02u.fin  active %02u/%02u\n", id, unsigned(m), unsigned(cfg->connections));
    }
}

// Address and port; an IPv6 peer's flow label may change between datagrams.
static bool same_peer(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const sockaddr_in& x = reinterpret_cast<const sockaddr_in&>(a);
        const sockaddr_in& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
    }
    if (a.ss_family != AF_INET6) return false;
    const sockaddr_in6& x = reinterpret_cast<const sockaddr_in6&>(a);
    const sockaddr_in6& y = reinterpret_cast<const sockaddr_in6&>(b);
    return memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0 && x.sin6_port == y.sin6_port &&
           x.sin6_scope_id == y.sin6_scope_id;
}

static void print_addr(const wchar_t* format, const sockaddr_storage& a, const sockaddr_storage& b) {
    char x[G_ADDR_TEXT_SIZE];
    char y[G_ADDR_TEXT_SIZE];
    addr_format(a, x);
    addr_format(b, y);
    wprintf(format, x, y);
}

// The datagram server's service in the data loop (data_loop.h): the first
// sender holds the session until it sends an empty datagram; datagrams of
// anybody else are dropped and cannot end it. Then the next sender takes
// it. It ends at once when the service does.
struct G_SO_TASK::datagram_service {
    G_SO_TASK& slot;
    int so = -1;
    sockaddr_storage peer{};
    sockaddr_storage last_refused{};
    int64_t last_refused_ms = -1000000;
    bool b_session = false;
    bool b_counted = false;
    bool blocked = false;
    bool com_waiting = false;  // of this round

    G_ROUND_E prepare(const G_PHASE& phase, G_ROUND& w);
    void awake(bool b_woken) {
        slot.conn.reader.sleeping.store(false);
        if (b_woken) slot.conn.drain_wake();
    }
    G_ROUND_E handle(const G_PHASE& phase, short revents);
    void drained() {}
};

G_ROUND_E G_SO_TASK::datagram_service::prepare(const G_PHASE& phase, G_ROUND& w) {
    if (phase.b_ending) return ROUND_END;
    G_CONNECTION& conn = slot.conn;
    if (!b_counted) {
        slot.sh->task_count.fetch_add(1);
        slot.b_active = true;
        b_counted = true;
        if (slot.cfg->b_print_connections) wprintf(L"\n\n");
    }
    if (b_session) blocked = slot.pump_datagrams(so, peer) == 1;
    if (b_session && !blocked && !slot.sh->fan.prepare_sleep(conn.reader)) w.timeout = 0;
    // While a datagram waits for the COM side, no further one is read.
    com_waiting = conn.com_waiting();
    w.so = so;
    w.events = static_cast<short>((com_waiting ? 0 : POLLIN) | (blocked ? POLLOUT : 0));
    w.com_fd = conn.com_poll_fd();
    return ROUND_WAIT;
}

G_ROUND_E G_SO_TASK::datagram_service::handle(const G_PHASE&, short revents) {
    G_CONNECTION& conn = slot.conn;
    if (com_waiting) return conn.feed() != 0 ? ROUND_END : ROUND_AGAIN;
    if ((revents & POLLIN) == 0) return ROUND_AGAIN;

    sockaddr_storage from;
    memset(&from, 0, sizeof(from));
    socklen_t from_size = sizeof(from);
    ssize_t got =
        recvfrom(so, slot.page, slot.cfg->page_size_r, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) return ROUND_AGAIN;
    if (b_session && !same_peer(from, peer)) {
        const int64_t now = monotonic_ms();
        if (!same_peer(from, last_refused) && now - last_refused_ms >= 1000) {
            print_addr(L"!! UDP datagram from %s dropped: the session belongs to %s\n", from, peer);
            last_refused = from;
            last_refused_ms = now;
        }
        return ROUND_AGAIN;
    }
    if (got == 0) {
        // An empty datagram ends the session (or the wait for one).
        slot.end_session_datagram(b_session);
        b_counted = false;
        slot.b_active = false;
        return ROUND_AGAIN;
    }
    if (!b_session) {
        peer = from;
        slot.sh->log.name_source(conn.source, "server", slot.id, peer);
        char shown[G_ADDR_TEXT_SIZE];
        addr_format(peer, shown);
        wprintf(L"\r:: SYN from %s  UDP\n", shown);
        memset(&last_refused, 0, sizeof(last_refused));
        slot.sh->fan.attach(conn.reader);
        conn.join_write_right();
        conn.status.begin(peer, STATUS_CLIENT_UDP);
        conn.status.set_live(true);
        b_session = true;
        slot.sh->com.wake();
    }
    return conn.take_input(slot.page, static_cast<uint64_t>(got)) != 0 ? ROUND_END : ROUND_AGAIN;
}

void G_SO_TASK::work_datagram() {
    datagram_service service{*this};
    service.so = sh->so_listen.load();
    conn.source = sh->next_source.fetch_add(1);
    data_loop(service, sh->stop, conn.fd_wake);
    // The datagram server does not wait for the COM side at its end.
    conn.abandon_com(true);
    // What the COM side sent last still goes to the peer.
    if (service.b_session) pump_datagrams(service.so, service.peer);
    if (service.b_counted) end_session_datagram(service.b_session);
    b_active = false;
}
