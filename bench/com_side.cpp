/*
 * Plays the serial device for a bridge, over a FIFO pair, a pseudo-terminal or a TCP connection.
 * prepare() runs before the bridge starts and creates or names what its command line refers to;
 * open() runs afterwards and waits for the bridge to connect. Then rfd and wfd are non-blocking,
 * and for pty and TCP they are the same descriptor. close_all() releases everything, also from the
 * destructor.
 */
#include "com_side.h"

#include "io.h"
#include "proc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

int ComSide::prepare(ComKind k, std::string const& fifo_base) {
    kind = k;
    base = fifo_base;
    switch (k) {
    // Only the names are set here. The bridge creates the FIFOs once it runs, which is why
    // open_fifo_end() puts up with a missing path.
    case ComKind::fifo_bridge_makes:
        read_path = base + ".w";
        write_path = base + ".r";
        return 0;
    case ComKind::fifo_we_make:
        read_path = base + ".out";
        write_path = base + ".in";
        if (mkfifo(read_path.c_str(), 0600) != 0 || mkfifo(write_path.c_str(), 0600) != 0) {
            error = std::string("mkfifo: ") + strerror(errno);
            return -1;
        }
        return 0;
    case ComKind::pty: {
        // grantpt and unlockpt have to succeed before the slave can be opened. O_NOCTTY keeps the
        // terminal from becoming the generator's controlling terminal.
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
            error = std::string("pty: ") + strerror(errno);
            if (m >= 0) ::close(m);
            return -1;
        }
        char const* name = ptsname(m);
        device = name ? name : "";
        slave_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        // m is not in rfd yet, so a failure has to close it here; slave_fd is a member and is left
        // to close_all().
        if (slave_fd < 0 || tcgetattr(slave_fd, &t) != 0) {
            error = "pty slave: " + device;
            ::close(m);
            return -1;
        }
        // Raw from the start: bytes written before the bridge sets the line
        // up must not be echoed or translated.
        cfmakeraw(&t);
        tcsetattr(slave_fd, TCSANOW, &t);
        rfd = m;
        wfd = m;
        return 0;
    }
    case ComKind::tcp_source: {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
        // Listening already now lets the bridge connect before open() gets to accept.
        if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_fd, 4) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            error = std::string("source listen: ") + strerror(errno);
            return -1;
        }
        source_port = ntohs(a.sin_port);
        return 0;
    }
    }
    return -1;
}

namespace {

// Blocking open of one FIFO end, retried while the bridge has not made the
// name yet. The opener is released by the peer's open (or by ours on timeout).
void open_fifo_end(std::string const& path, int flags, double deadline, std::atomic<int>& out) {
    // out reports to the waiting thread: -1 still opening, -2 failed, 0 or more the descriptor.
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) {
            out = fd;
            return;
        }
        // The deadline is looked at only between attempts. An open that blocks for lack of a peer
        // does not see it and has to be released from outside.
        if (errno != ENOENT || now_s() > deadline) {
            out = -2;
            return;
        }
        sleep_ms(2);
    }
}

}  // namespace

int ComSide::open(int timeout_ms) {
    double deadline = now_s() + timeout_ms / 1000.0;
    // The master is usable as soon as prepare() returns, so there is no peer to wait for.
    if (kind == ComKind::pty) {
        set_nonblock(rfd, true);
        return 0;
    }
    if (kind == ComKind::tcp_source) {
        // poll puts the time limit on the accept that follows.
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            error = "the bridge did not connect to the source";
            return -1;
        }
        int s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            error = std::string("source accept: ") + strerror(errno);
            return -1;
        }
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        set_nonblock(s, true);
        rfd = s;
        wfd = s;
        return 0;
    }
    // The two opens block until the bridge opens the other ends, in whatever
    // order it does that, so each waits on a thread of its own.
    std::atomic<int> r{-1}, w{-1};
    std::thread tr(open_fifo_end, read_path, O_RDONLY, deadline, std::ref(r));
    std::thread tw(open_fifo_end, write_path, O_WRONLY, deadline, std::ref(w));
    while ((r == -1 || w == -1) && now_s() < deadline) {
        sleep_ms(2);
    }
    if (r == -1 || w == -1) {
        // Release a blocked open with a partner of our own, then fail.
        int a = ::open(read_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // On Linux, opening a FIFO with O_RDWR does not wait for a peer and counts as reader and
        // writer, so it wakes a thread stuck at either end.
        int b = ::open(write_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // Join before closing a and b, which the blocked opens need as partners, and before r and
        // w go out of scope, since the threads write to them. A thread whose path never appeared
        // ends by its own deadline check.
        tr.join();
        tw.join();
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        error = "the bridge did not open the FIFO pair";
        return -1;
    }
    tr.join();
    tw.join();
    if (r < 0 || w < 0) {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        error = std::string("FIFO open: ") + strerror(errno);
        return -1;
    }
    rfd = r;
    wfd = w;
    // Non-blocking mode comes only now, because the opens had to block to meet the bridge.
    set_nonblock(rfd, true);
    set_nonblock(wfd, true);
    return 0;
}

void ComSide::close_all() {
    if (rfd >= 0) ::close(rfd);
    // For pty and TCP both names hold one descriptor. Closing it twice could hit an unrelated file
    // that got the same number in between.
    if (wfd >= 0 && wfd != rfd) ::close(wfd);
    rfd = wfd = -1;
    if (slave_fd >= 0) ::close(slave_fd);
    slave_fd = -1;
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    // Only FIFOs made by prepare() are removed; a pair the bridge created is left to it.
    if (kind == ComKind::fifo_we_make && !read_path.empty()) {
        unlink(read_path.c_str());
        unlink(write_path.c_str());
    }
}
