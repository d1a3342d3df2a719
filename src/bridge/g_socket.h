// The bridge: one COM side (serial port or FIFO pair) joined to TCP, UDP,
// TLS and WebSocket clients. G_SOCKET holds the settings and a fixed table
// of connection slots. Each slot (G_SO_TASK) serves one connection at a
// time on its own thread, which owns that connection in both directions:
// it reads it, and it writes the stream from the shared fan-out ring to it.
// No other thread touches a slot's socket.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "bridge/auth.h"
#include "bridge/com_side.h"
#include "bridge/fanout.h"
#include "bridge/first_bytes.h"
#include "runtime/event.h"
#include "runtime/mem.h"
#include "runtime/thread.h"
#include "tls/tls.h"
#include "websocket/websocket.h"

// Slots held by the bridge; also the most connections one bridge serves.
constexpr unsigned G_SO_TASK_MAX = 31;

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

// Who a server connection is, as classification found it; the data phase
// reads it (a viewer's bytes are its to drop). Reset at every accept.
struct G_PEER_ID {
    G_ROLE_E role = ROLE_RW;                // ROLE_RO: a viewer
    char name[G_AUTH_NAME_MAX + 1] = {};    // the login or certificate CN; empty when none
    bool b_authenticated = false;           // over HTTP Basic or a client certificate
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
    bool b_raw_http = false;           // a plain server serves HTTP requests as bytes too
    uint32_t frame_type = 0;           // outgoing frames: 0 auto, 1 text, 2 binary
    uint16_t connections = 0;          // working slots: the first `connections`
    uint64_t page_size_r = 0;          // bytes of one receive
    uint64_t page_size_w = 0;          // bytes of one COM read (one record)
    uint64_t backlog = 0;              // a reader further behind the fastest is cut off
    uint64_t stack_size = 0;           // stack of every thread started here
    const char* origins = nullptr;     // browser origins allowed besides the page's own
    char bridging[192] = {};           // what the web console shows as the far side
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
    G_COM_SIDE com;
    G_FANOUT fan;
    std::atomic<int> so_listen{-1};          // listening TCP socket or the bound UDP socket
    std::atomic<int32_t> task_count{0};      // connections in service
    std::atomic<bool> b_print_was_active{false}; // a SYN line is open (no line end yet)
    std::atomic<bool> b_print_packets{false};    // print received packets on standard error
    std::atomic<uint32_t> next_source{1};    // tags of connections' own records in the ring
    G_AUTH auth;                             // the --auth users in force
};

// Reads the --auth file again (SIGHUP) and prints what came of it; the
// users in force stay when it cannot be read. 0 or the load's -errno;
// 0 at once without --auth.
int reload_auth(G_SHARED& shared, const G_SETTINGS& settings);

// One connection slot.
class G_SO_TASK {
public:
    g_event e_thread_r;            // start and wake-up of the slot's thread
    WEBSOCKET_SRV ws;              // framing state of the connection
    g_tls_t tls;                   // the connection's transport: the socket and any TLS session
    std::atomic<bool> b_active;    // the slot holds a connection
    std::atomic<bool> b_ready;     // the connection is established and takes the stream
    std::atomic<bool> b_run;       // the thread is to keep serving
    g_thread h_thread_r;           // the slot's thread, running bootstrap_r
    uint32_t id;                   // slot number 0..30, printed in messages
    bool b_datagram_server;        // the slot serves the shared UDP socket
    char* p_page_r;                // receive page (also the handshake's room)
    uint64_t page_room;            // bytes of p_page_r
    sockaddr_storage addr_peer;    // peer of this slot's own accept
    G_PEER_ID peer_id;             // who the connection is (classification sets it)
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
    bool work_r(char* first, uint64_t first_n);
    void work_datagram();

private:
    // Outgoing WebSocket frame in progress: header (with any held-back
    // bytes behind it), a body in the ring, an optional trailer.
    struct frame_out {
        char head[16];
        uint32_t head_n = 0;
        uint32_t head_off = 0;
        uint64_t body_end = 0;     // the frame's bytes of the record end here
        char tail = 0;             // older framing's 0xFF
        bool b_tail = false;
        bool b_open = false;
        bool b_record = false;     // the frame carries the current record
    };
    uint32_t source = 0;           // this connection's tag in the ring
    uint32_t rec_off = 0;          // bytes of the current record already sent
    frame_out out;
    char held[4] = {};             // unfinished UTF-8 character for the next text frame
    uint32_t held_n = 0;
    int64_t held_since_ms = 0;
    char control[136] = {};        // pong or close waiting to go out between frames
    uint32_t control_n = 0;
    uint32_t control_off = 0;
    char control_next[136] = {};   // the next one, while that one is half sent
    uint32_t control_next_n = 0;
    bool b_closing = false;        // a close frame is queued: no further data
    bool b_blocked = false;        // the socket took no more: wait for POLLOUT
    int fd_wake = -1;
    int32_t n_syn = 0;             // connection count shown on the open SYN line
    int64_t drain_until_ms = 0;    // the service ends: what is queued goes out until then
    // The first bytes of a server connection while they are not told apart
    // (classify.cpp); the data phase holds them at the start of p_page_r.
    G_FIRST_BYTES opening;
    uint64_t first_held = 0;       // bytes held
    int64_t first_until_ms = 0;    // held bytes still undecided then go to COM as they are
    G_FIRST_E late = FIRST_UNDECIDED; // the data phase found a ClientHello or request line
    bool late_sent = false;        // ... after the client got bytes of the stream

    int accept_connection(int& so);
    int classify(int so, char*& first, uint64_t& first_n);
    int reclassify(char*& first, uint64_t& first_n);
    int first_line(const timespec& deadline, char*& first, uint64_t& first_n);
    int http_request(uint64_t n, const timespec& deadline, char*& first, uint64_t& first_n);
    int websocket_request(uint64_t n, const timespec& deadline, char*& first, uint64_t& first_n);
    int tls_refused();
    void print_closed(const wchar_t* why);
    int answer_http(uint64_t n, bool too_long, const timespec& deadline);
    void end_connection(bool b_orderly);
    void print_syn(const sockaddr_storage& peer, int32_t n);
    // access.cpp
    bool access_required() const;
    int take_certificate();
    int check_login(uint64_t request_n, const timespec& deadline);
    int admit(int r);
    void print_label();
    int wait_socket(short events, int ms);

    // pumps.cpp
    int pump_out();
    int pump_ring();
    int pump_stream();
    int pump_frames();
    int start_frame(const G_FANOUT_RECORD& rec);
    bool valid_text(const G_FANOUT_RECORD& rec) const;
    int send_frame(const G_FANOUT_RECORD& rec);
    int flush_held(bool b_timeout);
    int send_control();
    int take_input(char* p, uint64_t n);
    int release_first();
    int deliver(char* p, uint64_t n);
    int make_room(uint64_t n);
    void queue_close(uint16_t code);
    void try_close(uint16_t code);
    void queue_control(const char* p, uint32_t n);
    void cut_off();
    void drain_wake();
    bool behind();
    int64_t send_pieces(const iovec* iov, int count);
    int pump_datagrams(int so, const sockaddr_storage& peer);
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
    sockaddr_storage addr_local;  // local address to bind
    sockaddr_storage addr_remote; // server address to connect to

    G_SOCKET(int argc, char** argv);
    ~G_SOCKET();
    G_SOCKET(const G_SOCKET&) = delete;
    G_SOCKET& operator=(const G_SOCKET&) = delete;

    // 0: the bridge can start; -1: show the usage text.
    int config(int argc, char** argv);
    int init();
    int start_server();
    int start_client();
    G_SO_TASK* get_free_server();

private:
    void start_tls();
    int start_access();
    void test_loop();
    int set_socket_options(int so);
    int bind_server(int& so);
    void describe_com();
};

// Keep-alive and a user time-out on a TCP socket, so that a peer that
// vanished frees its slot within about a minute.
void set_keepalive(int so);

// Sends a whole handshake answer before the deadline; 0 or -1.
int send_whole(g_tls_t& tls, const char* p, uint64_t n, const timespec& deadline);

// Prints the usage text with the program name; 0.
int help(const char* name);
