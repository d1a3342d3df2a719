// Slot life: the slot's thread, the accept loop (classification is in
// classify.cpp), the client loop and the end of a slot.
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/addr.h"
#include "runtime/console.h"

namespace {

// An orderly close waits this long for the peer's own end.
constexpr int LINGER_MS = 500;

// Errors of accept that belong to the one pending connection (or to a
// signal), not to the listening socket: the next connection is accepted.
bool accept_error_is_transient(int e) {
    switch (e) {
    case EAGAIN:
    case ECONNRESET:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
    }
}

}  // namespace

void G_SHARED::place_freed() const {
    const uint64_t one = 1;
    if (fd_place_free != -1 && write(fd_place_free, &one, sizeof(one)) < 0) {
        // Saturated: the waiters look anyway.
    }
    if (fd_gateway_wake != -1 && write(fd_gateway_wake, &one, sizeof(one)) < 0) {
        // Saturated: it is awake anyway.
    }
}

void set_keepalive(int so) {
    int one = 1;
    int idle = 30;
    int interval = 10;
    int probes = 3;
    unsigned timeout_ms = 30000;
    setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(so, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(so, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(so, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    setsockopt(so, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof(timeout_ms));
}

G_SO_TASK::G_SO_TASK()
    : b_active(false),
      b_run(false),
      id(0),
      b_datagram_server(false),
      page(nullptr),
      page_size(0),
      cfg(nullptr),
      sh(nullptr) {
    memset(&addr_peer, 0, sizeof(addr_peer));
}

G_SO_TASK::~G_SO_TASK() {
    stop_thread();
    tls.end_session();
    e_thread_r.close();
    if (fd_hand != -1) close(fd_hand);
}

int G_SO_TASK::init_task(const G_SETTINGS* settings, G_SHARED* shared, char* receive_page, uint64_t room) {
    cfg = settings;
    sh = shared;
    page = receive_page;
    page_size = room;
    const int e = conn.init(id, settings, shared, page, page_size);
    if (e != 0) return e;
    tls.stop_fd = shared->stop.fd();
    if (!b_front && shared->fd_slot_free != -1) {
        fd_hand = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_hand == -1) return errno;
    }
    b_run = true;
    e_thread_r.init(false, false);
    h_thread_r.conf_stack(settings->stack_size, false);
    return h_thread_r.create(bootstrap_r, this);
}

int G_SO_TASK::resume_r() { return e_thread_r.signal(); }

void G_SO_TASK::stop_thread() {
    b_run = false;
    if (!h_thread_r.b_valid) return;
    if (b_active) wprintf(L":: server_terminate_r(%2u)\n", id);
    // The stop token wakes a thread in any poll; one still waiting for its
    // start wakes with a failed wait and ends.
    sh->com.give_up();
    e_thread_r.close();
    h_thread_r.wait();
    h_thread_r.close();
}

void* G_SO_TASK::bootstrap_r(void* slot) {
    G_SO_TASK* task = static_cast<G_SO_TASK*>(slot);
    if (task->e_thread_r.wait() == 0 && task->b_run) {
        if (task->b_datagram_server) {
            task->work_datagram();
        } else if (task->fd_hand != -1) {
            task->serve_data();
        } else if (task->cfg->b_listen) {
            task->start_server();
        } else {
            task->start_client();
        }
    }
    task->b_run = false;
    task->tls.end_session();
    // The handle is released by the thread that joins this one.
    return nullptr;
}

void G_SO_TASK::print_syn(const sockaddr_storage& peer, int32_t n) {
    char shown[G_ADDR_TEXT_SIZE];
    addr_format(peer, shown);
    wprintf(L"\r:: SYN from %s  :: server_%02u.working  active %02u/%02u  ", shown, id, unsigned(n),
            unsigned(cfg->connections));
    sh->b_print_was_active = true;
    fflush(stdout);
}

// Ends the open SYN line with the connection's kind, when no connection of
// any slot started or ended since it was printed.
void G_SO_TASK::print_label(const char* first, uint64_t first_n) {
    if (!cfg->b_print_connections) return;
    if (sh->task_count.load(std::memory_order_seq_cst) != n_syn) return;
    sh->b_print_was_active = false;
    const bool secure = tls.get_status() == 0;
    // A telnet client is known by its first byte when it came in time.
    const bool telnet = !ws.b_connected && G_CONNECTION::telnet_start(first, first_n);
    const char* label = ws.b_connected ? (secure ? "WSS" : "WS")
                        : telnet       ? (secure ? "TELNETS" : "TELNET")
                                       : (secure ? "TLS" : "RAW");
    wprintf(L"%s\n", label);
}

// Waits for the listening socket or a wake-up. 0 with a socket, -1 when
// the slot is to end, else the error number of accept.
int G_SO_TASK::accept_connection(int& so) {
    for (;;) {
        if (sh->stop.requested()) return -1;
        // The gateway's masters may hold every place of the pool: the
        // connection waits in the listening queue meanwhile.
        if (!b_front && sh->pool_full(cfg->connections)) {
            wait_place();
            continue;
        }
        pollfd fds[2] = {{sh->so_listen.load(), POLLIN, 0}, {sh->stop.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return errno;
        if (sh->stop.requested()) return -1;
        if ((fds[0].revents & POLLIN) == 0) continue;
        socklen_t size = sizeof(addr_peer);
        so = accept4(sh->so_listen.load(), reinterpret_cast<sockaddr*>(&addr_peer), &size, SOCK_CLOEXEC);
        if (so >= 0) return 0;
        // Another slot took it.
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return errno;
    }
}

// Until a place of the pool may have come free, or the stop. Every waiter
// wakes and looks; one that missed the word (another drained it between
// its look and its sleep) looks again after a while.
void G_SO_TASK::wait_place() {
    pollfd fds[2] = {{sh->fd_place_free, POLLIN, 0}, {sh->stop.fd(), POLLIN, 0}};
    if (poll(fds, 2, 500) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        if (read(sh->fd_place_free, &count, sizeof(count)) < 0) {
            // Another waiter took it.
        }
    }
}

// A connection counted over the pool (a master took the last place as it
// was accepted) waits for one to come free, as in the listening queue.
// False when the service ends first.
bool G_SO_TASK::hold_for_place() {
    while (n_syn > int32_t(cfg->connections)) {
        if (sh->stop.requested()) {
            sh->task_count.fetch_sub(1);
            return false;
        }
        wait_place();
        n_syn = sh->task_count.load();
    }
    return true;
}

int G_SO_TASK::wait_socket(short events, int ms) {
    // A stop ends the wait as a time-out would.
    pollfd f[2] = {{tls.so, events, 0}, {sh->stop.fd(), POLLIN, 0}};
    int r = poll(f, 2, ms);
    return r > 0 && f[1].revents == 0 ? 0 : -1;
}

G_SERVE_E G_SO_TASK::serve(char* first, uint64_t first_n) {
    if (conn.b_control_socket) return conn.serve_control(first, first_n);
    const G_SERVE_E outcome = conn.serve(first, first_n);
    if (outcome == SERVE_CUT) cut_off();
    return outcome;
}

void G_SO_TASK::cut_off() {
    const char* role = cfg->b_listen ? "server" : "client";
    // Its own line, whatever another slot's open SYN line does.
    sh->b_print_was_active = false;
    wprintf(L"\n!! %s_%02u fell behind the stream by more than %llu bytes: disconnected\n", role, id,
            static_cast<unsigned long long>(cfg->backlog));
    // One try: the socket of a client that stopped reading is full.
    conn.try_close(1001);
}

// The owner's end of its connection. An orderly end says goodbye (TLS
// close_notify) and waits briefly for the peer's end, so that what was
// sent last is not lost to a reset.
void G_SO_TASK::end_connection(bool b_orderly) {
    if (tls.so != -1 && b_orderly) {
        // In a stop the goodbye fits in what is left of the drain: a peer
        // that took nothing in it is not waited for again.
        int64_t linger = LINGER_MS;
        if (sh->stop.requested()) {
            const int64_t left = sh->stop.drain_until_ms() - monotonic_ms();
            linger = left < 0 ? 0 : left < linger ? left : linger;
        }
        const timespec deadline = g_tls_t::deadline_in(int(linger));
        tls.close_notify(g_tls_t::ms_until(deadline));
        shutdown(tls.so, SHUT_WR);
        for (;;) {
            int64_t r = tls.recv(page, page_size);
            if (r == -EAGAIN) {
                // Not cut short by a stop: this wait is part of its goodbye.
                pollfd f = {tls.so, POLLIN, 0};
                int ms = g_tls_t::ms_until(deadline);
                if (ms > 0 && poll(&f, 1, ms) > 0) continue;
            }
            if (r > 0) continue;
            break;
        }
    }
    tls.end_session();
    ws.end();
    b_active = false;
}

int G_SO_TASK::start_server() {
    for (;;) {
        int so = -1;
        int e = accept_connection(so);
        if (e == -1) return 0;
        if (e != 0) {
            if (accept_error_is_transient(e)) continue;
            if (e == EMFILE || e == ENFILE) {
                // Out of descriptors: wait for a connection to end.
                usleep(100000);
                continue;
            }
            if (sh->stop.requested()) return -1;
            wprintf(
                L"!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, "
                L"&addr_listen_size:%u)\n",
                id, static_cast<unsigned long long>(sh->so_listen.load()),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&addr_peer)), unsigned(sizeof(addr_peer)));
            print_format_inline(e, nullptr);
            // The server cannot go on: end the service.
            sh->com.give_up();
            return -1;
        }
        set_keepalive(so);
        if (b_front) {
            // Nothing is printed for the web console's own requests, and
            // they take no data slot: a data client is handed on.
            b_active = true;
            char* first = nullptr;
            uint64_t first_n = 0;
            int r = classify(so, first, first_n);
            if (r == 1 && conn.b_control_socket) {
                // A bounded number: the rest of the front stays free for
                // short requests. The page tries again later.
                if (sh->control_sockets.fetch_add(1) < G_FRONT_CONTROL_MAX) {
                    r = serve(first, first_n) == SERVE_ORDERLY ? 0 : -1;
                    conn.leave_line();
                } else {
                    conn.kind = CODEC_WS;
                    conn.try_close(1013);
                    r = 0;
                }
                sh->control_sockets.fetch_sub(1);
            } else if (r == 1) {
                r = hand_on(first, first_n);
            }
            if (tls.so != -1) end_connection(r == 0);
            b_active = false;
            continue;
        }
        n_syn = sh->task_count.fetch_add(1) + 1;
        if (!hold_for_place()) {
            close(so);
            return 0;
        }
        b_active = true;
        if (cfg->b_print_connections) print_syn(addr_peer, n_syn);
        char* first = nullptr;
        uint64_t first_n = 0;
        const int r = classify(so, first, first_n);
        serve_accepted(r, first, first_n);
    }
}

// A classified connection (r as classify gives it) to its end, with the
// slot's console lines.
void G_SO_TASK::serve_accepted(int r, char* first, uint64_t first_n) {
    if (r == 1) print_label(first, first_n);
    while (r == 1) {
        const G_SERVE_E outcome = serve(first, first_n);
        // Late first bytes that must not reach COM come back here.
        r = outcome == SERVE_LATE ? reclassify(first, first_n) : outcome == SERVE_ORDERLY ? 0 : -1;
    }
    // Before the goodbye, which may take a while: the next writer need
    // not wait for it.
    conn.leave_write_right();
    conn.leave_line();
    conn.status.set_live(false);
    sh->clients_gen.fetch_add(1);
    end_connection(r == 0);

    int32_t m = sh->task_count.fetch_sub(1) - 1;
    sh->place_freed();
    if (cfg->b_print_connections) {
        if (sh->b_print_was_active.exchange(false)) wprintf(L"\n\n");
        wprintf(L":: server_%02u.fin  active %02u/%02u\n", id, unsigned(m), unsigned(cfg->connections));
    }
}

// A data slot of a WebSocket server: waits for a client from a front slot
// and serves it, as its own accept would.
int G_SO_TASK::serve_data() {
    for (;;) {
        hand_state.store(1, std::memory_order_release);
        uint64_t one = 1;
        if (write(sh->fd_slot_free, &one, sizeof(one)) < 0) {
            // Saturated: the fronts look anyway.
        }
        for (;;) {
            if (hand_state.load(std::memory_order_acquire) == 3) break;
            if (sh->stop.requested() && hand_state.load(std::memory_order_acquire) == 1) {
                int waiting = 1;
                if (hand_state.compare_exchange_strong(waiting, 0)) return 0;
                continue;
            }
            pollfd fds[2] = {{fd_hand, POLLIN, 0}, {sh->stop.fd(), POLLIN, 0}};
            if (poll(fds, 2, 500) < 0 && errno != EINTR) return -1;
            uint64_t count;
            if (read(fd_hand, &count, sizeof(count)) < 0) {
                // Nothing was pending.
            }
        }
        hand_state.store(0, std::memory_order_relaxed);
        n_syn = sh->task_count.fetch_add(1) + 1;
        if (!hold_for_place()) {
            tls.end_session();
            return 0;
        }
        b_active = true;
        if (cfg->b_print_connections) print_syn(addr_peer, n_syn);
        serve_accepted(1, page, handed_first_n);
    }
}

// A front slot's data client, to a waiting data slot (waited for as the
// listening socket's queue would). 0 handed on; -1 the client or the
// service ended first.
int G_SO_TASK::hand_on(char* first, uint64_t first_n) {
    for (;;) {
        for (uint32_t i = 0; i < cfg->connections; ++i) {
            G_SO_TASK* d = sh->data_slots[i];
            int waiting = 1;
            if (d == nullptr || !d->hand_state.compare_exchange_strong(waiting, 2, std::memory_order_acq_rel)) continue;
            d->take_from(*this, first, first_n);
            d->hand_state.store(3, std::memory_order_release);
            uint64_t one = 1;
            if (write(d->fd_hand, &one, sizeof(one)) < 0) {
                // Saturated: it is awake anyway.
            }
            return 0;
        }
        // Every data slot is busy. A freed one says so; looked at again
        // now and then, as two waiters may miss one word.
        pollfd fds[3] = {{sh->fd_slot_free, POLLIN, 0}, {sh->stop.fd(), POLLIN, 0}, {tls.so, POLLRDHUP, 0}};
        if (poll(fds, 3, 500) < 0 && errno != EINTR) return -1;
        if (sh->stop.requested() || (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return -1;
        uint64_t count;
        if ((fds[0].revents & POLLIN) && read(sh->fd_slot_free, &count, sizeof(count)) < 0) {
            // Another front took it.
        }
    }
}

// Called by the front slot while this slot waits (hand_state 2): the
// connection as classification left it.
void G_SO_TASK::take_from(G_SO_TASK& f, char* first, uint64_t first_n) {
    tls.swap(f.tls);
    if (f.ws.b_connected) {
        ws.start(f.ws.version);
        f.ws.end();
    }
    peer_id = f.peer_id;
    addr_peer = f.addr_peer;
    conn.opening = f.conn.opening;
    conn.first_held = f.conn.first_held;
    conn.first_until_ms = f.conn.first_until_ms;
    conn.late = FIRST_UNDECIDED;
    conn.b_control_socket = false;
    memcpy(conn.page_mark, f.conn.page_mark, sizeof(conn.page_mark));
    if (conn.first_held > 0) memcpy(page, f.page, conn.first_held);
    handed_first_n = first_n;
    if (first_n > 0) memmove(page, first, first_n);
    f.conn.first_held = 0;
}

int G_SO_TASK::start_client() {
    conn.opening.start(false, false);
    while (!b_active || tls.so == -1) {
        if (e_thread_r.wait() != 0) return -1;
        if (!b_run || sh->stop.requested()) return 0;
    }
    int32_t n = sh->task_count.fetch_add(1) + 1;
    if (cfg->b_print_connections) {
        const char* label = cfg->b_datagram_client ? "UDP" : (tls.get_status() == 0 ? "TLS" : "RAW");
        wprintf(L":: client_%02u.working  active %02u  %s\n", id, unsigned(n), label);
    }
    const G_SERVE_E outcome = serve(nullptr, 0);
    conn.leave_write_right();
    conn.leave_line();
    conn.status.set_live(false);
    sh->clients_gen.fetch_add(1);
    end_connection(outcome == SERVE_ORDERLY);
    int32_t m = sh->task_count.fetch_sub(1) - 1;
    if (cfg->b_print_connections) wprintf(L":: client_%02u.fin  active %02u\n", id, unsigned(m));
    return 0;
}
