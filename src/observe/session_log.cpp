/*
 * Turns records of raw bytes into single text lines appended to one file descriptor, with one
 * mutex guarding the descriptor, the path, the shared buffer and the loss counts. write_line first
 * has write_lost report earlier failures, then lets write_text escape the payload into buf piece
 * by piece while write_all sends each full piece. The private methods expect the lock to be held:
 * the public ones take it, and it is not recursive. A record that fails is counted in loss until a
 * report of it is written.
 */
#include "observe/session_log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

uint32_t log_format_time(const timespec& t, char out[G_LOG_TIME_SIZE]) {
    tm parts{};
    const time_t seconds = t.tv_sec;
    gmtime_r(&seconds, &parts);
    const int r =
        snprintf(out, G_LOG_TIME_SIZE, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(t.tv_nsec / 1000000));
    if (r < 0) return 0;
    // A year past 9999 makes the text too long and snprintf cuts it; the result is then 24, the
    // length really in out, so a caller can copy that many bytes.
    return uint32_t(r) < G_LOG_TIME_SIZE ? uint32_t(r) : G_LOG_TIME_SIZE - 1;
}

// Each byte becomes 1, 2 or 4 characters, built in esc first so that an escape is written whole or
// not at all. With room 3 and the input bytes 'a' and 0x01, the 'a' leaves room for 2, the second
// byte needs 4, and the result is 1 with *taken 1. The caller goes on from there with new room.
uint64_t log_escape(const void* p, uint64_t n, char* out, uint64_t room, uint64_t* taken) {
    static const char HEX[] = "0123456789abcdef";
    const unsigned char* in = static_cast<const unsigned char*>(p);
    uint64_t o = 0;
    uint64_t i = 0;
    for (; i < n; ++i) {
        const unsigned char c = in[i];
        char esc[4];
        uint32_t len = 2;
        esc[0] = '\\';
        if (c == '\r') {
            esc[1] = 'r';
        } else if (c == '\n') {
            esc[1] = 'n';
        } else if (c == '\t') {
            esc[1] = 't';
        } else if (c == '\\') {
            esc[1] = '\\';
        } else if (c >= 0x20 && c < 0x7F && c != '"') {
            esc[0] = char(c);
            len = 1;
        } else {
            esc[1] = 'x';
            esc[2] = HEX[c >> 4];
            esc[3] = HEX[c & 15];
            len = 4;
        }
        if (room - o < len) break;
        memcpy(out + o, esc, len);
        o += len;
    }
    if (taken != nullptr) *taken = i;
    return o;
}

G_SESSION_LOG::G_SESSION_LOG() : fd(-1), b_cut(false), written(0), path{}, buf{} {}

G_SESSION_LOG::~G_SESSION_LOG() { close(); }

// Never waits in open: a FIFO without a reader fails with ENXIO instead
// of holding the start. Writes then block as the medium does.
static int open_for_append(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -errno;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    return fd;
}

int G_SESSION_LOG::open(const char* name) {
    const size_t n = strlen(name);
    if (n >= sizeof(path) || n >= PATH_MAX) return -ENAMETOOLONG;
    // The new file is opened before the old one is closed, so a failure leaves the log writing
    // where it did. The lock is not held yet, so a slow open does not stop other threads.
    const int next = open_for_append(name);
    if (next < 0) return next;
    std::lock_guard<std::mutex> hold(lock);
    if (fd >= 0) ::close(fd);
    fd = next;
    b_cut = false;
    memcpy(path, name, n + 1);
    return 0;
}

int G_SESSION_LOG::reopen() {
    std::lock_guard<std::mutex> hold(lock);
    if (path[0] == 0) return -EBADF;
    const int next = open_for_append(path);
    if (next < 0) return next;
    if (fd >= 0) ::close(fd);
    fd = next;
    // The new file starts with a whole line even if the old one ended cut.
    b_cut = false;
    return 0;
}

void G_SESSION_LOG::close() {
    std::lock_guard<std::mutex> hold(lock);
    if (fd >= 0) ::close(fd);
    fd = -1;
    path[0] = 0;
}

bool G_SESSION_LOG::is_open() const {
    std::lock_guard<std::mutex> hold(lock);
    return fd >= 0;
}

// Sends all n bytes, carrying on after a short write and trying again when a signal interrupted
// one. written grows over several calls, since a long record needs more than one; start_line sets
// it back to 0.
int G_SESSION_LOG::write_all(const char* p, uint64_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int e = errno;
            b_cut = written > 0;
            return -e;
        }
        p += r;
        n -= uint64_t(r);
        written += uint64_t(r);
    }
    return 0;
}

// The time is taken under the lock, so the lines of several threads stand
// in the order of their times.
uint64_t G_SESSION_LOG::start_line(const timespec* when) {
    timespec now{};
    if (when == nullptr) {
        clock_gettime(CLOCK_REALTIME, &now);
        when = &now;
    }
    uint64_t used = 0;
    if (b_cut) buf[used++] = '\n';
    b_cut = false;
    written = 0;
    char time_text[G_LOG_TIME_SIZE];
    const uint32_t n = log_format_time(*when, time_text);
    memcpy(buf + used, time_text, n);
    return used + n;
}

G_LOG_LOSS G_SESSION_LOG::lost() const {
    std::lock_guard<std::mutex> hold(lock);
    return loss;
}

// Under lock: the line that says what could not be written, once writing
// works again. 0 (also when nothing was lost) or -errno.
int G_SESSION_LOG::write_lost(const timespec* when) {
    // Both counts are tested because either can be 0 alone: an empty record that failed has no
    // bytes, and fell_behind adds bytes without a record.
    if (loss.bytes == 0 && loss.records == 0) return 0;
    const uint64_t used = start_line(when);
    const int r =
        snprintf(buf + used, sizeof(buf) - used, " !! log could not write: %llu bytes in %llu records not logged\n",
                 static_cast<unsigned long long>(loss.bytes), static_cast<unsigned long long>(loss.records));
    if (r < 0) return -EINVAL;
    const int w = write_all(buf, used + uint64_t(r));
    // Cleared only once the whole report is out, so after a failure the next line tries it again
    // with the same counts.
    if (w == 0) loss = G_LOG_LOSS{};
    return w;
}

int G_SESSION_LOG::write_line(const char* source, const char* mark, const void* p, uint64_t n, const timespec* when) {
    std::lock_guard<std::mutex> hold(lock);
    if (fd < 0) return -EBADF;
    // The report goes first, so the gap shows at its place in the log. If it fails, the record
    // itself is not tried and joins the counts.
    int r = write_lost(when);
    if (r == 0) r = write_text(source, mark, p, n, when);
    if (r != 0) {
        // n counts in full even when part of the line was written.
        loss.bytes += n;
        loss.records++;
        loss.error = -r;
    }
    return r;
}

int G_SESSION_LOG::write_text(const char* source, const char* mark, const void* p, uint64_t n, const timespec* when) {
    uint64_t used = start_line(when);
    // Time, source and mark take far less than buf; the rest is for
    // escapes. A source byte that could break the line shows as '?'.
    buf[used++] = ' ';
    for (uint32_t i = 0; source != nullptr && source[i] != 0 && i < SOURCE_MAX; ++i) {
        const unsigned char c = static_cast<unsigned char>(source[i]);
        buf[used++] = c >= 0x20 && c < 0x7F && c != '"' ? char(c) : '?';
    }
    if (mark[0] != 0) used += uint64_t(snprintf(buf + used, sizeof(buf) - used, " %s", mark));
    buf[used++] = ' ';
    buf[used++] = '"';
    const unsigned char* in = static_cast<const unsigned char*>(p);
    for (;;) {
        uint64_t taken = 0;
        // Two bytes are held back for the closing quote and the newline. With the source COM and
        // no leading newline the prefix is 30 bytes, so of 20000 plain bytes the first round takes
        // 16384 - 2 - 30 = 16352 and the second the other 3648. An empty record leaves the loop at
        // once and shows as an empty pair of quotes.
        used += log_escape(in, n, buf + used, sizeof(buf) - 2 - used, &taken);
        in += taken;
        n -= taken;
        if (n == 0) break;
        const int r = write_all(buf, used);
        if (r != 0) return r;
        used = 0;
    }
    buf[used++] = '"';
    buf[used++] = '\n';
    return write_all(buf, used);
}

int G_SESSION_LOG::record(const char* source, const void* p, uint64_t n, const timespec* when) {
    return write_line(source, "", p, n, when);
}

int G_SESSION_LOG::dropped(const char* source, const void* p, uint64_t n, const timespec* when) {
    return write_line(source, "dropped", p, n, when);
}

int G_SESSION_LOG::fell_behind(uint64_t bytes, const timespec* when) {
    std::lock_guard<std::mutex> hold(lock);
    if (fd < 0) return -EBADF;
    int w = write_lost(when);
    if (w == 0) {
        const uint64_t used = start_line(when);
        const int r = snprintf(buf + used, sizeof(buf) - used, " !! log fell behind: %llu bytes not logged\n",
                               static_cast<unsigned long long>(bytes));
        if (r < 0) return -EINVAL;
        w = write_all(buf, used + uint64_t(r));
    }
    // Not even that line: its bytes join what could not be written.
    if (w != 0) {
        // Only bytes are added, for the number of records behind them is not known here.
        loss.bytes += bytes;
        loss.error = -w;
    }
    return w;
}

int G_SESSION_LOG::flush_lost() {
    std::lock_guard<std::mutex> hold(lock);
    if (fd < 0) return -EBADF;
    return write_lost(nullptr);
}
