// What GET /status shows of the running bridge. Each connection keeps its
// own G_CLIENT_STATUS, written only by its slot's thread; the slot that
// answers a /status request reads every slot's from its own thread. All
// fields are atomics: a counter may be a moment old, never torn.
// The fields set when a connection begins (peer, since, kind) are guarded
// by a sequence word, so a reader never mixes two connections.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "runtime/addr.h"

// How a client is connected, as /status names it.
enum G_STATUS_CLIENT_KIND_E : uint8_t {
    STATUS_CLIENT_RAW,
    STATUS_CLIENT_TLS,
    STATUS_CLIENT_WS,
    STATUS_CLIENT_WSS,
    STATUS_CLIENT_TELNET,
    STATUS_CLIENT_TELNETS,
    STATUS_CLIENT_UDP,
    STATUS_CLIENT_MODBUS,
    STATUS_CLIENT_MODBUSS,
};

// One live client as /status shows it.
struct G_STATUS_CLIENT {
    uint32_t slot;
    G_STATUS_CLIENT_KIND_E kind;
    const char* peer;    // as the console prints it, e.g. "[::1]:40112"; null: ""
    bool b_rw;           // false: "ro"
    timespec since;      // CLOCK_REALTIME when the connection began
    uint64_t bytes_in;   // from the client
    uint64_t bytes_out;  // to the client
    bool b_suspended;
    const char* user = nullptr;  // the login or certificate name; null or "": none (left out)
};

constexpr uint32_t G_STATUS_MASTERS_MAX = 16;

// One of the Modbus gateway's masters; its kind, peer, role, user and
// since as a client's (slot and bytes not shown).
struct G_STATUS_MASTER {
    uint32_t master;
    G_STATUS_CLIENT client;
    uint64_t requests, replies, timeouts, exceptions;
};

class G_CLIENT_STATUS {
public:
    // Owner only. A connection begins: its peer, its login or certificate
    // name (null: none) and the time now, counters from 0; shown once it
    // is live.
    // page: the web console's own mark for its data socket (null: none),
    // which pairs the page's /control socket with it.
    void begin(const sockaddr_storage& peer, G_STATUS_CLIENT_KIND_E kind, const char* user = nullptr,
               const char* page = nullptr);
    void set_kind(G_STATUS_CLIENT_KIND_E kind);
    void set_live(bool b) { b_live.store(b, std::memory_order_release); }
    bool live() const { return b_live.load(std::memory_order_relaxed); }
    // Payload bytes from the client (a viewer's dropped input too) and of
    // the stream sent to it. Release stores (a plain store on x86): a
    // reader that sees a count of the next connection sees its begin too.
    void add_in(uint64_t n) { bytes_in.store(bytes_in.load(std::memory_order_relaxed) + n, std::memory_order_release); }
    void add_out(uint64_t n) {
        bytes_out.store(bytes_out.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
    void set_suspended(bool b) {
        if (b_suspended.load(std::memory_order_relaxed) != b) b_suspended.store(b, std::memory_order_release);
    }

    // Any thread: the live connection into c (its peer and user texts into
    // peer and user, which c.peer and c.user then point to; slot and role
    // left to the caller). False when
    // it is not live, or began anew while being read.
    bool read(G_STATUS_CLIENT& c, char (&peer)[G_ADDR_TEXT_SIZE], char (&user)[G_ADDR_TEXT_SIZE]) const;
    bool read(G_STATUS_CLIENT& c, char (&peer)[G_ADDR_TEXT_SIZE]) const {
        char user[G_ADDR_TEXT_SIZE];
        const bool b = read(c, peer, user);
        c.user = nullptr;
        return b;
    }
    // Any thread: who the live connection is, as the web console names the
    // client that writes: its user, else its peer. False as read.
    bool name(char (&out)[G_ADDR_TEXT_SIZE]) const;
    // Any thread: whether the live connection is the data socket of the
    // page that marked itself `page` (not empty), logged in as `user`.
    bool is_page(const char* page, const char* user) const;
    static constexpr uint32_t PAGE_MAX = 31;  // bytes of a page's mark

private:
    static constexpr uint32_t PEER_WORDS = G_ADDR_TEXT_SIZE / 8;
    static_assert(G_ADDR_TEXT_SIZE % 8 == 0, "the peer text in whole words");

    std::atomic<uint32_t> seq{0};  // odd while begin rewrites the fields below
    std::atomic<bool> b_live{false};
    std::atomic<uint8_t> kind{STATUS_CLIENT_RAW};
    std::atomic<int64_t> since_s{0};
    std::atomic<int64_t> since_ns{0};
    std::atomic<uint64_t> peer_text[PEER_WORDS] = {};
    std::atomic<uint64_t> user_text[PEER_WORDS] = {};
    std::atomic<uint64_t> page_text[(PAGE_MAX + 1) / 8] = {};
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
    std::atomic<bool> b_suspended{false};
};
