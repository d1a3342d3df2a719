/*
 * Every transfer tries the system call first and polls only when it makes no progress, so the
 * time-out bounds one stall and starts afresh once bytes move. The descriptor has to be
 * non-blocking, as set_nonblock makes it; on a blocking one the call itself could wait past
 * timeout_ms. read_exact loops over read_some and shares its time-out, while write_all has its own
 * loop.
 */
#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>

void set_nonblock(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

std::int64_t read_some(int fd, char* buf, std::size_t n, int timeout_ms) {
    for (;;) {
        // Read first: in a busy stream the data is usually there already,
        // and the poll is only paid when the reader is ahead.
        ssize_t r = read(fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        pollfd p{fd, POLLIN, 0};
        int k = poll(&p, 1, timeout_ms);
        if (k == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // A poll cut short by a signal leads to another read, then a full new time-out.
        if (k < 0 && errno != EINTR) return -1;
    }
}

int write_all(int fd, char const* p, std::size_t n, int timeout_ms) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return -1;
        pollfd q{fd, POLLOUT, 0};
        int k = poll(&q, 1, timeout_ms);
        if (k == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (k < 0 && errno != EINTR) return -1;
    }
    return 0;
}

int read_exact(int fd, char* buf, std::size_t n, int timeout_ms) {
    while (n > 0) {
        std::int64_t r = read_some(fd, buf, n, timeout_ms);
        if (r <= 0) {
            // End of stream sets no errno, so a short stream gets one here.
            if (r == 0) errno = EPIPE;
            return -1;
        }
        buf += r;
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}
