// The other side of a FIFO pair: path + ".r" and path + ".w". The side that
// makes the pair reads ".r" and writes ".w"; the side that opens an existing
// pair writes ".r" and reads ".w". Both open ".r" first, then ".w".
// Every wait is bounded; descriptors are non-blocking and waited on with poll.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarvelin_test {

// Writes all n bytes to fd within timeout_ms. 0, or an errno value
// (ETIMEDOUT when the time ran out, EPIPE when the reader has gone).
int write_all_fd(int fd, const void* data, size_t n, int timeout_ms);

// Reads exactly n bytes from fd into out (appended) within timeout_ms.
// 0, ETIMEDOUT, ENODATA at end of file (what arrived stays in out), or an
// errno value.
int read_exact_fd(int fd, size_t n, std::string* out, int timeout_ms);

// Reads into out until end of file, at most max_bytes. 0 at end of file,
// ETIMEDOUT, EFBIG when max_bytes arrived first, or an errno value.
int read_to_eof_fd(int fd, std::string* out, int timeout_ms, size_t max_bytes = 64u << 20);

// Waits up to timeout_ms for fd to be readable (or at end of file): true
// when it is.
bool wait_readable_fd(int fd, int timeout_ms);

class fifo_peer {
public:
    fifo_peer() = default;
    ~fifo_peer();
    fifo_peer(const fifo_peer&) = delete;
    fifo_peer& operator=(const fifo_peer&) = delete;

    // Opening side, for a program that made the pair (-I): waits up to
    // timeout_ms for the names and the program, then writes ".r" and reads
    // ".w". 0 or an errno value.
    int open_existing(const std::string& path, int timeout_ms);

    // Making side, for a program that opens an existing pair (-i): makes
    // both FIFOs with `mode` (reusing existing ones). Returns 0 or an errno
    // value. Call connect() afterwards, once the program runs.
    int make(const std::string& path, mode_t mode = 0644);
    // Opens ".r" for reading and ".w" for writing, waiting up to timeout_ms
    // for the program; then removes both names. 0 or an errno value.
    int connect(int timeout_ms);

    // Bytes to and from the program.
    int write_all(const std::string& data, int timeout_ms);
    int read_exact(size_t n, std::string* out, int timeout_ms);
    int read_to_eof(std::string* out, int timeout_ms);

    // The descriptor this side reads from / writes to; -1 when closed.
    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }
    void close_read();
    void close_write();

    // path + ".r" / path + ".w".
    std::string path_r() const { return path_ + ".r"; }
    std::string path_w() const { return path_ + ".w"; }

private:
    std::string path_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    bool made_ = false;  // the names are ours to remove
};

}  // namespace tarvelin_test
