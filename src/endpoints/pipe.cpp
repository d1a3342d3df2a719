/*
 * Joins a read handle and a write handle into one two-way channel, either by making or opening
 * named FIFOs or by taking over an open handle and cloning it for writes. Both ways end by setting
 * b_open, which reads, writes and close test first. The FIFO path relies on both programs opening
 * the two names in the same order, and it switches between the names by changing one letter in
 * c_name. Close clears b_open, removes names that were kept, then closes the handles.
 */
#include "endpoints/pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

g_pipe::g_pipe()
    : c_name{},
      p_suffix(nullptr),
      c_letter_r('r'),
      c_letter_w('w'),
      b_keep_names(false),
      directions(3),
      b_open(false),
      b_unlink(true),
      err_read(-1),
      err_write(-1),
      fifo_mode(0xFFFF),
      open_flags(O_RDWR),
      open_flags_ex(0) {}

g_pipe::~g_pipe() {
    close();
    std::memset(c_name, 0, sizeof c_name);
}

void g_pipe::ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

int g_pipe::create(char const* pipe_name, bool b_open_existing) {
    if (b_open) {
        err_read = -1;
        return -1;
    }
    err_read = 0;
    b_keep_names = false;
    // Zero asks for both directions with the names kept. Both ends are then opened read-write,
    // which on Linux does not wait for a peer.
    if (directions == 0) {
        directions = 3;
        b_keep_names = true;
    }

    // The access bits are stripped because open_flags starts as O_RDWR, while each end needs its
    // own access mode.
    unsigned int base = open_flags & ~(unsigned int)O_ACCMODE;
    unsigned int flags_r = base | (b_keep_names ? O_RDWR : O_RDONLY);
    unsigned int flags_w = base | (b_keep_names ? O_RDWR : O_WRONLY);

    // Each side reads the FIFO the other writes.
    c_letter_r = b_open_existing ? 'w' : 'r';
    c_letter_w = b_open_existing ? 'r' : 'w';
    p_suffix = nullptr;

    size_t len = std::strlen(pipe_name);
    // Room is kept for the dot, the letter and the terminator, even when no suffix is added. With
    // 1024 bytes the longest name taken is 1020.
    if (len + 3 > sizeof c_name - 1) {
        // Not 0: the caller reports err_read, and this is no success.
        err_read = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(c_name, pipe_name, len + 1);
    bool two = directions == 3;
    if (two) {
        // "/tmp/x" becomes "/tmp/x.r" on the creating side, with p_suffix on the "r". Writing
        // another letter there selects the other FIFO.
        c_name[len] = '.';
        c_name[len + 1] = c_letter_r;
        c_name[len + 2] = 0;
        p_suffix = c_name + len + 1;
    }
    mode_t mode = fifo_mode == 0xFFFF ? 0644 : fifo_mode;
    bool want_read = (directions & 1) != 0;
    bool want_write = (directions & 2) != 0;

    // The order of the opens is fixed on both sides (".r" first, then
    // ".w"), because opening a FIFO blocks until its other end is opened.
    if (b_open_existing) {
        // This side's write letter is 'r', so opening the write end first meets the creator, which
        // opens its read end ".r" first. If both began with their read ends, each would wait for
        // the other.
        if (want_write) {
            if (two) *p_suffix = c_letter_w;
            h_write.open(c_name, flags_w, 0, open_flags_ex, 0xFFFF);
            if (!h_write.b_open) {
                h_read.close();
                err_read = h_write.err.load();
                return err_read;
            }
            if (two) *p_suffix = c_letter_r;
        }
        if (want_read) {
            h_read.open(c_name, flags_r, 0, open_flags_ex, 0xFFFF);
            if (!h_read.b_open) {
                err_read = h_read.err.load();
                return err_read;
            }
        }
    } else {
        // Both names must exist before the first open: as soon as ".r" connects, the other side
        // goes on to open ".w". A name that already exists is used as it is, so fifo_mode does not
        // affect it.
        if (two) {
            *p_suffix = c_letter_w;
            if (::mkfifo(c_name, mode) != 0 && errno != EEXIST) {
                err_read = errno;
                return err_read;
            }
            *p_suffix = c_letter_r;
        }
        if (::mkfifo(c_name, mode) != 0 && errno != EEXIST) {
            err_read = errno;
            return err_read;
        }
        bool remove_now = b_unlink && !b_keep_names;
        if (want_read) {
            h_read.open(c_name, flags_r, 0, open_flags_ex, 0xFFFF);
            if (!h_read.b_open) {
                err_read = h_read.err.load();
                return err_read;
            }
            // Once open, no third program may join.
            if (remove_now) ::unlink(c_name);
        }
        if (want_write) {
            if (two) *p_suffix = c_letter_w;
            h_write.open(c_name, flags_w, 0, open_flags_ex, 0xFFFF);
            if (!h_write.b_open) {
                h_read.close();
                err_read = h_write.err.load();
                return err_read;
            }
            // A blocking open returns only when the other side has this FIFO open too, so removing
            // the name does not cut that side off.
            if (remove_now) ::unlink(c_name);
        }
    }
    b_open = true;
    return 0;
}

int g_pipe::init_move(g_file& from) {
    if (b_open || !from.b_open) return -1;
    int r = h_read.init_move(from);
    // The clone gives writes their own g_file over the descriptor that h_read has just taken, so
    // the move has to come first.
    if (r == 0) r = h_write.init_clone(h_read);
    if (r != 0) {
        err_read = r;
        return r;
    }
    b_open = true;
    return 0;
}

int64_t g_pipe::read(char* buffer, unsigned long n) {
    if (!b_open || !h_read.b_open) {
        err_read = -1;
        return -1;
    }
    int64_t r = h_read.read(buffer, n);
    err_read = h_read.err.load();
    return r;
}

int64_t g_pipe::write(char const* buffer, unsigned long n) {
    if (!b_open || !h_write.b_open) {
        err_write = -1;
        return -1;
    }
    int64_t w = h_write.write(buffer, n);
    err_write = h_write.err_write.load();
    return w;
}

int64_t g_pipe::write_some(char const* buffer, unsigned long n) {
    // Errors travel in the return value here; unlike write, this leaves err_write untouched.
    if (!b_open || !h_write.b_open) return -EBADF;
    return h_write.write_some(buffer, n);
}

int g_pipe::set_write_nonblocking() {
    if (!b_open || !h_write.b_open) return -EBADF;
    const int fd = h_write.h_fd.load();
    // The present flags are fetched first because F_SETFL replaces the whole set; O_NONBLOCK is
    // added to them.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
    return 0;
}

// The exchange lets just the first call through. A later one, such as the destructor's after an
// explicit close, returns -1 and does nothing.
int g_pipe::close() {
    // Closed once, by the owner, after every thread that used it ended.
    if (!b_open.exchange(false)) return -1;
    if (b_unlink && b_keep_names && p_suffix) {
        *p_suffix = c_letter_w;
        if (h_write.b_open) ::unlink(c_name);
        *p_suffix = c_letter_r;
        if (h_read.b_open) ::unlink(c_name);
    }
    p_suffix = nullptr;
    // The names above are chosen by each handle's b_open, so the handles are closed after that
    // step. If both closes fail, the read side's error is returned.
    int rw = h_write.b_open ? h_write.close() : 0;
    int rr = h_read.b_open ? h_read.close() : 0;
    return rr != 0 ? rr : rw;
}
