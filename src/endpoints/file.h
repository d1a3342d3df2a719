// g_file: one POSIX descriptor and the error numbers of its last failures.
#pragma once

#include <atomic>
#include <cstdint>

// "-": the program's standard input and output stand in
// for the device.
bool is_stdio_name(char const* name);

class g_file {
public:
    // The state fields are atomic: the COM thread reads the descriptor while
    // the slots write through it; only the owner closes it, once every
    // thread that uses it has been joined.
    std::atomic<int32_t> h_fd;       // the descriptor; -1 when closed
    std::atomic<bool> b_open;        // the handle holds a descriptor
    bool b_silent;                   // a failed open is not reported
    bool b_clone;                    // the descriptor belongs to another handle
    std::atomic<int32_t> err;        // errno of the last failed open or read
    std::atomic<int32_t> err_write;  // errno of the last failed write

    // false: "-" opens the standard streams.
    static bool disallow_stdio;
    // Copied into b_silent by every new handle.
    static bool default_silent;

    g_file();
    ~g_file();
    g_file(const g_file&) = delete;
    g_file& operator=(const g_file&) = delete;

    // 0 when open, -1 when already open, otherwise the error number.
    // permissions 0xFFFF mean 0644.
    int open(char const* file_name, unsigned int access, unsigned int creation, unsigned int options,
             unsigned short permissions);
    // Takes over an open handle; `from` is left closed. 0 or -1.
    int init_move(g_file& from);
    // Shares the descriptor of an open handle without owning it. 0 or -1.
    int init_clone(g_file& from);
    // The count (0 at end of file) or -1 with the error in err.
    int64_t read(char* buffer, unsigned long n);
    // n when every byte was written, or -1 with the error in err_write.
    int64_t write(char const* buffer, unsigned long n);
    // One write of what the descriptor takes now (EINTR retried): the
    // count, or -errno (-EAGAIN on a full non-blocking descriptor).
    int64_t write_some(char const* buffer, unsigned long n);
    // -1 when not open, otherwise 0.
    int close();
};
