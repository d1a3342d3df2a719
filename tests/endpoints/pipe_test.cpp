// g_pipe over real FIFOs: both roles meeting in their fixed order, the
// names, end of file, a vanished reader, large writes, and the serial-port
// form where the write handle shares the read handle's descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "endpoints/pipe.h"
#include "support/fifo.h"
#include "temp_dir.h"

using tarvelin_test::fifo_peer;
using tarvelin_test::run_in_child;
using tarvelin_test::temp_dir;

namespace {

// Drives g_pipe against a second endpoint, either another g_pipe or a fifo_peer, over a ".r" and
// ".w" pair in a fresh directory. Making the pair waits for a peer, so one side runs on its own
// thread while the test thread plays the other, and data is exchanged only after both have
// returned. Cases that print or are refused run in a child process, whose exit code and output are
// then checked. The last two tests need no FIFO: they cover the closed state and a handle taken
// over from an open g_file. Waits on the peer are bounded by this timeout.
constexpr int TIMEOUT_MS = 20000;

// Uses lstat rather than open: opening a FIFO could block or count as the peer the other side is
// waiting for.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Waits, bounded, until the creating side has made both names.
bool wait_for_names(const std::string& base) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exists(base + ".r") && exists(base + ".w")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Reads exactly n bytes through the pipe (it blocks, so the peer must have
// sent them or send them soon).
std::string pipe_read_exact(g_pipe& p, size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        // Waiting for the descriptor first keeps a silent peer from hanging the test: on timeout,
        // end of file or error the caller gets a short string, and its comparison fails.
        if (!tarvelin_test::wait_readable_fd(p.h_read.h_fd, TIMEOUT_MS)) break;
        // Never asks for more than is still missing, so bytes of a later message stay in the pipe.
        // For n = 5000 the first read takes at most 4096 and, if it is full, the next at most 904.
        int64_t r = p.read(buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

class Fifo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        base_ = dir_ / "com";
        // The signal setting belongs to the whole process. Without this call, writing to a FIFO
        // whose reader has gone would kill the test program instead of returning EPIPE.
        g_pipe::ignore_sigpipe();
    }
    temp_dir dir_;
    std::string base_;
};

TEST_F(Fifo, CreatingAndOpeningSidesMeetAndExchangeBytes) {
    // With the umask cleared, the 0644 checked below must come from g_pipe itself and not from the
    // environment. The umask is process-wide, so it is put back once both names exist.
    mode_t old = ::umask(0);
    g_pipe creator;
    // -100 is neither success, the refusal value -1 nor an errno, so a result that was never
    // stored cannot pass for a real one.
    std::atomic<int> created{-100};
    std::thread t([&] { created = creator.create(base_.c_str(), false); });

    ASSERT_TRUE(wait_for_names(base_));
    ::umask(old);
    // The names must be inspected before the opener starts, because they are gone once the two
    // sides have met.
    for (const char* suffix : {".r", ".w"}) {
        struct stat st {};
        ASSERT_EQ(::stat((base_ + suffix).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << suffix;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << suffix;
    }

    g_pipe opener;
    int opened = opener.create(base_.c_str(), true);
    t.join();
    ASSERT_EQ(opened, 0);
    ASSERT_EQ(created, 0);
    EXPECT_TRUE(creator.b_open);
    EXPECT_TRUE(opener.b_open);
    EXPECT_FALSE(exists(base_ + ".r"));
    EXPECT_FALSE(exists(base_ + ".w"));
    EXPECT_EQ(creator.err_read, 0);

    ASSERT_EQ(creator.write("to opener", 9), 9);
    EXPECT_EQ(pipe_read_exact(opener, 9), "to opener");
    ASSERT_EQ(opener.write("to creator!", 11), 11);
    EXPECT_EQ(pipe_read_exact(creator, 11), "to creator!");

    EXPECT_EQ(opener.close(), 0);
    EXPECT_EQ(opener.close(), -1);
    EXPECT_EQ(creator.close(), 0);
}

TEST_F(Fifo, CreatingSideServesAnOpeningPeer) {
    g_pipe p;
    std::atomic<int> created{-100};
    std::thread t([&] { created = p.create(base_.c_str(), false); });
    fifo_peer peer;
    int rc = peer.open_existing(base_, TIMEOUT_MS);
    // Joined before the first ASSERT below: a failed ASSERT returns from the test, and destroying
    // a joinable std::thread terminates the program.
    t.join();
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    ASSERT_EQ(created, 0);
    EXPECT_FALSE(exists(base_ + ".r"));
    EXPECT_FALSE(exists(base_ + ".w"));

    ASSERT_EQ(peer.write_all("ping", TIMEOUT_MS), 0);
    EXPECT_EQ(pipe_read_exact(p, 4), "ping");
    ASSERT_EQ(p.write("pong", 4), 4);
    std::string got;
    ASSERT_EQ(peer.read_exact(4, &got, TIMEOUT_MS), 0);
    EXPECT_EQ(got, "pong");

    // The writing peer leaves: every read ends at once with 0.
    peer.close_write();
    char c;
    // Read twice because end of file is a lasting state, not an event reported once.
    EXPECT_EQ(p.read(&c, 1), 0);
    EXPECT_EQ(p.read(&c, 1), 0);

    // The reading peer leaves: a write fails with EPIPE, not a signal.
    peer.close_read();
    EXPECT_EQ(p.write("x", 1), -1);
    EXPECT_EQ(p.err_write, EPIPE);
}

TEST_F(Fifo, OpeningSideMeetsAPeerThatMadeThePair) {
    fifo_peer peer;
    // The pair has to exist before the opening side starts, since that side does not wait for
    // missing names but fails with ENOENT.
    ASSERT_EQ(peer.make(base_), 0);
    g_pipe p;
    std::atomic<int> opened{-100};
    std::thread t([&] { opened = p.create(base_.c_str(), true); });
    int rc = peer.connect(TIMEOUT_MS);
    t.join();
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    ASSERT_EQ(opened, 0);
    // The opening side reads ".w" and writes ".r".
    EXPECT_EQ(std::string(p.c_name), base_ + ".w");

    ASSERT_EQ(p.write("abc", 3), 3);
    std::string got;
    ASSERT_EQ(peer.read_exact(3, &got, TIMEOUT_MS), 0);
    EXPECT_EQ(got, "abc");
    ASSERT_EQ(peer.write_all("defg", TIMEOUT_MS), 0);
    EXPECT_EQ(pipe_read_exact(p, 4), "defg");
}

TEST_F(Fifo, ExistingFifosAreReused) {
    // Finding the names already there must not fail the creating side, and it still removes them
    // after the meeting although it did not make them.
    ASSERT_EQ(::mkfifo((base_ + ".r").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((base_ + ".w").c_str(), 0600), 0);
    g_pipe p;
    std::atomic<int> created{-100};
    std::thread t([&] { created = p.create(base_.c_str(), false); });
    fifo_peer peer;
    int rc = peer.open_existing(base_, TIMEOUT_MS);
    t.join();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(created, 0);
    EXPECT_FALSE(exists(base_ + ".r"));
    EXPECT_FALSE(exists(base_ + ".w"));
    ASSERT_EQ(peer.write_all("z", TIMEOUT_MS), 0);
    EXPECT_EQ(pipe_read_exact(p, 1), "z");
}

TEST_F(Fifo, LargeWriteArrivesWholeAtASlowReader) {
    g_pipe p;
    std::atomic<int> created{-100};
    std::thread t([&] { created = p.create(base_.c_str(), false); });
    fifo_peer peer;
    ASSERT_EQ(peer.open_existing(base_, TIMEOUT_MS), 0);
    t.join();
    ASSERT_EQ(created, 0);

    const size_t total = 3u << 20;  // far more than a pipe buffer
    std::string data(total, '\0');
    // The period 251 does not divide the usual block sizes, so lost or repeated blocks show up.
    // Dropping 4096 bytes, for example, shifts every later value by 80, as 4096 = 16 * 251 + 80.
    for (size_t i = 0; i < total; ++i) data[i] = (char)(i % 251);
    std::string got;
    // Reading needs its own thread: the write below cannot finish until someone drains the pipe.
    // Only this thread touches got until the join.
    std::thread reader([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
            // read_exact appends to got, so its size is the progress counter. The 3 MiB are taken
            // in 384 chunks with a pause after each, which keeps the pipe full.
            size_t chunk = std::min<size_t>(8192, total - got.size());
            if (peer.read_exact(chunk, &got, TIMEOUT_MS) != 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int64_t w = p.write(data.data(), data.size());
    reader.join();
    EXPECT_EQ(w, (int64_t)total);
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

TEST_F(Fifo, WritersOnManyThreadsKeepTheirBlocksWhole) {
    // As the receive pumps do: several threads write one block per call
    // without a lock; blocks up to the pipe's atomic size never interleave.
    g_pipe p;
    std::atomic<int> created{-100};
    std::thread t([&] { created = p.create(base_.c_str(), false); });
    fifo_peer peer;
    ASSERT_EQ(peer.open_existing(base_, TIMEOUT_MS), 0);
    t.join();
    ASSERT_EQ(created, 0);

    constexpr int THREADS = 4, BLOCKS = 300, SIZE = 128;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < THREADS; ++w) {
        writers.emplace_back([&, w] {
            for (int b = 0; b < BLOCKS; ++b) {
                std::string block(SIZE, (char)('A' + w));
                // The block number replaces the first bytes and the writer's letter fills the
                // rest: block 5 of writer 2 is the int 5 followed by 'C' up to byte 127.
                std::memcpy(block.data(), &b, sizeof b);
                if (p.write(block.data(), block.size()) != SIZE) failures++;
            }
        });
    }
    std::string got;
    // Reads before joining the writers: 4 * 300 * 128 = 153600 bytes exceed the usual 64 KiB pipe
    // capacity, so the writers would block and a join placed first would not return.
    int rc = peer.read_exact((size_t)THREADS * BLOCKS * SIZE, &got, TIMEOUT_MS);
    for (auto& w : writers) w.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(p.err_write, 0);
    // Holds the block number expected next from each writer. Blocks of different writers may
    // arrive in any mix, but those of one writer must count up from 0.
    int next[THREADS] = {};
    for (size_t off = 0; off + SIZE <= got.size(); off += SIZE) {
        // The last byte is always a letter in a whole block, as the number sits only at the front,
        // so it tells which writer sent it.
        char c = got[off + SIZE - 1];
        ASSERT_TRUE(c >= 'A' && c < 'A' + THREADS) << "torn block at " << off;
        int w = c - 'A';
        int b;
        std::memcpy(&b, got.data() + off, sizeof b);
        EXPECT_EQ(b, next[w]) << "writer " << w << " out of order";
        next[w] = b + 1;
        EXPECT_EQ(got.substr(off + sizeof b, SIZE - sizeof b), std::string(SIZE - sizeof b, c));
    }
}

TEST_F(Fifo, OpeningSideWithoutPairReportsTheReadPath) {
    const std::string base = base_;
    // The child's output is captured for the exact comparison below, and the distinct codes 10 and
    // 11 tell which check failed.
    auto r = run_in_child([&] {
        g_pipe p;
        int rc = p.create(base.c_str(), true);
        if (rc != ENOENT || p.err_read != ENOENT || p.b_open) return 10;
        if (p.h_read.b_open || p.h_write.b_open) return 11;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "open(" + base + ".r)\n   ^ERROR: " + std::to_string(ENOENT) + ", " + std::strerror(ENOENT) + "\n\n");
    EXPECT_FALSE(exists(base + ".r"));
    EXPECT_FALSE(exists(base + ".w"));
}

TEST_F(Fifo, NameLengthLimit) {
    // Real directories, so that a name of 1020 bytes reaches the system
    // (and fails there, as no pair exists); 1021 bytes is refused first.
    std::string dir = dir_.path;
    // Each pass adds 201 bytes and creates that level, as the next one needs its parent. A single
    // long component would exceed the 255-byte limit on file names and fail with ENAMETOOLONG
    // instead of ENOENT.
    while (dir.size() < 800) {
        dir += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    const struct {
        size_t length;
        int result;
        bool message;
    } rows[] = {{1020, ENOENT, true}, {1021, -1, false}, {1500, -1, false}};
    for (const auto& row : rows) {
        std::string name = dir + "/";
        // Pads the last component to the exact length. With a 30-byte temporary path the directory
        // has 834 bytes, so 185 letters after the slash give 1020.
        name += std::string(row.length - name.size(), 'n');
        ASSERT_EQ(name.size(), row.length);
        for (bool existing : {true, false}) {
            if (!existing && row.result != -1) continue;  // would wait for a peer
            auto r = run_in_child([&] {
                g_pipe p;
                int rc = p.create(name.c_str(), existing);
                if (rc != row.result || p.b_open) return 10;
                // A refusal still leaves an error for the caller's report.
                if (rc == -1 && p.err_read != ENAMETOOLONG) return 11;
                return 0;
            });
            ASSERT_TRUE(r.exited);
            EXPECT_EQ(r.code, 0) << row.length;
            EXPECT_EQ(!r.out.empty(), row.message) << row.length << ": " << r.out;
            EXPECT_FALSE(exists(name + ".r"));
            EXPECT_FALSE(exists(name + ".w"));
        }
    }
}

TEST(Pipe, ClosedPipeRefusesEverything) {
    g_pipe p;
    EXPECT_FALSE(p.b_open);
    EXPECT_EQ(p.err_read, -1);
    EXPECT_EQ(p.err_write, -1);
    EXPECT_EQ(p.c_letter_r, 'r');
    EXPECT_EQ(p.c_letter_w, 'w');
    EXPECT_EQ(p.directions, 3u);
    EXPECT_TRUE(p.b_unlink);
    EXPECT_EQ(p.fifo_mode, 0xFFFF);
    char c;
    // Both fields already start at -1, so they are set to another value first. Only then does
    // finding -1 again show that the refused calls stored it.
    p.err_read = 5;
    p.err_write = 5;
    EXPECT_EQ(p.read(&c, 1), -1);
    EXPECT_EQ(p.err_read, -1);
    EXPECT_EQ(p.write("x", 1), -1);
    EXPECT_EQ(p.err_write, -1);
    EXPECT_EQ(p.close(), -1);
}

TEST(Pipe, TakesOverASerialPortAndClosesItOnce) {
    temp_dir dir;
    const std::string path = dir / "port";
    std::ofstream(path) << "hello";

    g_file port;
    ASSERT_EQ(port.open(path.c_str(), O_RDWR, 0, 0, 0xFFFF), 0);
    const int fd = port.h_fd;

    g_pipe p;
    g_file closed;
    EXPECT_EQ(p.init_move(closed), -1);
    EXPECT_FALSE(p.b_open);

    // Ownership passes to the pipe: the source ends up closed, so it will not close the descriptor
    // as well. Both handles carry the same number, and b_clone marks the write handle as the one
    // that only borrows it.
    ASSERT_EQ(p.init_move(port), 0);
    EXPECT_TRUE(p.b_open);
    EXPECT_FALSE(port.b_open);
    EXPECT_EQ(p.h_read.h_fd, fd);
    EXPECT_EQ(p.h_write.h_fd, fd);
    EXPECT_TRUE(p.h_write.b_clone);
    EXPECT_FALSE(p.h_read.b_clone);

    g_file other;
    ASSERT_EQ(other.open(path.c_str(), O_RDONLY, 0, 0, 0xFFFF), 0);
    // A refused move leaves the source with its caller, which is why other is still closed by hand
    // below.
    EXPECT_EQ(p.init_move(other), -1) << "pipe already open";
    EXPECT_EQ(p.create("unused", false), -1);
    EXPECT_EQ(p.err_read, -1);
    other.close();

    char buf[8] = {};
    EXPECT_EQ(p.read(buf, 5), 5);
    EXPECT_STREQ(buf, "hello");
    // One descriptor means one file offset: the read of 5 bytes leaves it at 5, so this write
    // lands behind "hello". A separately opened write handle would start at 0 and overwrite it.
    EXPECT_EQ(p.write(" world", 6), 6);

    EXPECT_EQ(p.close(), 0);
    // F_GETFD fails on a number that is not open, which shows the close reached the system without
    // touching the file.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the port stayed open";
    // The descriptor number comes back for the next open; the closed pipe
    // must not close it a second time.
    g_file next;
    ASSERT_EQ(next.open(path.c_str(), O_RDONLY, 0, 0, 0xFFFF), 0);
    // An open takes the lowest free number, so it is fd again. The check that follows depends on
    // this, since a second close by the old pipe would then hit next.
    ASSERT_EQ(next.h_fd, fd);
    EXPECT_EQ(p.close(), -1);
    {
        g_pipe gone;
        ASSERT_EQ(gone.init_move(next), 0);
        // the destructor closes exactly once
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "hello world");
}

}  // namespace
