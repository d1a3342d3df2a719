// The session log's thread. A record is copied out of the ring while the
// reader is marked in_send (writers then keep its memory), and the mark is
// dropped before the file is written, so a stalled disk holds only this
// thread: the writers cut it at the bound and go on.
#include "observe/log_reader.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cwchar>

#include "runtime/addr.h"
#include "runtime/console.h"
#include "runtime/deadline.h"

G_LOG_READER::G_LOG_READER() { reader.b_passive = true; }

G_LOG_READER::~G_LOG_READER() {
    stop();
    free(copy);
    if (fd_wake != -1) close(fd_wake);
}

int G_LOG_READER::open(const char* path) {
    const int r = file.open(path);
    b_open = r == 0;
    return r;
}

int G_LOG_READER::start(G_FANOUT* ring, uint64_t record_max, uint64_t stack_size) {
    fan = ring;
    copy_room = record_max;
    copy = static_cast<char*>(malloc(record_max > 0 ? record_max : 1));
    if (copy == nullptr) return ENOMEM;
    fd_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_wake == -1) return errno;
    reader.fd_wake = fd_wake;
    base = fan->attach_end(reader);
    consumed = 0;
    thread.conf_stack(stack_size, false);
    return thread.create(bootstrap, this);
}

void G_LOG_READER::stop() {
    if (!thread.b_valid) return;
    b_finish.store(true);
    uint64_t one = 1;
    if (write(fd_wake, &one, sizeof(one)) < 0) {
        // Saturated: the thread is awake anyway.
    }
    // A medium that takes nothing (a pipe nobody reads) holds the thread
    // in write: it is cancelled there once the drain time is over.
    if (thread.wait_time(DRAIN_MS + 500) != 0) {
        thread.kill();
        thread.wait();
    }
    thread.close();
    if (fan != nullptr) fan->detach(reader);
}

void G_LOG_READER::request_reopen() {
    b_reopen.store(true);
    uint64_t one = 1;
    if (fd_wake != -1 && write(fd_wake, &one, sizeof(one)) < 0) {
        // Saturated: the thread is awake anyway.
    }
}

void G_LOG_READER::name_source(uint32_t tag, const char* role, uint32_t slot, int so) {
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (getpeername(so, reinterpret_cast<sockaddr*>(&peer), &size) != 0) peer.ss_family = AF_UNSPEC;
    name_source(tag, role, slot, peer);
}

void G_LOG_READER::name_source(uint32_t tag, const char* role, uint32_t slot, const sockaddr_storage& peer) {
    char addr[G_ADDR_TEXT_SIZE];
    addr_format(peer, addr);
    std::lock_guard<std::mutex> hold(names_lock);
    name_entry& e = names[tag % NAMES];
    e.tag = tag;
    snprintf(e.text, sizeof(e.text), "%s_%02u %s", role, unsigned(slot), addr);
}

void G_LOG_READER::source_of(uint32_t tag, char out[G_SESSION_LOG::SOURCE_MAX]) {
    if (tag == 0) {
        memcpy(out, "COM", 4);
        return;
    }
    std::lock_guard<std::mutex> hold(names_lock);
    const name_entry& e = names[tag % NAMES];
    if (e.tag == tag) {
        memcpy(out, e.text, sizeof(e.text));
    } else {
        // Older than the names kept: the connection is known by its tag only.
        snprintf(out, G_SESSION_LOG::SOURCE_MAX, "connection_%u", unsigned(tag));
    }
}

void G_LOG_READER::dropped(G_FANOUT& ring, G_FANOUT_READER& self, uint32_t tag, const char* p, uint64_t n,
                           const std::atomic<bool>& stop_flag) {
    if (!ring.log_attached() || n == 0) return;
    ring.lock();
    char* to = ring.reserve(uint32_t(n), false, stop_flag, &self);
    if (to != nullptr) {
        memcpy(to, p, n);
        ring.commit(uint32_t(n), tag | G_FANOUT_LOG_ONLY | G_FANOUT_DROPPED);
    }
    ring.unlock();
}

void G_LOG_READER::do_reopen() {
    const int r = file.reopen();
    if (r != 0) print_format_inline(-r, L"SIGHUP: reopening the session log");
}

void G_LOG_READER::rejoin() {
    fan->detach(reader);
    const uint64_t now = fan->attach_end(reader);
    const uint64_t missed = now - base - consumed;
    base = now;
    consumed = 0;
    const G_LOG_LOSS before = file.lost();
    file.fell_behind(missed);
    report_loss(before);
}

// A write that failed is said on the console at once, once per outage;
// the first line written again says how much was lost, there and in the log.
void G_LOG_READER::report_loss(const G_LOG_LOSS& before) {
    const G_LOG_LOSS now = file.lost();
    const bool was = before.bytes > 0 || before.records > 0;
    const bool is = now.bytes > 0 || now.records > 0;
    if (!was && is) {
        wprintf(L"\n!! --log: a write failed: records are not logged until it writes again\n");
        print_format_inline(now.error, nullptr);
    } else if (was && !is) {
        wprintf(L"\n:: --log writes again: %llu bytes in %llu records were not logged\n",
                static_cast<unsigned long long>(before.bytes), static_cast<unsigned long long>(before.records));
    }
}

bool G_LOG_READER::log_one() {
    if (!reader.attached.load() || reader.lapped.load()) {
        rejoin();
        return true;
    }
    reader.in_send.store(true, std::memory_order_seq_cst);
    if (reader.lapped.load(std::memory_order_seq_cst)) {
        reader.in_send.store(false, std::memory_order_release);
        rejoin();
        return true;
    }
    G_FANOUT_RECORD rec = fan->record_all(reader.pos.load());
    if (rec.p == nullptr) {
        reader.in_send.store(false, std::memory_order_release);
        if (rec.next != reader.pos.load()) fan->advance(reader, rec.next);
        return false;
    }
    const uint64_t n = rec.n < copy_room ? rec.n : copy_room;
    memcpy(copy, rec.p, n);
    const uint32_t source = rec.source;
    consumed += rec.n;
    fan->advance(reader, rec.next);
    reader.in_send.store(false, std::memory_order_release);
    // Cut while copying: let go of the ring before the disk is touched.
    if (reader.lapped.load()) fan->detach(reader);

    char name[G_SESSION_LOG::SOURCE_MAX];
    source_of(source & G_FANOUT_TAG_MASK, name);
    const G_LOG_LOSS before = file.lost();
    if (source & G_FANOUT_DROPPED) {
        file.dropped(name, copy, n);
    } else {
        file.record(name, copy, n);
    }
    report_loss(before);
    return true;
}

void* G_LOG_READER::bootstrap(void* self) {
    static_cast<G_LOG_READER*>(self)->run();
    return nullptr;
}

void G_LOG_READER::run() {
    int64_t until = 0;  // once every writer has ended: the drain's deadline
    for (;;) {
        if (b_reopen.exchange(false)) do_reopen();
        if (b_finish.load()) {
            if (until == 0) until = monotonic_ms() + DRAIN_MS;
            if (monotonic_ms() >= until || !log_one()) {
                // What could not be written, if the file takes it now.
                const G_LOG_LOSS before = file.lost();
                file.flush_lost();
                report_loss(before);
                return;
            }
            continue;
        }
        if (log_one()) continue;
        if (!fan->prepare_sleep(reader)) continue;
        pollfd f = {fd_wake, POLLIN, 0};
        poll(&f, 1, -1);
        reader.sleeping.store(false);
        if (f.revents & POLLIN) {
            uint64_t count;
            if (read(fd_wake, &count, sizeof(count)) < 0) {
                // Another wake-up took it.
            }
        }
    }
}
