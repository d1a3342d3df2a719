// The shared fan-out ring: one stream of records (COM blocks and forwarded
// client bytes) that every ready connection reads at its own pace. Writers
// append under one lock; each reader keeps its own position and sends from
// the ring as it stands, so a block is stored once however many read it.
//
// Writers keep every reader within `bound` bytes. What a writer does about
// a reader at the bound is one policy (fanout_policy): wait for it, however
// slowly it moves, and cut it only once its owner proved that its peer
// takes nothing (a stall proof at the place where it stands). A writer's
// own clock proves nothing: on a busy machine a reader's thread may not
// run for a while. A cut reader is marked lapped and woken, and detaches
// itself. Memory of the ring is overwritten only below the lowest attached
// reader, so what a reader sends is never changed under it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "bridge/front_end_ids.h"

// One reader's state, written by its owner except where noted.
struct G_FANOUT_READER {
    std::atomic<uint64_t> pos{0};       // start of the next record it needs
    std::atomic<bool> attached{false};  // takes part: writers keep its data
    std::atomic<bool> lapped{false};    // set by a writer: it fell behind
    std::atomic<bool> sleeping{false};  // waits in poll: wake it on new data
    std::atomic<bool> in_send{false};   // sends from ring memory right now
    std::atomic<bool> writing{false};   // its owner waits to append: it cannot read meanwhile
    // The end of the stream when it joined: what lies before is history
    // it was given, which does not count as falling behind.
    std::atomic<uint64_t> hist_end{0};
    // Set by attach for its owner: bytes at the start of its first record
    // that are older than the history (it begins inside that record).
    uint32_t hist_skip = 0;
    // The session log: never holds a writer (cut at the bound at once),
    // never counts as a client (flow, forwarding, the only reader), and is
    // the one reader of records only the log needs.
    bool b_passive = false;
    // A passive reader the COM side is read for all the same (the MQTT
    // front-end): it makes the device's output flow without holding it.
    bool b_feed = false;
    // Set by the owner once it proved that its peer takes nothing while
    // the reader stands where it is: that position plus one (0: none).
    // Only the owner's own evidence counts (the kernel's probes of a
    // closed window, the client's own suspend), never how long a writer
    // saw it still.
    std::atomic<uint64_t> stall_pos{0};
    int fd_wake = -1;  // eventfd the owner polls
};

// The limits of the fall-behind policy, in one record. The proofs are
// the owners' (G_CONNECTION): these are what they go by.
struct G_FANOUT_LIMITS {
    uint64_t bound = 0;    // bytes a reader may be behind the end (--backlog)
    uint64_t history = 0;  // COM payload bytes a new reader gets first (--history)
    // The kernel probed the peer's closed window this many times in a row
    // (the first after the retransmission timeout, which follows the
    // peer's RTT, each next one twice as late: about 1.5 s on loopback)
    // and nothing it was sent was acknowledged: it takes nothing.
    unsigned stall_probes = 3;
    int64_t suspend_ms = 500;  // a client that suspended the stream this long takes nothing
};

// What a writer knows of one other reader.
struct G_FANOUT_SEEN {
    uint64_t pos = 0;
    bool stalled = false;  // its owner proved a stall where it stands
    bool writing = false;  // its owner waits to append: it cannot read meanwhile
    bool alone = false;    // the only attached reader
    bool passive = false;  // the session log: never waited for
};

enum G_FANOUT_ACT_E { FAN_GO, FAN_WAIT, FAN_CUT };

// The one fall-behind decision: what a writer that wants to write up to
// `upto` does about a reader. Pure. `com_writer`: the COM side writes
// (else a forwarding connection, which never waits for a reader that is
// itself waiting to append: that one may be waiting for it).
G_FANOUT_ACT_E fanout_policy(const G_FANOUT_LIMITS& limits, uint64_t upto, const G_FANOUT_SEEN& r, bool com_writer);

// A record as it stands in the ring: a header, then its payload.
struct G_FANOUT_RECORD {
    const char* p;    // payload
    uint32_t n;       // payload bytes; 0 at the end of the written data
    uint32_t source;  // who wrote it: 0 the COM side, else a connection's tag
    uint64_t next;    // position of the record after it
};

// Marks in a record's source tag, for the session log's reader only.
constexpr uint32_t G_FANOUT_LOG_ONLY = 0x80000000u;  // not for the other clients (--no-forward)
constexpr uint32_t G_FANOUT_DROPPED = 0x40000000u;   // input that reached nobody (a viewer's)
constexpr uint32_t G_FANOUT_TAG_MASK = 0x3FFFFFFFu;

class G_FANOUT {
public:
    // One per slot, the session log's, the MQTT front-end's and the Modbus gateway's.
    static constexpr unsigned READERS_MAX = G_ID_READERS;
    static constexpr unsigned LOG_READER = G_ID_LOG.reader;
    static constexpr unsigned MQTT_READER = G_ID_MQTT.reader;
    static constexpr unsigned GATEWAY_READER = G_ID_GATEWAY.reader;
    static constexpr uint64_t HEADER = 8;
    // Sleepers a commit, or a woken reader, wakes at most. Two makes the
    // wake-ups a tree: a writer pays for two per record, and all the
    // readers are awake after about log2(READERS_MAX) hand-ons.
    static constexpr unsigned WAKE_FAN = 2;

    G_FANOUT();
    ~G_FANOUT();
    G_FANOUT(const G_FANOUT&) = delete;
    G_FANOUT& operator=(const G_FANOUT&) = delete;

    // Ring for a backlog bound, records of up to record_max bytes and
    // `history` bytes of COM output kept for new readers; 0, or the error
    // number.
    int init(uint64_t bound, uint64_t record_max, uint64_t history = 0);
    void free_ring();

    // ---- readers ----
    // Joins at the fastest reader's position, or where the last reader left
    // when none is attached, so bytes read for nobody still go out. With a
    // history it joins at the history's start instead: the last `history`
    // bytes of COM output, from inside a record when it begins there
    // (hist_skip).
    void attach(G_FANOUT_READER& r);
    // Joins at the end (the session log); returns the payload bytes
    // committed so far, to count what a cut reader missed.
    uint64_t attach_end(G_FANOUT_READER& r);
    void detach(G_FANOUT_READER& r);
    // Cuts a reader off, as writers do with one that fell behind.
    void cut(G_FANOUT_READER& r);
    // The record at position pos for a client: records only the log reads
    // are passed over. n 0 (p null) when no such record is left; next is
    // then where the reader may move to.
    G_FANOUT_RECORD record(uint64_t pos) const;
    // Every record, as the session log reads them.
    G_FANOUT_RECORD record_all(uint64_t pos) const;
    // How far the reader is behind the end, its history and records only
    // the log reads after the last one for clients not counted.
    uint64_t lag(const G_FANOUT_READER& r) const;
    // Payload bytes committed since the start (COM and clients).
    uint64_t payload_total() const { return payload_bytes.load(std::memory_order_acquire); }
    // The tag a connection's payload is to carry in the ring, 0 when nobody
    // is to read it: the other clients when forwarding is on, else only an
    // attached session log (with G_FANOUT_LOG_ONLY).
    uint32_t client_tag(const G_FANOUT_READER& self, uint32_t source, bool forward) const;
    bool log_attached() const;
    // Clients cut off for falling behind, since the start (for /status).
    uint64_t cut_count() const { return cuts.load(std::memory_order_relaxed); }
    // Moves the reader on; wakes a writer that waits for room.
    void advance(G_FANOUT_READER& r, uint64_t pos);
    // True when there is nothing to read; else the reader stays awake.
    // Called right before the reader sleeps in poll.
    bool prepare_sleep(G_FANOUT_READER& r);
    // A reader that was woken passes the wake-up on to other sleepers; every
    // owner calls it after its wake-up descriptor fired.
    void pass_wake(const G_FANOUT_READER& r);
    uint64_t end() const { return w_pos.load(std::memory_order_acquire); }
    // Clients attached (the session log not counted), one excluded (null: none).
    unsigned count_attached(const G_FANOUT_READER* except) const;
    // Whether the COM side is to be read: a client or a feeding reader is attached.
    bool wanted() const;

    // ---- writers (one at a time under the lock) ----
    void lock();
    void unlock();
    // Room for a payload of n bytes at the end: waits while readers at the
    // bound make room, cuts those that make none in time. The writer's own
    // reader (self, a forwarding connection) is never waited for. With flow
    // set (the COM side) nothing is reserved while no reader is attached.
    // Null then, or when `stop` turned true while waiting. Called with the
    // lock held; may drop and take it while it waits. `between` (with ctx)
    // runs after each wait, the lock not held: the COM thread takes its
    // signals there, so a stop asked for meanwhile is seen at once.
    char* reserve(uint32_t n, bool flow, const std::atomic<bool>& stop, G_FANOUT_READER* self,
                  void (*between)(void*) = nullptr, void* ctx = nullptr);
    // Publishes n (<= the reserved size) bytes and wakes the sleeping readers.
    void commit(uint32_t n, uint32_t source);
    // Wakes everybody: the end of the service.
    void wake_all();

    G_FANOUT_LIMITS limits;
    uint64_t size;                          // ring bytes
    G_FANOUT_READER* readers[READERS_MAX];  // registered once at start-up

private:
    char* ring;
    std::atomic<uint64_t> w_pos;             // end of the written records
    std::atomic<uint64_t> vis_pos{0};        // end of the last record clients read (not log-only)
    std::atomic<uint64_t> payload_bytes{0};  // payload committed since the start
    std::atomic<uint64_t> cuts{0};           // clients cut for falling behind
    uint64_t left_pos;                       // where the last detached reader stood
    // The history (under the write lock): where it starts, the COM payload
    // from there to the end, and the most ring bytes it may span (small
    // records cost more than their payload).
    uint64_t hist_pos = 0;
    uint64_t hist_com = 0;
    uint64_t hist_span = 0;
    uint64_t reserved_at;  // position of the reserved record
    pthread_mutex_t write_lock;
    pthread_mutex_t room_lock;
    pthread_cond_t room;
    std::atomic<int> room_waiters;

    uint64_t fastest() const;
    // The record as stored, log-only or not.
    G_FANOUT_RECORD raw(uint64_t pos) const;
    // Moves the history's start on past what no longer belongs to it.
    void trim_history();
    // Applies the policy to every reader other than self for a write up to
    // `upto`: cuts those it gives up on; when one is to be waited for, how
    // long before it is judged again (ms), else -1.
    int64_t judge(uint64_t upto, const G_FANOUT_READER* self);
    // Cuts self where its data would be overwritten.
    void cut_self(uint64_t upto, G_FANOUT_READER* self);
    void mark_cut(G_FANOUT_READER& r);
    // True when no attached reader still needs ring bytes below `floor`.
    bool clear_below(uint64_t floor) const;
    void wait_room(const std::atomic<bool>& stop, int64_t ms);
    static void wake(G_FANOUT_READER& r);
    void wake_some(const G_FANOUT_READER* self);
};
