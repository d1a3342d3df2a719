/*
 * Connects a test to a program over two FIFOs and moves bytes with a time limit on each transfer.
 * Either open_existing joins a pair the program made, or make creates the names and connect opens
 * them once the program runs. Both get their descriptors from open_retry, which opens without
 * blocking and polls for the other side. The transfer functions try the read or write first and
 * wait in poll only when it cannot proceed, against one deadline for the whole call.
 */
#include "support/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace tarvelin_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Less than a full millisecond also gives 0, which the callers take as time run out.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? (int)left : 0;
}

// Writes to a FIFO whose reader has gone must fail, not end the test.
void ignore_sigpipe_once() {
    // The static's initializer runs once, even with several threads; the ignored signal then holds
    // for the whole process.
    static bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Retries an open that fails with one of the two "not yet" errors until the
// deadline: ENOENT (the names are not made yet) and ENXIO (a non-blocking
// writer finds no reader yet).
int open_retry(const std::string& path, int flags, clock_type::time_point deadline) {
    for (int round = 0;; ++round) {
        // Opening a FIFO for reading with O_NONBLOCK succeeds at once, with or without a writer;
        // only the writing side gets ENXIO. Errors come back negated so that they cannot be
        // mistaken for a descriptor.
        int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        int e = errno;
        if (e != ENOENT && e != ENXIO && e != EINTR) return -e;
        if (clock_type::now() >= deadline) return -ETIMEDOUT;
        // The first 20 rounds sleep 1 ms for a quick start, later ones 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(round < 20 ? 1 : 10));
    }
}

}  // namespace

int write_all_fd(int fd, const void* data, size_t n, int timeout_ms) {
    ignore_sigpipe_once();
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w > 0) {
            done += (size_t)w;
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return errno;
        int left = ms_left(deadline);
        if (left == 0) return ETIMEDOUT;
        // The result of poll is not needed: the next write finds out whether there is room, an
        // error or still nothing.
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, left);
    }
    return 0;
}

int read_exact_fd(int fd, size_t n, std::string* out, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    size_t got = 0;
    while (got < n) {
        size_t want = n - got < sizeof buf ? n - got : sizeof buf;
        ssize_t r = ::read(fd, buf, want);
        if (r > 0) {
            out->append(buf, (size_t)r);
            got += (size_t)r;
            continue;
        }
        // A FIFO reads as 0 bytes once it is drained and no writer has it open.
        if (r == 0) return ENODATA;
        if (errno != EAGAIN && errno != EINTR) return errno;
        int left = ms_left(deadline);
        if (left == 0) return ETIMEDOUT;
        pollfd pf{fd, POLLIN, 0};
        ::poll(&pf, 1, left);
    }
    return 0;
}

int read_to_eof_fd(int fd, std::string* out, int timeout_ms, size_t max_bytes) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    size_t got = 0;
    for (;;) {
        if (got >= max_bytes) return EFBIG;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            out->append(buf, (size_t)r);
            got += (size_t)r;
            continue;
        }
        if (r == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return errno;
        int left = ms_left(deadline);
        if (left == 0) return ETIMEDOUT;
        pollfd pf{fd, POLLIN, 0};
        ::poll(&pf, 1, left);
    }
}

bool wait_readable_fd(int fd, int timeout_ms) {
    pollfd pf{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&pf, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // A hangup alone also makes poll return more than 0, which is how end of file counts as
    // readable.
    return r > 0;
}

fifo_peer::~fifo_peer() {
    close_read();
    close_write();
    if (made_) {
        ::unlink(path_r().c_str());
        ::unlink(path_w().c_str());
    }
}

void fifo_peer::close_read() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
}

void fifo_peer::close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
}

int fifo_peer::open_existing(const std::string& path, int timeout_ms) {
    path_ = path;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // A blocked reader counts as a reader, so the non-blocking open of the
    // ".r" writer succeeds once the program waits in its open.
    int w = open_retry(path_r(), O_WRONLY, deadline);
    if (w < 0) return -w;
    int r = open_retry(path_w(), O_RDONLY, deadline);
    if (r < 0) {
        ::close(w);
        return -r;
    }
    // The members are set only once both ends are open, so a failed call leaves them as they were.
    write_fd_ = w;
    read_fd_ = r;
    return 0;
}

int fifo_peer::make(const std::string& path, mode_t mode) {
    path_ = path;
    for (const std::string& p : {path_w(), path_r()}) {
        if (::mkfifo(p.c_str(), mode) != 0 && errno != EEXIST) return errno;
    }
    // From here the destructor removes both names, reused ones included, until connect has done
    // so.
    made_ = true;
    return 0;
}

int fifo_peer::connect(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int r = open_retry(path_r(), O_RDONLY, deadline);
    if (r < 0) return -r;
    // The program opens ".w" for reading only after its ".r" writer met us.
    int w = open_retry(path_w(), O_WRONLY, deadline);
    if (w < 0) {
        ::close(r);
        return -w;
    }
    read_fd_ = r;
    write_fd_ = w;
    ::unlink(path_r().c_str());
    ::unlink(path_w().c_str());
    // Open FIFOs work on without their names. After a failed connect made_ stays true and the
    // destructor removes them.
    made_ = false;
    return 0;
}

int fifo_peer::write_all(const std::string& data, int timeout_ms) {
    return write_all_fd(write_fd_, data.data(), data.size(), timeout_ms);
}

int fifo_peer::read_exact(size_t n, std::string* out, int timeout_ms) {
    return read_exact_fd(read_fd_, n, out, timeout_ms);
}

int fifo_peer::read_to_eof(std::string* out, int timeout_ms) { return read_to_eof_fd(read_fd_, out, timeout_ms); }

}  // namespace tarvelin_test
