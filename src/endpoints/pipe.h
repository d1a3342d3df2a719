// g_pipe: the COM handle, a read handle and a write handle. Either a FIFO
// pair (path.r, path.w) shared with another program, or a serial port taken
// over from a g_com.
#pragma once

#include <atomic>
#include <cstdint>

#include "endpoints/file.h"

class g_pipe {
public:
    g_file h_read;                   // read from: the read FIFO or the serial port
    g_file h_write;                  // written to: the write FIFO or a clone of h_read
    char c_name[1024];               // the path as last opened, with the suffix
    char* p_suffix;                  // the suffix letter in c_name; null without suffix
    char c_letter_r;                 // suffix letter of the FIFO this side reads
    char c_letter_w;                 // suffix letter of the FIFO this side writes
    bool b_keep_names;               // both ends read-write; names removed at close
    uint32_t directions;             // 1 read only, 2 write only, 3 both (two FIFOs)
    std::atomic<bool> b_open;        // the pipe is usable
    bool b_unlink;                   // remove the FIFO names
    std::atomic<int32_t> err_read;   // last read-side or create error; -1 not open
    std::atomic<int32_t> err_write;  // last write-side error; -1 not open
    uint16_t fifo_mode;              // mode of new FIFOs; 0xFFFF means 0644
    uint32_t open_flags;             // open flags of both ends; access bits set per end
    uint32_t open_flags_ex;          // extra flags passed on to g_file::open

    g_pipe();
    ~g_pipe();
    g_pipe(const g_pipe&) = delete;
    g_pipe& operator=(const g_pipe&) = delete;

    // Makes (b_open_existing false) or opens (true) the FIFO pair of
    // pipe_name. Blocks until the other side has opened both FIFOs.
    // 0 when open; -1 when already open or the name is too long; otherwise
    // the error number (also in err_read).
    int create(char const* pipe_name, bool b_open_existing);
    // Takes over an open handle (the serial port); writes share its
    // descriptor. 0, -1, or the error number (also in err_read).
    int init_move(g_file& from);
    int64_t read(char* buffer, unsigned long n);
    int64_t write(char const* buffer, unsigned long n);
    // What the write handle takes now: the count, or -errno (-EAGAIN once
    // the write handle is non-blocking and full).
    int64_t write_some(char const* buffer, unsigned long n);
    // Makes the write handle non-blocking (on a serial port the read handle
    // shares the descriptor, so reads then return EAGAIN when empty). 0 or
    // -errno.
    int set_write_nonblocking();
    int close();

    // A write without reader then fails with EPIPE instead of a signal.
    static void ignore_sigpipe();
};
