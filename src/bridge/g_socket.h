// The bridge: one COM handle (serial port or FIFO pair) joined to TCP, UDP,
// TLS and WebSocket clients. G_SOCKET holds the settings and a fixed table
// of connection slots; each slot (G_SO_TASK) serves one connection at a time
// on its own reader thread, and one COM thread feeds every ready slot.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "endpoints/pipe.h"
#include "runtime/event.h"
#include "runtime/mem.h"
#include "runtime/thread.h"
#include "websocket/websocket.h"

// The transport's socket and error fields are written atomically by the
// TLS layer while other threads use the connection; they are read so here.
template <class T>
T tls_field(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

// The error of a failed transport call, by the rules of the pumps: the
// system's error number, else the one the transport kept. A failure of the
// TLS library, or of a session ended meanwhile, has none (0). errno is
// cleared before the call; EAGAIN left in it comes from a lock inside the
// transport, since these blocking sockets have no time-out in the data phase.
int transport_error(bool b_session, int tls_error, int kept);

// Slots held by the bridge; also the most connections one bridge serves.
constexpr unsigned G_SO_TASK_MAX = 31;

// An IPv4 peer (address and port) shared between the datagram slot, which
// learns it from each datagram, and the threads that send to it. Kept in one
// word so that a sender never sees half of an update.
class G_SO_ADDR {
public:
    G_SO_ADDR();
    void store(const sockaddr_in& addr);
    sockaddr_in load() const;

private:
    std::atomic<uint64_t> packed; // port (network order) << 32 | address (network order)
};

// One connection slot, and in its static members the state all slots share.
class G_SO_TASK {
public:
    g_event e_thread_r;            // start and wake-up of the reader thread
    g_event e_thread_w;            // writer thread's event; no writer thread is built
    WEBSOCKET_SRV ws;              // framing of the connection; ws.tls is its transport
    std::atomic<bool> b_active;    // the slot holds a connection
    std::atomic<bool> b_ready;     // the connection is established: others may send to it
    std::atomic<bool> b_run;       // the reader thread is to keep serving
    g_thread h_thread_r;           // the reader thread, running bootstrap_r
    g_thread h_thread_w;           // writer thread; never started
    uint32_t id;                   // slot number 0..30, printed in messages
    bool b_datagram_server;        // the slot serves the shared UDP socket
    char* p_page_r;                // receive page, page_size_r bytes in use
    char* p_page_w;                // send page, page_size_w bytes: the WebSocket frame buffer
    sockaddr_in addr_peer;         // peer of this slot's own accept: other slots overwrite addr_listen
    std::atomic<int> senders;      // threads inside send_c: the socket stays open until they left
    std::atomic<int> so_live;      // the served socket while ready, for a stop from another thread
    // One block at a time into this slot: concurrent sends of one TCP socket
    // may interleave their bytes once its send buffer is full.
    pthread_mutex_t send_lock;

    // Shared by all slots.
    static std::atomic<int> so_listen;         // listening TCP socket or the bound UDP socket; -1: none
    static bool b_echo;                        // echo every COM read on standard error
    static char* pCOM;                         // the COM page, page_size_w bytes
    static g_pipe h_pipe;                      // the COM handle
    static int32_t ref_count;                  // slots alive; a new slot takes it as its id
    static g_event e_thread_c;                 // wakes the COM thread
    static g_thread h_thread_c;                // the COM thread, running bootstrap_c
    static G_SO_TASK* tasks;                   // forwarding table (first slot), null: no forwarding
    static G_SO_ADDR addr_listen;              // the datagram peer: replies go there
    static socklen_t addr_listen_size;         // length of addr_listen
    static bool b_websocket;                   // offer accepted connections the WebSocket handshake
    static bool b_datagram_client;             // client lines show "UDP"
    static bool b_listen;                      // server role: accept loop, else client loop
    static uint64_t page_size_r;               // bytes in use of each receive page
    static uint64_t page_size_w;               // bytes in use of each send page and of the COM page
    static uint64_t stack_size;                // stack of every thread started here
    static uint16_t w_connections;             // working slots: the first w_connections
    static bool b_print_connections;           // print the connection lines
    static bool b_print_once;                  // print only the first received packet
    static std::atomic<bool> b_print_packets;  // print received packets on standard error
    static bool b_verbose;                     // carried with the settings
    static std::atomic<int32_t> task_count;    // connections in service
    static std::atomic<bool> b_stop;           // the service is ending: take no further connection
    static std::atomic<bool> b_print_was_active; // a SYN line is open (no line end yet)
    static g_event e_thread_p;                 // print thread's event; no print thread is built
    static g_thread h_thread_p;                // print thread; never started

    // The COM side after a failure or its end of file: writes stop at once,
    // the descriptors are closed at exit, when no thread can still use them.
    static std::atomic<bool> b_pipe_closed;
    // Keeps each payload whole on the COM side: pipe writes above PIPE_BUF
    // from several reader threads would interleave.
    static pthread_mutex_t pipe_write_lock;
    // Readable when the COM thread is to end (exit with the COM port still open).
    static int fd_wake_c;
    static std::atomic<bool> b_exit_c;
    // Counts the signals of e_thread_c in a form poll can wait on: the idle
    // COM thread sleeps on it and on a hang-up of the COM handle together,
    // so the end of the COM side is seen also while no slot is ready.
    static int fd_ready_c;

    G_SO_TASK();
    ~G_SO_TASK();
    G_SO_TASK(const G_SO_TASK&) = delete;
    G_SO_TASK& operator=(const G_SO_TASK&) = delete;

    // Slot life (tasks.cpp).
    int init_task();
    static int init_COM(G_SO_TASK* table);
    int resume_r();
    int resume();
    static int resume_w();
    // Signals e_thread_c and its pollable counterpart.
    static int wake_COM();
    int new_client(int so, bool b_tls);
    static void* bootstrap_r(void* slot);
    int start_server();
    int start_client(g_event* e, bool b_reader);
    // Ends the reader thread as the slot's destruction does; the bridge
    // calls it for every slot before the pages are released.
    void stop_thread();

    // Data pumps (pumps.cpp).
    static void* bootstrap_c(void* table);
    static int work_c(G_SO_TASK* table);
    int work_r();
    int send_c(char* msg, unsigned long size_w);
    // Wakes this slot's reader out of its connection (COM side ended):
    // shuts the socket down; the reader itself closes it.
    void shutdown_connection();
    // Ends the COM thread if it still runs and joins it.
    static void stop_COM();
    // The first thread to give up the COM handle gets true.
    static bool give_up_pipe();

private:
    int accept_connection(int& so);
    void end_connection();
    void print_syn(const sockaddr_in& peer, int32_t n);
};

// The bridge object: settings (in the order the command line documents
// them), the slots, the page block and the socket addresses.
class G_SOCKET {
public:
    bool cb_test;                 // test mode: copy the COM port to standard error, no network
    bool cb_echo;                 // echo the COM port's bytes on standard error
    bool cb_forward;              // forward one client's data to the other clients
    bool cb_websocket;            // the server speaks WebSocket
    int32_t c_frame_type;         // frames sent: 0 auto (text when it is text), 1 text, 2 binary
    bool cb_print_connections;    // print connection events; false: quiet
    bool cb_listen;               // server role; otherwise client role
    bool cb_verbose;              // print the configuration summary
    bool cb_print_once;           // print only the first packet
    bool cb_print_packets;        // print received packets
    bool cb_pipe;                 // the COM side is a FIFO pair, not a serial port
    bool cb_pipe_create;          // create the FIFO pair rather than open it
    char c_ip_local[64];          // source IPv4 address, dotted
    char c_ip_remote[64];         // server IPv4 address, dotted
    uint16_t cw_port_local;       // source port; the listening port of the server
    uint16_t cw_port_remote;      // server port
    uint16_t cw_connections;      // slots in use
    uint64_t c_packet_length;     // packet length; 0 until settled
    uint32_t cso_type;            // socket type: 1 stream, 2 datagram
    uint32_t cso_protocol;        // 6 TCP, 17 UDP
    bool cb_tls;                  // client connections run TLS
    const char* cw_com_name;      // serial device or pipe name; points into the arguments
    uint32_t c_baud_rate;         // serial speed
    uint8_t c_byte_size;          // serial data bits, 5..8
    uint8_t c_parity;             // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t c_stop_bits;          // 0 one, 1 one and a half, 2 two
    G_MEM mem;                    // the one block holding every page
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
    int init();
    int start_server();
    int start_client();
    G_SO_TASK* get_free_server();

private:
    void apply_option(unsigned option, const char* value);
    void test_loop();
    int set_socket_options(int so);
};

// Prints the usage text with the program name; 0.
int help(const char* name);
