// The bridge: one COM side (serial port or FIFO pair) joined to TCP, UDP,
// TLS and WebSocket clients. G_SOCKET holds the settings and a fixed table
// of connection slots. Each slot (G_SO_TASK) serves one connection at a
// time on its own thread, which owns that connection in both directions:
// it reads it, and it writes the stream from the shared fan-out ring to it.
// Only the client role's start hands a connected socket to a slot before
// its thread serves it; after that no other thread uses it.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "bridge/com_side.h"
#include "bridge/fanout.h"
#include "bridge/log_reader.h"
#include "runtime/event.h"
#include "runtime/mem.h"
#include "runtime/thread.h"
#include "tls/tls.h"
#include "websocket/ws_codec.h"
#include "websocket/ws_handshake.h"

// Slots held by the bridge; also the most connections one bridge serves.
constexpr unsigned G_SO_TASK_MAX = 31;
// Every slot has its place among the ring's readers.
static_assert(G_FANOUT::READERS_MAX == G_SO_TASK_MAX + 1 && G_FANOUT::LOG_READER == G_SO_TASK_MAX,
              "one ring reader per slot, then the session log's");

// Which clients an --control or --write right goes to.
enum G_POLICY_E : uint8_t {
    G_POLICY_ALL,   // every client
    G_POLICY_FIRST, // one client at a time, the earliest
    G_POLICY_NONE,  // no client
};

// What a client that authenticated neither over HTTP nor over TLS may do.
enum G_PLAIN_E : uint8_t {
    G_PLAIN_REFUSE, // closed
    G_PLAIN_RO,     // served as a viewer
    G_PLAIN_RW,     // served as without authentication
};

// What the slots need of the command line: filled once at start-up,
// read-only while the threads run.
struct G_SETTINGS {
    bool b_listen = false;             // server role: accept loop, else client loop
    bool b_websocket = false;          // offer accepted connections the WebSocket handshake
    bool b_datagram_client = false;    // client lines show "UDP"
    bool b_forward = true;             // a client's bytes go to the other clients too
    bool b_print_connections = true;   // print the connection lines
    bool b_print_once = false;         // print only the first received packet
    uint32_t frame_type = 0;           // outgoing frames: 0 auto, 1 text, 2 binary
    uint16_t connections = 0;          // working slots: the first `connections`
    uint64_t page_size_r = 0;          // bytes of one receive
    uint64_t backlog = 0;              // a reader further behind the fastest is cut off
    uint64_t stack_size = 0;           // stack of every thread started here
    const char* origins = nullptr;     // browser origins allowed besides the page's own
    char bridging[192] = {};           // what the web console shows as the far side
    bool b_raw_http = false;           // a plain port passes HTTP requests on to COM (--raw-http)
    G_POLICY_E control = G_POLICY_ALL; // who may change the line (--control)
    G_POLICY_E write = G_POLICY_ALL;   // whose bytes reach COM and the others (--write)
    const char* auth_file = nullptr;   // browser logins, name:role:hash lines (--auth)
    const char* client_ca_file = nullptr; // CA that TLS client certificates must chain to (--client-ca)
    G_PLAIN_E plain = G_PLAIN_REFUSE;  // unauthenticated clients under --auth/--client-ca (--plain)
    bool b_reopen = false;             // wait for a lost COM port instead of ending (--reopen)
    uint64_t history = 0;              // bytes of COM output a new client gets first (--history)
    const char* log_file = nullptr;    // session log (--log)
};

// The state every slot shares, owned by the bridge.
struct G_SHARED {
    G_STOP stop;                             // the end of the service (before com: it refers to it)
    G_COM_SIDE com{stop};
    G_FANOUT fan;
    G_LOG_READER log;                        // the --log session log (idle without it)
    std::atomic<int> so_listen{-1};          // listening TCP socket or the bound UDP socket
    std::atomic<int32_t> task_count{0};      // connections in service
    std::atomic<bool> b_print_was_active{false}; // a SYN line is open (no line end yet)
    std::atomic<bool> b_print_packets{false};    // print received packets on standard error
    std::atomic<uint32_t> next_source{1};    // tags of connections' own records in the ring
};

// One connection slot.
class G_SO_TASK {
public:
    g_event e_thread_r;            // start and wake-up of the slot's thread
    G_WS_CODEC ws;                 // WebSocket framing of the connection, both ways
    g_tls_t tls;                   // the connection's transport: the socket and any TLS session
    std::atomic<bool> b_active;    // the slot holds a connection
    std::atomic<bool> b_run;       // the thread is to keep serving
    g_thread h_thread_r;           // the slot's thread, running bootstrap_r
    uint32_t id;                   // slot number 0..30, printed in messages
    bool b_datagram_server;        // the slot serves the shared UDP socket
    char* p_page_r;                // receive page (also the handshake's room)
    uint64_t page_room;            // bytes of p_page_r
    sockaddr_in addr_peer;         // peer of this slot's own accept
    G_FANOUT_READER reader;        // the slot's place in the ring
    const G_SETTINGS* cfg;
    G_SHARED* sh;

    G_SO_TASK();
    ~G_SO_TASK();
    G_SO_TASK(const G_SO_TASK&) = delete;
    G_SO_TASK& operator=(const G_SO_TASK&) = delete;

    // Slot life (tasks.cpp).
    int init_task(const G_SETTINGS* settings, G_SHARED* shared, char* page, uint64_t room);
    int resume_r();
    static void* bootstrap_r(void* slot);
    int start_server();
    int start_client();
    // Ends the thread as the slot's destruction does; the bridge calls it
    // for every slot before the pages are released.
    void stop_thread();

    // The connection's data phase (pumps.cpp), until it ended; true when
    // it may be closed in order (not cut off, not failed).
    bool serve(char* first, uint64_t first_n);
    void work_datagram();

private:
    uint32_t source = 0;           // this connection's tag in the ring
    uint32_t rec_off = 0;          // bytes of the current record already sent
    bool b_blocked = false;        // the socket took no more: wait for POLLOUT
    int fd_wake = -1;              // ring data for this reader, or the COM write turn came free
    // COM input waiting for the COM handle: the rest of the payload being
    // written, and the received bytes not yet decoded behind it. Meanwhile
    // the socket is not read (back-pressure) but still sent to.
    const char* com_p = nullptr;
    uint64_t com_n = 0;
    char* in_p = nullptr;
    uint64_t in_n = 0;
    int32_t n_syn = 0;             // connection count shown on the open SYN line
    int64_t drain_until_ms = 0;    // the service ends: what is queued goes out until then

    int accept_connection(int& so);
    int classify(int so, char*& first, uint64_t& first_n);
    int websocket_request(const timespec& deadline, char*& first, uint64_t& first_n);
    int answer_http(uint64_t n, bool too_long, const timespec& deadline);
    void end_connection(bool b_orderly);
    void print_syn(const sockaddr_in& peer, int32_t n);
    void print_label();
    int wait_socket(short events, int ms);

    // pumps.cpp
    int pump_out();
    void note_full();
    int pump_ring();
    int pump_stream();
    int pump_frames();
    int send_control();
    int take_input(char* p, uint64_t n);
    int feed();
    void deliver(char* p, uint64_t n);
    int write_com();
    void abandon_com(bool b_report);
    int make_room(uint64_t n);
    void try_close(uint16_t code);
    void cut_off();
    void drain_wake();
    bool behind();
    int64_t send_pieces(const iovec* iov, int count);
    int pump_datagrams(int so, const sockaddr_in& peer);
    void end_session_datagram(bool& b_session);
};

// The command line as the option rows (options.h) produce it, built anew
// by every scan. A field whose row names a default (the device, the line
// settings, the backlog) starts from that row's value, not from the one here.
struct G_CONFIG {
    bool cb_test = false;                     // test mode: copy the COM port to standard error, no network
    bool cb_echo = true;                      // echo the COM port's bytes on standard error
    bool cb_forward = true;                   // forward one client's data to the other clients
    bool cb_websocket = false;                // the server speaks WebSocket
    int32_t c_frame_type = 0;                 // frames sent: 0 auto (text when it is text), 1 text, 2 binary
    bool cb_print_connections = true;         // print connection events; false: quiet
    bool cb_listen = false;                   // server role; otherwise client role
    bool cb_verbose = false;                  // print the configuration summary
    bool cb_print_once = false;               // print only the first packet
    bool cb_print_packets = false;            // print received packets
    bool cb_pipe = false;                     // the COM side is a FIFO pair, not a serial port
    bool cb_pipe_create = false;              // create the FIFO pair rather than open it
    char c_ip_local[64] = {};                 // source IPv4 address, dotted
    char c_ip_remote[64] = {};                // server IPv4 address, dotted
    uint16_t cw_port_local = 0;               // source port; the listening port of the server
    uint16_t cw_port_remote = 0;              // server port
    uint16_t cw_connections = 0;              // slots in use
    uint64_t c_packet_length = 0;             // packet length; 0 until settled
    uint64_t c_backlog = 0;                   // bytes a client may fall behind the fastest one
    const char* c_origins = nullptr;          // --origin list; null: the page's own origin only
    uint32_t cso_type = 1;                    // socket type: 1 stream, 2 datagram
    uint32_t cso_protocol = 6;                // 6 TCP, 17 UDP
    bool cb_tls = false;                      // client connections run TLS
    const char* cw_com_name = nullptr;        // serial device or pipe name; points into the arguments
    uint32_t c_baud_rate = 0;                 // serial speed
    uint8_t c_byte_size = 0;                  // serial data bits, 5..8
    uint8_t c_parity = 0;                     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t c_stop_bits = 0;                  // 0 one, 1 one and a half, 2 two
    G_SETTINGS settings;                      // what the slots read; the rows fill the newer options
};

// The bridge object: the command line it was started with, the slots, the
// page block and the socket addresses.
class G_SOCKET : public G_CONFIG {
public:
    G_MEM mem;                    // the one block holding every page
    G_SHARED shared;              // what the slots share
    G_SO_TASK tasks[G_SO_TASK_MAX]; // the slots, numbered in array order
    bool b_configured;            // config accepted the command line
    sockaddr_in addr_local;       // local address to bind
    sockaddr_in addr_remote;      // server address to connect to

    G_SOCKET(int argc, char** argv);
    ~G_SOCKET();
    G_SOCKET(const G_SOCKET&) = delete;
    G_SOCKET& operator=(const G_SOCKET&) = delete;

    // 0: the bridge can start; -1: show the usage text.
    int config(int argc, char** argv);
    // The three steps. start: the COM side, the pages and every thread (a
    // failure to start a thread is reported, and the process exits with
    // its status once the others are stopped); init: the network side
    // until the service ends; stop: the stop token, every thread joined,
    // then everything released. Each runs on the main thread.
    void start();
    int init();
    void stop();
    int start_server();
    int start_client();
    G_SO_TASK* get_free_server();

private:
    void start_tls();
    void test_loop();
    int set_socket_options(int so);
    void describe_com();
};

// Keep-alive and a user time-out on a TCP socket, so that a peer that
// vanished frees its slot within about a minute.
void set_keepalive(int so);

// Prints the usage text with the program name; 0.
int help(const char* name);
