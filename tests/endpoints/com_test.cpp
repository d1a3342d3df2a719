// g_com end to end: a pseudo-terminal stands in for the serial device, a
// regular file and a missing path for the failures. The line goes to the
// device after the open, as every later change does (g_line_apply).
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "endpoints/com.h"
#include "endpoints/line.h"
#include "endpoints/pipe.h"
#include "support/fifo.h"
#include "support/pty.h"
#include "temp_dir.h"

using tarvelin_test::pty_pair;
using tarvelin_test::run_in_child;
using tarvelin_test::temp_dir;

namespace {

constexpr int TIMEOUT_MS = 20000;

// Clears the record first, so after a failed ioctl the caller sees zeros and not the fields of an
// earlier call.
bool get_line(int fd, termios2* t) {
    *t = termios2{};
    return ::ioctl(fd, TCGETS2, t) == 0;
}

// One line setting and what the kernel should then show. code is the CBAUD part of c_cflag: the B
// constant of the rate, or BOTHER for a rate without one, such as 76800. Stop values 1 and 2 both
// expect CSTOPB, 0 expects it clear.
struct pty_case {
    unsigned int baud;
    unsigned char stop_bits;
    tcflag_t code;
    bool cstopb;
};

void PrintTo(const pty_case& c, std::ostream* os) { *os << c.baud << " baud, stop bits " << (int)c.stop_bits; }

class ComOnPty : public ::testing::TestWithParam<pty_case> {};

TEST_P(ComOnPty, SetsTheLineAndCarriesRawBytes) {
    const pty_case& c = GetParam();
    pty_pair pty;
    ASSERT_EQ(pty.open(), 0);
    // Start from a line that is anything but raw: the cooked default plus
    // hardware flow control and the opposite stop-bit setting.
    termios2 t;
    ASSERT_TRUE(get_line(pty.slave(), &t));
    t.c_cflag |= CRTSCTS;
    if (c.cstopb)
        t.c_cflag &= ~(tcflag_t)CSTOPB;
    else
        t.c_cflag |= CSTOPB;
    ASSERT_EQ(::ioctl(pty.slave(), TCSETS2, &t), 0);

    g_com com;
    ASSERT_EQ(com.open_com(pty.slave_path().c_str()), 0);
    ASSERT_TRUE(com.b_open);
    G_LINE line;
    line.baud = c.baud;
    line.stop = G_STOP_E(c.stop_bits);
    ASSERT_EQ(g_line_apply(com.h_fd, line), 0);

    ASSERT_TRUE(get_line(pty.slave(), &t));
    EXPECT_EQ(t.c_cflag & CBAUD, c.code);
    // The code alone does not prove the rate, since 76800 and 250000 both show BOTHER; the exact
    // number is only in the speed fields.
    EXPECT_EQ(t.c_ospeed, c.baud);
    EXPECT_EQ(t.c_ispeed, c.baud);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | BRKINT), 0u);
    // With VMIN 1 and VTIME 0 a read blocks until at least one byte is there and then returns
    // without waiting for more.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // The pipe takes the descriptor over and com reports closed, so the bytes below travel through
    // p alone.
    g_pipe p;
    ASSERT_EQ(p.init_move(com), 0);
    EXPECT_FALSE(com.b_open);

    // CR, LF, ^C, XON/XOFF and a high byte pass untouched and unechoed.
    const std::string in("a\rb\nc\x03\x11\x13\xff", 9);
    ASSERT_EQ(pty.write_all(in, TIMEOUT_MS), 0);
    std::string got;
    char buf[64];
    // One read may return only part of the nine bytes. Waiting before each read makes a lost byte
    // fail the test after the timeout instead of blocking it.
    while (got.size() < in.size()) {
        ASSERT_TRUE(tarvelin_test::wait_readable_fd(p.h_read.h_fd, TIMEOUT_MS));
        int64_t n = p.read(buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, in);

    // An echo of the nine input bytes would arrive ahead of these four, and output translation
    // would turn the \n into \r\n. Either one changes the first four bytes that the master side
    // reads.
    const std::string out("x\ny\r", 4);
    ASSERT_EQ(p.write(out.data(), out.size()), (int64_t)out.size());
    std::string back;
    ASSERT_EQ(pty.read_exact(out.size(), &back, TIMEOUT_MS), 0);
    EXPECT_EQ(back, out) << "echo or output translation on the line";
}

INSTANTIATE_TEST_SUITE_P(Speeds, ComOnPty,
                         ::testing::Values(pty_case{115200, 0, B115200, false}, pty_case{9600, 2, B9600, true},
                                           pty_case{76800, 1, BOTHER, true}, pty_case{250000, 0, BOTHER, false},
                                           pty_case{14400, 2, BOTHER, true}));

TEST(Com, AlreadyOpenIsRefused) {
    pty_pair pty;
    ASSERT_EQ(pty.open(), 0);
    g_com com;
    ASSERT_EQ(com.open_com(pty.slave_path().c_str()), 0);
    int fd = com.h_fd;
    EXPECT_EQ(com.open_com(pty.slave_path().c_str()), -1);
    EXPECT_TRUE(com.b_open);
    // The same number shows that the refused call did not replace the first descriptor, which
    // would then have no owner to close it.
    EXPECT_EQ(com.h_fd, fd);
}

TEST(Com, RegularFileOpensWithoutLineSettings) {
    temp_dir dir;
    const std::string path = dir / "not-a-tty";
    std::ofstream(path) << "abc";
    auto r = run_in_child([&] {
        g_com com;
        // Each failing step returns its own number, so the exit code checked in the parent names
        // the step.
        if (com.open_com(path.c_str()) != 0 || !com.b_open) return 10;
        G_LINE line;
        if (g_line_apply(com.h_fd, line) != -ENOTTY) return 14;
        g_pipe p;
        if (p.init_move(com) != 0) return 11;
        char buf[8] = {};
        // Reading exactly three bytes leaves the file offset at 3, the end of the file, so the
        // write that follows lands behind "abc" and the file ends up as "abcxyz".
        if (p.read(buf, 3) != 3 || std::strcmp(buf, "abc") != 0) return 12;
        if (p.write("xyz", 3) != 3) return 13;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "abcxyz");
}

TEST(Com, MissingDeviceIsReportedWithItsPath) {
    temp_dir dir;
    const std::string path = dir / "ttyMissing";
    auto r = run_in_child([&] {
        g_com com;
        // A failed open_com returns -1 and leaves the errno value in err.
        if (com.open_com(path.c_str()) != -1) return 10;
        if (com.b_open || com.err != ENOENT) return 11;
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    // The report is expected on standard output. Number and text are built from ENOENT at run
    // time, so the check does not depend on the wording of the C library.
    EXPECT_EQ(r.out,
              "open(" + path + ")\n   ^ERROR: " + std::to_string(ENOENT) + ", " + std::strerror(ENOENT) + "\n\n");
}

TEST(Com, DashIsStandardOutput) {
    // Standard output is a pipe here, so the line settings fail; the
    // console goes to standard error, where descriptor 1 now points.
    auto r = run_in_child([&] {
        g_com com;
        if (com.open_com("-") != 0 || !com.b_open) return 10;
        G_LINE line;
        if (g_line_apply(com.h_fd, line) != -ENOTTY) return 13;
        g_pipe p;
        if (p.init_move(com) != 0) return 11;
        if (p.write("DATA", 4) != 4) return 12;
        // This text waits in the stdio buffer until run_in_child flushes it after the callback. It
        // goes wherever descriptor 1 points by then, so it must turn up in r.err and not behind
        // DATA.
        wprintf(L"own\n");
        return 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "DATA");
    EXPECT_EQ(r.err, "own\n");
}

}  // namespace
