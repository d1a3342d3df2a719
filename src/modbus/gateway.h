// The Modbus TCP gateway (--modbus-tcp): masters on a port of their own,
// their requests queued in arrival order and put on the serial line one
// transaction at a time by one arbiter, which holds the COM write turn from
// the request to its reply (or timeout) and the silent gap after it.
// Replies are the COM side's RTU frames (--pack modbus cuts them), read
// from the fan-out ring like any client, so everyone else still sees the bus.
// One thread with one poll loop; nothing here waits on a master.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "bridge/fanout.h"
#include "core/settings.h"
#include "modbus/mbap.h"
#include "runtime/thread.h"

class G_COM_SIDE;
class G_STOP;

class G_MODBUS_GATEWAY {
public:
    static constexpr unsigned MASTERS_MAX = 16;
    static constexpr unsigned QUEUE_MAX = 8;          // requests waiting, per master
    static constexpr int64_t HALF_HEADER_MS = 10000;  // a request begun and not finished
    // The turn of the COM handle is taken under this id (every slot's is below it).
    static constexpr uint32_t TURN_ID = 63;

    G_MODBUS_GATEWAY() = default;
    ~G_MODBUS_GATEWAY();
    G_MODBUS_GATEWAY(const G_MODBUS_GATEWAY&) = delete;
    G_MODBUS_GATEWAY& operator=(const G_MODBUS_GATEWAY&) = delete;

    // Listens on at (its port replaced) for up to `masters` masters and
    // starts the thread. 0 or -errno (the bind's, with a line said).
    int start(const G_MODBUS_CONFIG& cfg, const sockaddr_storage& at, unsigned masters, G_COM_SIDE* com, G_FANOUT* fan,
              G_STOP* stop, uint64_t stack_size);
    void stop();

    // Counts since the start, every master together (/status).
    uint64_t requests() const { return n_requests.load(std::memory_order_relaxed); }
    uint64_t replies() const { return n_replies.load(std::memory_order_relaxed); }
    uint64_t timeouts() const { return n_timeouts.load(std::memory_order_relaxed); }
    uint64_t exceptions() const { return n_exceptions.load(std::memory_order_relaxed); }

    G_FANOUT_READER reader;  // registered in the ring at start-up

private:
    struct REQUEST {
        uint16_t tid;
        uint8_t unit;
        uint8_t fc;
        uint16_t pdu_n;
        uint8_t pdu[MBAP_LEN_MAX - 1];
    };
    struct MASTER {
        int so = -1;
        uint8_t in[2 * MBAP_ADU_MAX];
        size_t in_n = 0;
        int64_t partial_since = -1;  // when bytes of an unfinished request came first
        uint8_t out[4096];           // replies the socket did not take yet
        size_t out_n = 0;
        unsigned queued = 0;
        uint32_t gen = 0;  // moves on with each new master in this place
        char peer[64] = {};
    };
    struct QUEUED {
        uint8_t master;
        uint32_t gen;
        REQUEST req;
    };
    enum STATE_E { IDLE, WAIT_TURN, WAIT_REPLY, QUIET };

    G_MODBUS_CONFIG cfg;
    unsigned masters_max = 0;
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
    void read_master(unsigned i);
    void close_master(unsigned i, const char* why);
    void take_request(unsigned i, const uint8_t* adu, size_t n);
    void answer(unsigned i, uint32_t gen, const uint8_t* p, size_t n);
    void exception(const QUEUED& q, uint8_t code);
    void flush_master(unsigned i);
    void step(int64_t now_us);
    bool send_current();
    void take_frames(int64_t now_us);
    void end_transaction(int64_t now_us, bool broadcast);
    int64_t next_wake_us(int64_t now_us) const;
};
