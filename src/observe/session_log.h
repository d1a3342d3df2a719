// The --log session log: one line per record, who sent which bytes when.
//
//   2026-12-18T21:49:03.512Z COM "boot: ok\r\n"
//   2026-12-18T21:49:04.020Z server_03 192.0.2.7:40112 "ls\r"
//   2026-12-18T21:49:04.100Z server_04 [2001:db8::5]:40200 dropped "x"
//   2026-12-18T21:49:05.000Z !! log fell behind: 4096 bytes not logged
//
// The time is UTC with milliseconds. The source is "COM" for the device's
// output and "server_NN ADDR:PORT" for a client's input; "dropped" marks a
// viewer's input that reached nobody. In the quoted bytes printable ASCII
// stays, except '"' and '\': '\' is "\\", '"' is "\x22", CR, LF and TAB are
// "\r", "\n" and "\t", and every other byte is "\xNN" (lowercase hex), so
// the text between the quotes never holds a bare quote.
#pragma once

#include <stdint.h>
#include <time.h>

#include <mutex>

// "2026-12-18T21:49:03.512Z" (24 characters and a NUL) for a CLOCK_REALTIME time.
constexpr uint32_t G_LOG_TIME_SIZE = 25;
uint32_t log_format_time(const timespec& t, char out[G_LOG_TIME_SIZE]);

// Escapes p[0..n) into out as the log writes it, as far as whole escapes
// fit in room bytes (no NUL is written). Returns the bytes written; *taken
// is set to the input bytes they stand for.
uint64_t log_escape(const void* p, uint64_t n, char* out, uint64_t room, uint64_t* taken);

// Records whose line could not be written (a full disk, an I/O error),
// since the log last said so.
struct G_LOG_LOSS {
    uint64_t bytes = 0;  // their payload bytes
    uint64_t records = 0;
    int error = 0;  // the last write's errno
};

class G_SESSION_LOG {
public:
    // Longest source text ("server_NN [v6 addr%scope]:port" fits).
    static constexpr uint32_t SOURCE_MAX = 96;

    G_SESSION_LOG();
    ~G_SESSION_LOG();
    G_SESSION_LOG(const G_SESSION_LOG&) = delete;
    G_SESSION_LOG& operator=(const G_SESSION_LOG&) = delete;

    // Opens path for appending (created with mode 0600), never waiting: a
    // FIFO without a reader is -ENXIO. 0 or -errno; -ENAMETOOLONG for a
    // path of PATH_MAX bytes or more.
    int open(const char* path);
    // Opens the path anew (SIGHUP, after logrotate moved the file) and
    // writes on there; when that fails the file in use stays. 0 or -errno.
    int reopen();
    void close();
    bool is_open() const;

    // One record's line. source: "COM" or "server_NN ADDR:PORT" (cut to
    // SOURCE_MAX; a control byte or '"' in it shows as '?'); when: its
    // time, null for now. A record of any length is
    // one line: it is escaped through a bounded buffer in several writes,
    // all under the lock, so lines of several threads never interleave.
    // 0 or -errno of write (-EBADF when not open). write(2) blocks while
    // the medium does: a thread that must never wait hands its records to
    // one that may.
    int record(const char* source, const void* p, uint64_t n, const timespec* when = nullptr);
    // The line of a viewer's input that was dropped.
    int dropped(const char* source, const void* p, uint64_t n, const timespec* when = nullptr);
    // "!! log fell behind: N bytes not logged".
    int fell_behind(uint64_t bytes, const timespec* when = nullptr);

    // A line that could not be written is counted, not retried; the next
    // line that can be written is preceded by "!! log could not write: N
    // bytes in K records not logged", and the count starts again.
    G_LOG_LOSS lost() const;
    // That line now, if anything was lost (at the end). 0 or -errno.
    int flush_lost();

private:
    int write_line(const char* source, const char* mark, const void* p, uint64_t n, const timespec* when);
    int write_text(const char* source, const char* mark, const void* p, uint64_t n, const timespec* when);
    int write_lost(const timespec* when);       // under lock
    uint64_t start_line(const timespec* when);  // under lock: the time into buf
    int write_all(const char* p, uint64_t n);   // under lock

    mutable std::mutex lock;
    int fd;
    bool b_cut;        // a failed write left a line unfinished: the next one starts on a new line
    uint64_t written;  // bytes of the current line written so far
    G_LOG_LOSS loss;
    char path[4096];
    char buf[16384];  // the line being formatted, under lock
};
