// A pseudo-terminal standing in for a serial device: the program opens the
// slave by its path, the test plays the device on the master.
#pragma once

#include <string>

namespace tarvelin_test {

class pty_pair {
public:
    pty_pair() = default;
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    // openpty; with `raw` the slave starts in raw mode (no echo, no line
    // editing), otherwise with the system's default cooked settings. The
    // master is non-blocking, for the timed helpers of support/fifo.h.
    // 0 or an errno value.
    int open(bool raw = false);

    int master() const { return master_; }
    // Our own slave descriptor: while it is open the master does not see
    // a hang-up when the program closes the slave.
    int slave() const { return slave_; }
    const std::string& slave_path() const { return slave_path_; }

    void close_slave();
    void close_master();

    // Bytes on the device side (the master), bounded in time.
    int write_all(const std::string& data, int timeout_ms);
    int read_exact(size_t n, std::string* out, int timeout_ms);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace tarvelin_test
