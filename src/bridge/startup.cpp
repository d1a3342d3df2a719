// Start-up and shutdown of the bridge, in three steps: start (the COM side,
// the page block, the published settings and the threads; or test mode),
// run (network.cpp: the network side until the service ends) and stop
// (the stop token, then every thread joined before what it uses is freed).
#include <errno.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <unistd.h>

#include "bridge/g_socket.h"
#include "bridge/http.h"
#include "endpoints/com.h"
#include "endpoints/line.h"
#include "runtime/console.h"
#include "runtime/deadline.h"
#include "tls/tls.h"

namespace {

constexpr uint64_t PAGE_ALIGN = 4096;  // every slot page starts on a 4 KiB boundary
constexpr uint64_t DEFAULT_PACKET = 65536;
constexpr uint64_t UDP_PAYLOAD_MAX = 65507;
constexpr uint64_t HANDSHAKE_ROOM = 16384;

uint64_t round_up(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

} // namespace

G_SOCKET::G_SOCKET(int argc, char** argv) : b_configured(false) {
    memset(&addr_local, 0, sizeof(addr_local));
    memset(&addr_remote, 0, sizeof(addr_remote));
    for (unsigned i = 0; i < G_SO_TASK_MAX; ++i) tasks[i].id = i;
    if (config(argc, argv) != 0) return;
    b_configured = true;
    start();
}

void G_SOCKET::start() {
    setlocale(LC_ALL, "bg_BG.utf8");
    start_tls();
    // A users file or CA that cannot be read stops the start, as a device
    // that cannot be opened does.
    if (start_access() != 0) return;

    // A COM peer or a console reader that goes away must end a write with
    // EPIPE, not end the program, whatever the COM side is.
    g_pipe::ignore_sigpipe();
    // The log first: a bridge that cannot keep its log does not start.
    if (settings.log_file != nullptr) {
        const int r = shared.log.open(settings.log_file);
        if (r != 0) {
            print_format_inline(-r, L"open(--log)");
            return;
        }
    }
    g_pipe& com = shared.com.h_pipe;
    if (cb_pipe) {
        if (cb_pipe_create) wprintf(L":: waiting for the pipe to connect...\n");
        com.create(cw_com_name, !cb_pipe_create);
        if (!com.b_open) {
            if (cb_pipe_create) {
                print_format_inline(com.err_read, L"G_SO_TASK::h_pipe.create(cw_com_name, !cb_pipe_create)");
            }
            return;
        }
    } else {
        g_com port;
        port.open_com(cw_com_name, c_baud_rate, c_byte_size, c_parity, c_stop_bits, 0, 20, !cb_test);
        if (!port.b_open) return;
        com.init_move(port);
    }
    // The line record: the command line's, and on a serial port what the
    // device put into effect of it.
    G_LINE line;
    line.baud = c_baud_rate;
    line.data_bits = c_byte_size;
    line.parity = G_PARITY_E(c_parity < 5 ? c_parity : 0);
    line.stop = G_STOP_E(c_stop_bits < 3 ? c_stop_bits : 0);
    if (!cb_pipe) g_line_read(com.h_write.h_fd.load(), line);
    shared.com.init_line(line, !cb_pipe, cw_com_name);

    if (cb_test) {
        test_loop();
        return;
    }

    uint64_t length = c_packet_length;
    if (length == 0 || length > mem.page_size) {
        length = DEFAULT_PACKET;
        c_packet_length = DEFAULT_PACKET;
    }
    uint64_t send_size = length;
    if (cso_protocol != 6) {
        send_size = length < UDP_PAYLOAD_MAX ? length : UDP_PAYLOAD_MAX;
        // Any datagram up to the largest one fits a receive page.
        length = DEFAULT_PACKET;
        c_packet_length = DEFAULT_PACKET;
    }
    // A receive page also holds a whole handshake request; a WebSocket
    // server's, the longest request and a /status answer behind it.
    const uint64_t least = cb_websocket ? G_HTTP_REQUEST_MAX + G_STATUS_REPLY_MAX : HANDSHAKE_ROOM;
    const uint64_t room = round_up(length > least ? length : least, PAGE_ALIGN);
    const uint64_t units = round_up(uint64_t(cw_connections) * room, mem.page_size) / mem.page_size;

    mem.b_verbose = true;
    mem.allocate_ram(units);
    if (mem.p_ram == nullptr) exit(1);
    char* block = static_cast<char*>(mem.p_ram);

    settings.b_listen = cb_listen;
    settings.b_websocket = cb_websocket;
    settings.b_datagram_client = !cb_listen && cso_protocol != 6;
    settings.b_forward = cb_forward;
    settings.b_print_connections = cb_print_connections;
    settings.b_print_once = cb_print_once;
    settings.frame_type = static_cast<uint32_t>(c_frame_type);
    settings.connections = cw_connections;
    settings.page_size_r = c_packet_length;
    settings.backlog = c_backlog;
    settings.stack_size = mem.alloc_granule;
    settings.origins = c_origins;
    if (gethostname(settings.host_name, sizeof(settings.host_name) - 1) != 0) settings.host_name[0] = 0;
    // The write right is the server's to share among its clients.
    shared.write_right.set_policy(cb_listen ? settings.write : G_POLICY_ALL);
    describe_com();
    shared.b_print_packets = cb_print_packets;
    shared.com.b_echo = cb_echo;
    shared.com.b_reopen = settings.b_reopen;
    shared.com.b_fifo = cb_pipe;
    shared.com.b_fifo_create = cb_pipe_create;
    shared.com.path = cw_com_name;

    uint64_t record_max = send_size > length ? send_size : length;
    // The gateway reads RTU replies as frames.
    if (settings.modbus.port != 0 && !settings.pack.b_on) {
        settings.pack.b_on = true;
        settings.pack.b_modbus = true;
    }
    if (settings.pack.b_on) {
        // A frame is one datagram, so over UDP it is cut at the largest.
        const uint64_t cap = cso_protocol != 6 ? send_size : PACK_MAX;
        if (settings.pack.max == 0 || settings.pack.max > cap) settings.pack.max = uint32_t(cap);
        if (record_max < settings.pack.max) record_max = settings.pack.max;
    }
    shared.com.pack = settings.pack;
    int e = shared.fan.init(c_backlog, record_max, settings.history);
    if (e != 0) {
        print_format_inline(e, L"mmap(fan-out ring)");
        exit(1);
    }
    for (unsigned i = 0; i < cw_connections; ++i) shared.fan.readers[i] = &tasks[i].conn.reader;
    for (unsigned i = 0; i < cw_connections; ++i) shared.clients[i] = &tasks[i].conn.status;
    if (settings.modbus.port != 0 && cb_listen) {
        shared.fan.readers[G_FANOUT::GATEWAY_READER] = &gateway.reader;
        shared.gateway = &gateway;
    }
    shared.started_ms = monotonic_ms();
    if (shared.log.is_open()) {
        shared.fan.readers[G_FANOUT::LOG_READER] = &shared.log.reader;
        shared.com.on_reload(&G_LOG_READER::reopen_hook, &shared.log);
    }
    // SIGHUP reads the --auth users again; a file that cannot be read
    // leaves the users in force.
    if (settings.auth_file != nullptr && cb_listen) {
        shared.com.on_reload(
            [](void* self) {
                G_SOCKET* bridge = static_cast<G_SOCKET*>(self);
                reload_auth(bridge->shared, bridge->settings);
            },
            this);
    }
    // Before any thread exists, so that every thread inherits the mask:
    // only the COM thread takes SIGTERM and SIGINT.
    G_COM_SIDE::block_signals();
    if (shared.stop.fd() == -1) {
        print_format_inline(errno, L"eventfd(stop)");
        stop();
        exit(1);
    }
    for (unsigned i = 0; i < cw_connections; ++i) {
        int r = tasks[i].init_task(&settings, &shared, block + i * room, room);
        if (r != 0) {
            print_format_inline(r, L"CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
            stop();
            exit(r);
        }
    }
    if (shared.log.is_open()) {
        const int l = shared.log.start(&shared.fan, record_max, mem.alloc_granule);
        if (l != 0) {
            print_format_inline(l, L"CreateThread(NULL, 0, log, this, 0, NULL)");
            stop();
            exit(l);
        }
    }
    int r = shared.com.start(&shared.fan, send_size, mem.alloc_granule);
    if (r != 0) {
        print_format_inline(r, L"CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
        stop();
        exit(r);
    }
}

void G_SOCKET::stop() {
    if (!b_configured) return;
    b_configured = false;
    // Every thread ends before the pages, the sockets and the COM handle
    // it may still use are released.
    shared.com.give_up();
    for (unsigned i = G_SO_TASK_MAX; i-- > 0;) tasks[i].stop_thread();
    shared.com.stop();
    // After the COM thread, which may still wake the gateway's reader.
    gateway.stop();
    // Every writer of the ring has ended: the log writes what is left.
    shared.log.stop();
    int so = shared.so_listen.exchange(-1);
    if (so != -1) close(so);
    g_tls_t::free_ctx();
    shared.fan.free_ring();
    mem.free_ram();
}

G_SOCKET::~G_SOCKET() {
    stop();
}

// The server role offers TLS whenever the one file (chain and key) loads,
// with or without -t; -t only makes client connections run TLS.
void G_SOCKET::start_tls() {
    if (cb_listen) {
        g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    } else if (cb_tls) {
        g_tls_t::init_ctx(G_TLS_MODE_CLIENT);
    }
    g_tls_t::load_cer("brantlow.pem", "brantlow.pem", G_TLS_MODE_SERVER);
}

// What the web console shows as the far side: the device and its line
// settings, or the FIFO pair's name.
void G_SOCKET::describe_com() {
    if (cb_pipe) {
        snprintf(settings.bridging, sizeof(settings.bridging), "FIFO %s", cw_com_name);
        return;
    }
    static const char parity[] = {'N', 'O', 'E', 'M', 'S'};
    static const char* const stops[] = {"1", "1.5", "2"};
    snprintf(settings.bridging, sizeof(settings.bridging), "%s %u %u%c%s", cw_com_name, unsigned(c_baud_rate),
             unsigned(c_byte_size), parity[c_parity < 5 ? c_parity : 0], stops[c_stop_bits < 3 ? c_stop_bits : 0]);
}

// Test mode: the COM port's bytes one by one on standard error, until the
// port fails or ends.
void G_SOCKET::test_loop() {
    for (;;) {
        char byte = 0;
        int64_t n = shared.com.h_pipe.read(&byte, 1);
        if (n > 0) {
            if (write(2, &byte, 1) < 0) {
                // Standard error gone: the bytes have nowhere to go, keep reading.
            }
            continue;
        }
        if (n == 0) {
            // End of file: no more bytes can come, so test mode is over.
            wprintf(L"!! h_pipe.read()  end of file: the COM port was closed\n\n");
            return;
        }
        print_format_inline(shared.com.h_pipe.err_read, L"G_SO_TASK::h_pipe.read()");
        return;
    }
}
