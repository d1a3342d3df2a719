// The shared fan-out ring: one stream of records (COM blocks and forwarded
// client bytes) that every ready connection reads at its own pace. Writers
// append under one lock; each reader keeps its own position and sends from
// the ring as it stands, so a block is stored once however many read it.
//
// Writers keep every reader within `bound` bytes: at the bound they wait
// for the readers to make room, as long as they do; a reader that makes no
// room within a grace period has stopped reading and is cut off (the
// writer marks it lapped and wakes it, and the reader detaches itself), so
// the others never wait on it for longer than that. Memory of the ring is overwritten only below the lowest attached
// reader, so what a reader sends is never changed under it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// One reader's state, written by its owner except where noted.
struct G_FANOUT_READER {
    std::atomic<uint64_t> pos{0};        // start of the next record it needs
    std::atomic<bool> attached{false};   // takes part: writers keep its data
    std::atomic<bool> lapped{false};     // set by a writer: it fell behind
    std::atomic<bool> sleeping{false};   // waits in poll: wake it on new data
    std::atomic<bool> in_send{false};    // sends from ring memory right now
    std::atomic<bool> writing{false};    // its owner waits to append or to write COM: it cannot read meanwhile
    int fd_wake = -1;                    // eventfd the owner polls
    uint64_t stuck_pos = 0;              // writers, under their lock: where it last stood
    int64_t stuck_since = 0;             //   at the bound, and since when
    uint32_t source = 0;                 // tag of the connection's own records
};

// A record as it stands in the ring: a header, then its payload.
struct G_FANOUT_RECORD {
    const char* p;    // payload
    uint32_t n;       // payload bytes; 0 at the end of the written data
    uint32_t source;  // who wrote it: 0 the COM side, else a connection's tag
    uint64_t next;    // position of the record after it
};

class G_FANOUT {
public:
    static constexpr unsigned READERS_MAX = 31;
    static constexpr uint64_t HEADER = 8;

    G_FANOUT();
    ~G_FANOUT();
    G_FANOUT(const G_FANOUT&) = delete;
    G_FANOUT& operator=(const G_FANOUT&) = delete;

    // Ring for a backlog bound and records of up to record_max bytes;
    // 0, or the error number.
    int init(uint64_t bound, uint64_t record_max);
    void free_ring();

    // ---- readers ----
    // Joins at the fastest reader's position, or where the last reader left
    // when none is attached, so bytes read for nobody still go out.
    void attach(G_FANOUT_READER& r, uint32_t source);
    void detach(G_FANOUT_READER& r);
    // Cuts a reader off, as writers do with one that fell behind.
    void cut(G_FANOUT_READER& r);
    // The record at position pos; n 0 when pos is at the end.
    G_FANOUT_RECORD record(uint64_t pos) const;
    // Moves the reader on; wakes a writer that waits for room.
    void advance(G_FANOUT_READER& r, uint64_t pos);
    // True when there is nothing to read; else the reader stays awake.
    // Called right before the reader sleeps in poll.
    bool prepare_sleep(G_FANOUT_READER& r);
    uint64_t end() const { return w_pos.load(std::memory_order_acquire); }
    // Readers attached, one excluded (null: none).
    unsigned count_attached(const G_FANOUT_READER* except) const;

    // ---- writers (one at a time under the lock) ----
    void lock();
    void unlock();
    // Room for a payload of n bytes at the end: waits while readers at the
    // bound make room, cuts those that make none in time. The writer's own
    // reader (self, a forwarding connection) is never waited for. With flow
    // set (the COM side) nothing is reserved while no reader is attached.
    // Null then, or when `stop` turned true while waiting. Called with the
    // lock held; may drop and take it while it waits.
    char* reserve(uint32_t n, bool flow, const std::atomic<bool>& stop, G_FANOUT_READER* self);
    // Publishes n (<= the reserved size) bytes and wakes the sleeping readers.
    void commit(uint32_t n, uint32_t source);
    // Wakes everybody: the end of the service.
    void wake_all();

    uint64_t bound;
    uint64_t size;              // ring bytes
    G_FANOUT_READER* readers[READERS_MAX];  // registered once at start-up

private:
    char* ring;
    std::atomic<uint64_t> w_pos;   // end of the written records
    uint64_t left_pos;             // where the last detached reader stood
    uint64_t reserved_at;          // position of the reserved record
    pthread_mutex_t write_lock;
    pthread_mutex_t room_lock;
    pthread_cond_t room;
    std::atomic<int> room_waiters;

    uint64_t fastest() const;
    // A reader other than self would fall behind the bound at `upto` and
    // is still within its grace period (it moved during the last GRACE).
    bool lagging(uint64_t upto, const G_FANOUT_READER* self, int64_t now);
    // Cuts readers that writing up to `upto` would leave behind the bound.
    void cut_behind(uint64_t upto, G_FANOUT_READER* self);
    // True when no attached reader still needs ring bytes below `floor`.
    bool clear_below(uint64_t floor) const;
    void wait_room(const std::atomic<bool>& stop);
    static void wake(G_FANOUT_READER& r);
};
