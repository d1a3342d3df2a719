// The network side: a listening TCP socket shared by the slots, a bound UDP
// socket served by one slot, or one connected socket per client slot.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/addr.h"
#include "runtime/console.h"
#include "tls/tls.h"

int G_SOCKET::init() {
    // The start failed and said why.
    if (!shared.com.h_pipe.b_open || !b_started) return -1;
    // Test mode has shown the COM port and ended; it opens no network socket.
    if (settings.b_test) return 0;

    memset(&addr_local, 0, sizeof(addr_local));
    if (settings.ip_local[0] != 0 && addr_parse(settings.ip_local, settings.port_local, addr_local) != 0) {
        wprintf(L"!! -s %s: not an IPv4 or IPv6 address\n\n", settings.ip_local);
        return -1;
    }
    memset(&addr_remote, 0, sizeof(addr_remote));
    if (!settings.b_listen && addr_parse(settings.ip_remote, settings.port_remote, addr_remote) != 0) {
        wprintf(L"!! %s: not an IPv4 or IPv6 address\n\n", settings.ip_remote);
        return -1;
    }
    return settings.b_listen ? start_server() : start_client();
}

namespace {

// The any-address of a family with the port.
void any_address(sockaddr_storage& a, int family, uint16_t port) {
    memset(&a, 0, sizeof(a));
    if (family == AF_INET6) {
        sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
    } else {
        sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(a);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
    }
}

// One IPv6 socket takes IPv4 peers as well (as mapped addresses).
void set_dual_stack(int so, int family) {
    int zero = 0;
    if (family == AF_INET6) setsockopt(so, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
}

void addr_set_port(sockaddr_storage& a, uint16_t port) {
    if (a.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
    }
}

}  // namespace

int G_SOCKET::set_socket_options(int so) {
    int size = static_cast<int>(static_cast<uint32_t>(settings.page_size_r));
    int one = 1;
    setsockopt(so, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(so, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (settings.transport == TRANSPORT_TCP) setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // No SO_REUSEPORT: on Linux it would let a second bridge bind the same
    // port and silently take part of the connections. No SO_NOSIGPIPE
    // either: every send carries MSG_NOSIGNAL.
    return 0;
}

G_SO_TASK* G_SOCKET::get_free_server() {
    for (unsigned i = 0; i < settings.connections; ++i) {
        if (!tasks[i].b_active) {
            tasks[i].b_active = true;
            return &tasks[i];
        }
    }
    return nullptr;
}

// Opens and binds the server's socket: 0 with so, or -1 after the report.
// Without -s it is one IPv6 socket that takes IPv4 peers too, unless this
// system has no IPv6: then IPv4 alone, as before.
int G_SOCKET::bind_server(int& so) {
    const bool dual = settings.ip_local[0] == 0;
    if (dual) any_address(addr_local, AF_INET6, settings.port_local);
    for (;;) {
        const int family = addr_local.ss_family;
        so = socket(family, transport_socket_type(settings.transport) | SOCK_CLOEXEC,
                    transport_protocol(settings.transport));
        int e = so < 0 ? errno : 0;
        if (so >= 0) {
            set_socket_options(so);
            set_dual_stack(so, family);
            if (bind(so, reinterpret_cast<sockaddr*>(&addr_local), addr_length(addr_local)) != 0) e = errno;
        }
        if (dual && family == AF_INET6 && (e == EAFNOSUPPORT || e == EADDRNOTAVAIL)) {
            if (so >= 0) close(so);
            any_address(addr_local, AF_INET, settings.port_local);
            continue;
        }
        if (so < 0) {
            print_format_inline(e, family == AF_INET6 ? L"socket(AF_INET6, cso_type, cso_protocol)"
                                                      : L"socket(AF_INET, cso_type, cso_protocol)");
            return -1;
        }
        // Without -s the line reads as it always did, whatever the socket
        // (scripts match it); an IPv6 address shows in brackets only when
        // the user gave one.
        char shown[G_ADDR_TEXT_SIZE];
        if (dual) {
            snprintf(shown, sizeof(shown), "0.0.0.0:%u", unsigned(settings.port_local));
        } else {
            addr_format(addr_local, shown);
        }
        wprintf(L":: bind(%s)  ", shown);
        if (e != 0) {
            print_format_inline(e, L"\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
            close(so);
            so = -1;
            return -1;
        }
        return 0;
    }
}

int G_SOCKET::start_server() {
    int so = -1;
    if (bind_server(so) != 0) return -1;
    // The slots wait in poll on it together with their wake-up.
    fcntl(so, F_SETFL, fcntl(so, F_GETFL) | O_NONBLOCK);
    // The gateway listens where the server does, on its own port.
    if (settings.modbus.port != 0) {
        if (gateway.start(settings, addr_local, shared) != 0) {
            close(so);
            return -1;
        }
    }

    if (settings.transport == TRANSPORT_UDP) {
        G_SO_TASK* slot = get_free_server();
        if (slot == nullptr) {
            wprintf(L"get_free_server()  ERROR: no servers are available\n");
            close(so);
            return -1;
        }
        wprintf(L"UDP");
        fflush(stdout);
        slot->b_datagram_server = true;
        shared.so_listen = so;
        slot->resume_r();
        slot->h_thread_r.wait();
        return 0;
    }

    if (listen(so, int(settings.connections + front_n)) != 0) {
        print_format_inline(errno, L"listen(so, cw_connections)");
        close(so);
        return -1;
    }
    const wchar_t* suffix = L"";
    if (settings.b_websocket) {
        suffix = g_tls_t::server_valid ? L" TLS WS WSS" : L" WS";
    } else if (g_tls_t::server_valid) {
        suffix = L" TLS";
    }
    wprintf(L"RAW%ls  max connections: %u\n:: waiting for client connection...\n\n", suffix,
            unsigned(settings.connections));
    shared.so_listen = so;
    // Consumers are told of the port only once it takes connections.
    announcer.start(settings.port_local);

    for (unsigned i = 0; i < settings.connections; ++i) tasks[i].resume_r();
    for (unsigned i = 0; i < front_n; ++i) front[i].resume_r();
    for (unsigned i = 0; i < settings.connections; ++i) tasks[i].h_thread_r.wait();
    for (unsigned i = 0; i < front_n; ++i) front[i].h_thread_r.wait();
    return 0;
}

// Every client slot serves exactly one connection; the slots that are not
// connected end at once.
int G_SOCKET::start_client() {
    char shown[G_ADDR_TEXT_SIZE];
    addr_format(addr_remote, shown);
    wprintf(L":: connecting to server (%s)\n", shown);
    const int family = addr_remote.ss_family;
    if (settings.ip_local[0] == 0) {
        any_address(addr_local, family, settings.port_local);
    } else if (addr_local.ss_family != family) {
        wprintf(L"!! -s %s and the server %s are of different address families\n\n", settings.ip_local,
                settings.ip_remote);
        return -1;
    }
    int sockets[G_SO_TASK_MAX];
    for (unsigned i = 0; i < settings.connections; ++i) sockets[i] = -1;
    int result = 0;
    unsigned started = 0;
    // Each connection binds the next source port after -p's.
    uint16_t port_local = settings.port_local;
    bool b_stopped = false;  // a stop ended a handshake
    for (unsigned i = 0; i < settings.connections; ++i) {
        int so = socket(family, transport_socket_type(settings.transport) | SOCK_CLOEXEC,
                        transport_protocol(settings.transport));
        if (so < 0) {
            print_format_inline(errno, family == AF_INET6 ? L"socket(AF_INET6, cso_type, cso_protocol)"
                                                          : L"socket(AF_INET, cso_type, cso_protocol)");
            result = -1;
            break;
        }
        set_socket_options(so);
        addr_set_port(addr_local, port_local);
        if (port_local != 0) ++port_local;
        if (bind(so, reinterpret_cast<sockaddr*>(&addr_local), addr_length(addr_local)) != 0) {
            print_format_inline(errno, L"\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))");
            close(so);
            result = -1;
            break;
        }
        sockets[i] = so;
    }

    for (unsigned j = 0; result == 0 && j < settings.connections; ++j) {
        G_SO_TASK& slot = tasks[j];
        int so = sockets[j];
        sockets[j] = -1;
        if (connect(so, reinterpret_cast<sockaddr*>(&addr_remote), addr_length(addr_remote)) != 0) {
            int e = errno;
            close(so);
            if (!settings.b_print_connections) wprintf(L":: connect(%u) ", slot.id);
            print_format_inline(e, L"connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)");
            // Only this slot is skipped.
            if (e == ECONNABORTED) continue;
            // Anything but a refusal ends the client role at once: the
            // slots already serving are ended by the bridge's end.
            if (e != ECONNREFUSED) return e;
            break;
        }
        int r;
        if (settings.transport == TRANSPORT_TCP) {
            set_keepalive(so);
            r = settings.b_tls ? slot.tls.new_client(so, g_tls_t::deadline_in(10000)) : slot.tls.new_client_raw(so);
        } else {
            r = slot.tls.new_client_raw(so);
        }
        if (r != 0) {
            // A stop during the handshake ends it: no failure of its own.
            b_stopped = shared.stop.requested();
            if (!b_stopped) wprintf(L":: new_client(%u)  failed  %i\n\n", slot.id, slot.tls.tls_error);
            slot.tls.end_session();
            break;
        }
        slot.b_active = true;
        slot.resume_r();
        ++started;
    }
    for (unsigned i = 0; i < settings.connections; ++i) {
        if (sockets[i] != -1) close(sockets[i]);
    }
    // Slots without a connection end.
    for (unsigned i = 0; i < settings.connections; ++i) {
        if (!tasks[i].b_active) {
            tasks[i].b_run = false;
            tasks[i].resume_r();
        }
    }
    for (unsigned i = 0; i < settings.connections; ++i) tasks[i].h_thread_r.wait();
    // The service ends with its last connection.
    shared.com.give_up();
    // No connection at all: the start failed.
    if (started == 0 && result == 0 && !b_stopped) result = -1;
    return started > 0 ? 0 : result;
}
