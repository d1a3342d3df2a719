// A connection's data phase, run by the slot's own thread: it receives
// from the client (WebSocket frames decoded in place) and writes to the COM
// side and into the ring for the other clients, and it sends the stream
// from the ring to its client as fast as the client takes it, without ever
// waiting on the socket: a client that stops reading only falls behind.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/addr.h"
#include "runtime/console.h"
#include "runtime/deadline.h"

namespace {

// An unfinished UTF-8 character waits this long for the rest of it.
constexpr int64_t HOLD_MS = 50;
// When the service ends, what is queued for a client goes out within this.
constexpr int64_t DRAIN_MS = 2000;
// How long a forwarding connection waits for its own client to take the
// stream before it counts as stalled.
constexpr int64_t ROOM_GRACE_MS = 500;
// Records gathered into one send of a byte stream.
constexpr int GATHER_MAX = 16;
// First bytes that can still be a request line are held this long from
// the first of them, then go to COM as the byte stream they are.
constexpr int64_t FIRST_HOLD_MS = 10000;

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

// Held-back bytes and the record together are UTF-8, up to an unfinished
// character at the end (that one is held back again).
bool G_SO_TASK::valid_text(const G_FANOUT_RECORD& rec) const {
    G_UTF8_CHECK check;
    return check.feed(reinterpret_cast<const unsigned char*>(held), held_n) &&
           check.feed(reinterpret_cast<const unsigned char*>(rec.p), rec.n);
}

// Builds the frame for one record: held-back bytes in front, and in a text
// frame an unfinished character at the end held for the next frame.
// 0: a frame is open; 1: nothing to send for this record.
int G_SO_TASK::start_frame(const G_FANOUT_RECORD& rec) {
    out.head_off = 0;
    out.b_tail = false;
    if (ws.ws_version == 8) {
        out.head_n = ws.frame_prefix(out.head, rec.p, rec.n);
        out.b_tail = ws.frame_suffix(&out.tail) == 1;
        out.body_end = rec.n;
        out.b_open = true;
        out.b_record = true;
        rec_off = 0;
        return 0;
    }
    uint32_t opcode = ws.get_frame_type(rec.p, rec.n);
    const uint64_t total = held_n + uint64_t(rec.n);
    uint64_t keep = 0;
    if (opcode == 1 && ws.cw_frame_type == 0 && !valid_text(rec)) {
        // The detector guessed text, but a browser would close on this.
        opcode = 2;
    }
    if (opcode == 1) {
        // The last bytes of held + record, in order, to find a cut character.
        char last[4];
        uint32_t k = total < 4 ? uint32_t(total) : 4;
        for (uint32_t i = 0; i < k; ++i) {
            uint64_t at = total - k + i;
            last[i] = at < held_n ? held[at] : rec.p[at - held_n];
        }
        keep = k - utf8_complete_prefix(last, k);
    }
    const uint64_t payload = total - keep;
    char tail[4];
    for (uint64_t i = 0; i < keep; ++i) {
        uint64_t at = payload + i;
        tail[i] = at < held_n ? held[at] : rec.p[at - held_n];
    }
    if (payload == 0) {
        memcpy(held, tail, keep);
        held_n = uint32_t(keep);
        held_since_ms = monotonic_ms();
        return 1;
    }
    out.head_n = ws_frame_header(out.head, uint8_t(opcode), payload);
    const uint32_t from_held = payload < held_n ? uint32_t(payload) : held_n;
    memcpy(out.head + out.head_n, held, from_held);
    out.head_n += from_held;
    out.body_end = payload - from_held;
    memcpy(held, tail, keep);
    held_n = uint32_t(keep);
    if (keep > 0) held_since_ms = monotonic_ms();
    out.b_open = true;
    out.b_record = true;
    rec_off = 0;
    return 0;
}

// Held-back bytes whose character never completed go out as binary.
int G_SO_TASK::flush_held(bool b_timeout) {
    if (held_n == 0 || out.b_open) return 0;
    if (b_timeout && monotonic_ms() - held_since_ms < HOLD_MS) return 0;
    out.head_n = ws_frame_header(out.head, 2, held_n);
    memcpy(out.head + out.head_n, held, held_n);
    out.head_n += held_n;
    out.head_off = 0;
    out.body_end = 0;
    out.b_tail = false;
    out.b_open = true;
    out.b_record = false;
    held_n = 0;
    return 0;
}

// Sends what is left of the open frame. 0 done, 1 the socket is full, -1.
int G_SO_TASK::send_frame(const G_FANOUT_RECORD& rec) {
    iovec iov[3];
    int count = 0;
    if (out.head_off < out.head_n) {
        iov[count].iov_base = out.head + out.head_off;
        iov[count++].iov_len = out.head_n - out.head_off;
    }
    if (out.b_record && rec_off < out.body_end) {
        iov[count].iov_base = const_cast<char*>(rec.p + rec_off);
        iov[count++].iov_len = out.body_end - rec_off;
    }
    if (out.b_tail) {
        iov[count].iov_base = &out.tail;
        iov[count++].iov_len = 1;
    }
    if (count > 0) {
        int64_t r = send_pieces(iov, count);
        if (r == -EAGAIN) return 1;
        if (r < 0) return send_failed(r, id);
        uint64_t left = static_cast<uint64_t>(r);
        uint64_t step = out.head_n - out.head_off < left ? out.head_n - out.head_off : left;
        out.head_off += uint32_t(step);
        left -= step;
        if (out.b_record) {
            step = out.body_end - rec_off < left ? out.body_end - rec_off : left;
            rec_off += uint32_t(step);
            left -= step;
        }
        if (left > 0) out.b_tail = false;
        if (out.head_off < out.head_n || (out.b_record && rec_off < out.body_end) || out.b_tail) return 1;
    }
    out.b_open = false;
    if (out.b_record) {
        sh->fan.advance(reader, rec.next);
        rec_off = 0;
    }
    return 0;
}

// WebSocket: one frame per record.
int G_SO_TASK::pump_frames() {
    for (;;) {
        G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
        if (!out.b_open) {
            if (control_n > 0) {
                int c = send_control();
                if (c != 0) return c < 0 ? -1 : 0;
            }
            if (b_closing) return 0;
            if (rec.p == nullptr) return 0;
            if (rec.source == source) {
                sh->fan.advance(reader, rec.next);
                continue;
            }
            if (start_frame(rec) == 1) {
                sh->fan.advance(reader, rec.next);
                continue;
            }
        }
        int r = send_frame(rec);
        if (r < 0) return -1;
        if (r == 1) {
            b_blocked = true;
            return 0;
        }
    }
}

// A pong or a close between frames. 0 sent, 1 the socket is full, -1.
int G_SO_TASK::send_control() {
    iovec iov = {control + control_off, control_n - control_off};
    int64_t r = tls.sendv(&iov, 1);
    if (r == -EAGAIN) {
        b_blocked = true;
        return 1;
    }
    if (r < 0) return send_failed(r, id);
    control_off += uint32_t(r);
    if (control_off < control_n) {
        b_blocked = true;
        return 1;
    }
    // What came while it was on its way goes next.
    memcpy(control, control_next, control_next_n);
    control_n = control_next_n;
    control_next_n = 0;
    control_off = 0;
    return control_n > 0 ? send_control() : 0;
}

// A control frame to go out between data frames. One half sent is never
// replaced: the new one waits behind it (only the latest pong is kept, and
// a close takes the place of any pong).
void G_SO_TASK::queue_control(const char* p, uint32_t n) {
    if (control_off > 0) {
        memcpy(control_next, p, n);
        control_next_n = n;
        return;
    }
    memcpy(control, p, n);
    control_n = n;
}

// A close frame sent at once, without waiting for the socket, on a
// connection that ends anyway; only between frames.
void G_SO_TASK::try_close(uint16_t code) {
    if (!ws.b_connected || out.b_open) return;
    char frame[WEBSOCKET_SRV::CLOSE_FRAME_MAX];
    queue_control(frame, ws.close_frame(frame, code));
    send_control();
}

void G_SO_TASK::queue_close(uint16_t code) {
    if (b_closing) return;
    char frame[WEBSOCKET_SRV::CLOSE_FRAME_MAX];
    queue_control(frame, ws.close_frame(frame, code));
    b_closing = true;
}

// Everything the socket takes now. 0, or -1 when the connection failed.
// While it runs, a writer that cuts this reader waits before it reuses the
// ring bytes; a reader already cut reads nothing more from the ring.
int G_SO_TASK::pump_out() {
    reader.in_send.store(true, std::memory_order_seq_cst);
    int r = behind() ? 0 : pump_ring();
    reader.in_send.store(false, std::memory_order_release);
    return r;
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
    const int64_t deadline = monotonic_ms() + ROOM_GRACE_MS;
    for (;;) {
        if (behind()) return -1;
        const uint64_t lag = sh->fan.end() - reader.pos.load();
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

// One payload from the client: to the COM side, into the ring for the
// other clients, and to the console when packets are printed.
int G_SO_TASK::deliver(char* p, uint64_t n) {
    // The service is ending: there is nowhere for it to go.
    if (sh->com.b_closed.load()) return 0;
    int err = 0;
    // While the COM side takes its time, this reader cannot move: writers
    // wait for it instead of judging it.
    reader.writing.store(true, std::memory_order_seq_cst);
    int64_t w = sh->com.write(p, n, err);
    reader.writing.store(false, std::memory_order_release);
    if (cfg->b_forward && sh->fan.count_attached(&reader) > 0 && make_room(n) == 0) {
        sh->fan.lock();
        char* to = sh->fan.reserve(uint32_t(n), false, sh->com.b_closed, &reader);
        if (to != nullptr) {
            memcpy(to, p, n);
            sh->fan.commit(uint32_t(n), source);
        }
        sh->fan.unlock();
    }
    if (sh->b_print_packets.load()) {
        if (cfg->b_print_once) sh->b_print_packets = false;
        write_stderr(p, n);
    }
    if (w < 0) {
        if (sh->com.give_up() && err != 0) print_format_inline(err, L"h_pipe.write()");
        return -1;
    }
    return 0;
}

// Received bytes: WebSocket frames decoded in place, or the bytes as they
// are. -1 ends the connection at once.
int G_SO_TASK::take_input(char* p, uint64_t n) {
    if (!ws.b_connected) return deliver(p, n);
    for (uint64_t off = 0; off < n && !b_closing;) {
        G_WS_PIECE piece;
        off += ws.parser.step(p + off, n - off, piece);
        switch (piece.event) {
        case WS_DATA:
            if (deliver(piece.p, piece.n) != 0) return -1;
            break;
        case WS_PING: {
            // Only the latest ping needs its pong.
            char pong[sizeof(control)];
            const uint32_t head = ws_frame_header(pong, 10, piece.n);
            memcpy(pong + head, piece.p, piece.n);
            queue_control(pong, head + uint32_t(piece.n));
            break;
        }
        case WS_CLOSE:
        case WS_FAIL:
            queue_close(piece.code);
            break;
        default:
            break;
        }
    }
    return 0;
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

// The held first bytes turned out to be a byte stream: to COM, in pieces
// no larger than a receive.
int G_SO_TASK::release_first() {
    opening.start(false, false);
    const uint64_t n = first_held;
    first_held = 0;
    for (uint64_t off = 0; off < n;) {
        const uint64_t k = n - off < cfg->page_size_r ? n - off : cfg->page_size_r;
        if (take_input(p_page_r + off, k) != 0) return -1;
        off += k;
    }
    return 0;
}

bool G_SO_TASK::work_r(char* first, uint64_t first_n) {
    source = sh->next_source.fetch_add(1);
    rec_off = 0;
    out = frame_out();
    held_n = 0;
    control_n = 0;
    control_off = 0;
    control_next_n = 0;
    b_closing = false;
    drain_until_ms = 0;
    drain_wake();
    sh->fan.attach(reader, source);
    b_ready = true;
    sh->com.wake();
    const uint64_t start_pos = reader.pos.load();

    bool b_orderly = true;
    int r = first_n > 0 ? take_input(first, first_n) : 0;
    while (r == 0) {
        // First bytes held too long undecided are a byte stream after all.
        if (opening.verdict() == FIRST_UNDECIDED && first_held > 0 && monotonic_ms() >= first_until_ms) {
            r = release_first();
            continue;
        }
        if (behind()) {
            cut_off();
            b_orderly = false;
            break;
        }
        if (pump_out() != 0) {
            b_orderly = false;
            break;
        }
        const bool sending = b_blocked || out.b_open || control_n > 0;
        if (b_closing && !sending) break;
        const bool ending = sh->com.b_closed.load() || !b_run;
        if (ending && drain_until_ms == 0) drain_until_ms = monotonic_ms() + DRAIN_MS;
        if (ending && !sending) {
            G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
            if (rec.p == nullptr || rec.source == source) {
                if (held_n > 0 && ws.b_connected) {
                    flush_held(false);
                    continue;
                }
                if (ws.b_connected) {
                    // Going away: the client gets a close frame first.
                    queue_close(1001);
                    continue;
                }
                break;
            }
        }

        int timeout = -1;
        if (held_n > 0 && !out.b_open) {
            int64_t left = HOLD_MS - (monotonic_ms() - held_since_ms);
            timeout = left > 0 ? int(left) : 0;
        }
        if (ending) {
            int64_t left = drain_until_ms - monotonic_ms();
            if (left <= 0) break;
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        if (opening.verdict() == FIRST_UNDECIDED && first_held > 0) {
            int64_t left = first_until_ms - monotonic_ms();
            if (left < 0) left = 0;
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        if (!b_blocked && !b_closing && !sh->fan.prepare_sleep(reader)) timeout = 0;
        // The transport may hold bytes it already took from the socket.
        const bool buffered = tls.buffered();
        if (buffered) timeout = 0;
        short events = POLLIN;
        if (b_blocked || tls.pending()) events |= POLLOUT;
        pollfd fds[2] = {{tls.so, events, 0}, {fd_wake, POLLIN, 0}};
        int n = poll(fds, 2, timeout);
        reader.sleeping.store(false);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) drain_wake();
        if (held_n > 0) flush_held(true);
        if (!buffered && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

        // Undecided first bytes stay at the start of the page, and what
        // comes goes behind them until they are told apart.
        const bool undecided = opening.verdict() == FIRST_UNDECIDED;
        const uint64_t at = undecided ? first_held : 0;
        const uint64_t room = page_room - at < cfg->page_size_r ? page_room - at : cfg->page_size_r;
        int64_t got = tls.recv(p_page_r + at, room);
        if (got == -EAGAIN) continue;
        if (got > 0 && undecided) {
            // However late the first byte, the line gets its time from it.
            if (first_held == 0) first_until_ms = monotonic_ms() + FIRST_HOLD_MS;
            const G_FIRST_E kind = opening.feed(p_page_r + at, uint64_t(got));
            first_held += uint64_t(got);
            if (kind == FIRST_UNDECIDED) continue;
            if (kind == FIRST_RAW) {
                r = release_first();
                continue;
            }
            // Never for COM: back to classification, which tells how.
            late = kind;
            late_sent = reader.pos.load() != start_pos || rec_off != 0 || tls.pending();
            b_orderly = false;
            break;
        }
        if (got > 0) {
            r = take_input(p_page_r, static_cast<uint64_t>(got));
            continue;
        }
        // What it held undecided was no hello and no request line.
        if (got == 0 && undecided && first_held > 0) release_first();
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
    sh->fan.detach(reader);
    return b_orderly;
}

// Sends the stream to the datagram peer, one record per datagram.
// 0, or 1 when the socket is full.
int G_SO_TASK::pump_datagrams(int so, const sockaddr_storage& peer) {
    for (;;) {
        G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
        if (rec.p == nullptr) return 0;
        if (rec.source != source) {
            ssize_t r = sendto(so, rec.p, rec.n, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&peer), addr_length(peer));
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
        b_ready = false;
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

// The datagram server: the first sender holds the session until it sends
// an empty datagram; datagrams of anybody else are dropped and cannot end
// it. Then the next sender takes it.
void G_SO_TASK::work_datagram() {
    const int so = sh->so_listen.load();
    sockaddr_storage peer;
    memset(&peer, 0, sizeof(peer));
    sockaddr_storage last_refused;
    memset(&last_refused, 0, sizeof(last_refused));
    int64_t last_refused_ms = -1000000;
    bool b_session = false;
    bool b_counted = false;
    bool blocked = false;
    source = sh->next_source.fetch_add(1);
    while (b_run && !sh->com.b_closed.load()) {
        if (!b_counted) {
            sh->task_count.fetch_add(1);
            b_active = true;
            b_counted = true;
            if (cfg->b_print_connections) wprintf(L"\n\n");
        }
        if (b_session) blocked = pump_datagrams(so, peer) == 1;
        int timeout = -1;
        if (b_session && !blocked && !sh->fan.prepare_sleep(reader)) timeout = 0;
        short events = static_cast<short>(POLLIN | (blocked ? POLLOUT : 0));
        pollfd fds[2] = {{so, events, 0}, {fd_wake, POLLIN, 0}};
        int n = poll(fds, 2, timeout);
        reader.sleeping.store(false);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) drain_wake();
        if ((fds[0].revents & POLLIN) == 0) continue;

        sockaddr_storage from;
        memset(&from, 0, sizeof(from));
        socklen_t from_size = sizeof(from);
        ssize_t got = recvfrom(so, p_page_r, cfg->page_size_r, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &from_size);
        if (got < 0) continue;
        if (b_session && !same_peer(from, peer)) {
            const int64_t now = monotonic_ms();
            if (!same_peer(from, last_refused) && now - last_refused_ms >= 1000) {
                print_addr(L"!! UDP datagram from %s dropped: the session belongs to %s\n",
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
            char shown[G_ADDR_TEXT_SIZE];
            addr_format(peer, shown);
            wprintf(L"\r:: SYN from %s  UDP\n", shown);
            memset(&last_refused, 0, sizeof(last_refused));
            sh->fan.attach(reader, source);
            b_ready = true;
            b_session = true;
            sh->com.wake();
        }
        if (deliver(p_page_r, static_cast<uint64_t>(got)) != 0) break;
    }
    // What the COM side sent last still goes to the peer.
    if (b_session) pump_datagrams(so, peer);
    if (b_counted) end_session_datagram(b_session);
    b_active = false;
}
