// The fan-out ring. Positions count bytes of the stream since the start,
// headers included, and never wrap; a record starts on an 8-byte boundary
// and never crosses the end of the ring (a wrap mark sends readers back to
// its start).
#include "core/fanout.h"

#include <errno.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uint32_t WRAP = 0xFFFFFFFFu;
// A writer waiting for room looks again at least this often: a reader's
// advance may slip in before its wait.
constexpr int64_t WAIT_SLICE_MS = 20;

uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

struct header {
    uint32_t n;
    uint32_t source;
};

}  // namespace

G_FANOUT::G_FANOUT() : size(0), readers{}, ring(nullptr), w_pos(0), left_pos(0), reserved_at(0), room_waiters(0) {
    pthread_mutex_init(&write_lock, nullptr);
    pthread_mutex_init(&room_lock, nullptr);
    pthread_cond_init(&room, nullptr);
}

G_FANOUT::~G_FANOUT() {
    free_ring();
    pthread_cond_destroy(&room);
    pthread_mutex_destroy(&room_lock);
    pthread_mutex_destroy(&write_lock);
}

int G_FANOUT::init(uint64_t backlog, uint64_t record_max, uint64_t history) {
    limits.bound = backlog;
    limits.history = history;
    // The history's payload in ring bytes: four times it leaves room for
    // the header of records of eight bytes and more; a slow line read a
    // byte at a time keeps a quarter.
    const uint64_t unit = 1u << 16;
    hist_span = history > 0 ? 4 * history + unit + align8(record_max + HEADER) : 0;
    // Room for the bound, the history, two of the largest records and a
    // wrap: data a reader within the bound (or in its history) still needs
    // is never overwritten.
    size = (backlog + hist_span + 2 * align8(record_max + HEADER) + unit + unit - 1) / unit * unit;
    // Anonymous memory: pages the stream never reaches cost nothing.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        size = 0;
        return errno;
    }
    ring = static_cast<char*>(p);
    return 0;
}

void G_FANOUT::free_ring() {
    if (ring != nullptr) munmap(ring, size);
    ring = nullptr;
}

void G_FANOUT::lock() { pthread_mutex_lock(&write_lock); }

void G_FANOUT::unlock() { pthread_mutex_unlock(&write_lock); }

void G_FANOUT::wake(G_FANOUT_READER& r) {
    uint64_t one = 1;
    if (r.fd_wake != -1 && write(r.fd_wake, &one, sizeof(one)) < 0) {
        // The counter is saturated: the reader is awake anyway.
    }
}

uint64_t G_FANOUT::fastest() const {
    uint64_t best = 0;
    for (G_FANOUT_READER* r : readers) {
        if (r == nullptr || r->b_passive || !r->attached.load(std::memory_order_acquire)) continue;
        uint64_t p = r->pos.load(std::memory_order_acquire);
        if (p > best) best = p;
    }
    return best;
}

unsigned G_FANOUT::count_attached(const G_FANOUT_READER* except) const {
    unsigned n = 0;
    for (G_FANOUT_READER* r : readers) {
        if (r != nullptr && r != except && !r->b_passive && r->attached.load(std::memory_order_acquire)) ++n;
    }
    return n;
}

bool G_FANOUT::wanted() const {
    for (G_FANOUT_READER* r : readers) {
        if (r != nullptr && (!r->b_passive || r->b_feed) && r->attached.load(std::memory_order_acquire)) return true;
    }
    return false;
}

bool G_FANOUT::log_attached() const {
    const G_FANOUT_READER* r = readers[LOG_READER];
    return r != nullptr && r->attached.load(std::memory_order_acquire);
}

uint32_t G_FANOUT::client_tag(const G_FANOUT_READER& self, uint32_t source, bool forward) const {
    if (forward && count_attached(&self) > 0) return source;
    return log_attached() ? source | G_FANOUT_LOG_ONLY : 0;
}

uint64_t G_FANOUT::lag(const G_FANOUT_READER& r) const {
    uint64_t p = r.pos.load(std::memory_order_acquire);
    const uint64_t h = r.hist_end.load(std::memory_order_acquire);
    if (h > p) p = h;
    const uint64_t w = (r.b_passive ? w_pos : vis_pos).load(std::memory_order_acquire);
    return w > p ? w - p : 0;
}

void G_FANOUT::attach(G_FANOUT_READER& r) {
    lock();
    const uint64_t w = w_pos.load();
    uint64_t start;
    uint32_t skip = 0;
    if (limits.history > 0) {
        // The COM side is read for nobody too: the history is what they missed.
        start = hist_pos;
        // More than asked from the first record on (a COM record: one
        // that is not goes first): it begins inside that one.
        const G_FANOUT_RECORD first = raw(hist_pos);
        if (hist_com > limits.history && first.p != nullptr && first.source == 0) {
            const uint64_t over = hist_com - limits.history;
            skip = uint32_t(over < first.n ? over : first.n);
        }
    } else if (count_attached(&r) > 0) {
        start = fastest();
    } else {
        // Bytes nobody was sent yet, but never data already overwritten.
        start = left_pos;
        if (w > limits.bound && start < w - limits.bound) start = w - limits.bound;
    }
    if (start > w) start = w;
    r.lapped.store(false);
    r.sleeping.store(false);
    // A stall proved on the slot's previous connection says nothing.
    r.stall_pos.store(0);
    r.hist_end.store(limits.history > 0 ? w : 0, std::memory_order_release);
    r.hist_skip = start < w ? skip : 0;
    r.pos.store(start, std::memory_order_release);
    r.attached.store(true, std::memory_order_seq_cst);
    unlock();
}

uint64_t G_FANOUT::attach_end(G_FANOUT_READER& r) {
    lock();
    r.lapped.store(false);
    r.sleeping.store(false);
    r.hist_end.store(0);
    r.pos.store(w_pos.load(), std::memory_order_release);
    r.attached.store(true, std::memory_order_seq_cst);
    const uint64_t total = payload_bytes.load();
    unlock();
    return total;
}

void G_FANOUT::detach(G_FANOUT_READER& r) {
    if (!r.attached.load()) return;
    lock();
    if (!r.lapped.load()) {
        uint64_t p = r.pos.load();
        if (p > left_pos) left_pos = p;
    }
    r.attached.store(false, std::memory_order_seq_cst);
    unlock();
    // It may have been woken to pass the wake-up on, and leaves first.
    wake_some(&r);
    if (room_waiters.load() > 0) {
        pthread_mutex_lock(&room_lock);
        pthread_cond_broadcast(&room);
        pthread_mutex_unlock(&room_lock);
    }
}

void G_FANOUT::cut(G_FANOUT_READER& r) {
    if (!r.b_passive) cuts.fetch_add(1, std::memory_order_relaxed);
    lock();
    r.lapped.store(true, std::memory_order_seq_cst);
    r.attached.store(false, std::memory_order_seq_cst);
    unlock();
}

G_FANOUT_RECORD G_FANOUT::record(uint64_t pos) const {
    for (;;) {
        G_FANOUT_RECORD rec = raw(pos);
        if (rec.p == nullptr || (rec.source & G_FANOUT_LOG_ONLY) == 0) return rec;
        pos = rec.next;
    }
}

G_FANOUT_RECORD G_FANOUT::record_all(uint64_t pos) const { return raw(pos); }

G_FANOUT_RECORD G_FANOUT::raw(uint64_t pos) const {
    G_FANOUT_RECORD rec{nullptr, 0, 0, pos};
    const uint64_t w = w_pos.load(std::memory_order_acquire);
    if (pos >= w) return rec;
    header h;
    memcpy(&h, ring + pos % size, sizeof(h));
    if (h.n == WRAP) {
        pos += size - pos % size;
        if (pos >= w) {
            rec.next = pos;
            return rec;
        }
        memcpy(&h, ring + pos % size, sizeof(h));
    }
    rec.p = ring + pos % size + HEADER;
    rec.n = h.n;
    rec.source = h.source;
    rec.next = pos + HEADER + align8(h.n);
    return rec;
}

void G_FANOUT::advance(G_FANOUT_READER& r, uint64_t pos) {
    r.pos.store(pos, std::memory_order_release);
    if (room_waiters.load() > 0) {
        pthread_mutex_lock(&room_lock);
        pthread_cond_broadcast(&room);
        pthread_mutex_unlock(&room_lock);
    }
}

bool G_FANOUT::prepare_sleep(G_FANOUT_READER& r) {
    r.sleeping.store(true, std::memory_order_seq_cst);
    if (r.lapped.load()) {
        r.sleeping.store(false);
        return false;
    }
    const uint64_t p = r.pos.load();
    if (w_pos.load(std::memory_order_seq_cst) == p) return true;
    if (!r.b_passive) {
        // Only records for the log ahead: the client moves past them, so
        // they never count against it at the bound.
        G_FANOUT_RECORD rec = record(p);
        if (rec.p == nullptr) {
            if (rec.next != p) advance(r, rec.next);
            if (w_pos.load(std::memory_order_seq_cst) == rec.next) return true;
        }
    }
    r.sleeping.store(false);
    return false;
}

G_FANOUT_ACT_E fanout_policy(const G_FANOUT_LIMITS& limits, uint64_t upto, const G_FANOUT_SEEN& r, bool com_writer) {
    if (upto <= limits.bound || r.pos >= upto - limits.bound) return FAN_GO;
    // The session log never slows the device: it skips and says so.
    if (r.passive) return FAN_CUT;
    // Its owner reads again once it has appended; the overwrite check
    // keeps its data meanwhile.
    if (r.writing) return com_writer ? FAN_WAIT : FAN_GO;
    // Cutting the only reader would help nobody: it holds the writer instead.
    if (r.alone) return FAN_WAIT;
    // However slowly it moves, it sets the pace; only a proved stall ends it.
    return r.stalled ? FAN_CUT : FAN_WAIT;
}

void G_FANOUT::mark_cut(G_FANOUT_READER& r) {
    if (!r.b_passive) cuts.fetch_add(1, std::memory_order_relaxed);
    r.lapped.store(true, std::memory_order_seq_cst);
    // Let go of its data at once unless a send from it is under way (the
    // reader checks the mark before each send).
    if (!r.in_send.load(std::memory_order_seq_cst)) r.attached.store(false, std::memory_order_seq_cst);
    wake(r);
}

int64_t G_FANOUT::judge(uint64_t upto, const G_FANOUT_READER* self) {
    const bool alone = count_attached(nullptr) <= 1;
    const uint64_t w = w_pos.load();
    const uint64_t vis = vis_pos.load();
    int64_t wait = -1;
    for (G_FANOUT_READER* r : readers) {
        if (r == nullptr || r == self || !r->attached.load() || r->lapped.load()) continue;
        const uint64_t pos = r->pos.load(std::memory_order_acquire);
        // One that has read everything it reads is behind by this record
        // only: a record longer than the bound must not hold it (or the
        // writer), nor may records only the log reads.
        if (pos >= (r->b_passive ? w : vis)) continue;
        G_FANOUT_SEEN seen;
        seen.pos = pos;
        // History given at the join is not falling behind: the reader
        // counts as at the end it joined until it passes that.
        const uint64_t h = r->hist_end.load(std::memory_order_acquire);
        if (h > seen.pos) seen.pos = h;
        seen.writing = r->writing.load();
        seen.alone = alone && !r->b_passive;
        seen.passive = r->b_passive;
        // The proof names the place it was made at; read between two looks
        // at the position, it holds only if the reader did not move in
        // between (the owner marks a place only while it stands there).
        seen.stalled =
            r->stall_pos.load(std::memory_order_acquire) == pos + 1 && r->pos.load(std::memory_order_acquire) == pos;
        switch (fanout_policy(limits, upto, seen, self == nullptr)) {
        case FAN_GO: break;
        case FAN_WAIT:
            // Looked at again soon: a proof or an advance may come any time.
            wait = WAIT_SLICE_MS;
            // Its owner may sleep on a full socket, unaware of the bound:
            // woken, it looks for the proof the writer waits for.
            if (!seen.alone && !seen.writing) wake(*r);
            break;
        case FAN_CUT: mark_cut(*r); break;
        }
    }
    return wait;
}

void G_FANOUT::cut_self(uint64_t upto, G_FANOUT_READER* self) {
    if (self == nullptr || !self->attached.load() || self->lapped.load()) return;
    const uint64_t limit = upto > size ? upto - size : 0;
    if (self->pos.load(std::memory_order_acquire) >= limit) return;
    cuts.fetch_add(1, std::memory_order_relaxed);
    self->lapped.store(true, std::memory_order_seq_cst);
    self->attached.store(false, std::memory_order_seq_cst);
}

bool G_FANOUT::clear_below(uint64_t floor) const {
    for (G_FANOUT_READER* r : readers) {
        if (r == nullptr || !r->attached.load(std::memory_order_acquire)) continue;
        if (r->pos.load(std::memory_order_acquire) < floor) return false;
    }
    return true;
}

void G_FANOUT::wait_room(const std::atomic<bool>& stop, int64_t ms) {
    room_waiters.fetch_add(1);
    pthread_mutex_lock(&room_lock);
    if (!stop.load()) {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        t.tv_nsec += ms * 1000000;
        if (t.tv_nsec >= 1000000000) {
            t.tv_sec += 1;
            t.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&room, &room_lock, &t);
    }
    pthread_mutex_unlock(&room_lock);
    room_waiters.fetch_sub(1);
}

char* G_FANOUT::reserve(uint32_t n, bool flow, const std::atomic<bool>& stop, G_FANOUT_READER* self,
                        void (*between)(void*), void* ctx) {
    const uint64_t total = HEADER + align8(n);
    if (self != nullptr) self->writing.store(true, std::memory_order_seq_cst);
    char* p = nullptr;
    for (;;) {
        if (stop.load()) break;
        if (flow && !wanted()) break;
        const uint64_t w = w_pos.load();
        const uint64_t off = w % size;
        const uint64_t start = off + total > size ? w + (size - off) : w;
        const uint64_t end = start + total;
        const int64_t wait = judge(end, self);
        if (wait >= 0) {
            unlock();
            wait_room(stop, wait);
            if (between != nullptr) between(ctx);
            lock();
            continue;
        }
        cut_self(end, self);
        if (end > size && !clear_below(end - size)) {
            // A reader that was cut has not let go of its data yet.
            unlock();
            wait_room(stop, WAIT_SLICE_MS);
            if (between != nullptr) between(ctx);
            lock();
            continue;
        }
        if (start != w) {
            header wrap{WRAP, 0};
            memcpy(ring + off, &wrap, sizeof(wrap));
        }
        reserved_at = start;
        p = ring + start % size + HEADER;
        break;
    }
    if (self != nullptr) self->writing.store(false, std::memory_order_release);
    return p;
}

void G_FANOUT::trim_history() {
    const uint64_t w = w_pos.load();
    while (hist_pos < w) {
        G_FANOUT_RECORD rec = raw(hist_pos);
        if (rec.p == nullptr) {
            hist_pos = rec.next < w ? rec.next : w;
            break;
        }
        // The first record goes once the rest holds the whole history (a
        // reader then starts inside it), or the window spans too much ring.
        const uint64_t com = rec.source == 0 ? rec.n : 0;
        if (w - hist_pos <= hist_span && hist_com - com < limits.history) break;
        hist_com -= com;
        hist_pos = rec.next;
    }
}

void G_FANOUT::commit(uint32_t n, uint32_t source) {
    header h{n, source};
    memcpy(ring + reserved_at % size, &h, sizeof(h));
    payload_bytes.fetch_add(n, std::memory_order_relaxed);
    const uint64_t end = reserved_at + HEADER + align8(n);
    if ((source & G_FANOUT_LOG_ONLY) == 0) vis_pos.store(end, std::memory_order_release);
    w_pos.store(end, std::memory_order_seq_cst);
    if (limits.history > 0) {
        if (source == 0) hist_com += n;
        trim_history();
    }
    wake_some(nullptr);
}

// A few sleepers at a time: each one woken wakes a few more (pass_wake), so
// a writer pays for a few wake-ups per record however many read, and the
// readers share the rest. Every sleeper that has data gets woken: each
// wake-up leads to one more look at the sleepers.
void G_FANOUT::wake_some(const G_FANOUT_READER* self) {
    const uint64_t w = w_pos.load(std::memory_order_seq_cst);
    unsigned left = WAKE_FAN;
    for (G_FANOUT_READER* r : readers) {
        if (r == nullptr || r == self || !r->attached.load()) continue;
        if (!r->sleeping.load(std::memory_order_seq_cst)) continue;
        // A sleeper with nothing to read is woken by the next commit.
        if (r->pos.load(std::memory_order_acquire) >= w) continue;
        if (!r->sleeping.exchange(false)) continue;
        wake(*r);
        if (--left == 0) return;
    }
}

void G_FANOUT::pass_wake(const G_FANOUT_READER& r) { wake_some(&r); }

void G_FANOUT::wake_all() {
    for (G_FANOUT_READER* r : readers) {
        if (r != nullptr) wake(*r);
    }
    pthread_mutex_lock(&room_lock);
    pthread_cond_broadcast(&room);
    pthread_mutex_unlock(&room_lock);
}
