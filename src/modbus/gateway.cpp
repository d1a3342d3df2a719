/*
 * Lets Modbus TCP masters share one serial RTU line, from one thread that polls the listening
 * socket, the masters and a wake-up descriptor. A connection is first told apart as TLS or plain,
 * then admitted with a role, then served. Complete requests enter one common queue, and a state
 * machine takes them singly: it gets the line's write turn, sends the RTU frame, waits for the
 * matching frame from the fan-out and keeps a silence before giving the turn up. Requests carry
 * their master's place and generation, so an answer cannot reach a later connection in that place.
 */
#include "modbus/gateway.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "bridge/shared.h"
#include "core/com_side.h"
#include "core/stop.h"
#include "pack/pack.h"
#include "runtime/addr.h"
#include "runtime/console.h"

namespace {

// Monotonic, so setting the system clock neither expires nor stretches the deadlines, which are
// all in microseconds.
int64_t now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The character time and the RTU silent gap at the line in effect.
void line_times(const G_COM_SIDE& com, uint32_t& char_us, uint32_t& gap_us) {
    const G_LINE l = com.line.now();
    // Tenths of a bit keep one and a half stop bits a whole number, 15.
    const unsigned stop_tenths = l.stop == STOP_2 ? 20 : l.stop == STOP_1_5 ? 15 : 10;
    char_us = pack_char_us(l.baud, l.data_bits, l.parity != PARITY_NONE, stop_tenths);
    // A rule set of its own, not com->pack: the gap follows Modbus timing however the frames of
    // this line are cut.
    G_PACK_RULES rtu;
    rtu.b_modbus = true;
    gap_us = pack_idle_us(rtu, l.baud, char_us);
}

// A silent master is taken for a plain one after this, as the server's
// silent clients are; a TLS handshake has as long as the server gives one.
constexpr int64_t DETECT_US = 500000;
constexpr int64_t HANDSHAKE_US = 10000000;

// Printable ASCII only: a byte wprintf cannot convert would lose the line.
void printable(char* p) {
    for (; *p != 0; ++p) {
        // Bytes from 0x80 up are caught either way: negative where char is signed, above 0x7F
        // where it is not.
        if (*p < 0x20 || *p >= 0x7F) *p = '?';
    }
}

}  // namespace

G_MODBUS_GATEWAY::~G_MODBUS_GATEWAY() { stop(); }

// Returns 0 or a negative errno. The settings and the shared state are kept by pointer and must
// outlive the gateway; what was opened before a late failure is closed by stop().
int G_MODBUS_GATEWAY::start(const G_SETTINGS& st, const sockaddr_storage& at, G_SHARED& shared) {
    cfg = st.modbus;
    settings = &st;
    sh = &shared;
    masters_max = st.connections < MASTERS_MAX ? st.connections : MASTERS_MAX;
    com = &shared.com;
    fan = &shared.fan;
    stop_token = &shared.stop;
    // The server's address with the port replaced; the copy leaves the caller's own untouched.
    sockaddr_storage addr = at;
    if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(cfg.port);
    } else {
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(cfg.port);
    }
    // Non-blocking, so an accept after the waiting connection has vanished cannot stall the thread
    // that also times the bus.
    so_listen = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (so_listen == -1) return -errno;
    const int one = 1;
    setsockopt(so_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (addr.ss_family == AF_INET6) {
        // Like the server's own socket: IPv4 masters too.
        const int zero = 0;
        setsockopt(so_listen, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
    if (bind(so_listen, reinterpret_cast<sockaddr*>(&addr), addr_length(addr)) != 0 || listen(so_listen, 16) != 0) {
        // Saved first, since the printing and the close below may change errno.
        const int e = errno;
        char shown[G_ADDR_TEXT_SIZE];
        addr_format(addr, shown);
        wprintf(L"!! --modbus-tcp: cannot listen on %s\n", shown);
        print_format_inline(e, L"bind(modbus)");
        close(so_listen);
        so_listen = -1;
        return -e;
    }
    fd_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_wake == -1) return -errno;
    reader.fd_wake = fd_wake;
    // Before the thread: it gives places back and tells the slots.
    shared.fd_gateway_wake = fd_wake;
    thread.conf_stack(st.stack_size, false);
    const int r = thread.create(bootstrap, this);
    return r == 0 ? 0 : -r;
}

// The thread is waited for before masters and descriptors are touched, because it uses them
// without a lock. The descriptors end at -1, so a second call, as from the destructor, closes
// nothing twice.
void G_MODBUS_GATEWAY::stop() {
    if (thread.b_valid) {
        // The thread leaves on the stop token, which its owner requested.
        uint64_t one = 1;
        if (fd_wake != -1 && ::write(fd_wake, &one, sizeof(one)) < 0) {
            // Saturated: awake anyway.
        }
        thread.wait();
        thread.close();
    }
    // The service ends: no lines, no places given back.
    for (MASTER& m : masters) {
        m.status.set_live(false);
        m.tls.end_session();
        m.phase = FREE;
    }
    if (so_listen != -1) close(so_listen);
    if (fd_wake != -1) close(fd_wake);
    so_listen = -1;
    fd_wake = -1;
}

void* G_MODBUS_GATEWAY::bootstrap(void* self) {
    static_cast<G_MODBUS_GATEWAY*>(self)->run();
    return nullptr;
}

void G_MODBUS_GATEWAY::run() {
    fan->attach(reader);
    // The COM side reads from now on, for the replies.
    com->wake();
    while (!stop_token->requested()) {
        if (reader.lapped.load()) {
            // Cut for falling behind (a stalled poll): back at the end.
            fan->detach(reader);
            fan->attach(reader);
            com->wake();
        }
        int64_t now = now_us();
        // Frames before step(): a reply that has already arrived must be matched before its
        // deadline is judged, or the request would be sent again or reported as a timeout.
        take_frames(now);
        step(now);
        // The first three entries have fixed places, which the checks after ppoll rely on; the
        // masters follow, and who[] maps an entry back to its master.
        pollfd fds[3 + MASTERS_MAX];
        unsigned nf = 0;
        unsigned who[3 + MASTERS_MAX];
        unsigned open_n = 0;
        bool buffered = false;
        for (unsigned i = 0; i < masters_max; ++i) {
            const MASTER& m = masters[i];
            open_n += m.phase != FREE;
            // Plaintext the session read ahead is taken without a wake-up.
            buffered = buffered || (m.phase == SERVING && m.tls.buffered());
        }
        // A master waits in the listening queue while the pool is full.
        const bool room = open_n < masters_max && sh->task_count.load() < int32_t(settings->connections);
        fds[nf++] = {fd_wake, POLLIN, 0};
        fds[nf++] = {stop_token->fd(), POLLIN, 0};
        // With no room the entry asks for no events. A waiting connection would otherwise keep the
        // socket readable and the loop would spin.
        fds[nf++] = {so_listen, short(room ? POLLIN : 0), 0};
        for (unsigned i = 0; i < masters_max; ++i) {
            const MASTER& m = masters[i];
            if (m.phase == FREE) continue;
            who[nf] = i;
            // POLLOUT is asked for only while something waits to go out, since an idle socket is
            // nearly always writable and would end each wait at once.
            const bool out = m.out_n > 0 || m.tls.pending();
            fds[nf++] = {m.tls.so, short(POLLIN | (out ? POLLOUT : 0)), 0};
        }
        // Asked right before the wait: when it says the reader should not sleep, the wait is zero
        // and the next round takes the frames.
        const bool pending = !fan->prepare_sleep(reader);
        int64_t wait = pending || buffered ? 0 : next_wake_us(now);
        // A wait of 1500000 us becomes 1 s and 500000000 ns. A negative wait means no deadline,
        // and ppoll then gets a null timeout.
        timespec ts = {time_t(wait / 1000000), long(wait % 1000000) * 1000};
        const int r = ppoll(fds, nf, wait < 0 ? nullptr : &ts, nullptr);
        reader.sleeping.store(false);
        if (r < 0 && errno != EINTR) break;
        // Plaintext held inside the TLS session does not make the socket readable, so ppoll
        // reports nothing and these masters are read by hand.
        if (r == 0 && buffered) {
            for (unsigned i = 0; i < masters_max; ++i) {
                if (masters[i].phase == SERVING && masters[i].tls.buffered()) read_master(i);
            }
        }
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading resets the counter; left alone, the descriptor would stay readable and no
            // later wait would sleep.
            if (read(fd_wake, &count, sizeof(count)) < 0) {
                // Another wake-up took it.
            }
            fan->pass_wake(reader);
        }
        if (fds[1].revents != 0) break;
        if (fds[2].revents & POLLIN) accept_master();
        // ppoll may have slept for long, and the detection and handshake deadlines need the
        // present time.
        now = now_us();
        for (unsigned k = 3; k < nf; ++k) {
            const unsigned i = who[k];
            if (fds[k].revents == 0 && !(masters[i].phase == SERVING && masters[i].tls.buffered())) continue;
            switch (masters[i].phase) {
            case DETECT: detect(i, now); break;
            case HANDSHAKE: shake(i, now); break;
            case SERVING:
                if (fds[k].revents & POLLOUT) flush_master(i);
                // Checked again because flush_master may just have closed this master.
                if (masters[i].phase == SERVING) read_master(i);
                break;
            case FREE: break;
            }
        }
    }
    // The loop can end in the middle of a transaction, and a turn kept then would lock out the
    // other writers.
    if (com->turn.holds(TURN_ID)) com->turn.give(TURN_ID);
    fan->detach(reader);
}

// The time to the nearest deadline: 0 when one has passed, -1 when there is none. A state or phase
// that waits for time has to be listed here, or nothing wakes the thread for it.
int64_t G_MODBUS_GATEWAY::next_wake_us(int64_t now) const {
    int64_t wait = -1;
    auto until = [&](int64_t at) {
        const int64_t left = at > now ? at - now : 0;
        if (wait < 0 || left < wait) wait = left;
    };
    if (state == WAIT_REPLY || state == QUIET) until(until_us);
    // The turn may stay with another owner: the request is refused then.
    if (state == WAIT_TURN) until(current.since + int64_t(cfg.timeout_ms) * 1000);
    for (unsigned i = 0; i < masters_max; ++i) {
        const MASTER& m = masters[i];
        if (m.phase == DETECT || m.phase == HANDSHAKE) until(m.phase_until);
        if (m.phase == SERVING && m.partial_since >= 0) until(m.partial_since + HALF_HEADER_MS * 1000);
    }
    return wait;
}

void G_MODBUS_GATEWAY::accept_master() {
    // A place of the -c pool first: the slots' clients share it.
    int32_t n = sh->task_count.load();
    // A failed exchange reloads n, so the limit is tested again with the new count and two
    // acceptors cannot both take the last place.
    do {
        if (n >= int32_t(settings->connections)) return;
    } while (!sh->task_count.compare_exchange_weak(n, n + 1));
    sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    // A failure here is ordinary, as when the peer has already gone; the place taken above is then
    // given back.
    const int so = accept4(so_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    unsigned i = 0;
    while (so != -1 && i < masters_max && masters[i].phase != FREE) ++i;
    if (so == -1 || i == masters_max) {
        if (so != -1) close(so);
        take_place_back();
        return;
    }
    MASTER& m = masters[i];
    const int one = 1;
    setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    set_keepalive(so);
    m.tls.new_client_raw(so);
    m.b_placed = true;
    // A new generation makes requests still queued for the former master of this place
    // recognisable as stale.
    ++m.gen;
    m.role = ROLE_RW;
    m.b_secure = false;
    m.user[0] = 0;
    m.in_n = 0;
    m.out_n = 0;
    m.queued = 0;
    m.partial_since = -1;
    m.addr = peer;
    addr_format(peer, m.peer);
    m.phase = DETECT;
    m.phase_until = now_us() + DETECT_US;
    // Without TLS on offer there is nothing to tell apart.
    if (!g_tls_t::server_valid) detect(i, m.phase_until);
}

// Its first bytes: a ClientHello (0x16 0x03) is never the start of a
// request, whose protocol id would then not be 0.
void G_MODBUS_GATEWAY::detect(unsigned i, int64_t now) {
    MASTER& m = masters[i];
    unsigned char head[2];
    // Peeked, not taken: the same bytes must still be there for the TLS handshake or for the first
    // request.
    const ssize_t r = g_tls_t::server_valid ? recv(m.tls.so, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT) : 0;
    const bool hello = r == 2 && head[0] == 0x16 && head[1] == 0x03;
    if (r == 0 && g_tls_t::server_valid) {
        close_master(i, nullptr);
        return;
    }
    // A first byte other than 0x16 settles it at once. A lone 0x16 could start either a
    // ClientHello or a transaction id, so it waits for the second byte or the deadline. A socket
    // error also counts as decided, as plain, and serving then meets it.
    const bool decided = !g_tls_t::server_valid || hello || (r >= 1 && head[0] != 0x16) || r == 2 ||
                         now >= m.phase_until || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (!decided) return;
    m.b_secure = hello;
    // A slot's SYN line may be open: these lines start on their own.
    if (sh->b_print_was_active.exchange(false)) wprintf(L"\n");
    wprintf(L":: SYN from %s  %s\n", m.peer, hello ? "MODBUSS" : "MODBUS");
    if (!hello) {
        if (admit(i)) serve_master(i);
        return;
    }
    if (m.tls.new_server_async(m.tls.so) != 0) {
        close_master(i, "TLS session refused");
        return;
    }
    m.phase = HANDSHAKE;
    m.phase_until = now_us() + HANDSHAKE_US;
    // The ClientHello is already waiting, so the first step need not wait for another poll.
    shake(i, now);
}

void G_MODBUS_GATEWAY::shake(unsigned i, int64_t now) {
    MASTER& m = masters[i];
    const int r = m.tls.handshake_step();
    // 0 means the handshake needs more from the peer, 1 that it is done, and anything else ends
    // it. At the deadline a 0 is a failure too.
    if (r == 0 && now < m.phase_until) return;
    if (r != 1) {
        // A refusal's alert goes out if the socket takes it now.
        m.tls.flush();
        char why[96];
        const char* alert = m.tls.alert_text();
        snprintf(why, sizeof(why), "TLS handshake failed%s%s", alert != nullptr ? ": " : "",
                 alert != nullptr ? alert : (r == 0 ? ": no handshake in 10 s" : ""));
        close_master(i, why);
        return;
    }
    if (admit(i)) serve_master(i);
}

// Who the master is, decided as for the server's own clients: a verified
// client certificate names the user (its role that of --auth), anyone else
// is what --plain makes it under --auth or --client-ca. False: closed.
bool G_MODBUS_GATEWAY::admit(unsigned i) {
    MASTER& m = masters[i];
    const bool required = settings->auth_file != nullptr || settings->client_ca_file != nullptr;
    m.role = ROLE_RW;
    if (!required) return true;
    if (m.b_secure && settings->client_ca_file != nullptr) {
        const int n = m.tls.peer_common_name(m.user, sizeof(m.user));
        if (n <= 0) {
            m.user[0] = 0;
            close_master(i, "refused: the client certificate names no user");
            return false;
        }
        // Without a loaded user list the certificate's name is enough, and the role stays ROLE_RW.
        if (sh->auth.loaded()) {
            m.role = sh->auth.role_of(m.user, uint64_t(n));
            if (m.role == ROLE_NONE) {
                char why[96 + G_AUTH_NAME_MAX];
                snprintf(why, sizeof(why), "refused: %s of the client certificate is no user of --auth", m.user);
                printable(why);
                close_master(i, why);
                return false;
            }
        }
        return true;
    }
    // Reached by plain masters, and by TLS ones when no client CA is set: encryption alone names
    // nobody.
    switch (settings->plain) {
    case G_PLAIN_RO: m.role = ROLE_RO; return true;
    case G_PLAIN_RW: return true;
    case G_PLAIN_REFUSE: break;
    }
    close_master(i,
                 "refused: not authenticated (Modbus masters need --plain, or a client certificate with "
                 "--client-ca)");
    return false;
}

void G_MODBUS_GATEWAY::serve_master(unsigned i) {
    MASTER& m = masters[i];
    m.phase = SERVING;
    // Zeroed before set_live, so a status query does not show the former master's counts under the
    // new name.
    m.n_requests.store(0, std::memory_order_relaxed);
    m.n_replies.store(0, std::memory_order_relaxed);
    m.n_timeouts.store(0, std::memory_order_relaxed);
    m.n_exceptions.store(0, std::memory_order_relaxed);
    m.status.begin(m.addr, m.b_secure ? STATUS_CLIENT_MODBUSS : STATUS_CLIENT_MODBUS,
                   m.user[0] != 0 ? m.user : nullptr);
    m.status.set_live(true);
    // Masters take seats from MASTER_SEAT up, the server's slots those below; the write right is
    // shared between both.
    sh->write_right.join(G_WRITE_RIGHT::MASTER_SEAT + i, m.role);
    // What came with the handshake is read without a wake-up.
    if (m.tls.buffered()) read_master(i);
}

bool G_MODBUS_GATEWAY::may_write(unsigned i) const { return sh->write_right.may_write(G_WRITE_RIGHT::MASTER_SEAT + i); }

void G_MODBUS_GATEWAY::take_place_back() {
    sh->task_count.fetch_sub(1);
    sh->place_freed();
}

void G_MODBUS_GATEWAY::close_master(unsigned i, const char* why) {
    MASTER& m = masters[i];
    // A second call for the same master does nothing, so callers may close without knowing whether
    // a nested call already did.
    if (m.phase == FREE) return;
    if (sh->b_print_was_active.exchange(false)) wprintf(L"\n");
    if (why != nullptr) wprintf(L"!! modbus_%02u %s: %s: closed\n", i, m.peer, why);
    // Only a serving master went live and took a seat; one closed during detection, handshake or
    // admission has neither to give up.
    if (m.phase == SERVING) {
        m.status.set_live(false);
        const int next = sh->write_right.leave(G_WRITE_RIGHT::MASTER_SEAT + i);
        if (next >= 0 && settings->b_print_connections) {
            // The seat number tells whose turn it is to write: MASTER_SEAT + 2 is shown as
            // modbus_02, while seat 2 is server_02.
            if (uint32_t(next) >= G_WRITE_RIGHT::MASTER_SEAT) {
                wprintf(L":: modbus_%02u writes now\n", unsigned(next - int(G_WRITE_RIGHT::MASTER_SEAT)));
            } else {
                wprintf(L":: server_%02u writes now\n", unsigned(next));
            }
        }
    }
    m.tls.end_session();
    m.phase = FREE;
    m.in_n = 0;
    m.out_n = 0;
    m.partial_since = -1;
    m.queued = 0;
    wprintf(L":: modbus_%02u.fin\n", i);
    if (m.b_placed) {
        m.b_placed = false;
        take_place_back();
    }
}

// Takes what the socket has and handles each complete request in it. One read may hold several
// requests or a part of one; the unfinished rest stays at the front of the buffer for the next
// read.
void G_MODBUS_GATEWAY::read_master(unsigned i) {
    MASTER& m = masters[i];
    const int64_t r = m.tls.recv(reinterpret_cast<char*>(m.in) + m.in_n, sizeof(m.in) - m.in_n);
    if (r == 0 || (r < 0 && r != -EAGAIN && r != -EINTR)) {
        close_master(i, nullptr);
        return;
    }
    if (r < 0) return;
    m.in_n += size_t(r);
    size_t at = 0;
    while (at < m.in_n) {
        G_MBAP h;
        const int p = mbap_parse(m.in + at, m.in_n - at, h);
        // A stream with a bad header has no way to find the next request's start, so the
        // connection ends here.
        if (p < 0) {
            char why[96];
            snprintf(why, sizeof(why), "bad MBAP header (protocol %u, length %u)", unsigned(h.proto), unsigned(h.len));
            close_master(i, why);
            return;
        }
        // Either the header or the body is incomplete: wait for more bytes.
        if (p == 0 || m.in_n - at < mbap_adu_size(h)) break;
        take_request(i, m.in + at, mbap_adu_size(h));
        // An answer sent from take_request can close the master, which has then reset in_n; going
        // on would work on a dead buffer.
        if (m.phase != SERVING) return;
        at += mbap_adu_size(h);
    }
    memmove(m.in, m.in + at, m.in_n - at);
    m.in_n -= at;
    // partial_since times the unfinished request. It restarts when a whole one was taken before
    // it, and otherwise keeps running, so bytes trickling in do not extend the limit.
    if (m.in_n == 0) {
        m.partial_since = -1;
    } else if (at > 0 || m.partial_since < 0) {
        m.partial_since = now_us();
    }
}

void G_MODBUS_GATEWAY::take_request(unsigned i, const uint8_t* adu, size_t n) {
    n_requests.fetch_add(1, std::memory_order_relaxed);
    MASTER& m = masters[i];
    // A plain load and store is enough because only the gateway thread changes the count; the
    // atomic is for readers elsewhere.
    m.n_requests.store(m.n_requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    QUEUED q;
    q.master = uint8_t(i);
    q.gen = m.gen;
    q.since = 0;
    // Big-endian, as Modbus TCP sends it: bytes 0x01 0x02 give 258. The function code at adu[7] is
    // also the first byte of the PDU copied below.
    q.req.tid = uint16_t(adu[0] << 8 | adu[1]);
    q.req.unit = adu[6];
    q.req.fc = adu[7];
    q.req.pdu_n = uint16_t(n - MBAP_HEADER);
    memcpy(q.req.pdu, adu + MBAP_HEADER, q.req.pdu_n);
    // A viewer's write never reaches the bus.
    if (modbus_writes(q.req.fc) && !may_write(i)) {
        exception(q, MB_ILLEGAL_FUNCTION);
        return;
    }
    // A full queue, or a device that is gone: no path to the target.
    if (m.queued >= QUEUE_MAX || com->gone()) {
        exception(q, MB_PATH_UNAVAILABLE);
        return;
    }
    // Counted per master as well, so one busy master cannot fill the common queue; q_n counts the
    // whole ring.
    ++m.queued;
    queue[(q_head + q_n) % (MASTERS_MAX * QUEUE_MAX)] = q;
    ++q_n;
}

// Sends what the socket takes now and buffers the rest for flush_master. An answer whose master
// has left or been replaced is dropped.
void G_MODBUS_GATEWAY::answer(unsigned i, uint32_t gen, const uint8_t* p, size_t n) {
    MASTER& m = masters[i];
    if (m.phase != SERVING || m.gen != gen) return;
    size_t sent = 0;
    // With older bytes still waiting, sending directly would put this reply ahead of them and
    // break the stream.
    if (m.out_n == 0) {
        const int64_t r = m.tls.send(reinterpret_cast<const char*>(p), n);
        if (r > 0) sent = size_t(r);
    }
    if (sent == n) return;
    // Never waited for: a master that does not read its replies goes.
    if (m.out_n + (n - sent) > sizeof(m.out)) {
        close_master(i, "does not read its replies");
        return;
    }
    memcpy(m.out + m.out_n, p + sent, n - sent);
    m.out_n += n - sent;
}

void G_MODBUS_GATEWAY::flush_master(unsigned i) {
    MASTER& m = masters[i];
    if (m.phase != SERVING) return;
    // The session's own unsent bytes go first, before more plaintext is handed to it.
    if (m.tls.pending() && m.tls.flush() < 0) {
        close_master(i, nullptr);
        return;
    }
    if (m.out_n == 0) return;
    const int64_t r = m.tls.send(reinterpret_cast<const char*>(m.out), m.out_n);
    // Nothing taken, or an error: the bytes stay, and a broken connection shows up when it is
    // read.
    if (r <= 0) return;
    memmove(m.out, m.out + r, m.out_n - size_t(r));
    m.out_n -= size_t(r);
}

// Answers a request with a Modbus exception. The gateway's total counts it even when the master
// has gone; the master's own count needs the same generation.
void G_MODBUS_GATEWAY::exception(const QUEUED& q, uint8_t code) {
    n_exceptions.fetch_add(1, std::memory_order_relaxed);
    MASTER& m = masters[q.master];
    if (m.gen == q.gen)
        m.n_exceptions.store(m.n_exceptions.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    uint8_t out[MBAP_ADU_MAX];
    const size_t n = mbap_exception(out, q.req.tid, q.req.unit, q.req.fc, code);
    answer(q.master, q.gen, out, n);
}

// Builds the RTU frame, writes it whole and starts the reply timer. Called with the write turn
// held, for the first try and each repeat. False means the frame was not fully written, though
// part of it may have gone out.
bool G_MODBUS_GATEWAY::send_current() {
    uint8_t frame[RTU_MAX];
    const size_t n = rtu_build(frame, current.req.unit, current.req.pdu, current.req.pdu_n);
    if (n == 0) return false;
    // Frames before this request are not its reply.
    fan->advance(reader, fan->end());
    size_t at = 0;
    const int64_t give_up = now_us() + int64_t(cfg.timeout_ms) * 1000;
    while (at < n) {
        const int64_t r = com->write_some(reinterpret_cast<const char*>(frame) + at, n - at);
        if (r > 0) {
            at += size_t(r);
            continue;
        }
        if (r != -EAGAIN) return false;
        const int64_t left = give_up - now_us();
        if (left <= 0) return false;
        pollfd f = {com->write_fd(), POLLOUT, 0};
        // Rounded up: 400 us left would give 0 ms and make the loop spin until the deadline.
        poll(&f, 1, int(left / 1000) + 1);
    }
    ++tries;
    uint32_t char_us = 0, gap_us = 0;
    line_times(*com, char_us, gap_us);
    // The request is on the wire only once its last character went out.
    const int64_t wire = int64_t(n) * char_us;
    const bool broadcast = current.req.unit == 0;
    // The wire time comes on top of the wait: 8 bytes at 1042 us each add 8336 us. A broadcast,
    // unit 0, gets no reply, so only the turnaround time is kept for the devices to act on it.
    until_us = now_us() + wire + int64_t(broadcast ? cfg.turnaround_ms : cfg.timeout_ms) * 1000;
    state = WAIT_REPLY;
    return true;
}

// Starts the silence that ends a request. The turn stays held through it, so no other writer can
// break into the gap; step() gives it back in QUIET.
void G_MODBUS_GATEWAY::end_transaction(int64_t now, bool b_reply) {
    uint32_t char_us = 0, gap_us = 0;
    line_times(*com, char_us, gap_us);
    // A reply cut by the RTU gap alone came with the silence after it: the
    // next request need not wait it out again.
    const G_PACK_RULES& p = com->pack;
    // True only when no delimiter, idle time or smaller size limit could have ended the frame
    // before the gap did.
    const bool gap_cut =
        p.b_modbus && p.delim_n == 0 && p.idle_us == 0 && p.idle_mch == 0 && (p.max == 0 || p.max >= RTU_MAX);
    state = QUIET;
    until_us = b_reply && gap_cut ? now : now + gap_us;
}

// Drives the one request on the bus as far as it goes without waiting: IDLE, WAIT_TURN,
// WAIT_REPLY, QUIET and back. Returning means waiting for time or a wake-up; continue goes on at
// once with the next state.
void G_MODBUS_GATEWAY::step(int64_t now) {
    // The bound leaves a round for each place in the queue, as a stale or refused request costs
    // one, and still keeps the loop finite.
    for (int rounds = 0; rounds < int(MASTERS_MAX * QUEUE_MAX) + 2; ++rounds) {
        switch (state) {
        case IDLE: {
            if (q_n == 0) return;
            current = queue[q_head];
            q_head = (q_head + 1) % (MASTERS_MAX * QUEUE_MAX);
            --q_n;
            MASTER& m = masters[current.master];
            if (m.phase != SERVING || m.gen != current.gen) continue;  // its master left
            if (m.queued > 0) --m.queued;
            // The write right may have moved while it waited.
            if (modbus_writes(current.req.fc) && !may_write(current.master)) {
                exception(current, MB_ILLEGAL_FUNCTION);
                continue;
            }
            state = WAIT_TURN;
            // The turn's time limit starts here, not at arrival, so time spent in the queue does
            // not count against it.
            current.since = now;
            [[fallthrough]];
        }
        case WAIT_TURN:
            // The line held by another owner (its break on, or the turn
            // kept past the request's time): no path to the target.
            if (com->line.break_holder() != -1 ||
                (!com->turn.take(TURN_ID, fd_wake) && now >= current.since + int64_t(cfg.timeout_ms) * 1000)) {
                if (com->turn.holds(TURN_ID)) com->turn.give(TURN_ID);
                exception(current, MB_PATH_UNAVAILABLE);
                state = IDLE;
                continue;
            }
            // Not ours yet: the thread sleeps until fd_wake or the time limit that next_wake_us
            // reports.
            if (!com->turn.holds(TURN_ID)) return;
            tries = 0;
            if (com->gone() || !send_current()) {
                exception(current, MB_PATH_UNAVAILABLE);
                // Also after a failed send, since part of the frame may be on the wire, and QUIET
                // is where the turn is given back.
                end_transaction(now_us(), false);
            }
            return;
        case WAIT_REPLY:
            if (now < until_us) return;
            if (current.req.unit == 0) {
                end_transaction(now, false);
                continue;
            }
            // tries already counts the frames sent: with 2 retries the tests 1 <= 2 and 2 <= 2
            // send again and 3 <= 2 does not, three frames in all. A failed repeat falls through
            // to the timeout.
            if (tries <= cfg.retries && !com->gone() && send_current()) return;
            n_timeouts.fetch_add(1, std::memory_order_relaxed);
            if (masters[current.master].gen == current.gen) {
                MASTER& m = masters[current.master];
                m.n_timeouts.store(m.n_timeouts.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            }
            exception(current, MB_TARGET_NO_REPLY);
            end_transaction(now, false);
            continue;
        case QUIET:
            if (now < until_us) return;
            // Given back after each request, so other writers get their chance between two queued
            // ones.
            com->turn.give(TURN_ID);
            state = IDLE;
            continue;
        }
    }
}

// Reads the fan-out up to its end and answers the current request if its reply is there, then
// handles masters whose time has run out. The expiry part runs each round, whether or not frames
// came.
void G_MODBUS_GATEWAY::take_frames(int64_t now) {
    for (;;) {
        const uint64_t pos = reader.pos.load();
        const G_FANOUT_RECORD rec = fan->record(pos);
        if (rec.p == nullptr) {
            if (rec.next != pos) fan->advance(reader, rec.next);
            break;
        }
        // Records read in other states, or of another source, are passed over. A broadcast has no
        // reply to match.
        if (state == WAIT_REPLY && rec.source == 0 && current.req.unit != 0) {
            const uint8_t* pdu = nullptr;
            size_t n = 0;
            // Another unit's frame, a bad CRC or another function: no reply.
            if (rtu_reply(reinterpret_cast<const uint8_t*>(rec.p), rec.n, current.req.unit, &pdu, &n) == 0 &&
                (pdu[0] & 0x7F) == current.req.fc) {
                uint8_t out[MBAP_ADU_MAX];
                // An RTU frame has no transaction id, so the reply gets the one of the request on
                // the bus.
                const size_t on = mbap_build(out, current.req.tid, current.req.unit, pdu, n);
                n_replies.fetch_add(1, std::memory_order_relaxed);
                // A device marks an exception with the high bit: 0x83 answers function 0x03, which
                // is why the match above masks it.
                if (pdu[0] & 0x80) n_exceptions.fetch_add(1, std::memory_order_relaxed);
                MASTER& m = masters[current.master];
                if (m.gen == current.gen) {
                    m.n_replies.store(m.n_replies.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    if (pdu[0] & 0x80)
                        m.n_exceptions.store(m.n_exceptions.load(std::memory_order_relaxed) + 1,
                                             std::memory_order_relaxed);
                }
                answer(current.master, current.gen, out, on);
                // Leaves WAIT_REPLY, so a further frame in this same pass cannot be taken for a
                // second reply.
                end_transaction(now, true);
            }
        }
        // Moved on only after use, because rec.p points to the record's bytes.
        fan->advance(reader, rec.next);
    }
    // Half a request for too long: closed, nothing of it sent.
    for (unsigned i = 0; i < masters_max; ++i) {
        MASTER& m = masters[i];
        if (m.phase == SERVING && m.partial_since >= 0 && now - m.partial_since >= HALF_HEADER_MS * 1000)
            close_master(i, "half a request for 10 s");
        // Silent past the detection, or a handshake that stalls.
        if (m.phase == DETECT && now >= m.phase_until) detect(i, now);
        if (m.phase == HANDSHAKE && now >= m.phase_until) shake(i, now);
    }
}

// Fills the arrays without gaps and returns how many entries are valid: with masters 0 and 3 live,
// entries 0 and 1 are filled and the second has master 3.
uint32_t G_MODBUS_GATEWAY::masters_now(G_STATUS_MASTER (&out)[MASTERS_MAX],
                                       char (&peers)[MASTERS_MAX][G_ADDR_TEXT_SIZE],
                                       char (&users)[MASTERS_MAX][G_ADDR_TEXT_SIZE]) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < masters_max; ++i) {
        const MASTER& m = masters[i];
        if (!m.status.live()) continue;
        G_STATUS_MASTER& o = out[n];
        bool b_read = false;
        // A read can fail while the entry is being changed; after three failures the master is
        // left out of this answer.
        for (int tries = 0; tries < 3 && !b_read; ++tries) b_read = m.status.read(o.client, peers[n], users[n]);
        if (!b_read) continue;
        o.master = i;
        o.client.slot = i;
        o.client.b_rw = sh->write_right.may_write(G_WRITE_RIGHT::MASTER_SEAT + i);
        o.requests = m.n_requests.load(std::memory_order_relaxed);
        o.replies = m.n_replies.load(std::memory_order_relaxed);
        o.timeouts = m.n_timeouts.load(std::memory_order_relaxed);
        o.exceptions = m.n_exceptions.load(std::memory_order_relaxed);
        ++n;
    }
    return n;
}
