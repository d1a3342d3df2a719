// Start-up and shutdown of the bridge: the COM side, the page block, the
// published settings and the threads; test mode; the orderly end.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <sys/eventfd.h>
#include <unistd.h>

#include "bridge/g_socket.h"
#include "endpoints/com.h"
#include "runtime/console.h"
#include "tls/tls.h"

namespace {

constexpr uint64_t PAGE_ALIGN = 4096;  // every slot page starts on a 4 KiB boundary
constexpr uint64_t DEFAULT_PACKET = 65536;
constexpr uint64_t UDP_PAYLOAD_MAX = 65507;

uint64_t round_up(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

} // namespace

G_SOCKET::G_SOCKET(int argc, char** argv) : b_configured(false) {
    memset(&addr_local, 0, sizeof(addr_local));
    memset(&addr_remote, 0, sizeof(addr_remote));
    if (config(argc, argv) != 0) return;
    b_configured = true;
    setlocale(LC_ALL, "bg_BG.utf8");

    // A COM peer or a console reader that goes away must end a write with
    // EPIPE, not end the program, whatever the COM side is.
    g_pipe::ignore_sigpipe();
    if (cb_pipe) {
        if (cb_pipe_create) wprintf(L":: waiting for the pipe to connect...\n");
        G_SO_TASK::h_pipe.create(cw_com_name, !cb_pipe_create);
        if (!G_SO_TASK::h_pipe.b_open) {
            if (cb_pipe_create) {
                print_format_inline(G_SO_TASK::h_pipe.err_read,
                                    L"G_SO_TASK::h_pipe.create(cw_com_name, !cb_pipe_create)");
            }
            return;
        }
    } else {
        g_com com;
        com.open_com(cw_com_name, c_baud_rate, c_byte_size, c_parity, c_stop_bits, 0, 20, !cb_test);
        if (!com.b_open) return;
        G_SO_TASK::h_pipe.init_move(com);
    }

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
    const uint64_t slot_size = round_up(length, PAGE_ALIGN);
    const uint64_t units = round_up((uint64_t(cw_connections) + 1) * slot_size, mem.page_size) / mem.page_size;

    mem.b_verbose = true;
    mem.allocate_ram(2 * units);
    if (mem.p_ram == nullptr) exit(1);
    char* block = static_cast<char*>(mem.p_ram);
    char* upper = block + units * mem.page_size;

    G_SO_TASK::b_websocket = cb_websocket;
    G_SO_TASK::b_listen = cb_listen;
    G_SO_TASK::b_verbose = cb_verbose;
    G_SO_TASK::b_print_connections = cb_print_connections;
    G_SO_TASK::b_print_packets = cb_print_packets;
    G_SO_TASK::b_print_once = cb_print_once;
    G_SO_TASK::b_echo = cb_echo;
    G_SO_TASK::stack_size = mem.alloc_granule;
    G_SO_TASK::tasks = cb_forward ? &tasks[0] : nullptr;
    G_SO_TASK::w_connections = cw_connections;
    G_SO_TASK::page_size_r = c_packet_length;
    G_SO_TASK::page_size_w = send_size;

    for (unsigned i = 0; i < cw_connections; ++i) {
        tasks[i].ws.cw_frame_type = static_cast<uint32_t>(c_frame_type);
        tasks[i].p_page_r = upper + i * slot_size;
        tasks[i].p_page_w = block + i * slot_size;
        tasks[i].init_task();
    }
    G_SO_TASK::pCOM = block + cw_connections * slot_size;
    G_SO_TASK::fd_wake_c = eventfd(0, EFD_CLOEXEC);
    G_SO_TASK::fd_ready_c = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    G_SO_TASK::init_COM(&tasks[0]);
}

G_SOCKET::~G_SOCKET() {
    if (b_configured) {
        b_configured = false;
        // Accept failures caused by the end itself are not reported.
        G_SO_TASK::b_stop = true;
        // Every thread ends before the pages, the sockets and the COM handle
        // it may still use are released.
        for (unsigned i = G_SO_TASK_MAX; i-- > 0;) tasks[i].stop_thread();
        G_SO_TASK::stop_COM();
        int so = G_SO_TASK::so_listen.exchange(-1);
        if (so != -1) close(so);
        g_tls_t::free_ctx();
        mem.free_ram();
    }
}

// Test mode: the COM port's bytes one by one on standard error, until the
// port fails or ends.
void G_SOCKET::test_loop() {
    for (;;) {
        char byte = 0;
        int64_t n = G_SO_TASK::h_pipe.read(&byte, 1);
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
        print_format_inline(G_SO_TASK::h_pipe.err_read, L"G_SO_TASK::h_pipe.read()");
        return;
    }
}
