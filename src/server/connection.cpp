// A connection's data phase, run by the slot's own thread: it receives
// from the client (decoded by its codec) and writes to the COM side and
// into the ring for the other clients, and it sends the stream from the
// ring to its client as fast as the client takes it, without ever waiting
// on the socket: a client that stops reading only falls behind.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "line_control/line_control.h"
#include "server/client_status.h"
#include "server/connection.h"
#include "server/data_loop.h"
#include "server/tcp_stall.h"

#include <sys/eventfd.h>
#include "runtime/console.h"
#include "runtime/deadline.h"

namespace {

// How often a full socket near the bound is looked at for a stall (the
// kernel's probes come 200 ms apart at the least).
constexpr int PROOF_LOOK_MS = 20;
// Records gathered into one send of a byte stream.
constexpr int GATHER_MAX = 16;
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

}  // namespace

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
    codec.frame_type = settings->frame_type;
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
    if (codec.kind() == CODEC_WS && ws().queue_last_close(code)) send_control(ws());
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

// The socket took no more: once the kernel proves that its peer takes
// nothing (tcp_stall.h), the proof names this position; the writers may
// then cut the reader at the bound.
void G_CONNECTION::note_full() {
    const uint64_t at = reader.pos.load() + 1;
    if (reader.stall_pos.load() == at) return;
    if (!tcp_peer_stalled(tls.so, sh->fan.limits.stall_probes)) return;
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
    switch (codec.kind()) {
    case CODEC_WS: return pump_frames(codec.ws());
    case CODEC_TELNET: return pump_frames(codec.tn());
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
        const bool paused = codec.paused();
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
        if (in_n == 0 || codec.closing()) {
            in_n = 0;
            return 0;
        }
        // Pipelined telnet commands: their answers go out before more is
        // decoded, and meanwhile the socket is not read (com_waiting).
        G_CODEC_PIECE piece;
        if (!codec.decode(in_p, in_n, cfg->page_size_r, piece)) return 0;
        in_p += piece.used;
        in_n -= piece.used;
        if (piece.n > 0) {
            status.add_in(piece.n);
            if (may_write()) {
                deliver(piece.p, piece.n);
            } else {
                drop(piece.p, piece.n);
            }
        }
        if (piece.b_command) {
            command = piece.tn;
            b_command = true;
        }
        if (codec.kind() != CODEC_TELNET) continue;
        // The modem lines once the client speaks COM-PORT-OPTION.
        G_TELNET& t = codec.tn().t;
        if (!b_modem_sent && t.com_port()) {
            b_modem_sent = true;
            modem_seen = sh->com.modem.count();
            t.notify_modem(sh->com.modem.lines(), true);
        }
    }
}

// The held first bytes turned out to be a byte stream: to COM, as the
// stream's first input.
int G_CONNECTION::release_first() { return take_input(page, hold.release()); }

void G_CONNECTION::publish_status() {
    const G_STATUS_CLIENT_KIND_E k = status_kind(codec.kind(), tls.get_status() == 0, cfg->b_datagram_client);
    status_publish(status, *sh, tls.so, k, peer_id.name, page_mark);
}

// The stream began with IAC: from here on a telnet connection.
void G_CONNECTION::start_telnet() {
    codec.start_telnet();
    status.set_kind(status_kind(CODEC_TELNET, tls.get_status() == 0, false));
    sh->clients_gen.fetch_add(1);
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
    G_TELNET& t = codec.tn().t;
    switch (c.command) {
    case CPO_SIGNATURE: {
        const G_LINE now = sh->com.line.now();
        char text[G_TELNET::SIGNATURE_MAX + 1];
        char l[64];
        g_line_format(now, l, sizeof(l));
        const int k = snprintf(text, sizeof(text), "Tarvelin %s %s%s %s", TARVELIN_VERSION,
                               sh->com.serial() ? "" : "FIFO ", sh->com.path, l);
        t.answer_signature(text, uint32_t(k < 0 ? 0 : k < int(sizeof(text)) ? k : int(sizeof(text)) - 1));
        b_command = false;
        return 0;
    }
    case CPO_NOTIFY_MODEMSTATE:
        t.notify_modem(sh->com.modem.lines(), true);
        b_command = false;
        return 0;
    case CPO_NOTIFY_LINESTATE:
        t.notify_line(0, true);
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
    line_answer_telnet(t, c, o.after);
    if (c.command == CPO_PURGE_DATA && change.purge != 0) hist_purged |= change.purge;
    b_command = false;
    return 0;
}

// A new count of the modem lines: reported when the client's mask watches.
void G_CONNECTION::notice_modem() {
    if (codec.kind() != CODEC_TELNET || !b_modem_sent) return;
    G_TELNET& t = codec.tn().t;
    const uint32_t gen = sh->com.modem.count();
    if (gen == modem_seen && !t.modem_owed()) return;
    modem_seen = gen;
    t.notify_modem(sh->com.modem.lines(), false);
}

// The byte stream's service in the data loop (data_loop.h): the held
// first bytes told apart, the ring to the client, its input to COM.
struct G_CONNECTION::stream_service {
    G_CONNECTION& c;
    uint64_t start_pos = 0;  // where the stream began for this client
    uint32_t start_off = 0;
    int r = 0;  // -1: the COM side failed
    G_SERVE_E outcome = SERVE_ORDERLY;
    bool b_hung_up = false;  // the socket reported a hang-up while COM input waited
    // Of this round, for its end.
    bool undecided = false;
    bool com_waiting = false;
    bool buffered = false;

    G_ROUND_E prepare(const G_PHASE& phase, G_ROUND& w);
    void awake(bool b_woken) {
        c.reader.sleeping.store(false);
        if (b_woken) c.drain_wake();
    }
    G_ROUND_E handle(const G_PHASE& phase, short revents);
    void drained() { c.abandon_com(true); }
};

G_ROUND_E G_CONNECTION::stream_service::prepare(const G_PHASE& phase, G_ROUND& w) {
    if (r != 0) return ROUND_END;
    undecided = c.hold.undecided();
    // First bytes held too long undecided are a byte stream after all.
    const int64_t hold_left = c.hold.wait_ms(monotonic_ms());
    if (hold_left == 0) {
        r = c.release_first();
        return ROUND_AGAIN;
    }
    if (c.behind()) {
        outcome = SERVE_CUT;
        return ROUND_END;
    }
    if (c.pump_out() != 0) {
        outcome = SERVE_FAILED;
        return ROUND_END;
    }
    // A modem report that waited for room, and input that waited for
    // its answers to go out.
    c.notice_modem();
    if (c.in_n > 0 && c.codec.kind() == CODEC_TELNET && c.codec.tn().t.reply_room() && !c.b_command && c.com_n == 0) {
        r = c.feed();
        return ROUND_AGAIN;
    }
    com_waiting = c.com_waiting();
    const bool sending = c.b_blocked || c.codec.sending();
    if (c.codec.closing() && !sending && !com_waiting) return ROUND_END;
    if (phase.b_ending && !sending && !com_waiting) {
        G_FANOUT_RECORD rec = c.sh->fan.record(c.reader.pos.load());
        if (rec.p == nullptr || rec.source == c.source) {
            // Going away: the codec's last word first (a close frame).
            if (c.codec.visit([](auto& k) { return k.goodbye(monotonic_ms()); })) return ROUND_AGAIN;
            return ROUND_END;
        }
    }

    w.timeout = c.codec.visit([](auto& k) { return k.wait_ms(monotonic_ms()); });
    // Full near the bound, its peer not yet proved to take nothing: look
    // again soon (pump_out does), so that the writers, which wait for it
    // meanwhile, learn of a stall soon after the kernel does.
    if (c.b_blocked && c.proof_due()) w.wait_at_most(PROOF_LOOK_MS);
    if (hold_left > 0) w.wait_at_most(hold_left);
    // A suspended telnet client sleeps on its socket: the stream waits.
    const bool paused = c.codec.paused();
    c.status.set_suspended(paused);
    const bool held = c.history_held();
    if (held) w.wait_at_most(c.hist_hold_until_ms - monotonic_ms());
    // Suspended with bytes waiting for it, however few: a writer may
    // wait for it at a small bound.
    if (paused && c.sh->fan.lag(c.reader) > 0) {
        c.note_suspended(monotonic_ms());
        w.wait_at_most(PROOF_LOOK_MS);
    } else if (!paused && c.suspend_at != 0) {
        // Resumed: what it said while suspended no longer holds.
        if (c.reader.stall_pos.load() == c.suspend_at) c.reader.stall_pos.store(0, std::memory_order_release);
        c.suspend_at = 0;
    }
    if (!c.b_blocked && !c.codec.closing() && !paused && !held && !c.sh->fan.prepare_sleep(c.reader)) w.timeout = 0;
    // The transport may hold bytes it already took from the socket.
    buffered = !com_waiting && c.tls.buffered();
    if (buffered) w.timeout = 0;
    // While COM input waits the socket is not read: its client is held
    // back, and still gets the stream.
    short events = com_waiting ? 0 : POLLIN;
    if (c.b_blocked || c.tls.pending()) events |= POLLOUT;
    w.so = com_waiting && b_hung_up && (events & POLLOUT) == 0 ? -1 : c.tls.so;
    w.events = events;
    w.com_fd = c.com_poll_fd();
    return ROUND_WAIT;
}

G_ROUND_E G_CONNECTION::stream_service::handle(const G_PHASE&, short revents) {
    c.notice_modem();
    c.codec.visit([](auto& k) { k.tick(monotonic_ms()); });
    if (com_waiting) {
        if (revents & (POLLHUP | POLLERR)) b_hung_up = true;
        r = c.feed();
        return ROUND_AGAIN;
    }
    if (!buffered && (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return ROUND_AGAIN;

    // Undecided first bytes stay at the start of the page, and what comes
    // goes behind them until they are told apart.
    const uint64_t at = undecided ? c.hold.held : 0;
    const uint64_t room = c.page_size - at < c.cfg->page_size_r ? c.page_size - at : c.cfg->page_size_r;
    const int64_t got = c.tls.recv(c.page + at, room);
    if (got == -EAGAIN) return ROUND_AGAIN;
    if (got > 0 && undecided) {
        const G_FIRST_E verdict = c.hold.take(c.page + at, uint64_t(got), monotonic_ms());
        if (verdict == FIRST_UNDECIDED) return ROUND_AGAIN;
        if (verdict == FIRST_RAW) {
            r = c.release_first();
            return ROUND_AGAIN;
        }
        // Never for COM: back to classification, which tells how.
        c.hold.late = verdict;
        c.hold.late_sent = c.reader.pos.load() != start_pos || c.rec_off != start_off || c.tls.pending();
        outcome = SERVE_LATE;
        return ROUND_END;
    }
    // What it held undecided was no hello and no request line: it goes to
    // COM before the end is taken (the next receive sees it again).
    if (got == 0 && undecided && c.hold.held > 0) {
        r = c.release_first();
        return ROUND_AGAIN;
    }
    if (got > 0) {
        r = c.take_input(c.page, static_cast<uint64_t>(got));
        return ROUND_AGAIN;
    }
    // The client ended or failed.
    if (got < 0 && !quiet_error(got) && got != -EINTR) {
        wprintf(L"\n!! recv(%u)\n", c.id);
        print_format_inline(int(-got), L"");
    } else if (got == -EPROTO && c.tls.tls_error != 0 && c.tls.tls_error != 6) {  // 6: close_notify, an orderly end
        wprintf(L"\n!! recv(%u)  TLS error %i\n", c.id, c.tls.tls_error);
    }
    if (got != 0) outcome = SERVE_FAILED;
    return ROUND_END;
}

G_SERVE_E G_CONNECTION::serve(char* first, uint64_t first_n) {
    // WebSocket as classification started it; a telnet stream is told again.
    if (codec.kind() != CODEC_WS) codec.start_raw();
    publish_status();
    b_fresh = codec.kind() == CODEC_RAW && cfg->b_listen;
    b_command = false;
    b_watching = false;
    source = sh->next_source.fetch_add(1);
    sh->log.name_source(source, cfg->b_listen ? "server" : "client", id, tls.so);
    rec_off = 0;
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
    stream_service service{*this};
    service.start_pos = reader.pos.load();
    service.start_off = rec_off;
    hold.late = FIRST_UNDECIDED;

    service.r = first_n > 0 ? take_input(first, first_n) : 0;
    data_loop(service, sh->stop, fd_wake);
    G_SERVE_E outcome = service.outcome;
    if (service.r != 0) {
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
