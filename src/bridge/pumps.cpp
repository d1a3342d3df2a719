// The data pumps: the COM thread feeding every ready slot, the receive pump
// of each slot, and the send of one block to one slot. Nothing is allocated
// here and no block is copied: COM blocks are sent from the COM page,
// received payloads from where they were decoded in the receive page; only
// an incomplete WebSocket frame is moved to the front of its page.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/console.h"

namespace {

// Raw data on standard error; a console that cannot take it loses it.
void write_stderr(const char* data, uint64_t size) {
    if (write(2, data, size) < 0) return;
}

// What a read of the COM handle found.
enum G_COM_READ_E { COM_DATA, COM_END_OF_FILE, COM_FAILED, COM_LEAVE };

} // namespace

int transport_error(bool b_session, int tls_error, int kept) {
    if (b_session && tls_error != 0) return 0;
    int e = errno != 0 ? errno : kept;
    return e == EAGAIN || e == EWOULDBLOCK ? 0 : e;
}

int G_SO_TASK::wake_COM() {
    int r = e_thread_c.signal();
    if (fd_ready_c != -1) {
        uint64_t one = 1;
        if (write(fd_ready_c, &one, sizeof(one)) < 0) return r;
    }
    return r;
}

bool G_SO_TASK::give_up_pipe() {
    if (b_pipe_closed.exchange(true)) return false;
    b_stop = true;
    // The COM thread may sit in its read or sleep on its event: both end.
    if (fd_wake_c != -1) {
        uint64_t one = 1;
        if (write(fd_wake_c, &one, sizeof(one)) < 0) {
            // The wake-up below still reaches a sleeping COM thread.
        }
    }
    wake_COM();
    return true;
}

void G_SO_TASK::stop_COM() {
    if (!h_thread_c.b_valid) return;
    b_exit_c = true;
    if (fd_wake_c != -1) {
        uint64_t one = 1;
        if (write(fd_wake_c, &one, sizeof(one)) < 0) {
            // The thread still ends at its next wake-up by the event below.
        }
    }
    wake_COM();
    h_thread_c.wait();
    h_thread_c.close();
    b_exit_c = false;
    if (fd_wake_c != -1) {
        close(fd_wake_c);
        fd_wake_c = -1;
    }
    if (fd_ready_c != -1) {
        close(fd_ready_c);
        fd_ready_c = -1;
    }
}

void* G_SO_TASK::bootstrap_c(void* table) {
    G_SO_TASK* slots = static_cast<G_SO_TASK*>(table);
    work_c(slots);
    if (b_exit_c) return nullptr;
    b_stop = true;
    int so = so_listen.load();
    if (so != -1) shutdown(so, SHUT_RDWR);
    for (unsigned i = 0; i < w_connections; ++i) {
        if (slots[i].b_ready) slots[i].shutdown_connection();
    }
    // The handle is released by the thread that joins this one, at exit.
    return nullptr;
}

// Sleeps while no slot is ready: until e_thread_c is signalled (its counter
// fd_ready_c), the COM thread is to end, or the COM handle hangs up (a FIFO
// whose writer left, a line that hung up), which the next read then meets as
// its end of file. The bytes waiting in the COM port stay there meanwhile.
static bool wait_ready() {
    if (G_SO_TASK::fd_ready_c == -1) return G_SO_TASK::e_thread_c.wait() == 0;
    for (;;) {
        if (G_SO_TASK::b_exit_c || G_SO_TASK::b_pipe_closed) return false;
        pollfd fds[3];
        fds[0].fd = G_SO_TASK::fd_ready_c;
        fds[0].events = POLLIN;
        fds[1].fd = G_SO_TASK::fd_wake_c;
        fds[1].events = POLLIN;
        fds[2].fd = G_SO_TASK::h_pipe.h_read.h_fd.load();
        fds[2].events = 0;
        for (pollfd& f : fds) f.revents = 0;
        int r = poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Nothing to poll: sleep on the event itself.
            return G_SO_TASK::e_thread_c.wait() == 0;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            if (read(G_SO_TASK::fd_ready_c, &count, sizeof(count)) < 0) {
                // Another wake-up took it; a slot is ready either way.
            }
            return true;
        }
        if (fds[1].revents != 0) continue; // the flags above tell why
        if (fds[2].revents != 0) return true;
    }
}

// A tty hands over at most about 4 KiB per read, and every block costs one
// send per ready slot. Bytes that are already waiting are added to the block
// (never waited for, so no latency is added); the count bound keeps a steady
// trickle from holding a block back. An end of file or a failure met here is
// met again by the next read, after this block has gone out.
static void gather_com(uint64_t size, int64_t& n) {
    const int fd = G_SO_TASK::h_pipe.h_read.h_fd.load();
    for (int extra = 0; extra < 16 && static_cast<uint64_t>(n) < size; ++extra) {
        pollfd f;
        f.fd = fd;
        f.events = POLLIN;
        f.revents = 0;
        if (poll(&f, 1, 0) <= 0 || (f.revents & POLLIN) == 0) return;
        int64_t more = G_SO_TASK::h_pipe.read(G_SO_TASK::pCOM + n, size - static_cast<uint64_t>(n));
        if (more <= 0) return;
        n += more;
    }
}

// Waits for COM data or for the request to end; then reads one block.
static G_COM_READ_E read_com(uint64_t size, int64_t& n) {
    for (;;) {
        if (G_SO_TASK::b_exit_c || G_SO_TASK::b_pipe_closed) return COM_LEAVE;
        pollfd fds[2];
        fds[0].fd = G_SO_TASK::h_pipe.h_read.h_fd.load();
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = G_SO_TASK::fd_wake_c;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && fds[1].revents != 0) continue;
        break;
    }
    n = G_SO_TASK::h_pipe.read(G_SO_TASK::pCOM, size);
    if (n <= 0) return n == 0 ? COM_END_OF_FILE : COM_FAILED;
    gather_com(size, n);
    return COM_DATA;
}

int G_SO_TASK::work_c(G_SO_TASK* table) {
    // In WebSocket mode 16 bytes stay free so every block fits one frame;
    // a page too small for that (-L below 17) is read whole rather than
    // with a size that wraps around past the end of the COM page.
    const uint64_t size = b_websocket && page_size_w > 16 ? page_size_w - 16 : page_size_w;
    for (;;) {
        if (!wait_ready()) return b_exit_c ? 0 : h_pipe.err_write.load();
        for (;;) {
            int64_t n = 0;
            G_COM_READ_E got = read_com(size, n);
            if (got == COM_LEAVE) return b_exit_c ? 0 : h_pipe.err_write.load();
            if (got == COM_END_OF_FILE) {
                // The writer of the pipe left, or the line hung up: reading
                // again would return nothing at once, for ever.
                wprintf(L"!! h_pipe.read()  end of file: the COM port was closed\n\n");
                give_up_pipe();
                return 0;
            }
            if (got == COM_FAILED) {
                int e = h_pipe.err_read.load();
                if (give_up_pipe()) print_format_inline(e, L"h_pipe.read()");
                return e;
            }
            bool sent = false;
            for (unsigned i = 0; i < w_connections; ++i) {
                if (table[i].b_ready) {
                    table[i].send_c(pCOM, static_cast<unsigned long>(n));
                    sent = true;
                }
            }
            if (b_echo) write_stderr(pCOM, static_cast<uint64_t>(n));
            if (!sent) break;
        }
    }
}

int G_SO_TASK::work_r() {
    uint64_t carried = 0;
    for (;;) {
        int64_t got;
        bool b_session = false;
        errno = 0;
        if (b_datagram_server) {
            sockaddr_in from;
            memset(&from, 0, sizeof(from));
            socklen_t from_size = sizeof(from);
            got = recvfrom(so_listen.load(), p_page_r, page_size_r, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_size);
            if (got > 0) {
                // Only the port is compared: a second host on the same port
                // number does not take the replies over.
                if (from.sin_port != addr_listen.load().sin_port) addr_listen.store(from);
                if (!b_ready || !b_active) {
                    sockaddr_in peer = addr_listen.load();
                    const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
                    wprintf(L"\r:: SYN from %u.%u.%u.%u:%u  UDP\n", a[0], a[1], a[2], a[3],
                            unsigned(ntohs(peer.sin_port)));
                    b_active = true;
                    b_ready = true;
                    wake_COM();
                }
            }
        } else {
            b_session = ws.tls.get_status() == 0;
            got = ws.tls.recv(p_page_r + carried, page_size_r - carried - 1);
        }

        if (got <= 0) {
            const int tls_error = tls_field(ws.tls.tls_error);
            const int e = b_datagram_server ? errno : transport_error(b_session, tls_error, tls_field(ws.tls.err_recv));
            if (got == 0 || !b_run || e == ECONNABORTED || e == ECONNRESET || e == EINTR) return 0;
            if (e != 0) {
                wprintf(L"\n!! recv(%u)\n", id);
                print_format_inline(e, L"");
                return e;
            }
            if (tls_error != 0) wprintf(L"\n!! recv(%u)  TLS error %i\n", id, tls_error);
            return 0;
        }

        char* p = p_page_r;
        uint64_t msg_size_read = carried + static_cast<uint64_t>(got);
        carried = 0;
        for (;;) {
            char* payload = p_page_r;
            uint64_t length = msg_size_read;
            if (ws.b_connected) {
                char* decoded = nullptr;
                int64_t r = ws.decrypt(p, msg_size_read, decoded);
                if (r <= 0) return 0;
                if (ws.b_need_more) {
                    if (p != p_page_r) memmove(p_page_r, p, msg_size_read);
                    carried = msg_size_read;
                    break;
                }
                if (2 + static_cast<uint64_t>(r) > msg_size_read) {
                    wprintf(L"ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                            static_cast<unsigned long long>(r), static_cast<unsigned long long>(msg_size_read));
                    return 0;
                }
                payload = decoded;
                length = static_cast<uint64_t>(r);
            }

            // COM write, forwarding, packet print, and only then the check of
            // the write: the other clients get the block also when the COM side failed.
            int64_t w;
            int err_write = 0;
            pthread_mutex_lock(&pipe_write_lock);
            if (b_pipe_closed) {
                w = -1;
            } else {
                w = h_pipe.write(payload, length);
                if (w < 0) err_write = h_pipe.err_write.load();
            }
            pthread_mutex_unlock(&pipe_write_lock);

            if (tasks != nullptr) {
                for (unsigned j = 0; j < w_connections; ++j) {
                    if (&tasks[j] != this && tasks[j].b_ready) tasks[j].send_c(payload, length);
                }
            }
            if (b_print_packets) {
                if (b_print_once) b_print_packets = false;
                write_stderr(payload, length);
            }
            if (w < 0) {
                if (give_up_pipe()) print_format_inline(err_write, L"h_pipe.write()");
                return err_write;
            }

            if (ws.b_connected && ws.b_more_frames) {
                char* next = payload + length;
                msg_size_read -= static_cast<uint64_t>(next - p);
                p = next;
                continue;
            }
            break;
        }
    }
}

int G_SO_TASK::send_c(char* msg, unsigned long size_w) {
    senders.fetch_add(1);
    if (!b_ready.load()) {
        senders.fetch_sub(1);
        return -1;
    }
    pthread_mutex_lock(&send_lock);
    const bool b_session = !b_datagram_server && ws.tls.get_status() == 0;
    errno = 0;
    int64_t r;
    // A block that cannot be framed (too long for the send page, or the
    // WebSocket side already closed) is skipped without a message.
    bool b_framable = true;
    if (b_datagram_server) {
        sockaddr_in peer = addr_listen.load();
        r = sendto(so_listen.load(), msg, size_w, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    } else if (ws.b_connected) {
        b_framable = ws.ws_version.load() != 0 && size_w + 10 <= ws.p_frame_size;
        r = ws.send_msg(msg, size_w);
    } else {
        r = ws.tls.send(msg, size_w);
    }
    bool b_sent = r > 0 || (r == 0 && size_w == 0);
    int e = 0;
    int tls_error = 0;
    if (!b_sent) {
        if (b_datagram_server) {
            e = errno;
        } else {
            tls_error = tls_field(ws.tls.tls_error);
            e = transport_error(b_session, tls_error, tls_field(ws.tls.err_send));
        }
    }
    pthread_mutex_unlock(&send_lock);
    senders.fetch_sub(1);

    if (b_sent) {
        if (r < static_cast<int64_t>(size_w) || r > static_cast<int64_t>(size_w) + 10) wprintf(L"test\n");
        return 0;
    }
    if (!b_framable) return 0;
    if (e == EINTR || e == EBADF || e == EPIPE || e == ENOTSOCK || e == ECONNRESET || e == ENOTCONN) return 0;
    if (e == 0) {
        if (tls_error != 0) wprintf(L"\n!! send(%u)  TLS error %i\n", id, tls_error);
        return 0;
    }
    print_format_inline(e, L"send(so, msg, size_w, SO_SEND_FLAGS)");
    return e;
}
