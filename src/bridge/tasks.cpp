// Slot life: the reader thread, the accept loop, the client loop and the
// end of a slot.
#include <errno.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/console.h"

namespace {

void set_receive_timeout(int so, long usec) {
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = usec;
    setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Errors of accept that belong to the one pending connection (or to a
// signal), not to the listening socket: the next connection is accepted.
bool accept_error_is_transient(int e) {
    switch (e) {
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
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Wakes every thread blocked in accept or recvfrom on the shared socket.
// The descriptor itself is closed at exit, after those threads are joined.
void shut_listen() {
    int so = G_SO_TASK::so_listen.load();
    if (so != -1) shutdown(so, SHUT_RDWR);
}

} // namespace

G_SO_TASK::G_SO_TASK()
    : b_active(false), b_ready(false), b_run(false), id(static_cast<uint32_t>(ref_count)),
      b_datagram_server(false), p_page_r(nullptr), p_page_w(nullptr), senders(0), so_live(-1) {
    ++ref_count;
    memset(&addr_peer, 0, sizeof(addr_peer));
    pthread_mutex_init(&send_lock, nullptr);
}

G_SO_TASK::~G_SO_TASK() {
    stop_thread();
    b_run = false;
    b_ready = false;
    p_page_r = nullptr;
    p_page_w = nullptr;
    --ref_count;
    if (id == 0) {
        // Slot 0 goes last: no thread may still read or write the COM handle.
        stop_COM();
        h_pipe.close();
    }
    ws.tls.end_session();
    e_thread_r.close();
    e_thread_w.close();
    pthread_mutex_destroy(&send_lock);
}

void G_SO_TASK::stop_thread() {
    b_run = false;
    if (!h_thread_r.b_valid) return;
    if (b_active) {
        wprintf(L":: server_terminate_r(%2u)\n", id);
        if (b_datagram_server) {
            shut_listen();
        } else {
            shutdown_connection();
        }
    } else {
        shut_listen();
    }
    // A thread still waiting for its start wakes with a failed wait and ends.
    e_thread_r.close();
    h_thread_r.wait();
    h_thread_r.close();
}

int G_SO_TASK::init_task() {
    ws.tls.p_recv = p_page_r;
    ws.tls.p_recv_size = page_size_r;
    b_run = true;
    e_thread_r.init(false, false);
    h_thread_r.conf_stack(stack_size, false);
    int r = h_thread_r.create(bootstrap_r, this);
    if (r != 0) {
        print_format_inline(r, L"CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
        exit(r);
    }
    return 0;
}

int G_SO_TASK::init_COM(G_SO_TASK* table) {
    e_thread_c.init(false, false);
    h_thread_c.conf_stack(stack_size, false);
    int r = h_thread_c.create(bootstrap_c, table);
    if (r != 0) {
        print_format_inline(r, L"CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
        exit(r);
    }
    return 0;
}

int G_SO_TASK::resume_r() {
    return e_thread_r.signal();
}

int G_SO_TASK::resume() {
    // No writer thread is ever started, so only the reader is woken.
    return e_thread_r.signal();
}

int G_SO_TASK::resume_w() {
    return wake_COM();
}

int G_SO_TASK::new_client(int so, bool b_tls) {
    return b_tls ? ws.tls.new_client(so) : ws.tls.new_client_raw(so);
}

void* G_SO_TASK::bootstrap_r(void* slot) {
    G_SO_TASK* task = static_cast<G_SO_TASK*>(slot);
    if (task->e_thread_r.wait() == 0) {
        if (b_listen) {
            task->start_server();
        } else {
            task->start_client(&task->e_thread_r, true);
        }
    }
    task->b_run = false;
    task->e_thread_w.close();
    task->ws.tls.end_session();
    // The handle is released by the thread that joins this one: releasing it
    // here would race with that join and leave the thread unjoined.
    return nullptr;
}

void G_SO_TASK::shutdown_connection() {
    // Counted as a sender, so the owner cannot close the socket meanwhile.
    senders.fetch_add(1);
    if (b_ready.load()) {
        int so = so_live.load();
        if (so != -1) shutdown(so, SHUT_RDWR);
    }
    senders.fetch_sub(1);
}

// The reader's own end of a connection: nobody sends to the slot any more
// before its socket is closed, so no send can reach a reused descriptor.
void G_SO_TASK::end_connection() {
    b_ready.store(false);
    int so = so_live.exchange(-1);
    if (so != -1) shutdown(so, SHUT_RDWR); // a sender blocked in send returns
    while (senders.load() != 0) sched_yield();
    if (!b_datagram_server) ws.tls.end_session();
    b_active.store(false);
    ws.b_connected = false;
}

void G_SO_TASK::print_syn(const sockaddr_in& peer, int32_t n) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
    wprintf(L"\r:: SYN from %u.%u.%u.%u:%u  :: server_%02u.working  active %02u/%02u  ", a[0], a[1], a[2],
            a[3], unsigned(ntohs(peer.sin_port)), id, unsigned(n), unsigned(w_connections));
    b_print_was_active = true;
    fflush(stdout);
}

// Takes the next connection: 0 with its socket, or the error number.
int G_SO_TASK::accept_connection(int& so) {
    if (b_datagram_server) {
        so = so_listen.load();
        return so == -1 ? (errno != 0 ? errno : EBADF) : 0;
    }
    socklen_t size = sizeof(addr_peer);
    so = accept(so_listen.load(), reinterpret_cast<sockaddr*>(&addr_peer), &size);
    return so < 0 ? errno : 0;
}

int G_SO_TASK::start_server() {
    if (b_stop) return 0;
    for (;;) {
        int so = -1;
        int e = accept_connection(so);
        if (e != 0) {
            if (accept_error_is_transient(e)) {
                if (b_stop) return 0;
                continue;
            }
            if (e == EMFILE && so_listen.load() != -1) {
                shut_listen();
                if (!b_stop.exchange(true)) b_run = false;
                return -1;
            }
            if (b_stop.exchange(true)) return -1;
            b_run = false;
            int listen = so_listen.load();
            if (listen != -1) {
                wprintf(L"!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, "
                        L"&addr_listen_size:%u)\n",
                        id, static_cast<unsigned long long>(listen),
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&addr_listen)),
                        unsigned(addr_listen_size));
                print_format_inline(e, nullptr);
                // The server is stopping: the other slots leave accept too.
                shut_listen();
            }
            return -1;
        }

        int32_t n = task_count.fetch_add(1) + 1;
        b_active = true;
        if (b_print_connections) {
            if (b_datagram_server) {
                wprintf(L"\n\n");
            } else {
                print_syn(addr_peer, n);
            }
        }

        // Datagrams are never TLS (that would be DTLS): no detection there,
        // so a datagram that looks like a ClientHello is plain data.
        int r = -2;
        if (!b_datagram_server) {
            set_receive_timeout(so, 500000);
            r = ws.tls.new_server_detect(so);
        }
        if (r != -1) {
            if (!b_datagram_server) {
                if (b_websocket) {
                    ws.p_frame = p_page_w;
                    ws.p_frame_size = page_size_w;
                    ws.client_handshake(p_page_r, page_size_r);
                }
                if (b_print_connections) {
                    // A sequentially consistent load: no connection of any
                    // slot started or ended since this SYN line.
                    if (task_count.load(std::memory_order_seq_cst) == n) {
                        b_print_was_active = false;
                        bool tls = ws.tls.get_status() == 0;
                        const char* label = ws.b_connected ? (tls ? "WSS" : "WS") : (tls ? "TLS" : "RAW");
                        wprintf(L"%s\n", label);
                    }
                }
                set_receive_timeout(so, 0);
                so_live = so;
                b_ready = true;
                wake_COM();
            }
            // The COM side may have ended while this connection was being
            // classified: the COM thread then missed it when it ended the
            // ready ones. Either it sees b_ready or this sees the end.
            if (!b_pipe_closed.load()) work_r();
        }

        end_connection();
        int32_t m = task_count.fetch_sub(1) - 1;
        if (b_print_connections) {
            if (b_print_was_active.exchange(false)) wprintf(L"\n\n");
            wprintf(L":: server_%02u.fin  active %02u/%02u\n", id, unsigned(m), unsigned(w_connections));
        }
        if (b_stop) return 0;
    }
}

int G_SO_TASK::start_client(g_event* e, bool) {
    if (!b_run) return 0;
    for (;;) {
        while (!b_active || tls_field(ws.tls.so) == -1) {
            if (e->wait() != 0) return -1;
            if (!b_run) return 0;
        }
        int32_t n = task_count.fetch_add(1) + 1;
        if (b_print_connections) {
            const char* label = b_datagram_client ? "UDP" : (ws.tls.get_status() == 0 ? "TLS" : "RAW");
            wprintf(L":: client_%02u.working  active %02u  %s\n", id, unsigned(n), label);
        }
        // As in the accept loop: a COM side that ended before this slot was
        // ready has not ended its connection.
        if (!b_pipe_closed.load()) work_r();
        // Clears b_ready as well: nothing is sent to a connection that ended.
        end_connection();
        int32_t m = task_count.fetch_sub(1) - 1;
        if (b_print_connections) wprintf(L":: client_%02u.fin  active %02u\n", id, unsigned(m));
        b_active = false;
        if (b_stop) return 0;
        if (!b_run) return 0;
    }
}
