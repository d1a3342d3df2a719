#include "modbus/gateway.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>

#include "bridge/com_side.h"
#include "bridge/stop.h"
#include "pack/pack.h"
#include "runtime/addr.h"
#include "runtime/console.h"

namespace {

int64_t now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The character time and the RTU silent gap at the line in effect.
void line_times(const G_COM_SIDE& com, uint32_t& char_us, uint32_t& gap_us) {
    const G_LINE l = com.line();
    const unsigned stop_tenths = l.stop == STOP_2 ? 20 : l.stop == STOP_1_5 ? 15 : 10;
    char_us = pack_char_us(l.baud, l.data_bits, l.parity != PARITY_NONE, stop_tenths);
    G_PACK_RULES rtu;
    rtu.b_modbus = true;
    gap_us = pack_idle_us(rtu, l.baud, char_us);
}

}  // namespace

G_MODBUS_GATEWAY::~G_MODBUS_GATEWAY() { stop(); }

int G_MODBUS_GATEWAY::start(const G_MODBUS_CONFIG& c, const sockaddr_storage& at, unsigned masters, G_COM_SIDE* side,
                            G_FANOUT* ring, G_STOP* stop, uint64_t stack_size) {
    cfg = c;
    masters_max = masters < MASTERS_MAX ? masters : MASTERS_MAX;
    com = side;
    fan = ring;
    stop_token = stop;
    sockaddr_storage addr = at;
    if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(cfg.port);
    } else {
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(cfg.port);
    }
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
    thread.conf_stack(stack_size, false);
    const int r = thread.create(bootstrap, this);
    return r == 0 ? 0 : -r;
}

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
    for (MASTER& m : masters) {
        if (m.so != -1) close(m.so);
        m.so = -1;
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
        take_frames(now);
        step(now);
        pollfd fds[3 + MASTERS_MAX];
        unsigned nf = 0;
        unsigned who[3 + MASTERS_MAX];
        unsigned open_n = 0;
        for (unsigned i = 0; i < masters_max; ++i) open_n += masters[i].so != -1;
        fds[nf++] = {fd_wake, POLLIN, 0};
        fds[nf++] = {stop_token->fd(), POLLIN, 0};
        fds[nf++] = {so_listen, short(open_n < masters_max ? POLLIN : 0), 0};
        for (unsigned i = 0; i < masters_max; ++i) {
            if (masters[i].so == -1) continue;
            who[nf] = i;
            fds[nf++] = {masters[i].so, short(POLLIN | (masters[i].out_n > 0 ? POLLOUT : 0)), 0};
        }
        const bool pending = !fan->prepare_sleep(reader);
        int64_t wait = pending ? 0 : next_wake_us(now);
        timespec ts = {time_t(wait / 1000000), long(wait % 1000000) * 1000};
        const int r = ppoll(fds, nf, wait < 0 ? nullptr : &ts, nullptr);
        reader.sleeping.store(false);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(fd_wake, &count, sizeof(count)) < 0) {
                // Another wake-up took it.
            }
            fan->pass_wake(reader);
        }
        if (fds[1].revents != 0) break;
        if (fds[2].revents & POLLIN) accept_master();
        for (unsigned k = 3; k < nf; ++k) {
            const unsigned i = who[k];
            if (fds[k].revents & POLLOUT) flush_master(i);
            if (masters[i].so != -1 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) read_master(i);
        }
    }
    if (com->holds_turn(TURN_ID)) com->give_turn(TURN_ID);
    fan->detach(reader);
}

int64_t G_MODBUS_GATEWAY::next_wake_us(int64_t now) const {
    int64_t wait = -1;
    if (state == WAIT_REPLY || state == QUIET) wait = until_us > now ? until_us - now : 0;
    for (unsigned i = 0; i < masters_max; ++i) {
        if (masters[i].so == -1 || masters[i].partial_since < 0) continue;
        const int64_t left = masters[i].partial_since + HALF_HEADER_MS * 1000 - now;
        if (wait < 0 || left < wait) wait = left > 0 ? left : 0;
    }
    return wait;
}

void G_MODBUS_GATEWAY::accept_master() {
    sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    const int so = accept4(so_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (so == -1) return;
    for (unsigned i = 0; i < masters_max; ++i) {
        MASTER& m = masters[i];
        if (m.so != -1) continue;
        const int one = 1;
        setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const uint32_t gen = m.gen + 1;
        m = MASTER();
        m.so = so;
        m.gen = gen;
        addr_format(peer, m.peer);
        wprintf(L":: SYN from %s  MODBUS\n", m.peer);
        return;
    }
    close(so);
}

void G_MODBUS_GATEWAY::close_master(unsigned i, const char* why) {
    MASTER& m = masters[i];
    if (m.so == -1) return;
    if (why != nullptr) wprintf(L"!! modbus_%02u %s: %s: closed\n", i, m.peer, why);
    close(m.so);
    m.so = -1;
    m.in_n = 0;
    m.out_n = 0;
    m.partial_since = -1;
    m.queued = 0;
    wprintf(L":: modbus_%02u.fin\n", i);
}

void G_MODBUS_GATEWAY::read_master(unsigned i) {
    MASTER& m = masters[i];
    const ssize_t r = recv(m.so, m.in + m.in_n, sizeof(m.in) - m.in_n, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_master(i, nullptr);
        return;
    }
    if (r < 0) return;
    m.in_n += size_t(r);
    size_t at = 0;
    while (at < m.in_n) {
        G_MBAP h;
        const int p = mbap_parse(m.in + at, m.in_n - at, h);
        if (p < 0) {
            char why[96];
            snprintf(why, sizeof(why), "bad MBAP header (protocol %u, length %u)", unsigned(h.proto), unsigned(h.len));
            close_master(i, why);
            return;
        }
        if (p == 0 || m.in_n - at < mbap_adu_size(h)) break;
        take_request(i, m.in + at, mbap_adu_size(h));
        if (m.so == -1) return;
        at += mbap_adu_size(h);
    }
    memmove(m.in, m.in + at, m.in_n - at);
    m.in_n -= at;
    if (m.in_n == 0) {
        m.partial_since = -1;
    } else if (at > 0 || m.partial_since < 0) {
        m.partial_since = now_us();
    }
}

void G_MODBUS_GATEWAY::take_request(unsigned i, const uint8_t* adu, size_t n) {
    n_requests.fetch_add(1, std::memory_order_relaxed);
    MASTER& m = masters[i];
    QUEUED q;
    q.master = uint8_t(i);
    q.gen = m.gen;
    q.req.tid = uint16_t(adu[0] << 8 | adu[1]);
    q.req.unit = adu[6];
    q.req.fc = adu[7];
    q.req.pdu_n = uint16_t(n - MBAP_HEADER);
    memcpy(q.req.pdu, adu + MBAP_HEADER, q.req.pdu_n);
    // A full queue, or a device that is gone: no path to the target.
    if (m.queued >= QUEUE_MAX || com->gone()) {
        exception(q, MB_PATH_UNAVAILABLE);
        return;
    }
    ++m.queued;
    queue[(q_head + q_n) % (MASTERS_MAX * QUEUE_MAX)] = q;
    ++q_n;
}

void G_MODBUS_GATEWAY::answer(unsigned i, uint32_t gen, const uint8_t* p, size_t n) {
    MASTER& m = masters[i];
    if (m.so == -1 || m.gen != gen) return;
    size_t sent = 0;
    if (m.out_n == 0) {
        const ssize_t r = send(m.so, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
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
    if (m.so == -1 || m.out_n == 0) return;
    const ssize_t r = send(m.so, m.out, m.out_n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r <= 0) return;
    memmove(m.out, m.out + r, m.out_n - size_t(r));
    m.out_n -= size_t(r);
}

void G_MODBUS_GATEWAY::exception(const QUEUED& q, uint8_t code) {
    n_exceptions.fetch_add(1, std::memory_order_relaxed);
    uint8_t out[MBAP_ADU_MAX];
    const size_t n = mbap_exception(out, q.req.tid, q.req.unit, q.req.fc, code);
    answer(q.master, q.gen, out, n);
}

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
        poll(&f, 1, int(left / 1000) + 1);
    }
    ++tries;
    uint32_t char_us = 0, gap_us = 0;
    line_times(*com, char_us, gap_us);
    // The request is on the wire only once its last character went out.
    const int64_t wire = int64_t(n) * char_us;
    const bool broadcast = current.req.unit == 0;
    until_us = now_us() + wire + int64_t(broadcast ? cfg.turnaround_ms : cfg.timeout_ms) * 1000;
    state = WAIT_REPLY;
    return true;
}

void G_MODBUS_GATEWAY::end_transaction(int64_t now, bool) {
    uint32_t char_us = 0, gap_us = 0;
    line_times(*com, char_us, gap_us);
    state = QUIET;
    until_us = now + gap_us;
}

void G_MODBUS_GATEWAY::step(int64_t now) {
    for (int rounds = 0; rounds < int(MASTERS_MAX * QUEUE_MAX) + 2; ++rounds) {
        switch (state) {
        case IDLE: {
            if (q_n == 0) return;
            current = queue[q_head];
            q_head = (q_head + 1) % (MASTERS_MAX * QUEUE_MAX);
            --q_n;
            MASTER& m = masters[current.master];
            if (m.so == -1 || m.gen != current.gen) continue;  // its master left
            if (m.queued > 0) --m.queued;
            state = WAIT_TURN;
            [[fallthrough]];
        }
        case WAIT_TURN:
            if (!com->take_turn(TURN_ID, fd_wake)) return;
            tries = 0;
            if (com->gone() || !send_current()) {
                exception(current, MB_PATH_UNAVAILABLE);
                end_transaction(now_us(), false);
            }
            return;
        case WAIT_REPLY:
            if (now < until_us) return;
            if (current.req.unit == 0) {
                end_transaction(now, true);
                continue;
            }
            if (tries <= cfg.retries && !com->gone() && send_current()) return;
            n_timeouts.fetch_add(1, std::memory_order_relaxed);
            exception(current, MB_TARGET_NO_REPLY);
            end_transaction(now, false);
            continue;
        case QUIET:
            if (now < until_us) return;
            com->give_turn(TURN_ID);
            state = IDLE;
            continue;
        }
    }
}

void G_MODBUS_GATEWAY::take_frames(int64_t now) {
    for (;;) {
        const uint64_t pos = reader.pos.load();
        const G_FANOUT_RECORD rec = fan->record(pos);
        if (rec.p == nullptr) {
            if (rec.next != pos) fan->advance(reader, rec.next);
            break;
        }
        if (state == WAIT_REPLY && rec.source == 0 && current.req.unit != 0) {
            const uint8_t* pdu = nullptr;
            size_t n = 0;
            // Another unit's frame, a bad CRC or another function: no reply.
            if (rtu_reply(reinterpret_cast<const uint8_t*>(rec.p), rec.n, current.req.unit, &pdu, &n) == 0 &&
                (pdu[0] & 0x7F) == current.req.fc) {
                uint8_t out[MBAP_ADU_MAX];
                const size_t on = mbap_build(out, current.req.tid, current.req.unit, pdu, n);
                n_replies.fetch_add(1, std::memory_order_relaxed);
                if (pdu[0] & 0x80) n_exceptions.fetch_add(1, std::memory_order_relaxed);
                answer(current.master, current.gen, out, on);
                end_transaction(now, false);
            }
        }
        fan->advance(reader, rec.next);
    }
    // Half a request for too long: closed, nothing of it sent.
    for (unsigned i = 0; i < masters_max; ++i) {
        MASTER& m = masters[i];
        if (m.so != -1 && m.partial_since >= 0 && now - m.partial_since >= HALF_HEADER_MS * 1000)
            close_master(i, "half a request for 10 s");
    }
}
