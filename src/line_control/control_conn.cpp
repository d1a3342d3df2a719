// The web console's /control socket: a WebSocket without the stream. The
// page gets the line and the modem lines when it opens and whenever they
// change, and asks for changes in JSON (control_msg.h); a change goes
// through the write turn and the line client as a telnet client's does.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "bridge/connection.h"
#include "runtime/deadline.h"

struct G_CONNECTION::control_session {
    // One request being received (a message may come in pieces).
    char msg[G_CONTROL_REQUEST_MAX];
    uint64_t msg_n = 0;
    bool b_msg_over = false;
    // A parsed request waiting for the write turn.
    bool b_request = false;
    G_CONTROL_REQUEST req{};
    // Breaks of the page end by themselves: break off at this time.
    int64_t break_off_ms = 0;
    bool b_break_off = false;
    // What is owed to the page.
    uint32_t line_seen = 0, modem_seen = 0;
    bool b_line_due = true, b_modem_due = true;
    // The device's state (--reopen) as last told: gone and back are both
    // told, however quickly one followed the other.
    uint64_t state_told = 0;
    bool b_gone_due = false, b_back_due = false;
    // Who this page is and who writes: on open and when the writers change.
    uint32_t writers_told = 0;
    bool b_role_due = true;
    // The client list, when it changed (also when the writers did).
    uint32_t clients_told = 0;
    bool b_clients_due = false;
    // Their byte counts: looked at once a second at most.
    uint64_t bytes_told = 0;
    int64_t bytes_look_ms = 0;
    const char* error = nullptr;
    char refused[160];  // what the device did not take, when error points here
    // The frame going out: header and message.
    char out[16 + G_CONTROL_REPLY_MAX];
    uint32_t out_n = 0, out_off = 0;
    bool b_blocked = false;
};

namespace {

constexpr int WRITERS_LOOK_MS = 1000;

}  // namespace

// The data slot of this /control socket's page: the live data socket
// with the same mark and login; -1 when there is none.
int32_t G_CONNECTION::page_slot() const {
    if (page_mark[0] == 0) return -1;
    for (uint32_t slot = 0; slot < G_STATUS_CLIENTS_MAX; ++slot) {
        const G_CLIENT_STATUS* c = sh->clients[slot];
        if (c != nullptr && c->is_page(page_mark, peer_id.name)) return int32_t(slot);
    }
    return -1;
}

bool G_CONNECTION::may_control() const {
    if (!b_control_socket) return may_write();
    if (paired >= 0) return sh->write_right.may_write(uint32_t(paired));
    if (!sh->write_right.may_write_as(peer_id.role)) return false;
    if (cfg->write != G_POLICY_FIRST) return true;
    // Under --write first a page not paired with its data socket writes
    // only when the one writer is it, known by its login.
    if (peer_id.name[0] == 0) return false;
    char writer[G_ADDR_TEXT_SIZE];
    writer_name(false, writer);
    return strcmp(writer, peer_id.name) == 0;
}

// Who writes, as the page names it (a login, else the peer): under
// --write all a page that may write is one of the writers, and its own
// name (empty without a login) says so; otherwise a client that holds
// the right. Empty: nobody.
void G_CONNECTION::writer_name(bool b_rw, char (&out)[G_ADDR_TEXT_SIZE]) const {
    out[0] = 0;
    if (cfg->write == G_POLICY_ALL && b_rw) {
        snprintf(out, sizeof(out), "%s", peer_id.name);
        return;
    }
    const uint32_t writers = sh->write_right.writers_now();
    for (uint32_t slot = 0; slot < G_STATUS_CLIENTS_MAX; ++slot) {
        const G_CLIENT_STATUS* c = sh->clients[slot];
        if ((writers >> slot & 1u) == 0 || c == nullptr) continue;
        // One that ends while being read is passed over.
        if (c->name(out)) return;
    }
    out[0] = 0;
}

// What the device did since last told: gone, back, or both in turn.
void G_CONNECTION::control_device(control_session& cs) {
    const uint64_t now = sh->com.state_count();
    if (now == cs.state_told) return;
    const bool b_gone = (now & 1) != 0;
    // Gone and back since: both, in turn; ending gone: gone.
    if (now - cs.state_told >= 2 || b_gone) cs.b_gone_due = true;
    cs.b_back_due = !b_gone;
    cs.state_told = now;
}

// The next message owed, framed into cs.out; false when none is.
bool G_CONNECTION::control_next_message(control_session& cs) {
    char body[G_CONTROL_REPLY_MAX];
    int n = -1;
    if (cs.error != nullptr) {
        n = control_format_error(cs.error, body, sizeof(body));
        cs.error = nullptr;
    } else if (cs.b_line_due) {
        cs.b_line_due = false;
        // Whether a change would be taken now.
        bool may = may_control() && cfg->control != G_POLICY_NONE;
        if (may && cfg->control == G_POLICY_FIRST) may = sh->com.line.control_free_for(id);
        n = control_format_line(control_line_of(sh->com.line.now(), sh->com.serial(), may), body, sizeof(body));
    } else if (cs.b_modem_due) {
        cs.b_modem_due = false;
        const uint8_t m = sh->com.modem.lines();
        const G_CONTROL_MODEM mm{(m & MODEM_CTS) != 0, (m & MODEM_DSR) != 0, (m & MODEM_CD) != 0, (m & MODEM_RI) != 0};
        n = control_format_modem(mm, body, sizeof(body));
    } else if (cs.b_role_due) {
        cs.b_role_due = false;
        const bool b_rw = may_control();
        char writer[G_ADDR_TEXT_SIZE];
        writer_name(b_rw, writer);
        const bool b_writing = paired >= 0 && sh->write_right.may_write(uint32_t(paired));
        n = control_format_role(b_rw, peer_id.name, writer, b_writing, cfg->history > 0, body, sizeof(body));
    } else if (cs.b_clients_due) {
        cs.b_clients_due = false;
        n = control_format_clients(body, sizeof(body));
    } else if (cs.b_gone_due) {
        cs.b_gone_due = false;
        n = control_format_device(true, body, sizeof(body));
    } else if (cs.b_back_due) {
        cs.b_back_due = false;
        n = control_format_device(false, body, sizeof(body));
    }
    if (n <= 0) return false;
    const unsigned h = ws_frame_header(cs.out, 0x1, uint64_t(n));
    memcpy(cs.out + h, body, size_t(n));
    cs.out_n = h + uint32_t(n);
    cs.out_off = 0;
    return true;
}

// Everything owed that the socket takes now, whole frames between the
// codec's own (pong, close). 0, or -1 when the connection failed.
int G_CONNECTION::control_send(control_session& cs) {
    cs.b_blocked = false;
    for (;;) {
        if (cs.out_n == 0) {
            if (ws.control_pending()) {
                const int c = send_control(ws);
                if (c != 0) {
                    cs.b_blocked = c > 0;
                    return c < 0 ? -1 : 0;
                }
            }
            if (ws.b_closing || !control_next_message(cs)) return 0;
        }
        const int64_t r = tls.send(cs.out + cs.out_off, cs.out_n - cs.out_off);
        if (r == -EAGAIN) {
            cs.b_blocked = true;
            return 0;
        }
        if (r < 0) return send_failed(r);
        cs.out_off += uint32_t(r);
        if (cs.out_off < cs.out_n) {
            cs.b_blocked = true;
            return 0;
        }
        cs.out_n = 0;
    }
}

// The waiting request in this connection's write turn. 0 done; 1 waiting for the turn.
int G_CONNECTION::control_request(control_session& cs) {
    if (!sh->com.turn.take(id, fd_wake)) return 1;
    // Its page's data socket as it is now, not as last looked at.
    paired = page_slot();
    const G_CONTROL_REQUEST& q = cs.req;
    const G_LINE now = sh->com.line.now();
    // Without a request the page's own break ends.
    const G_LINE_CHANGE change = cs.b_request ? line_change_from_control(q, now) : line_change_break_end(now);
    const G_LINE_OUTCOME o = line_client().apply(line_asker(), change, !cs.b_request);
    if (o.refused_n > 0) {
        memcpy(cs.refused, o.refused, sizeof(cs.refused));
        cs.error = cs.refused;
    }
    if (o.b_applied && cs.b_request && q.kind == CONTROL_BREAK && o.after.b_break) {
        cs.break_off_ms = monotonic_ms() + q.ms;
        cs.b_break_off = true;
    }
    if (o.b_held) cs.error = "line control is held by another client or not allowed here";
    sh->com.turn.give(id);
    // The page shows what is in effect, whatever came of it.
    cs.b_line_due = true;
    cs.b_request = false;
    return 0;
}

// Received bytes: frames decoded, each whole text message one request.
// 0, or -1 to end the connection.
int G_CONNECTION::control_input(control_session& cs, char* p, uint64_t n) {
    while (n > 0 && !ws.b_closing && !cs.b_request) {
        G_WS_PIECE piece;
        const uint64_t used = ws.decode(p, n, piece);
        p += used;
        n -= used;
        if (piece.event != WS_DATA) continue;
        if (cs.msg_n + piece.n > sizeof(cs.msg)) {
            cs.b_msg_over = true;
        } else {
            memcpy(cs.msg + cs.msg_n, piece.p, piece.n);
            cs.msg_n += piece.n;
        }
        if (!ws.parser.message_ends()) continue;
        G_CONTROL_PARSE_E r = CONTROL_PARSE_TOO_LONG;
        if (!cs.b_msg_over) r = control_parse(cs.msg, cs.msg_n, cs.req);
        cs.msg_n = 0;
        cs.b_msg_over = false;
        if (r != CONTROL_PARSE_OK) {
            cs.error = control_parse_text(r);
            continue;
        }
        cs.b_request = true;
    }
    // Bytes behind a request wait in the page until it was taken.
    in_p = p;
    in_n = n;
    return 0;
}

G_SERVE_E G_CONNECTION::serve_control(char* first, uint64_t first_n) {
    kind = CODEC_WS;
    in_n = 0;
    drain_wake();
    control_session cs;
    sh->com.watch(id, fd_wake);
    cs.line_seen = sh->com.line.count();
    cs.modem_seen = sh->com.modem.count();
    // A page that opens while the device is gone is told so.
    cs.state_told = sh->com.state_count() & ~uint64_t(1);
    cs.writers_told = sh->write_right.writers_now();
    paired = page_slot();
    cs.clients_told = sh->clients_gen.load();
    cs.bytes_told = sh->com.bytes_from_com() + sh->com.bytes_to_com();
    G_SERVE_E outcome = SERVE_ORDERLY;
    int r = control_input(cs, first, first_n);
    int64_t end_by = 0;  // the service ends: the close goes out until then
    while (r == 0) {
        if (sh->stop.requested()) {
            if (end_by == 0) end_by = monotonic_ms() + 2000;
            if (!ws.b_closing) ws.queue_close(1001);
        }
        if (cs.b_break_off && !cs.b_request && monotonic_ms() >= cs.break_off_ms) {
            if (control_request(cs) == 0) cs.b_break_off = false;
        }
        if (cs.b_request && control_request(cs) == 0 && in_n > 0) {
            r = control_input(cs, in_p, in_n);
            continue;
        }
        const uint32_t lines = sh->com.line.count(), modem = sh->com.modem.count();
        if (lines != cs.line_seen) cs.line_seen = lines, cs.b_line_due = true;
        if (modem != cs.modem_seen) cs.modem_seen = modem, cs.b_modem_due = true;
        control_device(cs);
        const uint32_t writers = sh->write_right.writers_now();
        if (writers != cs.writers_told) cs.writers_told = writers, cs.b_role_due = true, cs.b_clients_due = true;
        const uint32_t clients = sh->clients_gen.load();
        if (clients != cs.clients_told) cs.clients_told = clients, cs.b_clients_due = true;
        if (monotonic_ms() >= cs.bytes_look_ms) {
            cs.bytes_look_ms = monotonic_ms() + WRITERS_LOOK_MS;
            const uint64_t bytes = sh->com.bytes_from_com() + sh->com.bytes_to_com();
            if (bytes != cs.bytes_told) cs.bytes_told = bytes, cs.b_clients_due = true;
        }
        // The page's data socket comes and goes (a reconnect): its role
        // and whether it may change the line go with it.
        const int32_t slot = page_slot();
        if (slot != paired) paired = slot, cs.b_role_due = true, cs.b_line_due = true;
        if (control_send(cs) != 0) {
            outcome = SERVE_FAILED;
            break;
        }
        if (ws.b_closing && !cs.b_blocked && !ws.control_pending()) break;
        // A change of who writes pokes nobody: looked at every second.
        int timeout = WRITERS_LOOK_MS;
        if (cs.b_break_off) {
            const int64_t left = cs.break_off_ms - monotonic_ms();
            if (left < timeout) timeout = int(left < 0 ? 0 : left);
        }
        if (end_by != 0) {
            const int64_t left = end_by - monotonic_ms();
            if (left <= 0) break;
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        const bool buffered = !cs.b_request && tls.buffered();
        if (buffered) timeout = 0;
        short events = cs.b_request ? 0 : POLLIN;
        if (cs.b_blocked || tls.pending()) events |= POLLOUT;
        pollfd fds[3] = {{tls.so, events, 0}, {fd_wake, POLLIN, 0}, {end_by != 0 ? -1 : sh->stop.fd(), POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) drain_wake();
        if (tls.pending() && tls.flush() < 0) {
            outcome = SERVE_FAILED;
            break;
        }
        if (cs.b_request || (!buffered && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)) continue;
        const int64_t got = tls.recv(page, cfg->page_size_r);
        if (got == -EAGAIN) continue;
        if (got <= 0) {
            if (got < 0) outcome = SERVE_FAILED;
            break;
        }
        r = control_input(cs, page, uint64_t(got));
    }
    sh->com.turn.give(id);
    sh->com.unwatch(id);
    sh->com.line.release_control(id);
    paired = -1;
    in_n = 0;
    return outcome;
}
