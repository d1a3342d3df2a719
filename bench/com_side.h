#pragma once
// The generator's end of the COM side: what the bridge under test reads its
// "serial" bytes from and writes them to.

#include <cstddef>
#include <cstdint>
#include <string>

enum class ComKind {
    fifo_bridge_makes,  // the bridge creates base.r/base.w (tarvelin -I): we write .r, read .w
    fifo_we_make,       // we create base.in/base.out for a peer that opens them
    pty,                // a pseudo-terminal: the bridge opens the slave, we hold the master
    tcp_source,         // a TCP server of ours that the bridge connects to (websockify)
};

class ComSide {
public:
    ComKind kind = ComKind::fifo_we_make;
    std::string base;                   // FIFO path without suffix
    std::string read_path, write_path;  // the FIFO we read from, the one we write to
    std::string device;                 // pty: the slave's path, for the bridge's command line
    int source_port = -1;               // tcp_source: where the bridge connects
    int rfd = -1, wfd = -1;             // our ends, non-blocking once open
    std::string error;

    ~ComSide() { close_all(); }
    // Makes what the bridge expects to find when it starts. 0 on success.
    int prepare(ComKind k, std::string const& fifo_base);
    // Meets the bridge: blocks until both directions are connected, at most timeout_ms.
    int open(int timeout_ms);
    void close_all();

private:
    int slave_fd = -1;   // pty: held open (raw) so the line stays up between bridge opens
    int listen_fd = -1;  // tcp_source
};
