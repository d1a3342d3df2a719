// The COM thread: reads the COM handle straight into the fan-out ring, as
// fast as the fastest ready reader takes the stream, and never while no
// reader is ready (the bytes then wait in the port or the pipe), unless a
// history or a session log is kept: then always.
#include "core/com_side.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include "endpoints/exclusive.h"
#include "runtime/console.h"
#include "runtime/deadline.h"

namespace {
// Modem lines are polled this often while anyone watches them.
constexpr int MODEM_POLL_MS = 100;
// What a device is given to settle after its first line.
constexpr long SETTLE_MS = 20;

int64_t monotonic_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
}  // namespace

G_COM_SIDE::G_COM_SIDE(G_STOP& stop)
    : b_echo(false), fan(nullptr), block(0), stop_token(stop), fd_wake(-1), fd_signal(-1) {
    // A watcher reads the line again after each change, as it does the
    // modem lines.
    line.on_line([](void* m, const G_LINE&) { static_cast<G_MODEM_WATCH*>(m)->poke(); }, &modem);
}

G_COM_SIDE::~G_COM_SIDE() {
    stop();
    if (pending_fd != -1) close(pending_fd);
    h_pipe.close();
}

void G_COM_SIDE::block_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int G_COM_SIDE::start(G_FANOUT* ring, uint64_t size, uint64_t stack_size) {
    fan = ring;
    block = size;
    if (pack.b_on) {
        packer.init(pack);
        pack_in.assign(size, 0);
    }
    fd_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    fd_signal = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // Writers poll the COM handle in their own loops; one whose device
    // does not read never blocks.
    const int nb = h_pipe.set_write_nonblocking();
    if (nb < 0) return -nb;
    thread.conf_stack(stack_size, false);
    return thread.create(bootstrap, this);
}

void G_COM_SIDE::on_reload(void (*fn)(void*), void* ctx) {
    if (reload_n < HOOKS_MAX) reload_hooks[reload_n++] = {fn, ctx};
}

void G_COM_SIDE::poke() {
    uint64_t one = 1;
    if (fd_wake != -1 && ::write(fd_wake, &one, sizeof(one)) < 0) {
        // Saturated counter: the thread is awake anyway.
    }
}

void G_COM_SIDE::wake() { poke(); }

bool G_COM_SIDE::give_up() {
    if (!stop_token.request()) return false;
    // Writers waiting for room in the ring wait on a condition, not in poll.
    if (fan != nullptr) fan->wake_all();
    return true;
}

void G_COM_SIDE::stop() {
    if (thread.b_valid) {
        give_up();
        thread.wait();
        thread.close();
    }
    if (fd_wake != -1) close(fd_wake);
    if (fd_signal != -1) close(fd_signal);
    fd_wake = -1;
    fd_signal = -1;
}

namespace {

// Errors of a read or write that mean the device (or the FIFO peer) is gone.
bool device_gone(int e) { return e == EIO || e == ENODEV || e == ENXIO || e == EPIPE; }

// Tries to get back a lost device this often.
constexpr int REOPEN_MS = 500;

}  // namespace

int64_t G_COM_SIDE::write_some(const char* p, uint64_t n) {
    const uint64_t gen = state_gen.load(std::memory_order_acquire);
    if (gen & 1) return drop(gen, n);
    const int64_t r = h_pipe.write_some(p, n);
    if (r > 0) bytes_written.fetch_add(uint64_t(r), std::memory_order_relaxed);
    if (r < 0 && b_reopen && device_gone(int(-r))) {
        lose(gen);
        return drop(gen + 1, n);
    }
    return r;
}

int64_t G_COM_SIDE::drop(uint64_t gen, uint64_t n) {
    bytes_dropped.fetch_add(n, std::memory_order_relaxed);
    if (dropped_gen.exchange(gen) != gen) {
        wprintf(L"\n!! COM port gone: client bytes are dropped until it returns\n");
    }
    return int64_t(n);
}

bool G_COM_SIDE::lose(uint64_t seen) {
    if ((seen & 1) != 0) return false;
    if (!state_gen.compare_exchange_strong(seen, seen + 1, std::memory_order_seq_cst)) return false;
    // The COM thread waits for it to return.
    poke();
    return true;
}

void G_COM_SIDE::on_state(void (*fn)(void*, bool), void* ctx) {
    if (state_n < HOOKS_MAX) state_hooks[state_n++] = {fn, ctx};
}

void print_in_use(const char* path) {
    char name[64];
    const pid_t pid = g_device_holder(path, "/proc", name, sizeof(name));
    if (pid > 0) {
        wprintf(L"!! %s is in use by PID %d (%s)\n\n", path, int(pid), name);
    } else {
        wprintf(L"!! %s is in use\n\n", path);
    }
}

void G_COM_SIDE::notify_state(bool is_gone) {
    // Watchers of the modem lines (telnet clients, /control) see CD drop
    // while the device is gone and come back with it; the next poll then
    // reads the lines of the device that returned.
    if (is_gone) {
        modem.lost();
    } else {
        modem.back();
        modem_due_ms = 0;
    }
    for (unsigned i = 0; i < state_n; ++i) state_hooks[i].fn(state_hooks[i].ctx, is_gone);
}

// Puts fd in the place of the descriptor `at` (which every thread keeps
// using by its number) and closes fd. 0 or -errno.
static int take_place(int fd, int at) {
    if (fd == at) return 0;
    const int r = dup3(fd, at, O_CLOEXEC);
    const int e = errno;
    close(fd);
    return r < 0 ? -e : 0;
}

bool G_COM_SIDE::reopen_fifo() {
    const std::string base(path);
    const std::string name_r = base + (b_fifo_create ? ".r" : ".w");  // what this side reads
    const std::string name_w = base + (b_fifo_create ? ".w" : ".r");  // what this side writes
    if (b_fifo_create) {
        // Made anew for the other program, which opens ".r" to write, then
        // ".w" to read. Ours is open at once; its is there once it came.
        if (mkfifo(name_r.c_str(), 0644) != 0 && errno != EEXIST) return false;
        if (mkfifo(name_w.c_str(), 0644) != 0 && errno != EEXIST) return false;
        if (pending_fd == -1) pending_fd = open(name_r.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (pending_fd == -1) return false;
        const int w = open(name_w.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w == -1) return false;  // ENXIO: nobody reads it yet
        unlink(name_r.c_str());
        unlink(name_w.c_str());
        const int r = pending_fd;
        pending_fd = -1;
        take_place(r, h_pipe.h_read.h_fd.load());
        take_place(w, h_pipe.h_write.h_fd.load());
        return true;
    }
    // The other program makes the pair again and waits for us on ".r".
    const int w = open(name_w.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w == -1) return false;  // ENOENT or ENXIO: not back yet
    const int r = open(name_r.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r == -1) {
        close(w);
        return false;
    }
    take_place(r, h_pipe.h_read.h_fd.load());
    take_place(w, h_pipe.h_write.h_fd.load());
    return true;
}

bool G_COM_SIDE::reopen_device() {
    if (b_fifo) return reopen_fifo();
    // open follows symlinks (/dev/serial/by-id/...) to wherever they point now.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        if (errno == EBUSY && !b_lock_told) {
            b_lock_told = true;
            print_in_use(path);
        }
        return false;
    }
    // Another program that took it meanwhile keeps it; we wait on.
    if (b_exclusive && g_device_lock(fd) == -EWOULDBLOCK) {
        if (!b_lock_told) {
            b_lock_told = true;
            print_in_use(path);
        }
        close(fd);
        return false;
    }
    // The line in effect as clients left it, not the command line's.
    const G_LINE want = line.now();
    G_LINE now = want;
    // A device that refuses part of it (a pty its parity) still serves.
    g_line_apply(fd, now);
    if (!want.b_dtr) g_line_set_dtr(fd, false);
    if (!want.b_rts) g_line_set_rts(fd, false);
    if (want.b_break) g_line_set_break(fd, true);
    return take_place(fd, h_pipe.h_read.h_fd.load()) == 0;
}

bool G_COM_SIDE::wait_return() {
    wprintf(L"\n!! COM port lost: waiting for %s to return\n", path);
    notify_state(true);
    for (;;) {
        pollfd fds[3] = {{fd_wake, POLLIN, 0}, {fd_signal, POLLIN, 0}, {stop_token.fd(), POLLIN, 0}};
        const int r = poll(fds, 3, REOPEN_MS);
        if (r < 0 && errno != EINTR) return false;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(fd_wake, &count, sizeof(count)) < 0) {
                // Another wake-up took it.
            }
        }
        if (fds[1].revents & POLLIN) take_signal();
        if (stop_token.requested()) return false;
        if (r == 0 && reopen_device()) break;
    }
    state_gen.fetch_add(1, std::memory_order_seq_cst);
    b_lock_told = false;
    wprintf(L":: COM port back: %s\n", path);
    notify_state(false);
    return true;
}

int G_COM_SIDE::init_line(const G_LINE& asked) {
    const int r = line.init(asked, b_fifo ? -1 : write_fd(), &state_gen);
    if (r == 0 && !b_fifo && !gone()) {
        // A UART takes a moment to settle on its first line.
        timespec left{0, SETTLE_MS * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    }
    return r;
}

void G_COM_SIDE::describe(char* out, uint32_t room) const {
    const char* name = path != nullptr ? path : "";
    if (b_fifo) {
        snprintf(out, room, "FIFO %s", name);
        return;
    }
    char l[64];
    g_line_format(line.now(), l, sizeof(l));
    snprintf(out, room, "%s %s", name, l);
}

void G_COM_SIDE::watch(uint32_t who, int wake_fd) {
    modem.add(who, wake_fd);
    // The lines as they are now, not as they were at the last poll; and
    // the COM thread polls from now on.
    if (!b_fifo) {
        const int m = g_line_modem(h_pipe.h_read.h_fd.load());
        if (m >= 0) modem.update(uint8_t(m));
    }
    poke();
}

// The COM thread's poll of the modem lines, when due.
void G_COM_SIDE::poll_modem() {
    if (b_fifo || !modem.watched()) return;
    const int64_t now = monotonic_ms();
    if (now < modem_due_ms) return;
    modem_due_ms = now + MODEM_POLL_MS;
    const int m = g_line_modem(h_pipe.h_read.h_fd.load());
    if (m >= 0 && modem.update(uint8_t(m))) modem.poke();
}

void* G_COM_SIDE::bootstrap(void* self) {
    static_cast<G_COM_SIDE*>(self)->run();
    return nullptr;
}

void G_COM_SIDE::take_signal() {
    signalfd_siginfo info;
    memset(&info, 0, sizeof(info));
    if (read(fd_signal, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) return;
    if (info.ssi_signo == SIGHUP) {
        // A reload, never the end: logrotate sends it.
        for (unsigned i = 0; i < reload_n; ++i) reload_hooks[i].fn(reload_hooks[i].ctx);
        return;
    }
    const wchar_t* name = info.ssi_signo == SIGINT ? L"SIGINT" : L"SIGTERM";
    if (give_up()) wprintf(L"\n:: %ls: closing every connection\n", name);
}

bool G_COM_SIDE::wait_data() {
    for (;;) {
        if (stop_token.requested()) return false;
        if (gone()) {
            if (!wait_return()) return false;
            continue;
        }
        // With a history or a session log the COM side is read for nobody
        // too, as a line goes on whether anybody listens.
        const bool ready = fan->wanted() || b_read_always;
        pollfd fds[4];
        fds[0] = {fd_wake, POLLIN, 0};
        fds[1] = {fd_signal, POLLIN, 0};
        // Without a ready reader only a hang-up of the COM handle counts,
        // so its end is seen also while nobody is connected.
        fds[2] = {h_pipe.h_read.h_fd.load(), static_cast<short>(ready ? POLLIN : 0), 0};
        fds[3] = {stop_token.fd(), POLLIN, 0};
        poll_modem();
        const bool watched = !b_fifo && modem.watched();
        int64_t wait_us = watched ? int64_t(MODEM_POLL_MS) * 1000 : -1;
        // A pending frame ends when its idle gap runs out, to the microsecond.
        const int64_t due = pack.b_on ? packer.due_us() : -1;
        if (due >= 0) {
            const int64_t left = due - monotonic_us();
            if (left <= 0) {
                packer.expire(monotonic_us());
                if (!commit_frame()) return false;
                continue;
            }
            if (wait_us < 0 || left < wait_us) wait_us = left;
        }
        timespec ts = {time_t(wait_us / 1000000), long(wait_us % 1000000) * 1000};
        int r = ppoll(fds, 4, wait_us < 0 ? nullptr : &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(fd_wake, &count, sizeof(count)) < 0) {
                // Another wake-up took it.
            }
        }
        if (fds[1].revents & POLLIN) take_signal();
        if (fds[3].revents != 0) return false;
        if (fds[2].revents == 0) continue;
        if (ready || fan->wanted()) return true;
        if (b_reopen) {
            lose(state_count());
            continue;
        }
        // Hung up while nobody is connected: nothing can come any more.
        if (give_up()) wprintf(L"!! h_pipe.read()  end of file: the COM port was closed\n\n");
        return false;
    }
}

// Between the waits for room in the ring: a lone reader that takes nothing
// may hold the thread there for as long as it lives.
void G_COM_SIDE::signals_while_waiting(void* self) {
    G_COM_SIDE& side = *static_cast<G_COM_SIDE*>(self);
    pollfd f = {side.fd_signal, POLLIN, 0};
    if (poll(&f, 1, 0) > 0 && (f.revents & POLLIN) != 0) side.take_signal();
}

void G_COM_SIDE::pack_follow_line() {
    const uint32_t seen = line.count();
    if (seen == pack_line_seen) return;
    pack_line_seen = seen;
    const G_LINE l = line.now();
    const unsigned stop_tenths = l.stop == STOP_2 ? 20 : l.stop == STOP_1_5 ? 15 : 10;
    const uint32_t char_us = pack_char_us(l.baud, l.data_bits, l.parity != PARITY_NONE, stop_tenths);
    packer.set_idle_us(pack_idle_us(pack, l.baud, char_us));
}

bool G_COM_SIDE::commit_frame() {
    const uint32_t n = uint32_t(packer.frame_size());
    const bool bad = packer.frame_bad_crc();
    fan->lock();
    char* p = fan->reserve(n, !b_read_always, stop_token.flag(), nullptr, signals_while_waiting, this);
    if (p == nullptr) {
        // Every reader left while the thread waited for room.
        fan->unlock();
        packer.next();
        return !stop_token.requested();
    }
    memcpy(p, packer.frame(), n);
    fan->commit(n, 0);
    fan->unlock();
    packer.next();
    frames_out.fetch_add(1, std::memory_order_relaxed);
    if (bad) {
        frames_bad.fetch_add(1, std::memory_order_relaxed);
        wprintf(L"!! COM: Modbus frame with a bad CRC (%u bytes)\n", unsigned(n));
    }
    return true;
}

// One read, cut into frames; only whole frames enter the ring, so that a
// datagram or a WebSocket message holds exactly one.
bool G_COM_SIDE::read_packed() {
    pack_follow_line();
    const int64_t n = h_pipe.read(pack_in.data(), block);
    const int64_t now = monotonic_us();
    if (n <= 0) return read_failed(n);
    bytes_read.fetch_add(uint64_t(n), std::memory_order_relaxed);
    if (b_echo && ::write(2, pack_in.data(), static_cast<size_t>(n)) < 0) {
        // A console that cannot take the echo loses it.
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pack_in.data());
    size_t left = size_t(n);
    while (left > 0) {
        const size_t used = packer.feed(p, left, now);
        p += used;
        left -= used;
        if (packer.ready() && !commit_frame()) return false;
    }
    return true;
}

bool G_COM_SIDE::read_block() {
    if (pack.b_on) return read_packed();
    fan->lock();
    char* p = fan->reserve(static_cast<uint32_t>(block), !b_read_always, stop_token.flag(), nullptr,
                           signals_while_waiting, this);
    if (p == nullptr) {
        // Every reader left while the thread waited for room.
        fan->unlock();
        return !stop_token.requested();
    }
    const int fd = h_pipe.h_read.h_fd.load();
    int64_t n = h_pipe.read(p, block);
    // A tty hands over about 4 KiB per read: bytes already waiting join the
    // block (never waited for), up to a bounded number of reads.
    for (int extra = 0; n > 0 && extra < 16 && static_cast<uint64_t>(n) < block; ++extra) {
        pollfd f = {fd, POLLIN, 0};
        if (poll(&f, 1, 0) <= 0 || (f.revents & POLLIN) == 0) break;
        int64_t more = h_pipe.read(p + n, block - static_cast<uint64_t>(n));
        if (more <= 0) break;
        n += more;
    }
    if (n > 0) {
        fan->commit(static_cast<uint32_t>(n), 0);
        bytes_read.fetch_add(uint64_t(n), std::memory_order_relaxed);
        if (b_echo && ::write(2, p, static_cast<size_t>(n)) < 0) {
            // A console that cannot take the echo loses it.
        }
        fan->unlock();
        return true;
    }
    fan->unlock();
    return read_failed(n);
}

bool G_COM_SIDE::read_failed(int64_t n) {
    const uint64_t gen = state_count();
    if (b_reopen && (n == 0 || device_gone(h_pipe.err_read.load()))) {
        // The device or the FIFO peer went away: waited for, not the end.
        lose(gen);
        return true;
    }
    if (n == 0) {
        // The writer of the pipe left, or the line hung up: reading again
        // would return nothing at once, for ever.
        if (give_up()) wprintf(L"!! h_pipe.read()  end of file: the COM port was closed\n\n");
        return false;
    }
    int e = h_pipe.err_read.load();
    // A serial port shares its descriptor with the non-blocking writes.
    if (e == EAGAIN || e == EWOULDBLOCK) return true;
    if (give_up()) print_format_inline(e, L"h_pipe.read()");
    return false;
}

void G_COM_SIDE::run() {
    while (wait_data()) {
        if (!read_block()) break;
    }
    // Readers still drain what the ring holds, then close in order.
    fan->wake_all();
}
