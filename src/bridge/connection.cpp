// A connection's data phase, run by the slot's own thread: it receives
// from the client (decoded by its codec) and writes to the COM side and
// into the ring for the other clients, and it sends the stream from the
// ring to its client as fast as the client takes it, without ever waiting
// on the socket: a client that stops reading only falls behind.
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

#include "bridge/connection.h"
#include "line_control/line_control.h"

#include <sys/eventfd.h>
#include "runtime/console.h"
#include "runtime/deadline.h"

namespace {

// How often a full socket near the bound is looked at for a stall (the
// kernel's probes come 200 ms apart at the least).
constexpr int PROOF_LOOK_MS = 20;
// Records gathered into one send of a byte stream.
constexpr int GATHER_MAX = 16;
// First bytes that can still be a request line are held this long from
// the first of them, then go to COM as the byte stream they are.
constexpr int64_t FIRST_HOLD_MS = 10000;
// A telnet client's history waits at most this long for its purges.
constexpr int64_t HISTORY_HOLD_MS = 500;
// A connection that ended waits this long for the write turn to give
// back what it set of the line.
constexpr int64_t LEAVE_TURN_MS = 2000;

// Raw data on standard error; a console that cannot take it loses it.
void write_stderr(const char* data, uint64_t size) {
    if (write(2, data, size) < 0) return;
}

// Errors of a connection that is going away: no report.
bool quiet_error(int64_t e) {
    return e == -EPIPE || e == -ECONNRESET || e == -ENOTCONN || e == -ECONNABORTED || e == -ETIMEDOUT ||
           e == -EHOSTUNREACH || e == -ENETUNREACH || e == -EPROTO;
}

// The codec of a plain or TLS byte stream: every received byte is COM
// payload, the stream goes out as it is (pump_stream), nothing of its own.
struct G_RAW_CODEC {
    bool b_closing = false;
    bool paused() const { return false; }
    bool sending() const { return false; }
    int64_t wait_ms(int64_t) const { return -1; }
    void tick(int64_t) {}
    bool goodbye(int64_t) { return false; }
};

}  // namespace

// The loop's questions to whichever codec the connection has; f is
// called with the codec (a generic lambda).
template <class F>
void G_CONNECTION::with_codec(F&& f) {
    switch (kind) {
    case CODEC_WS: f(ws); return;
    case CODEC_TELNET: f(tn); return;
    case CODEC_RAW: {
        G_RAW_CODEC raw;
        f(raw);
        return;
    }
    }
}

G_CONNECTION::~G_CONNECTION() {
    if (fd_wake != -1) close(fd_wake);
}

int G_CONNECTION::init(uint32_t slot_id, const G_SETTINGS* settings, G_SHARED* shared, char* receive_page,
                       uint64_t receive_page_size) {
    id = slot_id;
    cfg = settings;
    sh = shared;
    page = receive_page;
    page_size = receive_page_size;
    ws.frame_type = settings->frame_type;
    fd_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_wake == -1) return errno;
    reader.fd_wake = fd_wake;
    return 0;
}

const char* G_CONNECTION::role() const { return cfg->b_listen ? "server" : "client"; }

int G_CONNECTION::com_poll_fd() const { return com_n > 0 && sh->com.turn.holds(id) ? sh->com.write_fd() : -1; }

void G_CONNECTION::drain_wake() {
    uint64_t count;
    if (read(fd_wake, &count, sizeof(count)) < 0) {
        // Nothing was pending.
    }
    // A wake-up from the ring is passed on to other sleeping readers.
    sh->fan.pass_wake(reader);
}

// The result of a failed send: -1 ends the connection (with a report for
// an error that is not just the connection going away).
int G_CONNECTION::send_failed(int64_t r) {
    if (quiet_error(r)) return -1;
    wprintf(L"\n!! send(%u)\n", id);
    print_format_inline(int(-r), L"send(so, msg, size_w, SO_SEND_FLAGS)");
    return -1;
}

// Plain and TLS streams: consecutive records, skipping this connection's
// own, gathered into one send. 0 (sent what the socket took) or -1.
int G_CONNECTION::pump_stream() {
    // One record per datagram, and with --pack one frame per send.
    const bool b_one = cfg->b_datagram_client || cfg->pack.b_on;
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
        int64_t r = tls.sendv(iov, count);
        if (r == -EAGAIN) r = 0;
        if (r < 0) return send_failed(r);
        status.add_out(uint64_t(r));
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

// A framing codec: one frame per record (or several, when the codec
// takes a record in parts), its control frames between them.
template <class CODEC>
int G_CONNECTION::pump_frames(CODEC& codec) {
    for (;;) {
        G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
        // A history that begins inside its first record.
        if (rec.p != nullptr && rec_off > 0) {
            const uint32_t k = rec_off < rec.n ? rec_off : rec.n;
            rec.p += k;
            rec.n -= k;
        }
        if (!codec.frame_open()) {
            if (codec.control_pending()) {
                int c = send_control(codec);
                if (c != 0) return c < 0 ? -1 : 0;
            }
            if (codec.b_closing || codec.paused() || history_held() || rec.p == nullptr) return 0;
            if (rec.source == source || !codec.open_frame(rec.p, rec.n, monotonic_ms())) {
                rec_off = 0;
                sh->fan.advance(reader, rec.next);
                continue;
            }
        }
        iovec iov[3];
        const int count = codec.pieces(rec.p, iov);
        uint64_t went = 0;
        if (count > 0) {
            const int64_t r = tls.sendv(iov, count);
            if (r == -EAGAIN) {
                b_blocked = true;
                return 0;
            }
            if (r < 0) return send_failed(r);
            went = static_cast<uint64_t>(r);
        }
        if (!codec.sent(went)) {
            b_blocked = true;
            return 0;
        }
        if (codec.frame_ends_record()) {
            status.add_out(rec.n);
            rec_off = 0;
            sh->fan.advance(reader, rec.next);
        }
    }
}

// A codec's own output between frames. 0 sent, 1 the socket is full, -1.
template <class CODEC>
int G_CONNECTION::send_control(CODEC& codec) {
    while (codec.control_pending()) {
        iovec iov = codec.control_piece();
        const int64_t r = tls.sendv(&iov, 1);
        if (r == -EAGAIN) {
            b_blocked = true;
            return 1;
        }
        if (r < 0) return send_failed(r);
        codec.control_sent(static_cast<uint64_t>(r));
        if (static_cast<uint64_t>(r) < iov.iov_len) {
            b_blocked = true;
            return 1;
        }
    }
    return 0;
}

// A close frame sent at once, without waiting for the socket, on a
// connection that ends anyway; only between frames.
void G_CONNECTION::try_close(uint16_t code) {
    if (kind == CODEC_WS && ws.queue_last_close(code)) send_control(ws);
}

// Everything the socket takes now. 0, or -1 when the connection failed.
// While it runs, a writer that cuts this reader waits before it reuses the
// ring bytes; a reader already cut reads nothing more from the ring.
int G_CONNECTION::pump_out() {
    reader.in_send.store(true, std::memory_order_seq_cst);
    int r = behind() ? 0 : pump_ring();
    reader.in_send.store(false, std::memory_order_release);
    if (r == 0 && b_blocked) note_full();
    return r;
}

// The socket took no more. Its peer provably takes nothing when the
// kernel probed its closed window, or sent again into silence, several
// times in a row: the probes back off from the retransmission timeout,
// which follows the peer's own RTT, and no acknowledgement of new data
// came in between (one would have reset the count). A slow but steady
// peer opens its window again between two of them. The proof names this
// position; the writers may then cut the reader at the bound.
void G_CONNECTION::note_full() {
    const uint64_t at = reader.pos.load() + 1;
    if (reader.stall_pos.load() == at) return;
    tcp_info info;
    socklen_t size = sizeof(info);
    if (getsockopt(tls.so, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
    if (size < offsetof(tcp_info, tcpi_backoff) + sizeof(info.tcpi_backoff)) return;
    if (info.tcpi_backoff < sh->fan.limits.stall_probes) return;
    reader.stall_pos.store(at, std::memory_order_release);
}

// A client that suspended the stream (telnet FLOWCONTROL-SUSPEND) says
// itself that it takes nothing: once it has done so for a while where it
// stands, that is the proof. Called while it is suspended.
void G_CONNECTION::note_suspended(int64_t now) {
    const uint64_t at = reader.pos.load() + 1;
    if (suspend_at != at) {
        suspend_at = at;
        suspend_since_ms = now;
    }
    if (now - suspend_since_ms >= sh->fan.limits.suspend_ms) reader.stall_pos.store(at, std::memory_order_release);
}

// The writers may soon judge this reader, and no stall is proved where it
// stands.
bool G_CONNECTION::proof_due() const {
    const uint64_t pos = reader.pos.load();
    if (reader.stall_pos.load() == pos + 1) return false;
    return sh->fan.end() - pos > sh->fan.limits.bound / 2;
}

int G_CONNECTION::pump_ring() {
    b_blocked = false;
    if (tls.pending()) {
        int64_t left = tls.flush();
        if (left < 0) return send_failed(left);
        if (left > 0) {
            b_blocked = true;
            return 0;
        }
    }
    switch (kind) {
    case CODEC_WS: return pump_frames(ws);
    case CODEC_TELNET: return pump_frames(tn);
    case CODEC_RAW: break;
    }
    return pump_stream();
}

// Before a forwarding connection adds to the ring, it sends what it owes
// its own client, so that its own bytes never push the stream past what it
// has yet to send. A slow client holds its own input back; one proved to
// take nothing is cut off. 0: append; -1: do not.
int G_CONNECTION::make_room(uint64_t n) {
    for (;;) {
        if (behind() || sh->stop.requested()) return -1;
        const uint64_t lag = sh->fan.lag(reader);
        if (lag + n + G_FANOUT::HEADER * 2 <= cfg->backlog) return 0;
        if (pump_out() != 0) return -1;
        const bool paused = codec_paused();
        if (paused) note_suspended(monotonic_ms());
        if (!b_blocked && !paused) continue;
        if (reader.stall_pos.load() == reader.pos.load() + 1) {
            sh->fan.cut(reader);
            return -1;
        }
        pollfd f[2] = {{tls.so, short(paused ? 0 : POLLOUT), 0}, {sh->stop.fd(), POLLIN, 0}};
        poll(f, 2, PROOF_LOOK_MS);
    }
}

// One payload from the client: into the ring for the other clients and to
// the console at once, and to the COM side as its handle takes it.
void G_CONNECTION::deliver(char* p, uint64_t n) {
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

// A viewer's payload: it goes nowhere but into the session log, as
// dropped. The first one says so.
void G_CONNECTION::drop(const char* p, uint64_t n) {
    if (n == 0) return;
    sh->log.dropped(sh->fan, reader, source, p, n, sh->stop.flag());
    if (dropped == 0) {
        sh->b_print_was_active = false;
        wprintf(L"\n!! %s_%02u is a viewer: its input is dropped\n", role(), id);
    }
    dropped += n;
}

void G_CONNECTION::join_write_right() { sh->write_right.join(id, peer_id.role); }

void G_CONNECTION::leave_write_right() {
    const int next = sh->write_right.leave(id);
    if (dropped > 0) {
        sh->b_print_was_active = false;
        wprintf(L"\n!! %s_%02u  %llu bytes of its input dropped while it was a viewer\n", role(), id,
                static_cast<unsigned long long>(dropped));
        dropped = 0;
    }
    if (next >= 0 && cfg->b_print_connections) {
        if (sh->b_print_was_active.exchange(false)) wprintf(L"\n");
        if (uint32_t(next) >= G_WRITE_RIGHT::MASTER_SEAT) {
            wprintf(L":: modbus_%02u writes now\n", unsigned(next) - G_WRITE_RIGHT::MASTER_SEAT);
        } else {
            wprintf(L":: %s_%02u writes now\n", role(), unsigned(next));
        }
    }
}

// The pending payload to the COM side, as far as the handle takes it now,
// in this connection's write turn. 0 (written, or still waiting for the
// turn or for room); -1 when the COM side failed.
int G_CONNECTION::write_com() {
    if (!sh->com.turn.take(id, fd_wake)) return 0;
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
            sh->com.turn.give(id);
            return 0;
        }
    }
}

// COM input that will not be written: the turn goes to the others.
void G_CONNECTION::abandon_com(bool b_report) {
    if (b_report && com_n + in_n > 0) {
        sh->b_print_was_active = false;
        wprintf(L"\n!! %s_%02u  %llu bytes for the COM side dropped: it took nothing before the end\n", role(), id,
                static_cast<unsigned long long>(com_n + in_n));
    }
    sh->com.turn.give(id);
    com_n = 0;
    in_n = 0;
    b_command = false;
}

// Received bytes: WebSocket frames or telnet (its commands carried out)
// decoded in place, or the bytes as they are. -1 ends the connection at
// once.
int G_CONNECTION::take_input(char* p, uint64_t n) {
    if (b_fresh && n > 0) {
        b_fresh = false;
        if (telnet_start(p, n)) start_telnet();
    }
    in_p = p;
    in_n = n;
    return feed();
}

// Decodes the received bytes one payload at a time; each payload is
// written whole to the COM side before the next is decoded. 0 (all taken,
// or a payload waits for the COM side); -1 when the COM side failed.
int G_CONNECTION::feed() {
    for (;;) {
        if (com_n > 0) {
            if (write_com() != 0) return -1;
            if (com_n > 0) return 0;
        }
        if (b_command) {
            if (run_command() != 0) return 0;
            continue;
        }
        if (in_n == 0 || codec_closing()) {
            in_n = 0;
            return 0;
        }
        switch (kind) {
        case CODEC_RAW: {
            // Held first bytes may be more than a receive: one ring record
            // is never larger.
            const uint64_t k = in_n < cfg->page_size_r ? in_n : cfg->page_size_r;
            status.add_in(k);
            if (may_write()) {
                deliver(in_p, k);
            } else {
                drop(in_p, k);
            }
            in_p += k;
            in_n -= k;
            break;
        }
        case CODEC_TELNET: {
            // Pipelined commands: their answers go out before more is
            // decoded, and meanwhile the socket is not read (com_waiting).
            if (!tn.t.reply_room()) return 0;
            G_TN_PIECE piece;
            const uint64_t used = tn.t.step(in_p, in_n, piece);
            in_p += used;
            in_n -= used;
            if (piece.event == TN_DATA) {
                status.add_in(piece.n);
                if (may_write()) {
                    deliver(piece.p, piece.n);
                } else {
                    drop(piece.p, piece.n);
                }
            }
            if (piece.event == TN_COMMAND && !piece.b_answered) {
                command = piece;
                b_command = true;
            }
            // The modem lines once the client speaks COM-PORT-OPTION.
            if (!b_modem_sent && tn.t.com_port()) {
                b_modem_sent = true;
                modem_seen = sh->com.modem.count();
                tn.t.notify_modem(sh->com.modem.lines(), true);
            }
            break;
        }
        case CODEC_WS: {
            G_WS_PIECE piece;
            const uint64_t used = ws.decode(in_p, in_n, piece);
            in_p += used;
            in_n -= used;
            if (piece.event == WS_DATA) {
                status.add_in(piece.n);
                if (may_write()) {
                    deliver(piece.p, piece.n);
                } else {
                    drop(piece.p, piece.n);
                }
            }
            break;
        }
        }
    }
}

bool G_CONNECTION::codec_sending() {
    bool r = false;
    with_codec([&](auto& c) { r = c.sending(); });
    return r;
}

bool G_CONNECTION::codec_paused() {
    bool r = false;
    with_codec([&](auto& c) { r = c.paused(); });
    return r;
}

bool G_CONNECTION::codec_closing() {
    bool r = false;
    with_codec([&](auto& c) { r = c.b_closing; });
    return r;
}

// The held first bytes turned out to be a byte stream: to COM, as the
// stream's first input.
int G_CONNECTION::release_first() {
    opening.start(false, false);
    const uint64_t n = first_held;
    first_held = 0;
    return take_input(page, n);
}

// Shown by /status from the first data phase of a connection on (a late
// classification serves it again: same peer, same since, its new kind);
// the slot ends it.
void G_CONNECTION::publish_status() {
    const bool secure = tls.get_status() == 0;
    G_STATUS_CLIENT_KIND_E k = secure ? STATUS_CLIENT_TLS : STATUS_CLIENT_RAW;
    if (kind == CODEC_WS) k = secure ? STATUS_CLIENT_WSS : STATUS_CLIENT_WS;
    if (cfg->b_datagram_client) k = STATUS_CLIENT_UDP;
    sh->clients_gen.fetch_add(1);
    if (status.live()) {
        status.set_kind(k);
        return;
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (getpeername(tls.so, reinterpret_cast<sockaddr*>(&peer), &size) != 0) peer.ss_family = AF_UNSPEC;
    status.begin(peer, k, peer_id.name, page_mark);
    status.set_live(true);
}

// The stream began with IAC: from here on a telnet connection.
void G_CONNECTION::start_telnet() {
    kind = CODEC_TELNET;
    status.set_kind(tls.get_status() == 0 ? STATUS_CLIENT_TELNETS : STATUS_CLIENT_TELNET);
    sh->clients_gen.fetch_add(1);
    tn.start();
    // An RFC 2217 client (pyserial's open) clears what it received until
    // it has purged both buffers: its history waits for that, or a while.
    if (cfg->history > 0) {
        b_hist_hold = true;
        hist_purged = 0;
        hist_hold_until_ms = monotonic_ms() + HISTORY_HOLD_MS;
    }
    b_modem_sent = false;
    sh->com.watch(id, fd_wake);
    b_watching = true;
}

bool G_CONNECTION::history_held() {
    if (!b_hist_hold) return false;
    if (hist_purged == PURGE_BOTH || monotonic_ms() >= hist_hold_until_ms) b_hist_hold = false;
    return b_hist_hold;
}

void G_CONNECTION::leave_line() {
    if (!sh->com.line.owes(id)) return;
    const int64_t until = monotonic_ms() + LEAVE_TURN_MS;
    while (!sh->com.turn.take(id, fd_wake)) {
        const int64_t left = until - monotonic_ms();
        if (left <= 0) {
            // A writer the device takes nothing from keeps the turn: what
            // this one set stays, and is nobody's any more.
            sh->com.line.forget(id);
            return;
        }
        pollfd f = {fd_wake, POLLIN, 0};
        poll(&f, 1, int(left));
        uint64_t count;
        if (read(fd_wake, &count, sizeof(count)) < 0) {
            // Nothing was pending.
        }
    }
    line_client().leave(line_asker(), cfg->b_keep_line);
    sh->com.turn.give(id);
}

// The waiting telnet command, in this connection's write turn so that it
// comes after the bytes before it: applied when --control lets it, and
// answered with the values in effect. 0 done; 1 waiting for the turn.
int G_CONNECTION::run_command() {
    const G_TN_PIECE& c = command;
    switch (c.command) {
    case CPO_SIGNATURE: {
        const G_LINE now = sh->com.line.now();
        char text[G_TELNET::SIGNATURE_MAX + 1];
        char l[64];
        g_line_format(now, l, sizeof(l));
        const int k = snprintf(text, sizeof(text), "Tarvelin %s %s%s %s", TARVELIN_VERSION,
                               sh->com.serial() ? "" : "FIFO ", sh->com.path, l);
        tn.t.answer_signature(text, uint32_t(k < 0 ? 0 : k < int(sizeof(text)) ? k : int(sizeof(text)) - 1));
        b_command = false;
        return 0;
    }
    case CPO_NOTIFY_MODEMSTATE:
        tn.t.notify_modem(sh->com.modem.lines(), true);
        b_command = false;
        return 0;
    case CPO_NOTIFY_LINESTATE:
        tn.t.notify_line(0, true);
        b_command = false;
        return 0;
    default: break;
    }
    if (!sh->com.turn.take(id, fd_wake)) return 1;
    const G_LINE_CHANGE change = line_change_from_telnet(c, sh->com.line.now());
    // The client learns what the device refused from the answer: the
    // values in effect.
    const G_LINE_OUTCOME o = line_client().apply(line_asker(), change);
    sh->com.turn.give(id);
    line_answer_telnet(tn.t, c, o.after);
    if (c.command == CPO_PURGE_DATA && change.purge != 0) hist_purged |= change.purge;
    b_command = false;
    return 0;
}

// A new count of the modem lines: reported when the client's mask watches.
void G_CONNECTION::notice_modem() {
    if (kind != CODEC_TELNET || !b_modem_sent) return;
    const uint32_t gen = sh->com.modem.count();
    if (gen == modem_seen && !tn.t.modem_owed()) return;
    modem_seen = gen;
    tn.t.notify_modem(sh->com.modem.lines(), false);
}

G_SERVE_E G_CONNECTION::serve(char* first, uint64_t first_n) {
    kind = ws.b_connected ? CODEC_WS : CODEC_RAW;
    publish_status();
    b_fresh = kind == CODEC_RAW && cfg->b_listen;
    b_command = false;
    b_watching = false;
    source = sh->next_source.fetch_add(1);
    sh->log.name_source(source, cfg->b_listen ? "server" : "client", id, tls.so);
    rec_off = 0;
    drain_until_ms = 0;
    suspend_at = 0;
    com_n = 0;
    in_n = 0;
    b_hist_hold = false;
    drain_wake();
    if (cfg->pack.b_on && !cfg->b_datagram_client) {
        // A frame leaves in a segment of its own, not held for the next.
        const int one = 1;
        setsockopt(tls.so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    sh->fan.attach(reader);
    rec_off = reader.hist_skip;
    sh->com.wake();
    join_write_right();
    const uint64_t start_pos = reader.pos.load();
    const uint32_t start_off = rec_off;
    late = FIRST_UNDECIDED;

    G_SERVE_E outcome = SERVE_ORDERLY;
    bool b_hung_up = false;  // the socket reported a hang-up while COM input waited
    int r = first_n > 0 ? take_input(first, first_n) : 0;
    while (r == 0) {
        const bool undecided = opening.verdict() == FIRST_UNDECIDED;
        // First bytes held too long undecided are a byte stream after all.
        if (undecided && first_held > 0 && monotonic_ms() >= first_until_ms) {
            r = release_first();
            continue;
        }
        if (behind()) {
            outcome = SERVE_CUT;
            break;
        }
        if (pump_out() != 0) {
            outcome = SERVE_FAILED;
            break;
        }
        // A modem report that waited for room, and input that waited for
        // its answers to go out.
        notice_modem();
        if (in_n > 0 && kind == CODEC_TELNET && tn.t.reply_room() && !b_command && com_n == 0) {
            r = feed();
            continue;
        }
        const bool com_waiting = this->com_waiting();
        const bool sending = b_blocked || codec_sending();
        if (codec_closing() && !sending && !com_waiting) break;
        const bool ending = sh->stop.requested();
        if (ending && drain_until_ms == 0) drain_until_ms = sh->stop.drain_until_ms();
        if (ending && !sending && !com_waiting) {
            G_FANOUT_RECORD rec = sh->fan.record(reader.pos.load());
            if (rec.p == nullptr || rec.source == source) {
                // Going away: the codec's last word first (a close frame).
                bool more = false;
                with_codec([&](auto& c) { more = c.goodbye(monotonic_ms()); });
                if (more) continue;
                break;
            }
        }

        int timeout = -1;
        with_codec([&](auto& c) { timeout = int(c.wait_ms(monotonic_ms())); });
        // Full near the bound, its peer not yet proved to take nothing:
        // look again soon (pump_out does), so that the writers, which wait
        // for it meanwhile, learn of a stall soon after the kernel does.
        if (b_blocked && proof_due() && (timeout < 0 || timeout > PROOF_LOOK_MS)) timeout = PROOF_LOOK_MS;
        if (ending) {
            int64_t left = drain_until_ms - monotonic_ms();
            if (left <= 0) {
                abandon_com(true);
                break;
            }
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        if (undecided && first_held > 0) {
            int64_t left = first_until_ms - monotonic_ms();
            if (left < 0) left = 0;
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        // A suspended telnet client sleeps on its socket: the stream waits.
        const bool paused = codec_paused();
        status.set_suspended(paused);
        const bool held = history_held();
        if (held) {
            const int64_t left = hist_hold_until_ms - monotonic_ms();
            if (timeout < 0 || left < timeout) timeout = int(left < 0 ? 0 : left);
        }
        // Suspended with bytes waiting for it, however few: a writer may
        // wait for it at a small bound.
        if (paused && sh->fan.lag(reader) > 0) {
            note_suspended(monotonic_ms());
            if (timeout < 0 || timeout > PROOF_LOOK_MS) timeout = PROOF_LOOK_MS;
        } else if (!paused && suspend_at != 0) {
            // Resumed: what it said while suspended no longer holds.
            if (reader.stall_pos.load() == suspend_at) reader.stall_pos.store(0, std::memory_order_release);
            suspend_at = 0;
        }
        if (!b_blocked && !codec_closing() && !paused && !held && !sh->fan.prepare_sleep(reader)) timeout = 0;
        // The transport may hold bytes it already took from the socket.
        const bool buffered = !com_waiting && tls.buffered();
        if (buffered) timeout = 0;
        // While COM input waits the socket is not read: its client is held
        // back, and still gets the stream.
        short events = com_waiting ? 0 : POLLIN;
        if (b_blocked || tls.pending()) events |= POLLOUT;
        const int so = com_waiting && b_hung_up && (events & POLLOUT) == 0 ? -1 : tls.so;
        const int com_fd = com_poll_fd();
        // Once the stop was seen its descriptor stays readable: left out.
        pollfd fds[4] = {
            {so, events, 0}, {fd_wake, POLLIN, 0}, {ending ? -1 : sh->stop.fd(), POLLIN, 0}, {com_fd, POLLOUT, 0}};
        int n = poll(fds, 4, timeout);
        reader.sleeping.store(false);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) drain_wake();
        notice_modem();
        with_codec([&](auto& c) { c.tick(monotonic_ms()); });
        if (com_waiting) {
            if (fds[0].revents & (POLLHUP | POLLERR)) b_hung_up = true;
            r = feed();
            continue;
        }
        if (!buffered && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

        // Undecided first bytes stay at the start of the page, and what
        // comes goes behind them until they are told apart.
        const uint64_t at = undecided ? first_held : 0;
        const uint64_t room = page_size - at < cfg->page_size_r ? page_size - at : cfg->page_size_r;
        int64_t got = tls.recv(page + at, room);
        if (got == -EAGAIN) continue;
        if (got > 0 && undecided) {
            // However late the first byte, the line gets its time from it.
            if (first_held == 0) first_until_ms = monotonic_ms() + FIRST_HOLD_MS;
            const G_FIRST_E verdict = opening.feed(page + at, uint64_t(got));
            first_held += uint64_t(got);
            if (verdict == FIRST_UNDECIDED) continue;
            if (verdict == FIRST_RAW) {
                r = release_first();
                continue;
            }
            // Never for COM: back to classification, which tells how.
            late = verdict;
            late_sent = reader.pos.load() != start_pos || rec_off != start_off || tls.pending();
            outcome = SERVE_LATE;
            break;
        }
        // What it held undecided was no hello and no request line: it goes
        // to COM before the end is taken (the next receive sees it again).
        if (got == 0 && undecided && first_held > 0) {
            r = release_first();
            continue;
        }
        if (got > 0) {
            r = take_input(page, static_cast<uint64_t>(got));
            continue;
        }
        // The client ended or failed.
        if (got < 0 && !quiet_error(got) && got != -EINTR) {
            wprintf(L"\n!! recv(%u)\n", id);
            print_format_inline(int(-got), L"");
        } else if (got == -EPROTO && tls.tls_error != 0 && tls.tls_error != 6) {  // 6: close_notify, an orderly end
            wprintf(L"\n!! recv(%u)  TLS error %i\n", id, tls.tls_error);
        }
        if (got != 0) outcome = SERVE_FAILED;
        break;
    }
    if (r != 0) {
        outcome = SERVE_FAILED;
        // The COM side failed under this client: one try at telling it.
        try_close(1011);
    }
    // Input of a client that went away is not written any more.
    abandon_com(false);
    if (b_watching) sh->com.unwatch(id);
    b_watching = false;
    sh->com.line.release_control(id);
    sh->fan.detach(reader);
    return outcome;
}
