// The --log session log's reader: its own place among the ring's readers
// and its own thread, which copies each record out of the ring and writes
// its line to the file. It never holds the device back: at the bound it is
// cut at once, joins again at the end and writes how much it missed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/fanout.h"
#include "observe/session_log.h"
#include "runtime/thread.h"

class G_LOG_READER {
public:
    G_FANOUT_READER reader;  // passive: registered as the ring's LOG_READER

    G_LOG_READER();
    ~G_LOG_READER();
    G_LOG_READER(const G_LOG_READER&) = delete;
    G_LOG_READER& operator=(const G_LOG_READER&) = delete;

    // Opens the file (before the threads start). 0 or -errno.
    int open(const char* path);
    bool is_open() const { return b_open; }
    // Joins the ring at its end and starts the thread, which copies records
    // of up to record_max bytes. 0, or the error number.
    int start(G_FANOUT* fan, uint64_t record_max, uint64_t stack_size);
    // After the stop was asked for and every writer has ended: the thread
    // logs what the ring still holds (for a bounded time) and is joined.
    void stop();

    // What a connection's tag stands for in the log: "server_NN ADDR:PORT"
    // of its peer (by the socket, or the datagram peer). Called when its
    // data phase begins, before any of its records; any thread.
    void name_source(uint32_t tag, const char* role, uint32_t slot, int so);
    void name_source(uint32_t tag, const char* role, uint32_t slot, const sockaddr_storage& peer);
    // Input of a viewer that reached nobody, logged as dropped; from the
    // connection's own thread, which holds no ring lock.
    void dropped(G_FANOUT& fan, G_FANOUT_READER& self, uint32_t tag, const char* p, uint64_t n,
                 const std::atomic<bool>& stop_flag);
    // SIGHUP: the file is opened anew on the log's own thread (a stalled
    // medium never blocks the caller). Any thread.
    void request_reopen();
    static void reopen_hook(void* self) { static_cast<G_LOG_READER*>(self)->request_reopen(); }

private:
    static constexpr unsigned NAMES = 64;      // connections remembered by tag
    static constexpr int64_t DRAIN_MS = 2000;  // what is left is logged within this at the end
    struct name_entry {
        uint32_t tag = 0;
        char text[G_SESSION_LOG::SOURCE_MAX] = {};
    };

    G_SESSION_LOG file;
    bool b_open = false;
    G_FANOUT* fan = nullptr;
    char* copy = nullptr;  // one record, copied out of the ring
    uint64_t copy_room = 0;
    int fd_wake = -1;
    std::atomic<bool> b_reopen{false};
    std::atomic<bool> b_finish{false};  // every writer has ended: log the rest and leave
    g_thread thread;
    uint64_t base = 0;      // payload committed when it last joined
    uint64_t consumed = 0;  // payload read since
    std::mutex names_lock;
    name_entry names[NAMES];

    static void* bootstrap(void* self);
    void run();
    // One record copied and logged; false when there was none.
    bool log_one();
    // Cut at the bound: join at the end and say how much was missed.
    void rejoin();
    void report_loss(const G_LOG_LOSS& before);
    void source_of(uint32_t tag, char out[G_SESSION_LOG::SOURCE_MAX]);
    void do_reopen();
};
