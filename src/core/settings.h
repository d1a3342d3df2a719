// The one settings record: the option rows (bridge/config.cpp) write it
// from the command line, start-up settles what the line left open, and
// from then on every thread reads it and none writes it.
//
// The small option records of the front-ends live here too, so that the
// record needs nothing above the core.
#pragma once

#include <cstdint>

#include "announce/announce_args.h"
#include "core/policy.h"
#include "endpoints/line.h"
#include "pack/pack.h"

// Connections one bridge serves at most (-c is reduced to it).
constexpr unsigned G_CONNECTIONS_MAX = 31;

// The transport of the bridge's own sockets (-u: UDP).
enum G_TRANSPORT_E : uint8_t {
    TRANSPORT_TCP,
    TRANSPORT_UDP,
};
// The socket type and IP protocol that socket(2) takes for it.
int transport_socket_type(G_TRANSPORT_E t);
int transport_protocol(G_TRANSPORT_E t);

// What a client that authenticated neither over HTTP nor over TLS may do.
enum G_PLAIN_E : uint8_t {
    G_PLAIN_REFUSE,  // closed
    G_PLAIN_RO,      // served as a viewer
    G_PLAIN_RW,      // served as without authentication
};

// The Modbus TCP gateway (--modbus-tcp ...).
struct G_MODBUS_CONFIG {
    uint16_t port = 0;             // 0: no gateway
    uint32_t timeout_ms = 1000;    // a request's reply (--modbus-timeout)
    uint32_t turnaround_ms = 100;  // after a broadcast (--modbus-turnaround)
    uint32_t retries = 0;          // a request sent again after a timeout (--modbus-retries)
};

// The MQTT front-end (--mqtt...).
enum G_MQTT_PAYLOAD_E : uint8_t { MQTT_PAYLOAD_RAW, MQTT_PAYLOAD_HEX, MQTT_PAYLOAD_BASE64, MQTT_PAYLOAD_JSON };
enum G_MQTT_ROLE_E : uint8_t { MQTT_ROLE_RO, MQTT_ROLE_RW };

struct G_MQTT_URL {
    bool b_tls = false;
    char host[256] = {};
    uint16_t port = 0;
};

struct G_MQTT_SETTINGS {
    const char* url_text = nullptr;  // --mqtt as given; null: no MQTT front-end
    G_MQTT_URL url;
    const char* ca_file = nullptr;    // --mqtt-ca; null: the system store
    const char* auth_file = nullptr;  // --mqtt-auth, one user:password line
    const char* cert_file = nullptr;  // --mqtt-cert, chain and key in one file
    const char* topic = nullptr;      // --mqtt-topic; null: tarvelin/HOSTNAME/DEVICE
    uint8_t qos = 0;
    G_MQTT_ROLE_E role = MQTT_ROLE_RO;
    G_MQTT_PAYLOAD_E payload = MQTT_PAYLOAD_RAW;
};

// A field whose option row names a default (the device, the line
// settings, the backlog, ...) starts from that row's value, not from the
// one here. Texts point into the arguments unless they are arrays.
struct G_SETTINGS {
    // What the command line asked for.
    bool b_test = false;              // test mode: copy the COM port to standard error, no network
    bool b_echo = true;               // echo the COM port's bytes on standard error
    bool b_forward = true;            // a client's bytes go to the other clients too
    bool b_websocket = false;         // offer accepted connections the WebSocket handshake
    uint32_t frame_type = 0;          // outgoing frames: 0 auto (text when it is text), 1 text, 2 binary
    bool b_print_connections = true;  // print the connection lines; false: quiet
    bool b_listen = false;            // server role: accept loop, else client loop
    bool b_verbose = false;           // -v: the configuration summary, a line per web console request
    bool b_print_once = false;        // print only the first received packet
    bool b_print_packets = false;     // print received packets
    bool b_pipe = false;              // the COM side is a FIFO pair, not a serial port
    bool b_pipe_create = false;       // create the FIFO pair rather than open it
    char ip_local[64] = {};           // source address (-s)
    char ip_remote[64] = {};          // server address
    uint16_t port_local = 0;          // source port; the listening port of the server
    uint16_t port_remote = 0;         // server port
    uint16_t connections = 0;         // working slots: the first `connections`; 0 until settled
    uint64_t page_size_r = 0;         // packet length (-L), the bytes of one receive; 0 until settled
    uint64_t backlog = 0;             // a reader further behind the fastest is cut off
    const char* origins = nullptr;    // browser origins allowed besides the page's own (--origin)
    G_TRANSPORT_E transport = TRANSPORT_TCP;
    bool b_tls = false;                    // client connections run TLS
    const char* com_name = nullptr;        // serial device or pipe name
    uint32_t c_baud_rate = 0;              // serial speed
    uint8_t c_byte_size = 0;               // serial data bits, 5..8
    uint8_t c_parity = 0;                  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t c_stop_bits = 0;               // 0 one, 1 one and a half, 2 two
    // The line these ask for, once the corrections put them in range.
    G_LINE asked_line() const {
        G_LINE l;
        l.baud = c_baud_rate;
        l.data_bits = c_byte_size;
        l.parity = G_PARITY_E(c_parity);
        l.stop = G_STOP_E(c_stop_bits);
        return l;
    }
    bool b_raw_http = false;               // a plain server serves HTTP requests as bytes too
    bool b_plain_login = false;            // take logins over plain HTTP on a port that offers TLS (--plain-login)
    G_POLICY_E control = G_POLICY_ALL;     // who may change the line (--control)
    G_POLICY_E write = G_POLICY_ALL;       // whose bytes reach COM and the others (--write)
    const char* auth_file = nullptr;       // browser logins, name:role:hash lines (--auth)
    const char* client_ca_file = nullptr;  // CA that TLS client certificates must chain to (--client-ca)
    G_PLAIN_E plain = G_PLAIN_REFUSE;      // unauthenticated clients under --auth/--client-ca (--plain)
    bool b_plain_given = false;            // --plain was given (it means nothing without logins)
    bool b_reopen = false;                 // wait for a lost COM port instead of ending (--reopen)
    bool b_keep_line = false;              // the line clients set stays when they leave (--keep-line)
    uint64_t history = 0;                  // bytes of COM output a new client gets first (--history)
    const char* log_file = nullptr;        // session log (--log)
    bool b_shared_device = false;          // --shared-device: no flock, no TIOCEXCL
    bool b_help = false;                   // --help: the usage text, nothing started
    bool b_version = false;                // --version: the version, nothing started
    G_PACK_RULES pack;                     // where COM frames end (--pack); off by default
    G_MODBUS_CONFIG modbus;                // the Modbus TCP gateway (--modbus-tcp ...)
    G_MQTT_SETTINGS mqtt;                  // the MQTT front-end (--mqtt...)
    G_ANNOUNCE_OPTS announce;              // DNS-SD (--announce ...; announce/announce_args.h)

    // What start-up adds before the threads start.
    bool b_datagram_client = false;  // client lines show "UDP"
    uint64_t stack_size = 0;         // stack of every thread started here
    char host_name[256] = {};        // this machine's name, a Host the web console answers to
};

// A backlog below this could cut a client for one ordinary burst.
constexpr uint64_t G_BACKLOG_MIN = 65536;
// The largest UDP payload over IPv4, and the packet length UDP starts from
// (an Ethernet frame's payload less the IPv4 and UDP headers).
constexpr uint64_t G_UDP_PAYLOAD_MAX = 65507;
constexpr uint64_t G_UDP_PACKET_DEFAULT = 1472;

// The corrections that are told on the console, one bit each, in the
// order they are told.
enum G_CORRECTION_E : uint32_t {
    CORRECTED_CONNECTIONS = 1u << 0,  // -c above G_CONNECTIONS_MAX
    CORRECTED_BYTE_SIZE = 1u << 1,    // -B outside 5..8: 8
    CORRECTED_PARITY = 1u << 2,       // -y above 4: none
    CORRECTED_STOP_BITS = 1u << 3,    // -S above 2: one
    NOTED_PLAIN_UNUSED = 1u << 4,     // --plain without --auth or --client-ca (nothing changed)
    CORRECTED_BACKLOG = 1u << 5,      // --backlog below G_BACKLOG_MIN
};

// Settles what a scanned command line left open or out of range: the
// connection count for the role, UDP's packet length and its lone server
// connection, the line settings, --once implying --print, the backlog.
// Pure: it prints nothing and returns the G_CORRECTION_E bits of what the
// console is to be told.
uint32_t settings_correct(G_SETTINGS& s);
