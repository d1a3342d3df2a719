// The byte-stream server's slots: a fixed table of them (in the bridge
// object) serves TCP, TLS and WebSocket clients and the UDP session.
// Each slot (G_SO_TASK) serves one connection at a time on its own thread, which owns that connection in both directions:
// it reads it, and it writes the stream from the shared fan-out ring to it.
// Only the client role's start hands a connected socket to a slot before
// its thread serves it; after that no other thread uses it.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "bridge/shared.h"
#include "http/ws_handshake.h"
#include "runtime/event.h"
#include "runtime/thread.h"
#include "server/connection.h"
#include "tls/tls.h"
#include "websocket/ws_codec.h"

// Slots held by the bridge; also the most connections one bridge serves.
constexpr unsigned G_SO_TASK_MAX = G_CONNECTIONS_MAX;
// Every slot has its place among the ring's readers.
static_assert(G_FANOUT::READERS_MAX == G_SO_TASK_MAX + 3 && G_FANOUT::LOG_READER == G_SO_TASK_MAX &&
                  G_FANOUT::MQTT_READER == G_SO_TASK_MAX + 1 && G_FANOUT::GATEWAY_READER == G_SO_TASK_MAX + 2,
              "one ring reader per slot, then the session log's, the MQTT front-end's and the gateway's");
static_assert(G_WRITE_RIGHT::SLOTS_MAX == G_SO_TASK_MAX && G_WRITE_RIGHT::MASTER_SEAT >= G_SO_TASK_MAX,
              "a write right bit per slot");
// A WebSocket server's front slots (numbered after the data slots): the
// page's assets, /info, /status and /control never take a data slot, and
// no more than these are open at once. They hold no ring reader and no
// write right.
constexpr unsigned G_FRONT_MAX = 31;
// Of them, at most this many hold a /control socket, so that the others
// stay free for short requests, logins and data clients on their way.
constexpr int32_t G_FRONT_CONTROL_MAX = 16;
static_assert(G_SO_TASK_MAX + G_FRONT_MAX <= 64, "a COM turn and watch bit per slot");

// What classification made of a connection.
enum G_CLASSIFY_E {
    CLASSIFY_FAILED,  // it failed, or was refused without an answer: closed without goodbye
    CLASSIFY_DONE,    // answered here (HTTP, a refusal) and done: closed in order
    CLASSIFY_SERVE,   // to the data phase, with its first bytes
};

// One connection slot: a thread and its life (accept or the client's
// socket, classification, the end, the console lines), driving one
// connection object at a time.
// Page-aligned: what a slot writes when it is made (its own fields and
// the connection's, up to the telnet codec's buffer) then lies in one page
// of the main thread's stack, not two.
class alignas(4096) G_SO_TASK {
public:
    g_event e_thread_r;  // start and wake-up of the slot's thread
    // The classification reads and answers through the connection's
    // transport (and starts its WebSocket codec).
    g_tls_t& tls = conn.tls;
    // Who the connection is: classification (access checks) fills it, the
    // data phase asks it whether the client may write.
    G_PEER_ID& peer_id = conn.peer_id;
    std::atomic<bool> b_active;  // the slot holds a connection
    std::atomic<bool> b_run;     // the thread is to keep serving (client role: it got a socket)
    g_thread h_thread_r;         // the slot's thread, running bootstrap_r
    uint32_t id;                 // slot number 0..30, printed in messages
    bool b_datagram_server;      // the slot serves the shared UDP socket
    bool b_front = false;        // a WebSocket server's front slot (G_FRONT_MAX)
    int fd_hand = -1;            // a data slot of a front: a client was handed to it
    // 0 busy, 1 waiting for a client, 2 taken by a front slot, 3 handed over.
    std::atomic<int> hand_state{0};
    char* page;                  // receive page (also the handshake's room and the held first bytes)
    uint64_t page_size;          // bytes of page
    sockaddr_storage addr_peer;  // peer of this slot's own accept
    const G_SETTINGS* cfg;
    G_SHARED* sh;

    G_SO_TASK();
    ~G_SO_TASK();
    G_SO_TASK(const G_SO_TASK&) = delete;
    G_SO_TASK& operator=(const G_SO_TASK&) = delete;

    // Slot life (tasks.cpp). init_task: 0, or the error number when the
    // slot cannot start (its thread or its wake-up).
    int init_task(const G_SETTINGS* settings, G_SHARED* shared, char* receive_page, uint64_t room);
    int resume_r();
    static void* bootstrap_r(void* slot);
    int start_server();
    int start_client();
    // Ends the thread as the slot's destruction does; the bridge calls it
    // for every slot before the pages are released.
    void stop_thread();

    // The datagram server (udp_session.cpp).
    void work_datagram();

private:
    int32_t n_syn = 0;  // connection count shown on the open SYN line
    // What a front slot handed over with the connection (its first bytes,
    // now at the start of this slot's page).
    uint64_t handed_first_n = 0;

    int serve_data();
    void serve_accepted(G_CLASSIFY_E r, char* first, uint64_t first_n);
    int hand_on(char* first, uint64_t first_n);
    void take_from(G_SO_TASK& front, char* first, uint64_t first_n);
    void print_request(uint64_t n) const;
    int accept_connection(int& so);
    void wait_place();
    bool hold_for_place();
    G_CLASSIFY_E classify(int so, char*& first, uint64_t& first_n);
    G_CLASSIFY_E reclassify(char*& first, uint64_t& first_n);
    G_CLASSIFY_E first_line(const timespec& deadline, char*& first, uint64_t& first_n);
    G_CLASSIFY_E http_request(uint64_t n, const timespec& deadline, char*& first, uint64_t& first_n);
    G_CLASSIFY_E websocket_request(uint64_t n, const timespec& deadline, char*& first, uint64_t& first_n);
    G_CLASSIFY_E tls_refused();
    void print_closed(const wchar_t* why);
    int answer_http(uint64_t n, bool too_long, const timespec& deadline);
    // The data phase of a classified connection, with the cut-off line
    // when it fell behind.
    G_SERVE_E serve(char* first, uint64_t first_n);
    void cut_off();
    void end_connection(bool b_orderly);
    void print_syn(const sockaddr_storage& peer, int32_t n);
    // slot_access.cpp: the access checks on this slot's connection
    G_ACCESS_SLOT access_slot() const;
    int take_certificate();
    int check_login(uint64_t request_n, const timespec& deadline);
    bool check_host(uint64_t request_n, const timespec& deadline);
    G_CLASSIFY_E admit(G_CLASSIFY_E r);
    void print_label(const char* first, uint64_t first_n);
    int wait_socket(short events, int ms);

    // The datagram server's service in the data loop (udp_session.cpp).
    struct datagram_service;
    int pump_datagrams(int so, const sockaddr_storage& peer);
    void end_session_datagram(bool& b_session);

public:
    // Last: the telnet codec's buffer at its end stays untouched beside
    // the slot's own fields.
    G_CONNECTION conn;  // transport, codec, ring reader, pending COM input
};

// Keep-alive and a user time-out on a TCP socket, so that a peer that
// vanished frees its slot within about a minute.
void set_keepalive(int so);

// Sends a whole handshake answer before the deadline; 0 or -1.
int send_whole(g_tls_t& tls, const char* p, uint64_t n, const timespec& deadline);
