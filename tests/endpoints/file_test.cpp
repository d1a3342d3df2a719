// g_file against real descriptors: the standard-stream names, failed opens
// and their reports, moving and sharing a descriptor, and reads and writes
// that a signal interrupts.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "child.h"
#include "endpoints/file.h"
#include "temp_dir.h"

using tarvelin_test::run_in_child;
using tarvelin_test::temp_dir;

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing. A closed number that has
// been handed out again would count as valid, so ask before anything else is opened.
bool fd_valid(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The part of an expected report that follows the line with the name. For ENOENT, which is 2 on
// Linux, it starts with "   ^ERROR: 2, " and ends with an empty line.
std::string error_line(int e) { return "   ^ERROR: " + std::to_string(e) + ", " + std::strerror(e) + "\n\n"; }

// ---- standard streams ------------------------------------------------------

class StdioName : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

// Moves a few bytes through the opened name, then writes to descriptor 1 directly to learn where
// the program's own output goes. An open for writing must leave descriptor 1 on standard error; an
// open for reading must leave it alone.
TEST_P(StdioName, OpensTheStandardStream) {
    const std::string name = std::get<0>(GetParam());
    int access = std::get<1>(GetParam());
    // O_RDONLY is 0, so O_WRONLY and O_RDWR both take the writing branch.
    bool writing = (access & O_ACCMODE) != 0;
    std::string input = "from stdin";
    auto r = run_in_child(
        [&] {
            wprintf(L"before\n");  // must reach the old stdout, flushed by open
            g_file f;
            if (f.open(name.c_str(), (unsigned)access, 0, 0, 0xFFFF) != 0 || !f.b_open) return 10;
            if (writing) {
                if (f.write("DATA", 4) != 4) return 11;
            } else {
                char buf[64] = {};
                // run_in_child puts the ten bytes into the pipe before it forks, so a single read
                // gets them all. The zeroed buffer supplies the terminator for strcmp.
                if (f.read(buf, sizeof buf) != 10 || std::strcmp(buf, "from stdin") != 0) return 12;
            }
            // Where the program's own output goes now.
            std::fflush(stdout);
            // Bypasses stdio, so the result depends on the descriptor alone and not on what the
            // stream has buffered.
            if (::write(1, "own", 3) != 3) return 13;
            return 0;
        },
        20000, &input);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.code, 0) << r.err;
    if (writing) {
        // "before" was only buffered when open was called. Flushed after the switch, it would show
        // up in r.err instead.
        EXPECT_EQ(r.out, "before\nDATA");
        EXPECT_EQ(r.err, "own");
    } else {
        EXPECT_EQ(r.out, "before\nown");
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, StdioName,
                         ::testing::Combine(::testing::Values("-"), ::testing::Values(O_WRONLY, O_RDWR, O_RDONLY)),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "-" with O_WRONLY becomes "dash_write".
                             std::string n = std::get<0>(info.param);
                             if (n == "-") n = "dash";
                             int a = std::get<1>(info.param);
                             return n + (a == O_RDONLY ? "_read" : a == O_WRONLY ? "_write" : "_readwrite");
                         });

// Only "-" is the standard stream; other short names are files like any.
TEST(StdioNames, OnlyTheDash) {
    EXPECT_TRUE(is_stdio_name("-"));
    for (const char* name : {"con", "CON", "--", "", "/dev/stdout"}) EXPECT_FALSE(is_stdio_name(name)) << name;
}

// ---- failed opens ----------------------------------------------------------

TEST(FileOpen, FailureIsReportedWithTheName) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string missing = dir / "missing/device";
    // A component longer than the system allows, and a text over 512 wide
    // characters: the report is cut, closing parenthesis included.
    const std::string long_name = dir / std::string(600, 'a');
    // In the long row "open(" takes five of the 512 characters, so 507 of the path remain and the
    // closing parenthesis is lost with the rest. In the last row the three bytes that cannot be
    // decoded each become one question mark.
    const struct {
        std::string path;
        bool silent;
        int err;
        std::string out;
    } rows[] = {
        {missing, false, ENOENT, "open(" + missing + ")\n" + error_line(ENOENT)},
        {long_name, false, ENAMETOOLONG, "open(" + long_name.substr(0, 512 - 5) + "\n" + error_line(ENAMETOOLONG)},
        {missing, true, ENOENT, ""},
        // Bytes the locale cannot decode (the test runs in the C locale).
        {dir / "bad\xff\xc3\xa9", false, ENOENT,
         "open(" + dir.path +
             "/bad???"
             ")\n" +
             error_line(ENOENT)},
    };
    for (const auto& row : rows) {
        auto r = run_in_child([&] {
            // Set inside the child, so the static flag changes only in that process and the next
            // row starts from the parent's value.
            g_file::default_silent = row.silent;
            g_file f;
            int rc = f.open(row.path.c_str(), O_RDWR, 0, 0, 0xFFFF);
            // A failed open returns the errno value itself and also keeps it in err.
            if (rc != row.err) return 10;
            if (f.err != row.err || f.b_open || f.h_fd != -1) return 11;
            return 0;
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.code, 0) << row.path;
        EXPECT_EQ(r.out, row.out);
    }
}

TEST(FileOpen, CreatesWithDefaultModeAndRefusesWhenOpen) {
    temp_dir dir;
    const std::string path = dir / "made";
    // A usual umask of 022 would turn a mode of 0666 into 0644 and hide a wrong default. With 0
    // the file shows exactly the mode that open asked for.
    mode_t old = ::umask(0);
    g_file f;
    // The result is kept and checked only after the umask is back, since a failing ASSERT leaves
    // the test at once.
    int rc = f.open(path.c_str(), O_RDWR, O_CREAT | O_EXCL, 0, 0xFFFF);
    ::umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    int fd = f.h_fd;
    // The file exists and O_EXCL is not given, so this open would succeed on a fresh object; only
    // f being open already can make it fail.
    EXPECT_EQ(f.open(path.c_str(), O_RDWR, 0, 0, 0xFFFF), -1);
    EXPECT_EQ(f.h_fd, fd);
    EXPECT_TRUE(f.b_open);
}

// ---- moving and sharing ----------------------------------------------------

TEST(FileHandles, MoveCloneAndCloseOwnTheDescriptorOnce) {
    // Follows one descriptor from a to b by a move, through two clones in k, to its close in b.
    // fd_valid asks the kernel, because the fields of an object could say closed while the
    // descriptor is still open.
    temp_dir dir;
    const std::string path = dir / "f";
    std::ofstream(path) << "x";

    g_file a;
    ASSERT_EQ(a.open(path.c_str(), O_RDWR, 0, 0, 0xFFFF), 0);
    const int fd = a.h_fd;

    g_file b;
    ASSERT_EQ(b.init_move(a), 0);
    EXPECT_FALSE(a.b_open);
    EXPECT_EQ(a.h_fd, -1);
    EXPECT_TRUE(b.b_open);
    EXPECT_EQ(b.h_fd, fd);
    EXPECT_FALSE(b.b_clone);

    g_file c;
    EXPECT_EQ(c.init_move(a), -1) << "source is closed";
    EXPECT_EQ(b.init_move(c), -1) << "target is open";
    EXPECT_EQ(c.init_clone(a), -1) << "source is closed";

    {
        g_file k;
        ASSERT_EQ(k.init_clone(b), 0);
        EXPECT_TRUE(k.b_clone);
        EXPECT_EQ(k.h_fd, fd);
        EXPECT_EQ(b.h_fd, fd);
        EXPECT_FALSE(b.b_clone);
        // Closing the clone succeeds once and only detaches k; the second close finds nothing open
        // and gives -1.
        EXPECT_EQ(k.close(), 0);
        EXPECT_FALSE(k.b_clone);
        EXPECT_EQ(k.close(), -1);
        EXPECT_TRUE(fd_valid(fd)) << "closing a clone closed the descriptor";

        // Cloned again and left open, so that the destructor of k meets a clone that is still
        // attached.
        ASSERT_EQ(k.init_clone(b), 0);
    }  // destroying a clone must not close either
    EXPECT_TRUE(fd_valid(fd));

    // The move made b the owner, so this close must really end the descriptor.
    EXPECT_EQ(b.close(), 0);
    EXPECT_FALSE(fd_valid(fd));
    EXPECT_EQ(b.close(), -1);

    int fd2 = -1;
    {
        g_file d;
        ASSERT_EQ(d.open(path.c_str(), O_RDONLY, 0, 0, 0xFFFF), 0);
        fd2 = d.h_fd;
        EXPECT_TRUE(fd_valid(fd2));
    }
    EXPECT_FALSE(fd_valid(fd2)) << "destroying the owner left the descriptor open";
}

// ---- interrupted reads and writes -----------------------------------------

std::atomic<int> g_signals{0};

// Only counts, as little else is allowed in a signal handler. The tests read the count to know
// that a signal has arrived.
void on_signal(int) { g_signals.fetch_add(1); }

// SIGUSR1 without SA_RESTART: a blocked read or write returns early, with
// EINTR or a short count, as a real signal in the bridge would cause.
class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is global, so a count left by an earlier test would look like a signal of
        // this one.
        g_signals = 0;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
        // A reader that gives up must fail the test, not kill it.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(dir_.path.empty());
        fifo_ = dir_ / "fifo";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }
    void TearDown() override { ::sigaction(SIGUSR1, &old_, nullptr); }

    struct sigaction old_ {};
    temp_dir dir_;
    std::string fifo_;
};

// The number of the system call a thread is blocked in, -1 when unknown.
long blocked_syscall(pid_t tid) {
    // The file begins with the call number while the thread is blocked. For a running thread it
    // holds the word "running", the numeric read fails and the result is -1.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return -1;
    return nr;
}

// Looks every 2 ms for up to 20 seconds. gave_up ends the wait early, since a thread that has
// finished will not enter the call any more.
bool wait_in_syscall(pid_t tid, long nr, const std::atomic<bool>& gave_up) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !gave_up) {
        if (blocked_syscall(tid) == nr) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The reader is seen blocked in read, gets one signal, and must be waiting again before any byte
// is written. The three bytes can therefore only come from a read that outlasted the signal.
TEST_F(Interrupted, ReadRetriesAfterASignal) {
    if (blocked_syscall((pid_t)::gettid()) == -1 && !std::ifstream("/proc/self/syscall"))
        GTEST_SKIP() << "no /proc/<pid>/syscall to see where a thread waits";
    // Stays 0 until the reader has opened the fifo and is about to read. done is set even when
    // that open fails, so the waits below end in either case.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int64_t got = 0;
    int err = 0;
    char buf[16] = {};
    std::thread reader([&] {
        g_file f;
        if (f.open(fifo_.c_str(), O_RDONLY, 0, 0, 0xFFFF) == 0) {
            tid = (pid_t)::gettid();
            got = f.read(buf, sizeof buf);
            err = f.err;
        }
        done = true;
    });
    // Opening a fifo for writing blocks until a reader has it open, so the two threads meet here.
    int w = ::open(fifo_.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    while (tid == 0 && !done) std::this_thread::yield();
    ASSERT_TRUE(wait_in_syscall(tid, SYS_read, done)) << "reader never blocked in read";
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    // The handler has run and the reader is waiting again (or has given up).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_signals == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_signals, 1);
    // Gives the reader time to block again, and returns early if it has given up; the check of
    // done that follows tells the two apart.
    wait_in_syscall(tid, SYS_read, done);
    EXPECT_FALSE(done) << "read gave up after the signal";
    ASSERT_EQ(::write(w, "abc", 3), 3);
    ::close(w);
    // got and buf are plain variables written by the reader thread, so they may be looked at only
    // after the join.
    reader.join();
    EXPECT_EQ(got, 3);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(Interrupted, WriteDeliversEveryByteDespiteSignals) {
    // Many times the pipe buffer, so the writer waits and signals cut it
    // short again and again.
    const size_t total = 4u << 20;
    std::string data(total, '\0');
    // i * 131 alone repeats every 256 bytes, so two swapped 4096-byte blocks would look alike.
    // Adding i >> 12 shifts each block against its neighbour: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < total; ++i) data[i] = (char)(i * 131 + (i >> 12));

    std::string received;
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        int fd = ::open(fifo_.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buf[16384];
        // If the reader leaves at this deadline, it closes its end. A write still waiting then
        // fails with EPIPE, as SIGPIPE is ignored, and the test ends instead of hanging.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                received.append(buf, (size_t)n);
            else if (n == 0 || errno != EINTR)
                break;
            // A slow reader keeps the pipe full.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
    });

    g_file f;
    ASSERT_EQ(f.open(fifo_.c_str(), O_WRONLY, 0, 0, 0xFFFF), 0);
    // Taken after the open, so the signals sent to this thread hit the write and not the open.
    pthread_t self = ::pthread_self();
    std::thread signaller([&] {
        // Normally the cleared flag ends the loop. The limit bounds it as well: 200000 rounds of
        // at least 300 microseconds are 60 seconds or more.
        for (int i = 0; i < 200000 && writing; ++i) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int64_t w = f.write(data.data(), data.size());
    writing = false;
    signaller.join();
    // Must come before the join: closing the last write end gives the reader its end of file,
    // without which it would block in read.
    f.close();
    reader.join();

    EXPECT_GT(g_signals, 0) << "no signal reached the writer";
    // The return value has to be the sum over all partial writes, not the count of the last one.
    EXPECT_EQ(w, (int64_t)total);
    ASSERT_EQ(received.size(), total);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 4 MiB strings on a mismatch.
    EXPECT_TRUE(received == data) << "bytes lost or reordered";
}

TEST(FileWrite, FailureKeepsTheErrorInErrWrite) {
    temp_dir dir;
    const std::string path = dir / "ro";
    std::ofstream(path) << "x";
    g_file f;
    ASSERT_EQ(f.open(path.c_str(), O_RDONLY, 0, 0, 0xFFFF), 0);
    EXPECT_EQ(f.write("abc", 3), -1);
    EXPECT_EQ(f.err_write, EBADF);
    // A failed write is recorded in err_write alone. err stays 0 and the descriptor remains
    // usable, as the read below shows.
    EXPECT_EQ(f.err, 0);
    char c = 0;
    EXPECT_EQ(f.read(&c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(f.read(&c, 1), 0) << "end of file";
}

}  // namespace
