// The command line: the argument scan, the corrections, the summary and the
// decision whether the bridge can start.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "bridge/options.h"
#include "tls/tls.h"

namespace {

constexpr uint64_t DEFAULT_BACKLOG = 4u << 20;
// Below this a client could be cut for one ordinary burst.
constexpr uint64_t MIN_BACKLOG = 65536;

// Positions in G_OPTIONS; the scan finds an entry there and acts by its position.
enum G_OPTION_ID : unsigned {
    OPT_LISTEN, OPT_PORT, OPT_IP, OPT_CONNECTIONS, OPT_PRINT, OPT_ONCE, OPT_VERBOSE,
    OPT_QUIET, OPT_LENGTH, OPT_UDP, OPT_WEBSOCKET, OPT_WEBSOCKET_W, OPT_TEXT, OPT_BINARY,
    OPT_ECHO, OPT_NO_ECHO, OPT_TLS, OPT_FORWARD, OPT_NO_FORWARD, OPT_TEST, OPT_DEVICE,
    OPT_PIPE, OPT_PIPE_CREATE, OPT_BAUD, OPT_BYTE_SIZE, OPT_5BITS, OPT_6BITS, OPT_7BITS,
    OPT_8BITS, OPT_PARITY, OPT_NO_PARITY, OPT_ODD_PARITY, OPT_EVEN_PARITY, OPT_MARK_PARITY,
    OPT_SPACE_PARITY, OPT_STOP_BITS, OPT_ONE_STOP, OPT_ONE5_STOP, OPT_TWO_STOP, OPT_BACKLOG, OPT_ORIGIN, OPT_COUNT
};

// "Converted the way atoi does": blanks, sign, digits; 0 without digits.
// strtol is atoi's defined-behaviour form; the low 32 bits are kept.
int to_int(const char* text) {
    return static_cast<int>(strtol(text, nullptr, 10));
}

// Text fields hold at most 63 characters and are always terminated.
void copy_text(char (&field)[64], const char* text) {
    strncpy(field, text, sizeof(field) - 1);
    field[sizeof(field) - 1] = 0;
}

} // namespace

const G_OPTION G_OPTIONS[] = {
    {'l', "listen", false},       {'p', nullptr, true},         {'s', nullptr, true},
    {'c', nullptr, true},         {'P', "print", false},        {'O', "once", false},
    {'v', "verbose", false},      {'q', "quiet", false},        {'L', nullptr, true},
    {'u', "udp", false},          {'w', "websocket", false},    {'W', nullptr, false},
    {'a', "text", false},         {'b', "binary", false},       {'e', "echo", false},
    {'E', "no-echo", false},      {'t', "tls", false},          {'F', "forward", false},
    {'N', "no-forward", false},   {'T', "test", false},         {'f', nullptr, true},
    {'i', nullptr, true},         {'I', nullptr, true},         {'r', nullptr, true},
    {'B', nullptr, true},         {0, "5bits", false},          {0, "6bits", false},
    {0, "7bits", false},          {0, "8bits", false},          {'y', nullptr, true},
    {0, "no-parity", false},      {0, "odd-parity", false},     {0, "even-parity", false},
    {0, "mark-parity", false},    {0, "space-parity", false},   {'S', nullptr, true},
    {0, "one-stop", false},       {0, "one5-stop", false},      {0, "two-stop", false},
    {0, "backlog", true},         {0, "origin", true},
};
const unsigned G_OPTIONS_COUNT = sizeof(G_OPTIONS) / sizeof(G_OPTIONS[0]);
static_assert(sizeof(G_OPTIONS) / sizeof(G_OPTIONS[0]) == OPT_COUNT, "one entry per option");

void G_SOCKET::apply_option(unsigned option, const char* value) {
    switch (option) {
    case OPT_LISTEN: cb_listen = true; break;
    case OPT_PORT: cw_port_local = static_cast<uint16_t>(to_int(value)); break;
    case OPT_IP: copy_text(c_ip_local, value); break;
    case OPT_CONNECTIONS: cw_connections = static_cast<uint16_t>(to_int(value)); break;
    case OPT_PRINT: cb_print_packets = true; break;
    case OPT_ONCE: cb_print_once = true; break;
    case OPT_VERBOSE: cb_verbose = true; break;
    case OPT_QUIET:
        cb_print_connections = false;
        cb_echo = false;
        cb_print_packets = false;
        break;
    // The 32-bit result read as unsigned: -1 is a huge length, not a negative one.
    case OPT_LENGTH: c_packet_length = static_cast<uint32_t>(to_int(value)); break;
    case OPT_UDP:
        cso_type = 2;
        cso_protocol = 17;
        break;
    case OPT_WEBSOCKET:
    case OPT_WEBSOCKET_W:
        cb_websocket = true;
        c_frame_type = 0;
        break;
    case OPT_TEXT:
        cb_websocket = true;
        c_frame_type = 1;
        break;
    case OPT_BINARY:
        cb_websocket = true;
        c_frame_type = 2;
        break;
    case OPT_ECHO: cb_echo = true; break;
    case OPT_NO_ECHO: cb_echo = false; break;
    case OPT_TLS: cb_tls = true; break;
    case OPT_FORWARD: cb_forward = true; break;
    case OPT_NO_FORWARD: cb_forward = false; break;
    case OPT_TEST: cb_test = true; break;
    case OPT_DEVICE:
        cw_com_name = value;
        cb_pipe = false;
        cb_pipe_create = false;
        break;
    case OPT_PIPE:
        cw_com_name = value;
        cb_pipe = true;
        cb_pipe_create = false;
        break;
    case OPT_PIPE_CREATE:
        cw_com_name = value;
        cb_pipe = true;
        cb_pipe_create = true;
        break;
    case OPT_BAUD: c_baud_rate = static_cast<uint32_t>(to_int(value)); break;
    case OPT_BYTE_SIZE: c_byte_size = static_cast<uint8_t>(to_int(value)); break;
    case OPT_5BITS: c_byte_size = 5; break;
    case OPT_6BITS: c_byte_size = 6; break;
    case OPT_7BITS: c_byte_size = 7; break;
    case OPT_8BITS: c_byte_size = 8; break;
    case OPT_PARITY: c_parity = static_cast<uint8_t>(to_int(value)); break;
    case OPT_NO_PARITY: c_parity = 0; break;
    case OPT_ODD_PARITY: c_parity = 1; break;
    case OPT_EVEN_PARITY: c_parity = 2; break;
    case OPT_MARK_PARITY: c_parity = 3; break;
    case OPT_SPACE_PARITY: c_parity = 4; break;
    case OPT_STOP_BITS: c_stop_bits = static_cast<uint8_t>(to_int(value)); break;
    case OPT_ONE_STOP: c_stop_bits = 0; break;
    case OPT_ONE5_STOP: c_stop_bits = 1; break;
    case OPT_TWO_STOP: c_stop_bits = 2; break;
    case OPT_BACKLOG: c_backlog = strtoull(value, nullptr, 10); break;
    case OPT_ORIGIN: c_origins = value; break;
    default: break;
    }
}

int G_SOCKET::config(int argc, char** argv) {
    cb_test = false;
    cb_echo = true;
    cb_forward = true;
    cb_websocket = false;
    c_frame_type = 0;
    cb_print_connections = true;
    cb_listen = false;
    cb_verbose = false;
    cb_print_once = false;
    cb_print_packets = false;
    cb_pipe = false;
    cb_pipe_create = false;
    memset(c_ip_local, 0, sizeof(c_ip_local));
    memset(c_ip_remote, 0, sizeof(c_ip_remote));
    cw_port_local = 0;
    cw_port_remote = 0;
    cw_connections = 0;
    c_packet_length = 0;
    c_backlog = DEFAULT_BACKLOG;
    c_origins = nullptr;
    cso_type = 1;
    cso_protocol = 6;
    cb_tls = false;
    cw_com_name = "/dev/ttyS0";
    c_baud_rate = 115200;
    c_byte_size = 8;
    c_parity = 0;
    c_stop_bits = 0;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (c_ip_remote[0] == 0) {
                copy_text(c_ip_remote, arg);
            } else if (cw_port_remote == 0) {
                cw_port_remote = static_cast<uint16_t>(to_int(arg));
            }
            continue;
        }
        int start = 1;
        if (arg[1] == '-') {
            bool matched = false;
            const char* eq = strchr(arg + 2, '=');
            const size_t name_n = eq != nullptr ? size_t(eq - (arg + 2)) : strlen(arg + 2);
            for (unsigned k = 0; k < G_OPTIONS_COUNT && !matched; ++k) {
                const char* name = G_OPTIONS[k].p_long;
                if (name == nullptr || strlen(name) != name_n || strncasecmp(arg + 2, name, name_n) != 0) continue;
                if (!G_OPTIONS[k].b_value) {
                    if (eq != nullptr) continue;
                    apply_option(k, nullptr);
                } else if (eq != nullptr) {
                    apply_option(k, eq + 1);
                } else if (i + 1 < argc) {
                    apply_option(k, argv[++i]);
                }
                matched = true;
            }
            if (matched) continue;
            // An unknown long name is read as a bundle of letters.
            start = 2;
        }
        for (int c = start; arg[c] != 0; ++c) {
            unsigned k = 0;
            while (k < G_OPTIONS_COUNT && (G_OPTIONS[k].c_short == 0 || G_OPTIONS[k].c_short != arg[c])) ++k;
            if (k == G_OPTIONS_COUNT) continue;
            if (!G_OPTIONS[k].b_value) {
                apply_option(k, nullptr);
                continue;
            }
            if (arg[c + 1] != 0) {
                apply_option(k, arg + c + 1);
            } else if (i + 1 < argc) {
                apply_option(k, argv[++i]);
            }
            break;
        }
    }

    if (cb_listen) {
        g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    } else if (cb_tls) {
        g_tls_t::init_ctx(G_TLS_MODE_CLIENT);
    }
    // One file serves as the chain and the key; without it TLS is simply not offered.
    g_tls_t::load_cer("brantlow.pem", "brantlow.pem", G_TLS_MODE_SERVER);

    if (cw_connections == 0) cw_connections = cb_listen ? G_SO_TASK_MAX : 1;
    if (cso_protocol != 6) {
        cb_websocket = false;
        if (cb_listen) cw_connections = 1;
        if (c_packet_length == 0) c_packet_length = 1472;
        if (c_packet_length > 65507) c_packet_length = 65507;
    }
    if (cw_connections > G_SO_TASK_MAX) {
        cw_connections = G_SO_TASK_MAX;
        wprintf(L"!! G_SOCKET::config()  number of connections reduced to: %u\n\n", G_SO_TASK_MAX);
    }
    if (c_byte_size < 5 || c_byte_size > 8) {
        c_byte_size = 8;
        wprintf(L"!! G_SOCKET::config()  byte size corrected: %u\n\n", 8u);
    }
    if (c_parity >= 5) {
        c_parity = 0;
        wprintf(L"!! G_SOCKET::config()  parity value corrected: %u\n\n", 0u);
    }
    if (c_stop_bits >= 3) {
        c_stop_bits = 0;
        wprintf(L"!! G_SOCKET::config()  number of stop bits corrected: %u\n\n", 0u);
    }
    if (cb_print_once) cb_print_packets = true;
    if (c_backlog < MIN_BACKLOG) {
        c_backlog = MIN_BACKLOG;
        wprintf(L"!! G_SOCKET::config()  backlog corrected: %llu\n\n", static_cast<unsigned long long>(MIN_BACKLOG));
    }

    if (cb_verbose) {
        wprintf(L":: config ::\n");
        wprintf(L"  print:%u, print_once:%u, listen:%u, websocket:%u, connections:%u\n",
                unsigned(cb_print_packets), unsigned(cb_print_once), unsigned(cb_listen),
                unsigned(cb_websocket), unsigned(cw_connections));
        wprintf(L"  echo:%u, verbose:%u, quiet:%u, packet_length:%llu\n", unsigned(cb_echo),
                unsigned(cb_verbose), unsigned(!cb_print_connections),
                static_cast<unsigned long long>(c_packet_length));
        wprintf(L"  forward:%u, so_type:%u, so_protocol:%u\n", unsigned(cb_forward), unsigned(cso_type),
                unsigned(cso_protocol));
        wprintf(L"  addr_local  %s:%u\n", c_ip_local, unsigned(cw_port_local));
        wprintf(L"  addr_remote %s:%u\n\n", c_ip_remote, unsigned(cw_port_remote));
        wprintf(L":: ------ ::\n");
    }

    if (cb_test) return 0;
    if (cb_listen && cw_port_local != 0) return 0;
    if (c_ip_remote[0] != 0 && cw_port_remote != 0) return 0;
    return -1;
}
