// What every slot and connection of the bridge shares: the settings,
// written once before any thread starts, and the state owned by the bridge
// (stop token, COM side, ring, session log, counters).
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/auth.h"
#include "bridge/com_side.h"
#include "bridge/fanout.h"
#include "bridge/log_reader.h"
#include "bridge/status.h"
#include "bridge/stop.h"
#include "bridge/write_right.h"
#include "modbus/gateway.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_options.h"

// What a client that authenticated neither over HTTP nor over TLS may do.
enum G_PLAIN_E : uint8_t {
    G_PLAIN_REFUSE,  // closed
    G_PLAIN_RO,      // served as a viewer
    G_PLAIN_RW,      // served as without authentication
};

// Who a server connection is, as classification found it; the data phase
// reads it (a viewer's bytes are its to drop). Reset at every accept.
struct G_PEER_ID {
    G_ROLE_E role = ROLE_RW;              // ROLE_RO: a viewer
    char name[G_AUTH_NAME_MAX + 1] = {};  // the login or certificate CN; empty when none
    bool b_authenticated = false;         // over HTTP Basic or a client certificate
};

// What the slots need of the command line: filled once at start-up,
// read-only while the threads run.
struct G_SETTINGS {
    bool b_listen = false;                 // server role: accept loop, else client loop
    bool b_websocket = false;              // offer accepted connections the WebSocket handshake
    bool b_datagram_client = false;        // client lines show "UDP"
    bool b_forward = true;                 // a client's bytes go to the other clients too
    bool b_print_connections = true;       // print the connection lines
    bool b_print_once = false;             // print only the first received packet
    bool b_raw_http = false;               // a plain server serves HTTP requests as bytes too
    bool b_verbose = false;                // -v: a line for each web console request too
    uint32_t frame_type = 0;               // outgoing frames: 0 auto, 1 text, 2 binary
    uint16_t connections = 0;              // working slots: the first `connections`
    uint64_t page_size_r = 0;              // bytes of one receive
    uint64_t backlog = 0;                  // a reader further behind the fastest is cut off
    uint64_t stack_size = 0;               // stack of every thread started here
    const char* origins = nullptr;         // browser origins allowed besides the page's own
    char host_name[256] = {};              // this machine's name, a Host the web console answers to
    bool b_plain_login = false;            // take logins over plain HTTP on a port that offers TLS (--plain-login)
    char bridging[192] = {};               // what the web console shows as the far side
    G_POLICY_E control = G_POLICY_ALL;     // who may change the line (--control)
    G_POLICY_E write = G_POLICY_ALL;       // whose bytes reach COM and the others (--write)
    const char* auth_file = nullptr;       // browser logins, name:role:hash lines (--auth)
    const char* client_ca_file = nullptr;  // CA that TLS client certificates must chain to (--client-ca)
    G_PLAIN_E plain = G_PLAIN_REFUSE;      // unauthenticated clients under --auth/--client-ca (--plain)
    bool b_reopen = false;                 // wait for a lost COM port instead of ending (--reopen)
    bool b_keep_line = false;              // the line clients set stays when they leave (--keep-line)
    uint64_t history = 0;                  // bytes of COM output a new client gets first (--history)
    const char* log_file = nullptr;        // session log (--log)
    G_PACK_RULES pack;                     // where COM frames end (--pack); off by default
    G_MODBUS_CONFIG modbus;                // the Modbus TCP gateway (--modbus-tcp ...)
    G_MQTT_SETTINGS mqtt;                  // the MQTT front-end (--mqtt...)
};

class G_SO_TASK;

// The state every slot shares, owned by the bridge.
struct G_SHARED {
    G_STOP stop;  // the end of the service (before com: it refers to it)
    G_COM_SIDE com{stop};
    G_FANOUT fan;
    G_LOG_READER log;                             // the --log session log (idle without it)
    G_MQTT mqtt;                                  // the --mqtt front-end (idle without it)
    std::atomic<int> so_listen{-1};               // listening TCP socket or the bound UDP socket
    std::atomic<int32_t> task_count{0};           // connections in service: the -c pool's places taken (masters too)
    std::atomic<bool> b_print_was_active{false};  // a SYN line is open (no line end yet)
    std::atomic<bool> b_print_packets{false};     // print received packets on standard error
    std::atomic<uint32_t> next_source{1};         // tags of connections' own records in the ring
    G_AUTH auth;                                  // the --auth users in force
    G_WRITE_RIGHT write_right;                    // who may write now (--write)
    // For /status: when the bridge started (monotonic) and each slot's
    // connection, set before the threads start.
    int64_t started_ms = 0;
    const G_CLIENT_STATUS* clients[G_STATUS_CLIENTS_MAX] = {};
    const G_MODBUS_GATEWAY* gateway = nullptr;  // --modbus-tcp, for /status
    // A WebSocket server's front: its slots accept and classify every
    // connection, answer the web console's own requests and hand each data
    // client on to one of these data slots; set before the threads start.
    G_SO_TASK* data_slots[G_STATUS_CLIENTS_MAX] = {};
    int fd_slot_free = -1;                    // eventfd (semaphore): a data slot waits for a client
    std::atomic<int32_t> control_sockets{0};  // /control sockets the front holds
    std::atomic<uint32_t> clients_gen{0};     // counts changes of the client list (pages are told)
    // With the gateway, whose masters take places of the pool too: a slot
    // that waits for a place sleeps on fd_place_free, the gateway on
    // fd_gateway_wake; set before the threads start.
    int fd_place_free = -1;
    int fd_gateway_wake = -1;
    // A place came free: one waiter of each kind is told.
    void place_freed() const;
    // The pool (`connections` places) is full for one more.
    bool pool_full(uint32_t connections) const { return task_count.load() >= int32_t(connections); }
};

// Reads the --auth file again (SIGHUP) and prints what came of it; the
// users in force stay when it cannot be read. 0 or the load's -errno;
// 0 at once without --auth.
int reload_auth(G_SHARED& shared, const G_SETTINGS& settings);
