#include "endpoints/file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "runtime/console.h"

bool g_file::disallow_stdio = false;
bool g_file::default_silent = false;

bool is_stdio_name(char const* name) { return std::strcmp(name, "-") == 0; }

namespace {

// Longest text of an open failure report, in wide characters.
constexpr size_t OPEN_TEXT_MAX = 512;

// "open(<name>)" cut at OPEN_TEXT_MAX wide characters. Converted by hand:
// a byte that the locale cannot decode shows as '?', so the report still
// prints in full instead of failing inside wprintf.
void make_open_text(wchar_t* out, char const* name) {
    size_t n = 0;
    for (wchar_t const* p = L"open("; *p; ++p) out[n++] = *p;
    std::mbstate_t st{};
    size_t left = std::strlen(name);
    while (left > 0 && n < OPEN_TEXT_MAX) {
        wchar_t wc;
        size_t k = std::mbrtowc(&wc, name, left, &st);
        if (k == (size_t)-1 || k == (size_t)-2) {
            wc = L'?';
            k = 1;
            st = std::mbstate_t{};
        } else if (k == 0) {
            break;
        }
        out[n++] = wc;
        name += k;
        left -= k;
    }
    if (n < OPEN_TEXT_MAX) out[n++] = L')';
    out[n] = 0;
}

}  // namespace

g_file::g_file() : h_fd(-1), b_open(false), b_silent(default_silent), b_clone(false), err(0), err_write(0) {}

g_file::~g_file() {
    if (b_open && !b_clone) ::close(h_fd);
    h_fd = -1;
    b_open = false;
    b_silent = default_silent;
    b_clone = false;
    err = 0;
    err_write = 0;
}

int g_file::open(char const* file_name, unsigned int access, unsigned int creation, unsigned int options,
                 unsigned short permissions) {
    if (b_open) return -1;
    mode_t mode = permissions == 0xFFFF ? 0644 : permissions;
    errno = 0;
    err = 0;

    if (!disallow_stdio && is_stdio_name(file_name)) {
        bool writing = (access & O_ACCMODE) != 0;
        int fd;
        if (writing) {
            std::fflush(stdout);
            fd = ::dup(1);
        } else {
            std::fflush(stdin);
            fd = ::dup(0);
        }
        if (fd >= 0) {
            h_fd = fd;
            b_open = true;
            b_clone = false;
            // The data now owns the old standard output; the program's own
            // messages go to standard error instead.
            if (writing) ::dup2(2, 1);
            return 0;
        }
    }

    int fd;
    do {
        fd = ::open(file_name, (int)(access | creation | options), mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        h_fd = fd;
        b_open = true;
        b_clone = false;
        return 0;
    }

    int e = errno;
    if (!b_silent) {
        wchar_t text[OPEN_TEXT_MAX + 1];
        make_open_text(text, file_name);
        print_format_inline(e, text);
    }
    err = e;
    return e;
}

int g_file::init_move(g_file& from) {
    if (b_open || !from.b_open) return -1;
    h_fd = from.h_fd.load();
    b_open = true;
    b_silent = from.b_silent;
    b_clone = from.b_clone;
    err_write = from.err_write.load();
    err = 0;
    from.h_fd = -1;
    from.b_open = false;
    from.b_clone = false;
    return 0;
}

int g_file::init_clone(g_file& from) {
    if (b_open || !from.b_open) return -1;
    h_fd = from.h_fd.load();
    b_open = true;
    b_silent = from.b_silent;
    b_clone = true;
    err_write = from.err_write.load();
    err = 0;
    return 0;
}

int64_t g_file::read(char* buffer, unsigned long n) {
    ssize_t r;
    do {
        r = ::read(h_fd, buffer, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        err = errno;
        return -1;
    }
    return r;
}

int64_t g_file::write(char const* buffer, unsigned long n) {
    // A short write is finished here, so that a caller that counts on the
    // full length never loses the tail.
    unsigned long done = 0;
    while (done < n) {
        ssize_t w = ::write(h_fd, buffer + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            err_write = errno;
            return -1;
        }
        if (w == 0) {
            // No progress and no error: give up rather than spin.
            err_write = EIO;
            return -1;
        }
        done += (unsigned long)w;
    }
    return (int64_t)n;
}

int64_t g_file::write_some(char const* buffer, unsigned long n) {
    for (;;) {
        ssize_t w = ::write(h_fd, buffer, n);
        if (w >= 0) return w;
        if (errno != EINTR) return -errno;
    }
}

int g_file::close() {
    if (!b_open.exchange(false)) return -1;
    if (b_clone)
        b_clone = false;
    else
        ::close(h_fd);
    h_fd = -1;
    return 0;
}
