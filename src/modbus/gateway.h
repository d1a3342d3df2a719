// The Modbus TCP gateway (--modbus-tcp): masters on a port of their own,
// their requests queued in arrival order and put on the serial line one
// transaction at a time by one arbiter, which holds the COM write turn from
// the request to its reply (or timeout) and the silent gap after it.
// Replies are the COM side's RTU frames (--pack modbus cuts them), read
// from the fan-out ring like any client, so everyone else still sees the bus.
// One thread with one poll loop; nothing here waits on a master, not even
// its TLS handshake. Masters are let in, given a role and a place of the
// -c pool as the server's own clients are.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "access/auth.h"
#include "core/fanout.h"
#include "core/settings.h"
#include "observe/status.h"
#include "modbus/mbap.h"
#include "observe/status.h"
#include "runtime/thread.h"
#include "tls/tls.h"

class G_COM_SIDE;
class G_STOP;
struct G_SETTINGS;
struct G_SHARED;

class G_MODBUS_GATEWAY {
public:
    static constexpr unsigned MASTERS_MAX = G_STATUS_MASTERS_MAX;
    static constexpr unsigned QUEUE_MAX = 8;          // requests waiting, per master
    static constexpr int64_t HALF_HEADER_MS = 10000;  // a request begun and not finished
    // The turn of the COM handle is taken under this id (every slot's is below it).
    static constexpr uint32_t TURN_ID = G_ID_GATEWAY.turn;

    G_MODBUS_GATEWAY() = default;
    ~G_MODBUS_GATEWAY();
    G_MODBUS_GATEWAY(const G_MODBUS_GATEWAY&) = delete;
    G_MODBUS_GATEWAY& operator=(const G_MODBUS_GATEWAY&) = delete;

    // Listens on at (its port replaced) for up to the settings' count of
    // masters (at most MASTERS_MAX) and starts the thread. 0 or -errno (the
    // bind's, with a line said).
    int start(const G_SETTINGS& settings, const sockaddr_storage& at, G_SHARED& shared);
    void stop();

    // Counts since the start, every master together (/status).
    uint64_t requests() const { return n_requests.load(std::memory_order_relaxed); }
    uint64_t replies() const { return n_replies.load(std::memory_order_relaxed); }
    uint64_t timeouts() const { return n_timeouts.load(std::memory_order_relaxed); }
    uint64_t exceptions() const { return n_exceptions.load(std::memory_order_relaxed); }
    // Any thread: the masters being served into out (their peer and user
    // texts into peers and users); their count.
    uint32_t masters_now(G_STATUS_MASTER (&out)[MASTERS_MAX], char (&peers)[MASTERS_MAX][G_ADDR_TEXT_SIZE],
                         char (&users)[MASTERS_MAX][G_ADDR_TEXT_SIZE]) const;

    G_FANOUT_READER reader;  // registered in the ring at start-up

private:
    struct REQUEST {
        uint16_t tid;
        uint8_t unit;
        uint8_t fc;
        uint16_t pdu_n;
        uint8_t pdu[MBAP_LEN_MAX - 1];
    };
    // A master's way in: its first bytes tell TLS from plain, a TLS one
    // then shakes hands; it is served once its role is known.
    enum PHASE_E { FREE, DETECT, HANDSHAKE, SERVING };
    struct MASTER {
        g_tls_t tls;  // its socket (tls.so), TLS or plain
        PHASE_E phase = FREE;
        int64_t phase_until = 0;  // the detection's or the handshake's end
        G_ROLE_E role = ROLE_RW;
        bool b_secure = false;
        bool b_placed = false;  // holds a place of the pool
        char user[G_AUTH_NAME_MAX + 1] = {};
        uint8_t in[2 * MBAP_ADU_MAX];
        size_t in_n = 0;
        int64_t partial_since = -1;  // when bytes of an unfinished request came first
        uint8_t out[4096];           // replies the socket did not take yet
        size_t out_n = 0;
        unsigned queued = 0;
        uint32_t gen = 0;  // moves on with each new master in this place
        char peer[64] = {};
        sockaddr_storage addr{};
        // For /status, written by the gateway's thread only.
        G_CLIENT_STATUS status;
        std::atomic<uint64_t> n_requests{0}, n_replies{0}, n_timeouts{0}, n_exceptions{0};
    };
    struct QUEUED {
        uint8_t master;
        uint32_t gen;
        int64_t since;  // when it began to wait for the turn: no longer than its timeout
        REQUEST req;
    };
    enum STATE_E { IDLE, WAIT_TURN, WAIT_REPLY, QUIET };

    G_MODBUS_CONFIG cfg;
    unsigned masters_max = 0;
    const G_SETTINGS* settings = nullptr;
    G_SHARED* sh = nullptr;
    G_COM_SIDE* com = nullptr;
    G_FANOUT* fan = nullptr;
    G_STOP* stop_token = nullptr;
    g_thread thread;
    int so_listen = -1;
    int fd_wake = -1;  // the ring's and the write turn's wake-ups
    MASTER masters[MASTERS_MAX];
    QUEUED queue[MASTERS_MAX * QUEUE_MAX];
    unsigned q_head = 0, q_n = 0;
    STATE_E state = IDLE;
    QUEUED current;  // the transaction under way
    unsigned tries = 0;
    int64_t until_us = 0;  // the reply's deadline, or the end of the quiet gap
    std::atomic<uint64_t> n_requests{0}, n_replies{0}, n_timeouts{0}, n_exceptions{0};

    static void* bootstrap(void* self);
    void run();
    void accept_master();
    void detect(unsigned i, int64_t now_us);
    void shake(unsigned i, int64_t now_us);
    bool admit(unsigned i);
    void serve_master(unsigned i);
    void read_master(unsigned i);
    void close_master(unsigned i, const char* why);
    void take_place_back();
    void take_request(unsigned i, const uint8_t* adu, size_t n);
    void answer(unsigned i, uint32_t gen, const uint8_t* p, size_t n);
    void exception(const QUEUED& q, uint8_t code);
    bool may_write(unsigned i) const;
    void flush_master(unsigned i);
    void step(int64_t now_us);
    bool send_current();
    void take_frames(int64_t now_us);
    // b_reply: the request's reply ended it.
    void end_transaction(int64_t now_us, bool b_reply);
    int64_t next_wake_us(int64_t now_us) const;
};
