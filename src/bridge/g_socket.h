// The bridge object: the command line, the slots of the byte-stream
// server (server/slot.h), the gateway and the announcer, started and
// stopped by main.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "announce/announcer.h"
#include "bridge/shared.h"
#include "modbus/gateway.h"
#include "runtime/mem.h"
#include "server/slot.h"

// The gateway's masters have write right bits of their own, after the slots'.
static_assert(G_WRITE_RIGHT::MASTER_SEAT + G_MODBUS_GATEWAY::MASTERS_MAX <= G_WRITE_RIGHT::SEATS_MAX,
              "a write right bit per master");
// The front-ends' turn ids come after the front slots', each its own.
static_assert(G_ID_MQTT.turn == G_SO_TASK_MAX + G_FRONT_MAX && G_ID_GATEWAY.turn > G_ID_MQTT.turn &&
                  G_ID_GATEWAY.turn < 64,
              "a COM turn bit for each front-end, nobody else's");

// The command line as the option rows (options.h) produce it, built anew
// by every scan. A field whose row names a default (the device, the line
// settings, the backlog) starts from that row's value, not from the one here.
struct G_CONFIG {
    bool cb_test = false;               // test mode: copy the COM port to standard error, no network
    bool cb_echo = true;                // echo the COM port's bytes on standard error
    bool cb_forward = true;             // forward one client's data to the other clients
    bool cb_websocket = false;          // the server speaks WebSocket
    int32_t c_frame_type = 0;           // frames sent: 0 auto (text when it is text), 1 text, 2 binary
    bool cb_print_connections = true;   // print connection events; false: quiet
    bool cb_listen = false;             // server role; otherwise client role
    bool cb_verbose = false;            // print the configuration summary
    bool cb_print_once = false;         // print only the first packet
    bool cb_print_packets = false;      // print received packets
    bool cb_pipe = false;               // the COM side is a FIFO pair, not a serial port
    bool cb_pipe_create = false;        // create the FIFO pair rather than open it
    char c_ip_local[64] = {};           // source IPv4 address, dotted
    char c_ip_remote[64] = {};          // server IPv4 address, dotted
    uint16_t cw_port_local = 0;         // source port; the listening port of the server
    uint16_t cw_port_remote = 0;        // server port
    uint16_t cw_connections = 0;        // slots in use
    uint64_t c_packet_length = 0;       // packet length; 0 until settled
    uint64_t c_backlog = 0;             // bytes a client may fall behind the fastest one
    const char* c_origins = nullptr;    // --origin list; null: the page's own origin only
    uint32_t cso_type = 1;              // socket type: 1 stream, 2 datagram
    uint32_t cso_protocol = 6;          // 6 TCP, 17 UDP
    bool cb_tls = false;                // client connections run TLS
    const char* cw_com_name = nullptr;  // serial device or pipe name; points into the arguments
    uint32_t c_baud_rate = 0;           // serial speed
    uint8_t c_byte_size = 0;            // serial data bits, 5..8
    uint8_t c_parity = 0;               // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t c_stop_bits = 0;            // 0 one, 1 one and a half, 2 two
    // The line these ask for, once the corrections put them in range.
    G_LINE asked_line() const {
        G_LINE l;
        l.baud = c_baud_rate;
        l.data_bits = c_byte_size;
        l.parity = G_PARITY_E(c_parity);
        l.stop = G_STOP_E(c_stop_bits);
        return l;
    }
    bool cb_plain_given = false;    // --plain was given (it means nothing without logins)
    bool cb_help = false;           // --help: the usage text, nothing started
    bool cb_version = false;        // --version: the version, nothing started
    G_SETTINGS settings;            // what the slots read; the rows fill the newer options
    G_ANNOUNCE_OPTS announce;       // --announce, --announce-name, --announce-interface
    bool cb_shared_device = false;  // --shared-device: no flock, no TIOCEXCL
};

// What config made of a command line.
enum G_CONFIG_E : int {
    CONFIG_START = 0,     // the bridge can start
    CONFIG_USAGE = -1,    // incomplete, or --help: the usage text
    CONFIG_REFUSED = -2,  // refused with its line: the usage text, and a failure
    CONFIG_VERSION = -3,  // --version
};

// The bridge object: the command line it was started with, the slots, the
// page block and the socket addresses.
class G_SOCKET : public G_CONFIG {
public:
    G_MEM mem;                       // the one block holding every page
    G_SHARED shared;                 // what the slots share
    G_SO_TASK tasks[G_SO_TASK_MAX];  // the slots, numbered in array order
    G_MODBUS_GATEWAY gateway;        // --modbus-tcp; idle without it
    G_SO_TASK front[G_FRONT_MAX];    // a WebSocket server's front, numbered after them
    unsigned front_n = 0;            // front slots in use
    G_ANNOUNCER announcer;           // DNS-SD, with --announce
    bool b_configured;               // config accepted the command line
    G_CONFIG_E config_result;        // what config made of it
    bool b_started = false;          // start got through every step (test mode: its loop ended)
    sockaddr_storage addr_local;     // local address to bind
    sockaddr_storage addr_remote;    // server address to connect to

    G_SOCKET(int argc, char** argv);
    ~G_SOCKET();
    G_SOCKET(const G_SOCKET&) = delete;
    G_SOCKET& operator=(const G_SOCKET&) = delete;

    G_CONFIG_E config(int argc, char** argv);
    // The three steps. start: the COM side, the pages and every thread (a
    // failure to start a thread is reported, and the process exits with
    // its status once the others are stopped); init: the network side
    // until the service ends, 0 or -1 when the bridge could not start or
    // serve (its report printed); stop: the stop token, every thread joined,
    // then everything released. Each runs on the main thread.
    void start();
    int init();
    void stop();
    int start_server();
    int start_client();
    G_SO_TASK* get_free_server();

private:
    void start_tls();
    int start_access();
    void test_loop();
    int set_socket_options(int so);
    int bind_server(int& so);
    int start_mqtt();
};

// Prints the usage text with the program name; 0.
int help(const char* name);
