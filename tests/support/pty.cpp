/*
 * Opens the pair, marks both ends close-on-exec and leaves the timed reads and writes to shared
 * descriptor helpers that work on the master. Closing an end resets it to -1, so closing twice
 * does nothing, and opening is refused while a master is still held.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>

#include "support/fifo.h"

namespace tarvelin_test {

pty_pair::~pty_pair() {
    close_slave();
    close_master();
}

int pty_pair::open(bool raw) {
    if (master_ >= 0) return EBUSY;
    char name[256] = {};
    termios t{};
    termios* init = nullptr;
    if (raw) {
        cfmakeraw(&t);
        t.c_cflag |= CREAD | CLOCAL;
        // A read on the slave returns as soon as one byte is there, with no timer between bytes.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        init = &t;
    }
    int m = -1, s = -1;
    if (::openpty(&m, &s, name, init, nullptr) != 0) return errno;
    int fl = ::fcntl(m, F_GETFL);
    ::fcntl(m, F_SETFL, fl | O_NONBLOCK);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    master_ = m;
    slave_ = s;
    slave_path_ = name;
    return 0;
}

void pty_pair::close_slave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

void pty_pair::close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

int pty_pair::write_all(const std::string& data, int timeout_ms) {
    return write_all_fd(master_, data.data(), data.size(), timeout_ms);
}

int pty_pair::read_exact(size_t n, std::string* out, int timeout_ms) {
    return read_exact_fd(master_, n, out, timeout_ms);
}

}  // namespace tarvelin_test
