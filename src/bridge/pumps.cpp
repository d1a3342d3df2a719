// A connection's data phase, run by the slot's own thread: it receives
// from the client (WebSocket frames decoded in place) and writes to the COM
// side and into the ring for the other clients, and it sends the stream
// from the ring to its client as fast as the client takes it, without ever
// waiting on the socket: a client that stops reading only falls behind.
#include <errno.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/console.h"
#include "runtime/deadline.h"

namespace {

// When the service ends, what is queued for a client goes out within this.
constexpr int64_t DRAIN_MS = 2000;
// Records gathered into one send of a byte stream.
constexpr int GATHER_MAX = 16;

// Raw data on standard error; a console that cannot take it loses it.
void write_stderr(const char* data, uint64_t size) {
    if (write(2, data, size) < 0) return;
}

// Errors of a connection that is going away: no report.
bool quiet_error(int64_t e) {
    return e == -EPIPE || e == -ECONNRESET || e == -ENOTCONN || e == -ECONNABORTED || e == -ETIMEDOUT ||
           e == -EHOSTUNREACH || e == -ENETUNREACH || e == -EPROTO;
}

} // namespace

void G_SO_TASK::drain_wake() {
    uint64_t count;
    if (read(fd_wake, &count, sizeof(count)) < 0) {
        // Nothing was pending.
    }
}

bool G_SO_TASK::behind() {
    return reader.lapped.load();
}

int64_t G_SO_TASK::send_pieces(const iovec* iov, int count) {
    return tls.sendv(iov, count);
}

// The result of a failed send: -1 ends the connection (with a report for
// an error that is not just the connection going away).
static int send_failed(int64_t r, uint32_t id) {
    if (quiet_error(r)) return -1;
    wprintf(L"\n!! send(%u)\n", id);
    print_format_inline(int(-r), L"send(so, msg, size_w, SO_SEND_FLAGS)");
    return -1;
}

// Plain and TLS streams: consecutive records, skipping this connection's
// own, gathered into one send. 0 (sent what the socket took) or -1.
int G_SO_TASK::pump_stream() {
    const bool b_one = cfg->b_datagram_client;  // one record per datagram
    for (;;) {
        iovec iov[GATHER_MAX];
        uint64_t at[GATHER_MAX];    // where each gathered record starts
        uint64_t next[GATHER_MAX];  // and where the one after it starts
        int count = 0;
        uint64_t pos = reader.pos.load();
        uint32_t first_off = rec_off;  // already sent of the record at pos
        while (count < (b_one ? 1 : GATHER_MAX)) {
            G_FANOUT_RECORD rec = sh->fan.record(pos);
            if (rec.p == nullptr) break;
            const uint32_t off = pos == reader.pos.load() ? first_off : 0;
            if (rec.source != source) {
                iov[count].iov_base = const_cast<char*>(rec.p + off);
                iov[count].iov_len = rec.n - off;
                at[count] = pos;
                next[count] = rec.next;
                ++count;
            }
            pos = rec.next;
        }
        if (count == 0) {
            // Only this connection's own records, or nothing.
            if (pos != reader.pos.load()) sh->fan.advance(reader, pos);
            rec_off = 0;
            return 0;
        }
        uint64_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        int64_t r = send_pieces(iov, count);
        if (r == -EAGAIN) r = 0;
        if (r < 0) return send_failed(r, id);
        // Walk the sent bytes over the gathered records.
        uint64_t left = static_cast<uint64_t>(r);
        uint64_t to = at[0];
        uint32_t to_off = at[0] == reader.pos.load() ? rec_off : 0;
        for (int i = 0; i < count; ++i) {
            if (left >= iov[i].iov_len) {
                left -= iov[i].iov_len;
                to = next[i];
                to_off = 0;
                continue;
            }
            to = at[i];
            to_off = (i == 0 ? to_off : 0) + static_cast<uint32_t>(left);
            break;
        }
        if (to != reader.pos.load()) sh->fan.advance(reader, to);
        rec_off = to_off;
        if (static_cast<uint64_t>(r) < total) {
            b_blocked = true;
            return 0;
        }
    }
}

// WebSocket: one frame per record, control frames between them.
int G_SO_TASK::pump_frames() {
    for (;;) {
        G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
        if (!ws.frame_open()) {
            if (ws.control_pending()) {
                int c = send_control();
                if (c != 0) return c < 0 ? -1 : 0;
            }
            if (ws.b_closing || rec.p == nullptr) return 0;
            if (rec.source == source || !ws.open_frame(rec.p, rec.n, monotonic_ms())) {
                sh->fan.advance(reader, rec.next);
                continue;
            }
        }
        iovec iov[3];
        const int count = ws.pieces(rec.p, iov);
        uint64_t went = 0;
        if (count > 0) {
            const int64_t r = send_pieces(iov, count);
            if (r == -EAGAIN) {
                b_blocked = true;
                return 0;
            }
            if (r < 0) return send_failed(r, id);
            went = static_cast<uint64_t>(r);
        }
        if (!ws.sent(went)) {
            b_blocked = true;
            return 0;
        }
        if (ws.frame_has_record()) sh->fan.advance(reader, rec.next);
    }
}

// A pong or a close between frames. 0 sent, 1 the socket is full, -1.
int G_SO_TASK::send_control() {
    while (ws.control_pending()) {
        iovec iov = ws.control_piece();
        const int64_t r = tls.sendv(&iov, 1);
        if (r == -EAGAIN) {
            b_blocked = true;
            return 1;
        }
        if (r < 0) return send_failed(r, id);
        ws.control_sent(static_cast<uint64_t>(r));
        if (static_cast<uint64_t>(r) < iov.iov_len) {
            b_blocked = true;
            return 1;
        }
    }
    return 0;
}

// A close frame sent at once, without waiting for the socket, on a
// connection that ends anyway; only between frames.
void G_SO_TASK::try_close(uint16_t code) {
    if (ws.queue_last_close(code)) send_control();
}

// Everything the socket takes now. 0, or -1 when the connection failed.
// While it runs, a writer that cuts this reader waits before it reuses the
// ring bytes; a reader already cut reads nothing more from the ring.
int G_SO_TASK::pump_out() {
    reader.in_send.store(true, std::memory_order_seq_cst);
    int r = behind() ? 0 : pump_ring();
    reader.in_send.store(false, std::memory_order_release);
    if (r == 0 && b_blocked) note_full();
    return r;
}

// The socket took no more. When its peer's window cannot take what waits
// in the socket, this
// reader provably takes nothing for as long as its position stays: the
// writers may then cut it at the bound without waiting out the grace.
void G_SO_TASK::note_full() {
    tcp_info info;
    socklen_t size = sizeof(info);
    if (getsockopt(tls.so, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
    if (size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) return;
    // Bytes wait in the socket and the peer's window cannot take them: they
    // go nowhere until its application reads. (The window shows 0 only
    // once the persist timer probed, a few hundred milliseconds later.)
    if (info.tcpi_notsent_bytes == 0 || info.tcpi_snd_wnd >= info.tcpi_notsent_bytes) return;
    const uint64_t at = reader.pos.load() + 1;
    // The first sight at this position counts.
    if (reader.zero_window_pos.load() == at) return;
    reader.zero_window_ms.store(monotonic_ms(), std::memory_order_release);
    reader.zero_window_pos.store(at, std::memory_order_release);
}

int G_SO_TASK::pump_ring() {
    b_blocked = false;
    if (tls.pending()) {
        int64_t left = tls.flush();
        if (left < 0) return send_failed(left, id);
        if (left > 0) {
            b_blocked = true;
            return 0;
        }
    }
    if (ws.b_connected) return pump_frames();
    return pump_stream();
}

// Before a forwarding connection adds to the ring, it sends what it owes
// its own client, so that its own bytes never push the stream past what it
// has yet to send. A client that takes nothing within the grace period has
// stopped reading and is cut off. 0: append; -1: do not.
int G_SO_TASK::make_room(uint64_t n) {
    // The ring's grace: its own client gets as long as any reader does.
    const int64_t deadline = monotonic_ms() + sh->fan.limits.grace_ms;
    for (;;) {
        if (behind()) return -1;
        const uint64_t lag = sh->fan.lag(reader);
        if (lag + n + G_FANOUT::HEADER * 2 <= cfg->backlog) return 0;
        if (pump_out() != 0) return -1;
        if (!b_blocked) continue;
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            sh->fan.cut(reader);
            return -1;
        }
        pollfd f = {tls.so, POLLOUT, 0};
        poll(&f, 1, int(left));
    }
}

// One payload from the client: into the ring for the other clients and to
// the console at once, and to the COM side as its handle takes it.
void G_SO_TASK::deliver(char* p, uint64_t n) {
    // The service is ending: there is nowhere for it to go.
    if (sh->stop.requested()) return;
    // The other clients read it with forwarding on; the session log always.
    const uint32_t tag = sh->fan.client_tag(reader, source, cfg->b_forward);
    if (tag != 0 && make_room(n) == 0) {
        sh->fan.lock();
        char* to = sh->fan.reserve(uint32_t(n), false, sh->stop.flag(), &reader);
        if (to != nullptr) {
            memcpy(to, p, n);
            sh->fan.commit(uint32_t(n), tag);
        }
        sh->fan.unlock();
    }
    if (sh->b_print_packets.load()) {
        if (cfg->b_print_once) sh->b_print_packets = false;
        write_stderr(p, n);
    }
    com_p = p;
    com_n = n;
}

// The pending payload to the COM side, as far as the handle takes it now,
// in this connection's write turn. 0 (written, or still waiting for the
// turn or for room); -1 when the COM side failed.
int G_SO_TASK::write_com() {
    if (!sh->com.take_turn(id, fd_wake)) return 0;
    for (;;) {
        const int64_t w = sh->com.write_some(com_p, com_n);
        if (w == -EAGAIN) return 0;
        if (w <= 0) {
            abandon_com(false);
            if (sh->com.give_up()) print_format_inline(w < 0 ? int(-w) : EIO, L"h_pipe.write()");
            return -1;
        }
        com_p += w;
        com_n -= static_cast<uint64_t>(w);
        if (com_n == 0) {
            sh->com.give_turn(id);
            return 0;
        }
    }
}

// COM input that will not be written: the turn goes to the others.
void G_SO_TASK::abandon_com(bool b_report) {
    if (b_report && com_n + in_n > 0) {
        const char* role = cfg->b_listen ? "server" : "client";
        sh->b_print_was_active = false;
        wprintf(L"\n!! %s_%02u  %llu bytes for the COM side dropped: it took nothing before the end\n", role, id,
                static_cast<unsigned long long>(com_n + in_n));
    }
    sh->com.give_turn(id);
    com_n = 0;
    in_n = 0;
}

// Received bytes: WebSocket frames decoded in place, or the bytes as they
// are. -1 ends the connection at once.
int G_SO_TASK::take_input(char* p, uint64_t n) {
    in_p = p;
    in_n = n;
    return feed();
}

// Decodes the received bytes one payload at a time; each payload is
// written whole to the COM side before the next is decoded. 0 (all taken,
// or a payload waits for the COM side); -1 when the COM side failed.
int G_SO_TASK::feed() {
    for (;;) {
        if (com_n > 0) {
            if (write_com() != 0) return -1;
            if (com_n > 0) return 0;
        }
        if (in_n == 0 || ws.b_closing) {
            in_n = 0;
            return 0;
        }
        if (!ws.b_connected) {
            deliver(in_p, in_n);
            in_n = 0;
            continue;
        }
        G_WS_PIECE piece;
        const uint64_t used = ws.parser.step(in_p, in_n, piece);
        in_p += used;
        in_n -= used;
        switch (piece.event) {
        case WS_DATA:
            deliver(piece.p, piece.n);
            break;
        case WS_PING:
            ws.queue_pong(piece.p, piece.n);
            break;
        case WS_CLOSE:
        case WS_FAIL:
            ws.queue_close(piece.code);
            break;
        default:
            break;
        }
    }
}

void G_SO_TASK::cut_off() {
    const char* role = cfg->b_listen ? "server" : "client";
    // Its own line, whatever another slot's open SYN line does.
    sh->b_print_was_active = false;
    wprintf(L"\n!! %s_%02u fell behind the stream by more than %llu bytes: disconnected\n", role, id,
            static_cast<unsigned long long>(cfg->backlog));
    // One try: the socket of a client that stopped reading is full.
    try_close(1001);
}

bool G_SO_TASK::serve(char* first, uint64_t first_n) {
    source = sh->next_source.fetch_add(1);
    sh->log.name_source(source, cfg->b_listen ? "server" : "client", id, tls.so);
    rec_off = 0;
    drain_until_ms = 0;
    com_n = 0;
    in_n = 0;
    drain_wake();
    sh->fan.attach(reader);
    sh->com.wake();

    bool b_orderly = true;
    bool b_hung_up = false;  // the socket reported a hang-up while COM input waited
    int r = first_n > 0 ? take_input(first, first_n) : 0;
    while (r == 0) {
        if (behind()) {
            cut_off();
            b_orderly = false;
            break;
        }
        if (pump_out() != 0) {
            b_orderly = false;
            break;
        }
        const bool com_waiting = com_n > 0;
        const bool sending = b_blocked || ws.frame_open() || ws.control_pending();
        if (ws.b_closing && !sending && !com_waiting) break;
        const bool ending = sh->stop.requested();
        if (ending && drain_until_ms == 0) drain_until_ms = monotonic_ms() + DRAIN_MS;
        if (ending && !sending && !com_waiting) {
            G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
            if (rec.p == nullptr || rec.source == source) {
                if (ws.b_connected && ws.open_held(true, monotonic_ms())) continue;
                if (ws.b_connected && !ws.b_closing) {
                    // Going away: the client gets a close frame first.
                    ws.queue_close(1001);
                    continue;
                }
                break;
            }
        }

        int timeout = -1;
        if (!ws.frame_open()) timeout = int(ws.held_wait(monotonic_ms()));
        if (ending) {
            int64_t left = drain_until_ms - monotonic_ms();
            if (left <= 0) {
                abandon_com(true);
                break;
            }
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        if (!b_blocked && !ws.b_closing && !sh->fan.prepare_sleep(reader)) timeout = 0;
        // The transport may hold bytes it already took from the socket.
        const bool buffered = !com_waiting && tls.buffered();
        if (buffered) timeout = 0;
        // While COM input waits the socket is not read: its client is held
        // back, and still gets the stream.
        short events = com_waiting ? 0 : POLLIN;
        if (b_blocked || tls.pending()) events |= POLLOUT;
        const int so = com_waiting && b_hung_up && (events & POLLOUT) == 0 ? -1 : tls.so;
        const int com_fd = com_waiting && sh->com.holds_turn(id) ? sh->com.write_fd() : -1;
        // Once the stop was seen its descriptor stays readable: left out.
        pollfd fds[4] = {{so, events, 0},
                         {fd_wake, POLLIN, 0},
                         {ending ? -1 : sh->stop.fd(), POLLIN, 0},
                         {com_fd, POLLOUT, 0}};
        int n = poll(fds, 4, timeout);
        reader.sleeping.store(false);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) drain_wake();
        ws.open_held(false, monotonic_ms());
        if (com_waiting) {
            if (fds[0].revents & (POLLHUP | POLLERR)) b_hung_up = true;
            r = feed();
            continue;
        }
        if (!buffered && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

        int64_t got = tls.recv(p_page_r, cfg->page_size_r);
        if (got == -EAGAIN) continue;
        if (got > 0) {
            r = take_input(p_page_r, static_cast<uint64_t>(got));
            continue;
        }
        // The client ended or failed.
        if (got < 0 && !quiet_error(got) && got != -EINTR) {
            wprintf(L"\n!! recv(%u)\n", id);
            print_format_inline(int(-got), L"");
        } else if (got == -EPROTO && tls.tls_error != 0 && tls.tls_error != 6) {
            wprintf(L"\n!! recv(%u)  TLS error %i\n", id, tls.tls_error);
        }
        b_orderly = got == 0;
        break;
    }
    if (r != 0) {
        b_orderly = false;
        // The COM side failed under this client: one try at telling it.
        try_close(1011);
    }
    // Input of a client that went away is not written any more.
    abandon_com(false);
    sh->fan.detach(reader);
    return b_orderly;
}

// Sends the stream to the datagram peer, one record per datagram.
// 0, or 1 when the socket is full.
int G_SO_TASK::pump_datagrams(int so, const sockaddr_in& peer) {
    for (;;) {
        G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
        if (rec.p == nullptr) return 0;
        if (rec.source != source) {
            ssize_t r = sendto(so, rec.p, rec.n, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
            // A refused or failed datagram is lost for the peer only.
            if (r < 0 && errno != ECONNREFUSED && errno != EINTR) {
                print_format_inline(errno, L"send(so, msg, size_w, SO_SEND_FLAGS)");
            }
        }
        sh->fan.advance(reader, rec.next);
    }
}

void G_SO_TASK::end_session_datagram(bool& b_session) {
    if (b_session) {
        sh->fan.detach(reader);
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
    source = sh->next_source.fetch_add(1);
    while (!sh->stop.requested()) {
        if (!b_counted) {
            sh->task_count.fetch_add(1);
            b_active = true;
            b_counted = true;
            if (cfg->b_print_connections) wprintf(L"\n\n");
        }
        if (b_session) blocked = pump_datagrams(so, peer) == 1;
        int timeout = -1;
        if (b_session && !blocked && !sh->fan.prepare_sleep(reader)) timeout = 0;
        // While a datagram waits for the COM side, no further one is read.
        const bool com_waiting = com_n > 0;
        short events = static_cast<short>((com_waiting ? 0 : POLLIN) | (blocked ? POLLOUT : 0));
        const int com_fd = com_waiting && sh->com.holds_turn(id) ? sh->com.write_fd() : -1;
        pollfd fds[4] = {{so, events, 0}, {fd_wake, POLLIN, 0}, {sh->stop.fd(), POLLIN, 0}, {com_fd, POLLOUT, 0}};
        int n = poll(fds, 4, timeout);
        reader.sleeping.store(false);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) drain_wake();
        if (com_waiting) {
            if (feed() != 0) break;
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;

        sockaddr_in from;
        memset(&from, 0, sizeof(from));
        socklen_t from_size = sizeof(from);
        ssize_t got = recvfrom(so, p_page_r, cfg->page_size_r, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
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
            sh->log.name_source(source, "server", id, peer);
            const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
            wprintf(L"\r:: SYN from %u.%u.%u.%u:%u  UDP\n", a[0], a[1], a[2], a[3], unsigned(ntohs(peer.sin_port)));
            memset(&last_refused, 0, sizeof(last_refused));
            sh->fan.attach(reader);
            b_session = true;
            sh->com.wake();
        }
        if (take_input(p_page_r, static_cast<uint64_t>(got)) != 0) break;
    }
    // The datagram server does not wait for the COM side at its end.
    abandon_com(true);
    // What the COM side sent last still goes to the peer.
    if (b_session) pump_datagrams(so, peer);
    if (b_counted) end_session_datagram(b_session);
    b_active = false;
}
