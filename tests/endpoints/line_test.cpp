// The line record: to termios2 and back as pure functions (every field a
// pty cannot keep is only visible here), then the device calls on a real
// pty, with the ioctl recorder standing in for the modem-line driver.
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "endpoints/com.h"
#include "endpoints/line.h"
#include "support/ioctl_recorder.h"
#include "support/process.h"
#include "support/pty.h"
#include "temp_dir.h"

using tarvelin_test::pty_pair;
using tarvelin_test::temp_dir;

namespace {

struct record_case {
    G_LINE line;
    tcflag_t cflag_bits;  // size, parity, stop and CRTSCTS bits expected
    tcflag_t iflag_flow;  // IXON|IXOFF expected
    G_LINE back;          // what reading the record back gives
};

G_LINE make(uint32_t baud, uint8_t bits, G_PARITY_E p, G_STOP_E s, G_FLOW_E f) {
    G_LINE l;
    l.baud = baud, l.data_bits = bits, l.parity = p, l.stop = s, l.flow = f;
    return l;
}

const record_case RECORD_CASES[] = {
    {make(115200, 8, PARITY_NONE, STOP_1, FLOW_NONE), CS8, 0, make(115200, 8, PARITY_NONE, STOP_1, FLOW_NONE)},
    {make(9600, 7, PARITY_EVEN, STOP_2, FLOW_NONE), CS7 | PARENB | CSTOPB, 0,
     make(9600, 7, PARITY_EVEN, STOP_2, FLOW_NONE)},
    {make(19200, 7, PARITY_ODD, STOP_1, FLOW_XONXOFF), CS7 | PARENB | PARODD, IXON | IXOFF,
     make(19200, 7, PARITY_ODD, STOP_1, FLOW_XONXOFF)},
    {make(57600, 8, PARITY_MARK, STOP_1, FLOW_HARDWARE), CS8 | PARENB | PARODD | CMSPAR | CRTSCTS, 0,
     make(57600, 8, PARITY_MARK, STOP_1, FLOW_HARDWARE)},
    {make(300, 6, PARITY_SPACE, STOP_2, FLOW_NONE), CS6 | PARENB | CMSPAR | CSTOPB, 0,
     make(300, 6, PARITY_SPACE, STOP_2, FLOW_NONE)},
    // One and a half stop bits exist only with five data bits; asked with
    // eight, the line gets two, and says so.
    {make(1200, 5, PARITY_NONE, STOP_1_5, FLOW_NONE), CS5 | CSTOPB, 0, make(1200, 5, PARITY_NONE, STOP_1_5, FLOW_NONE)},
    {make(1200, 8, PARITY_NONE, STOP_1_5, FLOW_NONE), CS8 | CSTOPB, 0, make(1200, 8, PARITY_NONE, STOP_2, FLOW_NONE)},
    // Rates without a B constant keep their exact value.
    {make(250000, 8, PARITY_NONE, STOP_1, FLOW_HARDWARE), CS8 | CRTSCTS, 0,
     make(250000, 8, PARITY_NONE, STOP_1, FLOW_HARDWARE)},
    {make(7200, 5, PARITY_EVEN, STOP_1, FLOW_XONXOFF), CS5 | PARENB, IXON | IXOFF,
     make(7200, 5, PARITY_EVEN, STOP_1, FLOW_XONXOFF)},
    // Out-of-range sizes fall back to eight bits.
    {make(9600, 9, PARITY_NONE, STOP_1, FLOW_NONE), CS8, 0, make(9600, 8, PARITY_NONE, STOP_1, FLOW_NONE)},
};

void PrintTo(const record_case& c, std::ostream* os) {
    *os << c.line.baud << " " << (int)c.line.data_bits << "/" << (int)c.line.parity << "/" << (int)c.line.stop
        << " flow " << (int)c.line.flow;
}

class LineRecord : public ::testing::TestWithParam<record_case> {};

TEST_P(LineRecord, ToTermiosAndBack) {
    const record_case& c = GetParam();
    // From a record with every flag set, as another program may leave a device.
    termios2 t{};
    t.c_iflag = t.c_oflag = t.c_lflag = t.c_cflag = ~(tcflag_t)0;
    g_line_to_termios(c.line, t);
    const tcflag_t named = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    EXPECT_EQ(t.c_cflag & named, c.cflag_bits);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), c.iflag_flow);
    EXPECT_EQ(t.c_ospeed, c.line.baud);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    if (c.iflag_flow) {
        EXPECT_EQ(t.c_cc[VSTART], 0x11);
        EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    }

    // Reading back replaces the line fields only.
    G_LINE back;
    back.b_dtr = false, back.b_rts = true, back.b_break = true;
    g_line_from_termios(t, back);
    G_LINE want = c.back;
    want.b_dtr = false, want.b_rts = true, want.b_break = true;
    EXPECT_EQ(back, want);
}

INSTANTIATE_TEST_SUITE_P(Table, LineRecord, ::testing::ValuesIn(RECORD_CASES));

TEST(LineRecord, WithoutFlowControlItIsTheStartUpLine) {
    // The record from -r -B -Y -S must set the line exactly as start-up
    // always did, so a device opens as before.
    for (const record_case& c : RECORD_CASES) {
        if (c.line.flow != FLOW_NONE) continue;
        termios2 a{}, b{};
        a.c_iflag = b.c_iflag = IXON | ICRNL | IGNPAR;
        a.c_cflag = b.c_cflag = HUPCL | CRTSCTS | CS7;
        g_line_to_termios(c.line, a);
        g_com_line_settings(b, c.line.baud, c.line.data_bits, c.line.parity, c.line.stop);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c.line.baud;
    }
}

TEST(LineRecordRead, SpeedFromTheCodeWhenThereIsOne) {
    // A driver that took a B constant need not fill c_ospeed.
    termios2 t{};
    t.c_cflag = B38400 | CS8;
    t.c_ospeed = 0;
    G_LINE l;
    g_line_from_termios(t, l);
    EXPECT_EQ(l.baud, 38400u);
}

// The device calls, each recorded by the shim linked into this test.
class LineDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pty.open(true), 0);
        log = dir / "ioctl.log";
        modem = dir / "modem";
        ::setenv("TARVELIN_IOCTL_LOG", log.c_str(), 1);
        ::setenv("TARVELIN_MODEM_FILE", modem.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TARVELIN_IOCTL_LOG");
        ::unsetenv("TARVELIN_MODEM_FILE");
    }
    // The recorded calls, less the settings reads and writes.
    std::string calls() {
        std::ifstream in(log);
        std::string line, out;
        while (std::getline(in, line))
            if (line.rfind("TCSETS2", 0) != 0) out += line + "\n";
        return out;
    }
    pty_pair pty;
    temp_dir dir;
    std::string log, modem;
};

TEST_F(LineDevice, ApplyReachesThePtyAndReadsBackWhatHolds) {
    G_LINE l = make(9600, 7, PARITY_EVEN, STOP_2, FLOW_NONE);
    ASSERT_EQ(g_line_apply(pty.slave(), l), 0);
    // The pty keeps speed and stop bits but forces eight bits, no parity:
    // the record now says what is in effect.
    EXPECT_EQ(l, make(9600, 8, PARITY_NONE, STOP_2, FLOW_NONE));
    termios2 t{};
    ASSERT_EQ(::ioctl(pty.slave(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_cflag & CBAUD, (tcflag_t)B9600);
    EXPECT_EQ(t.c_ospeed, 9600u);

    G_LINE other = make(250000, 8, PARITY_NONE, STOP_1, FLOW_NONE);
    ASSERT_EQ(g_line_apply(pty.slave(), other), 0);
    G_LINE read;
    ASSERT_EQ(g_line_read(pty.slave(), read), 0);
    EXPECT_EQ(read.baud, 250000u);
    EXPECT_EQ(read.stop, STOP_1);
    EXPECT_EQ(read.data_bits, 8);
}

TEST_F(LineDevice, AsAUartTheSizeAndParityHold) {
    // What the recorder does for end-to-end tests: the descriptor keeps what
    // was asked, so the answer can show 7E2 where a bare pty shows 8N2.
    ::setenv("TARVELIN_TTY_UART", "1", 1);
    G_LINE l = make(9600, 7, PARITY_EVEN, STOP_2, FLOW_NONE);
    const int r = g_line_apply(pty.slave(), l);
    ::unsetenv("TARVELIN_TTY_UART");
    ASSERT_EQ(r, 0);
    EXPECT_EQ(l, make(9600, 7, PARITY_EVEN, STOP_2, FLOW_NONE));
    G_LINE bare;
    ASSERT_EQ(g_line_read(pty.slave(), bare), 0);
    EXPECT_EQ(bare, make(9600, 8, PARITY_NONE, STOP_2, FLOW_NONE));
}

TEST_F(LineDevice, OutputLinesBreakAndPurgeAreCalledAsTheDriverWantsThem) {
    EXPECT_EQ(g_line_set_dtr(pty.slave(), false), 0);
    EXPECT_EQ(g_line_set_rts(pty.slave(), true), 0);
    EXPECT_EQ(g_line_set_break(pty.slave(), true), 0);
    EXPECT_EQ(g_line_set_break(pty.slave(), false), 0);
    EXPECT_EQ(g_line_purge(pty.slave(), PURGE_RX), 0);
    EXPECT_EQ(g_line_purge(pty.slave(), PURGE_TX), 0);
    EXPECT_EQ(g_line_purge(pty.slave(), PURGE_BOTH), 0);
    EXPECT_EQ(g_line_set_dtr(pty.slave(), true), 0);
    std::ostringstream want;
    want << "TIOCMBIC " << TIOCM_DTR << "\n"
         << "TIOCMBIS " << TIOCM_RTS << "\n"
         << "TIOCSBRK 0\nTIOCCBRK 0\n"
         << "TCFLSH " << TCIFLUSH << "\nTCFLSH " << TCOFLUSH << "\nTCFLSH " << TCIOFLUSH << "\n"
         << "TIOCMBIS " << TIOCM_DTR << "\n";
    EXPECT_EQ(calls(), want.str());
}

TEST_F(LineDevice, ModemLinesComeFromTheSimulatedDevice) {
    const struct {
        const char* words;
        int bits;
    } rows[] = {
        {"", 0},
        {"CTS", MODEM_CTS},
        {"CTS DSR", MODEM_CTS | MODEM_DSR},
        {"RI CD", MODEM_RI | MODEM_CD},
        {"CD DSR CTS RI", 0xF0},
    };
    for (const auto& r : rows) {
        std::ofstream(modem) << r.words;
        EXPECT_EQ(g_line_modem(pty.slave()), r.bits) << r.words;
    }
}

// The recorder preloaded into another program, as end-to-end tests run the
// bridge under it: the calls are logged, the refused ones succeed, and the
// modem lines come from the file.
TEST_F(LineDevice, PreloadedIntoAnotherProgram) {
    const char* python = "/usr/bin/python3";
    if (::access(python, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    std::ofstream(modem) << "DSR RI";
    const char* script = R"(
import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCMBIC, struct.pack('i', termios.TIOCM_DTR))
fcntl.ioctl(fd, termios.TCFLSH, termios.TCIFLUSH)
v = struct.unpack('i', fcntl.ioctl(fd, termios.TIOCMGET, struct.pack('i', 0)))[0]
print('lines', v & termios.TIOCM_DSR != 0, v & termios.TIOCM_RI != 0, v & termios.TIOCM_CTS != 0,
      v & termios.TIOCM_DTR != 0, v & termios.TIOCM_RTS != 0, flush=True)
)";
    tarvelin_test::process py;
    for (const std::string& e : tarvelin_test::ioctl_shim_env(log, modem)) py.set_env(e);
    ASSERT_EQ(py.start(python, {"-c", script, pty.slave_path()}), 0);
    ASSERT_TRUE(py.exited_zero(20000)) << py.describe();
    EXPECT_NE(py.out().find("lines True True False False True"), std::string::npos) << py.describe();
    const std::string c = calls();
    EXPECT_NE(c.find("TIOCMBIC " + std::to_string(TIOCM_DTR) + "\n"), std::string::npos) << c;
    EXPECT_NE(c.find("TCFLSH " + std::to_string(TCIFLUSH) + "\n"), std::string::npos) << c;
    EXPECT_NE(c.find("TIOCMGET 0\n"), std::string::npos) << c;
}

TEST(LineDeviceErrors, NotATerminalGivesMinusErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    G_LINE l;
    EXPECT_EQ(g_line_apply(fds[0], l), -ENOTTY);
    EXPECT_EQ(g_line_read(fds[0], l), -ENOTTY);
    EXPECT_EQ(g_line_purge(fds[0], PURGE_BOTH), -ENOTTY);
    EXPECT_EQ(g_line_purge(-1, PURGE_RX), -EBADF);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
