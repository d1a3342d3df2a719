// Remote line control through the real program: pyserial's rfc2217:// and
// gensiot's telnet(rfc2217) on a pty COM side under the ioctl recorder
// (which lets the pty keep 7E2 and take modem-line calls), a raw client
// beside them comparing bytes; per-client encodings of one stream with
// 0xFF in it; --control first and none; a FIFO COM side; telnet over TLS.
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "e2e/harness.h"
#include "support/ioctl_recorder.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

const char* const PYTHON = "/usr/bin/python3";

std::string all_bytes() {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    return all;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool have_pyserial() {
    return ::access(PYTHON, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") == 0;
}

// The program on a pty as its serial device, under the recorder.
struct pty_bridge {
    temp_dir dir;
    pty_pair pty;
    process proc;
    int port = 0;
    bool b_recorder = true;  // false: the bare pty, which keeps CS8 and has no modem lines

    bool start(const std::vector<std::string>& extra = {}) {
        if (pty.open(true) != 0) return false;
        std::ofstream(dir.file("modem")) << "CTS DSR";
        if (b_recorder) {
            for (const auto& e : ioctl_shim_env(dir.file("ioctl.log"), dir.file("modem"), true)) proc.set_env(e);
        }
        port = free_tcp_port();
        std::vector<std::string> args = {"-f", pty.slave_path(), "-E", "-lp", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        if (proc.start(bridge_exe(), args, dir.path()) != 0) return false;
        return proc.wait_out(":: waiting for client connection...\n\n", kWait);
    }
    std::string ioctls() const { return read_file(dir.file("ioctl.log")); }
    ~pty_bridge() {
        proc.signal(SIGTERM);
        EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
    }
};

const char* const PYSERIAL = R"(
import serial, sys
s = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], baudrate=115200, timeout=10)
print('open', s.baudrate, flush=True)
s.baudrate = 9600
s.bytesize = serial.SEVENBITS
s.parity = serial.PARITY_EVEN
s.stopbits = serial.STOPBITS_TWO
print('line', s.baudrate, s.bytesize, s.parity, s.stopbits, flush=True)
s.dtr = False
s.rts = False
s.send_break(0.1)
s.reset_input_buffer()
print('modem', s.cts, s.dsr, s.ri, s.cd, flush=True)
open(sys.argv[2]).readline()
s.write(bytes(range(256)))
s.flush()
got = s.read(256)
print('read', got == bytes(range(256)), len(got), flush=True)
s.close()
)";

TEST(E2ERfc2217, PyserialChangesTheLineAndEveryByteGoesBothWays) {
    if (!have_pyserial()) GTEST_SKIP() << "python3-serial is not installed";
    pty_bridge b;
    ASSERT_TRUE(b.start()) << b.proc.describe();
    stream raw;
    ASSERT_TRUE(raw.connect(b.port, kWait));

    // The script waits on a FIFO for the go-ahead to send its bytes.
    process py;
    const std::string go = b.dir.file("go");
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(py.start(PYTHON, {"-c", PYSERIAL, std::to_string(b.port), go}), 0);
    ASSERT_TRUE(py.wait_out("modem True True False False\n", kWait)) << py.describe() << b.proc.describe();

    // The device side: the line as asked, the output lines and the break
    // and the purge in the order pyserial asked for them.
    termios2 t{};
    ASSERT_EQ(::ioctl(b.pty.slave(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 9600u);
    // A pty takes only the speed; the size and parity asked are in the
    // last TCSETS2 the recorder saw ("TCSETS2 <speed> <c_cflag hex>").
    const std::string calls = b.ioctls();
    const size_t set = calls.rfind("TCSETS2 ");
    ASSERT_NE(set, std::string::npos) << calls;
    unsigned speed = 0, cflag = 0;
    ASSERT_EQ(std::sscanf(calls.c_str() + set, "TCSETS2 %u %x", &speed, &cflag), 2) << calls;
    EXPECT_EQ(speed, 9600u);
    EXPECT_EQ(cflag & CSIZE, unsigned(CS7));
    EXPECT_NE(cflag & PARENB, 0u);
    EXPECT_EQ(cflag & PARODD, 0u);
    EXPECT_NE(cflag & CSTOPB, 0u);
    const size_t dtr = calls.find("TIOCMBIC 2");
    const size_t rts = calls.find("TIOCMBIC 4");
    const size_t brk = calls.find("TIOCSBRK");
    const size_t unbrk = calls.find("TIOCCBRK");
    const size_t purge = calls.rfind("TCFLSH 0");
    ASSERT_NE(dtr, std::string::npos) << calls;
    EXPECT_LT(dtr, rts) << calls;
    EXPECT_LT(rts, brk) << calls;
    EXPECT_LT(brk, unbrk) << calls;
    EXPECT_LT(unbrk, purge) << calls;
    const std::string out = py.out();
    EXPECT_NE(out.find("open 115200"), std::string::npos) << out;
    EXPECT_NE(out.find("line 9600 7 E 2"), std::string::npos) << out;
    EXPECT_NE(out.find("modem True True False False"), std::string::npos) << out;
    for (const char* l : {"  line 9600 7E2\n", "  DTR off\n", "  RTS off\n", "  break on\n", "  break off\n"})
        EXPECT_EQ(b.proc.count_out(l), 1u) << l << b.proc.describe();

    // Every byte value both ways; the raw client sees exactly what COM
    // sees, and exactly what the device sent.
    { std::ofstream(go) << "go\n"; }
    const std::string all = all_bytes();
    std::string at_device;
    ASSERT_EQ(b.pty.read_exact(256, &at_device, kWait), 0) << b.proc.describe();
    EXPECT_EQ(at_device, all);
    std::string at_raw;
    ASSERT_TRUE(raw.recv_exact(at_raw, 256, kWait)) << b.proc.describe();
    EXPECT_EQ(at_raw, all);
    ASSERT_EQ(b.pty.write_all(all, kWait), 0);
    std::string from_device;
    ASSERT_TRUE(raw.recv_exact(from_device, 256, kWait)) << b.proc.describe();
    EXPECT_EQ(from_device, all);
    EXPECT_TRUE(py.exited_zero(kWait)) << py.describe();
    EXPECT_NE(py.out().find("read True 256"), std::string::npos) << py.describe();
    EXPECT_TRUE(raw.stays_silent(200));
}

// On a FIFO pair pyserial runs unchanged: its settings are answered as
// asked and remembered, said once, and the bytes pass as on a device.
TEST(E2ERfc2217, PyserialOnAFifoPairIsAnsweredNotApplied) {
    if (!have_pyserial()) GTEST_SKIP() << "python3-serial is not installed";
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    const char* script = R"(
import serial, sys
s = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], baudrate=115200, timeout=10)
s.baudrate = 9600
s.bytesize = serial.SEVENBITS
s.parity = serial.PARITY_EVEN
s.dtr = False
print('line', s.baudrate, s.bytesize, s.parity, flush=True)
s.write(b'hi\xff')
got = s.read(3)
print('read', got == b'ok\xff', flush=True)
s.close()
)";
    process py;
    ASSERT_EQ(py.start(PYTHON, {"-c", script, std::to_string(b.port)}), 0);
    ASSERT_TRUE(b.com.wait_for("hi\xff")) << py.describe() << b.describe();
    ASSERT_EQ(b.com.write("ok\xff"), 0);
    EXPECT_TRUE(py.exited_zero(kWait)) << py.describe();
    EXPECT_NE(py.out().find("line 9600 7 E"), std::string::npos) << py.describe();
    EXPECT_NE(py.out().find("read True"), std::string::npos) << py.describe();
    EXPECT_EQ(b.proc.count_out(":: line control on a FIFO pair: answered, not applied\n"), 1u) << b.describe();
    EXPECT_EQ(b.proc.count_out("  line 9600"), 0u) << b.describe();
    EXPECT_EQ(b.com.data(), "hi\xff");
}

// gensiot as a second, independent client: its telnet(rfc2217) stack
// negotiates, and all byte values cross both ways.
TEST(E2ERfc2217, GensiotIsASecondClient) {
    if (::access("/usr/bin/gensiot", X_OK) != 0) GTEST_SKIP() << "gensio-bin is not installed";
    pty_bridge b;
    ASSERT_TRUE(b.start()) << b.proc.describe();
    const std::string all = all_bytes();
    const std::string file = b.dir.file("in.bin");
    std::ofstream(file, std::ios::binary) << all;
    process g;
    ASSERT_EQ(g.start("/bin/sh", {"-c", "(cat '" + file +
                                            "'; sleep 3) | /usr/bin/gensiot -i 'stdio(self)' "
                                            "'telnet(rfc2217),tcp,127.0.0.1," +
                                            std::to_string(b.port) + "'"}),
              0);
    std::string at_device;
    ASSERT_EQ(b.pty.read_exact(256, &at_device, kWait), 0) << g.describe() << b.proc.describe();
    EXPECT_EQ(at_device, all);
    ASSERT_EQ(b.pty.write_all(all, kWait), 0);
    ASSERT_TRUE(g.wait_out(std::string(1, char(0xFE)) + char(0xFF), kWait)) << g.describe();
    EXPECT_NE(g.out().find(all), std::string::npos);
    g.wait_exit(kWait, nullptr);
}

// A telnet client made of bytes: WILL COM-PORT-OPTION, then commands.
std::string sb(const std::string& body) { return std::string("\xFF\xFA\x2C", 3) + body + std::string("\xFF\xF0", 2); }
const std::string WILL_COM("\xFF\xFB\x2C", 3);
std::string set_baud(uint32_t baud) {
    std::string v = "\x01";
    for (int s = 24; s >= 0; s -= 8) v += char((baud >> s) & 0xFF);
    return sb(v);
}
std::string baud_answer(uint32_t baud) {
    std::string v = "\x65";
    for (int s = 24; s >= 0; s -= 8) v += char((baud >> s) & 0xFF);
    return sb(v);
}

bool wait_bytes(stream& s, std::string& got, const std::string& want) {
    for (int i = 0; i < 200 && got.find(want) == std::string::npos; ++i) {
        char buf[4096];
        const long n = s.recv_some(buf, sizeof(buf), 100);
        if (n == 0 || n == -1) return false;  // closed or failed; -2: nothing yet
        if (n > 0) got.append(buf, size_t(n));
    }
    return got.find(want) != std::string::npos;
}

// SET-CONTROL (5) with a value, and its answer (105).
std::string set_control(uint8_t v) { return sb(std::string("\x05", 1) + char(v)); }
std::string control_answer(uint8_t v) { return sb(std::string("\x69", 1) + char(v)); }

struct leave_row {
    const char* name;
    bool keep_line;    // --keep-line
    bool two_setters;  // a second client changed the line too and stays
};

class E2ERfc2217Leave : public ::testing::TestWithParam<leave_row> {};

// What a client set of the line does not outlive it: its break is
// released (TIOCCBRK, the usual line), and once the last client that
// changed the line is gone the start-up line is back, unless --keep-line.
TEST_P(E2ERfc2217Leave, WhatAClientSetEndsWithIt) {
    const leave_row row = GetParam();
    pty_bridge b;
    std::vector<std::string> extra = {"-r", "57600"};
    if (row.keep_line) extra.push_back("--keep-line");
    ASSERT_TRUE(b.start(extra)) << b.proc.describe();
    stream setter, other, later;
    std::string got, got_o, got_l;
    if (row.two_setters) {
        ASSERT_TRUE(other.connect(b.port, kWait));
        ASSERT_TRUE(other.send_all(WILL_COM + set_baud(9600), kWait));
        ASSERT_TRUE(wait_bytes(other, got_o, baud_answer(9600))) << b.proc.describe();
    }
    ASSERT_TRUE(setter.connect(b.port, kWait));
    ASSERT_TRUE(setter.send_all(WILL_COM + set_baud(19200) + set_control(5), kWait));  // BREAK ON
    ASSERT_TRUE(wait_bytes(setter, got, control_answer(5))) << b.proc.describe();
    ASSERT_NE(b.ioctls().find("TIOCSBRK"), std::string::npos) << b.ioctls();
    setter.close();

    ASSERT_TRUE(b.proc.wait_out("  break off\n", kWait)) << b.proc.describe();
    EXPECT_NE(b.ioctls().find("TIOCCBRK"), std::string::npos) << b.ioctls();
    // The next client finds the break off.
    ASSERT_TRUE(later.connect(b.port, kWait));
    ASSERT_TRUE(later.send_all(WILL_COM + set_control(4), kWait));  // BREAK STATE?
    EXPECT_TRUE(wait_bytes(later, got_l, control_answer(6))) << b.proc.describe();

    const std::string back = ":: line back to 57600 8N1: no client that changed it is left\n";
    const bool restored = !row.keep_line && !row.two_setters;
    if (restored) {
        EXPECT_TRUE(b.proc.wait_out(back, kWait)) << b.proc.describe();
    }
    got_l.clear();
    ASSERT_TRUE(later.send_all(set_baud(0), kWait));
    EXPECT_TRUE(wait_bytes(later, got_l, baud_answer(restored ? 57600 : 19200))) << b.proc.describe();
    termios2 t{};
    ASSERT_EQ(::ioctl(b.pty.slave(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, restored ? 57600u : 19200u);
    if (!restored) {
        EXPECT_EQ(b.proc.count_out(":: line back to"), 0u) << b.proc.describe();
    }

    if (row.two_setters) {
        // The last of them leaves: now the line goes back (but for --keep-line).
        other.close();
        if (!row.keep_line) {
            EXPECT_TRUE(b.proc.wait_out(back, kWait)) << b.proc.describe();
            got_l.clear();
            ASSERT_TRUE(later.send_all(set_baud(0), kWait));
            EXPECT_TRUE(wait_bytes(later, got_l, baud_answer(57600))) << b.proc.describe();
        }
    }
    later.close();
    // The last fin: an earlier one may have come while the next client was there.
    ASSERT_TRUE(b.proc.wait_out(".fin  active 00/31\n", kWait)) << b.proc.describe();
    EXPECT_EQ(b.proc.count_out(":: line back to"), row.keep_line ? 0u : 1u) << b.proc.describe();
    EXPECT_EQ(b.proc.count_out("  break off\n"), 1u) << b.proc.describe();
}

INSTANTIATE_TEST_SUITE_P(Rows, E2ERfc2217Leave,
                         ::testing::Values(leave_row{"alone", false, false}, leave_row{"keep_line", true, false},
                                           leave_row{"another_setter_stays", false, true},
                                           leave_row{"keep_line_with_another", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// pyserial's open() sets the line, then purges its receive buffer (and
// throws away what came before the answer), then the transmit buffer: the
// history it is given comes after both.
TEST(E2ERfc2217, PyserialGetsTheHistory) {
    if (!have_pyserial()) GTEST_SKIP() << "python3-serial is not installed";
    bridge b;
    ASSERT_TRUE(b.start_server({"--history", "4096"})) << b.describe();
    ASSERT_EQ(b.com.write("boot banner: ready\r\n"), 0);
    ASSERT_TRUE(b.proc.wait_err("boot banner: ready", kWait)) << b.describe();
    const char* script = R"(
import serial, sys
s = serial.serial_for_url('rfc2217://127.0.0.1:%s' % sys.argv[1], baudrate=115200, timeout=10)
print('got', repr(s.read(20)), flush=True)
s.close()
)";
    process py;
    ASSERT_EQ(py.start(PYTHON, {"-c", script, std::to_string(b.port)}), 0);
    EXPECT_TRUE(py.exited_zero(kWait)) << py.describe() << b.describe();
    EXPECT_NE(py.out().find("got b'boot banner: ready\\r\\n'"), std::string::npos) << py.describe();
}

// A telnet client that never purges gets its history a moment after its
// first byte; the purge answers come before it.
TEST(E2ERfc2217, ATelnetClientThatNeverPurgesGetsTheHistoryAfterAWhile) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--history", "4096"})) << b.describe();
    ASSERT_EQ(b.com.write("old"), 0);
    ASSERT_TRUE(b.proc.wait_err("old", kWait)) << b.describe();
    stream tn, purger;
    std::string got, got_p;
    ASSERT_TRUE(tn.connect(b.port, kWait));
    ASSERT_TRUE(tn.send_all(WILL_COM, kWait));
    EXPECT_TRUE(wait_bytes(tn, got, "old")) << b.describe();
    // One that purges only the receive buffer waits as well, then gets it
    // behind the answer.
    ASSERT_TRUE(purger.connect(b.port, kWait));
    ASSERT_TRUE(purger.send_all(WILL_COM + sb("\x0C\x01"), kWait));
    ASSERT_TRUE(wait_bytes(purger, got_p, "old")) << b.describe();
    const size_t answer = got_p.find(sb("\x70\x01"));
    ASSERT_NE(answer, std::string::npos) << testing::PrintToString(got_p);
    EXPECT_LT(answer, got_p.find("old")) << testing::PrintToString(got_p);
}

// Raw, WebSocket and telnet clients of one stream with 0xFF in it: each
// gets its own encoding, and a telnet client's IAC IAC is one 0xFF for
// COM and for the others.
TEST(E2ERfc2217, EachClientGetsItsOwnEncoding) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "-b"})) << b.describe();
    stream raw;
    ASSERT_TRUE(b.connect_ready(raw, "r")) << b.describe();
    ws_client ws;
    ASSERT_TRUE(ws.s.connect(b.port, kWait));
    ASSERT_TRUE(ws.handshake(kWait)) << b.describe();
    // Its bytes on COM: it is a reader of the stream now.
    ASSERT_TRUE(ws.send_text("w", kWait));
    ASSERT_TRUE(b.com.wait_for("rw")) << b.describe();
    EXPECT_TRUE(next_bytes(raw, "w"));
    stream tn;
    ASSERT_TRUE(tn.connect(b.port, kWait));
    ASSERT_TRUE(tn.send_all(WILL_COM + "t\xFF\xFFt", kWait));
    ASSERT_TRUE(b.com.wait_for("t\xFFt")) << b.describe();
    std::string got;
    EXPECT_TRUE(next_bytes(raw, "t\xFFt"));
    std::string payload = ws.take_buffered();
    size_t pos = 0;
    std::string from_ws;
    ws_take_payloads(payload, pos, from_ws);
    if (from_ws.size() < 3) {
        ASSERT_TRUE(ws.recv_payload(from_ws, 3 - from_ws.size(), kWait));
    }
    EXPECT_EQ(from_ws, "t\xFFt");

    const std::string stream_bytes(
        "a\xFF\xFF"
        "b\xFF",
        5);
    ASSERT_EQ(b.com.write(stream_bytes), 0);
    EXPECT_TRUE(next_bytes(raw, stream_bytes));
    std::string at_ws;
    ASSERT_TRUE(ws.recv_payload(at_ws, 5, kWait));
    EXPECT_EQ(at_ws, stream_bytes);
    EXPECT_TRUE(wait_bytes(tn, got,
                           std::string("a\xFF\xFF\xFF\xFF"
                                       "b\xFF\xFF",
                                       8)))
        << b.describe();
    // The raw client never gets a telnet byte.
    EXPECT_TRUE(raw.stays_silent(200));
}

struct policy_row {
    const char* control;
    bool second_applied;  // the second telnet client's change takes effect
    bool first_applied;
};

class E2ERfc2217Policy : public ::testing::TestWithParam<policy_row> {};

// On a FIFO pair the line is remembered and answered, never applied; the
// policy decides whose value is remembered.
TEST_P(E2ERfc2217Policy, WhoMayControl) {
    const policy_row row = GetParam();
    bridge b;
    ASSERT_TRUE(b.start_server({"--control", row.control})) << b.describe();
    stream one, two;
    ASSERT_TRUE(one.connect(b.port, kWait));
    std::string got1, got2;
    ASSERT_TRUE(one.send_all(WILL_COM + set_baud(9600), kWait));
    const uint32_t first_in_effect = row.first_applied ? 9600 : 115200;
    EXPECT_TRUE(wait_bytes(one, got1, baud_answer(first_in_effect))) << b.describe();
    ASSERT_TRUE(two.connect(b.port, kWait));
    ASSERT_TRUE(two.send_all(WILL_COM + set_baud(19200), kWait));
    const uint32_t second = row.second_applied ? 19200 : first_in_effect;
    EXPECT_TRUE(wait_bytes(two, got2, baud_answer(second))) << b.describe();
    // The one who answered for a FIFO pair says so once.
    const std::string fifo_line = ":: line control on a FIFO pair: answered, not applied\n";
    if (row.first_applied || row.second_applied) {
        EXPECT_TRUE(b.proc.wait_out(fifo_line, kWait)) << b.describe();
    }
    EXPECT_TRUE(b.proc.wait_out(":: SYN", kWait, 2)) << b.describe();
    EXPECT_EQ(b.proc.count_out(fifo_line), row.first_applied || row.second_applied ? 1u : 0u) << b.describe();
    // The line is never on the COM side's bytes.
    EXPECT_EQ(b.com.data().find('\xFF'), std::string::npos);
    // Under first the refused change says who holds the line.
    const bool b_first = std::string(row.control) == "first";
    // The answer may reach the client before the console line reaches us.
    if (b_first) {
        EXPECT_TRUE(b.proc.wait_out("  line change refused: server_", kWait)) << b.describe();
    }
    const std::string out = b.proc.out();
    const size_t held = out.find("  line change refused: server_");
    EXPECT_EQ(held != std::string::npos, b_first) << b.describe();
    if (held != std::string::npos) {
        const size_t start = out.rfind('\n', held) + 1;
        const std::string line = out.substr(start, out.find('\n', held) - start);
        EXPECT_TRUE(
            std::regex_match(line, std::regex("!! server_\\d\\d  line change refused: server_\\d\\d holds the line")))
            << line;
    }
    // When the first leaves, control is free again under first.
    one.close();
    if (std::string(row.control) == "first") {
        for (int i = 0; i < 100; ++i) {
            got2.clear();
            ASSERT_TRUE(two.send_all(set_baud(38400), kWait));
            ASSERT_TRUE(wait_bytes(two, got2, "\xFF\xF0")) << b.describe();
            if (got2.find(baud_answer(38400)) != std::string::npos) break;
            ::usleep(50000);
        }
        EXPECT_NE(got2.find(baud_answer(38400)), std::string::npos) << b.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, E2ERfc2217Policy,
                         ::testing::Values(policy_row{"all", true, true}, policy_row{"first", false, true},
                                           policy_row{"none", false, false}),
                         [](const auto& info) { return std::string(info.param.control); });

// NOTIFY-MODEMSTATE on connect and when a line changes (the recorder's
// modem file stands in for the device), filtered by the client's mask;
// SIGNATURE names the program and the line.
TEST(E2ERfc2217, ModemStateFollowsTheDeviceAndTheMask) {
    pty_bridge b;
    ASSERT_TRUE(b.start()) << b.proc.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(s.send_all(WILL_COM + sb(std::string("\x00", 1)), kWait));
    std::string got;
    EXPECT_TRUE(wait_bytes(s, got, sb("\x6B\x30"))) << testing::PrintToString(got) << b.proc.describe();
    EXPECT_TRUE(wait_bytes(s, got, "\xFF\xFA\x2C\x64Tarvelin ")) << got;
    EXPECT_NE(got.find(b.pty.slave_path() + " 115200 8N1"), std::string::npos) << got;
    ASSERT_TRUE(set_modem_lines(b.dir.file("modem"), "CTS"));
    EXPECT_TRUE(wait_bytes(s, got, sb("\x6B\x12"))) << b.proc.describe();
    // Watching CTS only: a change of CD alone is not reported.
    ASSERT_TRUE(s.send_all(sb("\x0B\x11"), kWait));
    EXPECT_TRUE(wait_bytes(s, got, sb("\x6F\x11")));
    got.clear();
    ASSERT_TRUE(set_modem_lines(b.dir.file("modem"), "CTS CD"));
    EXPECT_TRUE(s.stays_silent(400));
    ASSERT_TRUE(set_modem_lines(b.dir.file("modem"), "CD"));
    EXPECT_TRUE(wait_bytes(s, got, sb("\x6B\x01"))) << got;
}

// FLOWCONTROL-SUSPEND holds the stream back from that client only; RESUME
// sends what waited.
TEST(E2ERfc2217, SuspendHoldsTheStreamForThatClient) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream raw, tn;
    ASSERT_TRUE(b.connect_ready(raw, "r")) << b.describe();
    ASSERT_TRUE(tn.connect(b.port, kWait));
    std::string got;
    // The signature's answer shows the suspend before it was taken.
    ASSERT_TRUE(tn.send_all(WILL_COM + sb("\x08") + sb(std::string("\x00", 1)), kWait));
    EXPECT_TRUE(wait_bytes(tn, got, "\xFF\xF0")) << b.describe();
    ASSERT_EQ(b.com.write("held"), 0);
    EXPECT_TRUE(next_bytes(raw, "held"));
    got.clear();
    EXPECT_TRUE(tn.stays_silent(300));
    ASSERT_TRUE(tn.send_all(sb("\x09"), kWait));
    EXPECT_TRUE(wait_bytes(tn, got, "held")) << b.describe();
}

// The page asks for 7 data bits and prints the first error it is sent.
const char* const REFUSED_PAGE = R"(
import asyncio, json, sys, websockets
async def main():
    url = 'ws://127.0.0.1:%s/control' % sys.argv[1]
    async with websockets.connect(url, origin='http://127.0.0.1:%s' % sys.argv[1]) as ws:
        await ws.send(json.dumps({'type': 'set', 'data': 7}))
        while True:
            m = await ws.recv()
            if '"type":"error"' in m:
                print(m, flush=True)
                return
asyncio.run(asyncio.wait_for(main(), 20))
)";

// A device that refuses a change (a bare pty keeps 8 data bits and has no
// modem lines): one console line each, the same words on the page, and
// the telnet client answered with the values in effect.
TEST(E2ERfc2217, TheDevicesRefusalIsToldOnTheConsoleAndThePage) {
    pty_bridge b;
    b.b_recorder = false;
    ASSERT_TRUE(b.start({"-w"})) << b.proc.describe();
    stream tn;
    ASSERT_TRUE(tn.connect(b.port, kWait));
    std::string got;
    ASSERT_TRUE(tn.send_all(WILL_COM + sb(std::string("\x02\x07", 2)), kWait));
    EXPECT_TRUE(wait_bytes(tn, got, sb("\x66\x08"))) << b.proc.describe();
    EXPECT_TRUE(b.proc.wait_out("  the device refused 7 data bits\n", kWait)) << b.proc.describe();
    ASSERT_TRUE(tn.send_all(sb("\x05\x09"), kWait));  // DTR off: ENOTTY on a pty
    EXPECT_TRUE(wait_bytes(tn, got, sb("\x69\x08"))) << b.proc.describe();
    EXPECT_TRUE(b.proc.wait_out("  the device refused DTR off\n", kWait)) << b.proc.describe();
    // A change the device takes is no refusal.
    ASSERT_TRUE(tn.send_all(set_baud(9600), kWait));
    EXPECT_TRUE(wait_bytes(tn, got, baud_answer(9600))) << b.proc.describe();
    EXPECT_TRUE(b.proc.wait_out("  line 9600 8N1\n", kWait)) << b.proc.describe();
    EXPECT_EQ(b.proc.count_out("the device refused"), 2u) << b.proc.describe();
    EXPECT_EQ(b.proc.count_out("!! server_"), 2u) << b.proc.describe();

    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-websockets is not installed: the page's part is not run";
    }
    process py;
    ASSERT_EQ(py.start(PYTHON, {"-c", REFUSED_PAGE, std::to_string(b.port)}), 0);
    EXPECT_TRUE(py.exited_zero(kWait + 10000)) << py.describe() << b.proc.describe();
    EXPECT_NE(py.out().find("\"the device refused 7 data bits\""), std::string::npos) << py.out();
    EXPECT_TRUE(b.proc.wait_out("  the device refused 7 data bits\n", kWait, 2)) << b.proc.describe();
}

const char* const CONTROL_PAGE = R"(
import asyncio, json, sys, websockets
async def main():
    url = 'ws://127.0.0.1:%s/control' % sys.argv[1]
    async with websockets.connect(url, origin='http://127.0.0.1:%s' % sys.argv[1]) as ws:
        async def recv():  # the line, modem and error messages; the role is another test's
            while True:
                m = await ws.recv()
                if '"type":"role"' not in m: return m
        for _ in range(2): print(await recv(), flush=True)
        await ws.send(json.dumps({'type': 'set', 'speed': int(sys.argv[2])}))
        for _ in range(int(sys.argv[3])): print(await recv(), flush=True)
asyncio.run(main())
)";

struct control_row {
    const char* control;
    bool applied;  // the page's change is taken
};

class E2ERfc2217ControlSocket : public ::testing::TestWithParam<control_row> {};

// The console's /control socket and a telnet client share one line record
// and one --control policy; the socket is no data client.
TEST_P(E2ERfc2217ControlSocket, SharesTheLineWithTelnetClients) {
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    const control_row row = GetParam();
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "--control", row.control})) << b.describe();
    stream tn;
    ASSERT_TRUE(tn.connect(b.port, kWait));
    std::string got;
    ASSERT_TRUE(tn.send_all(WILL_COM + set_baud(9600), kWait));
    ASSERT_TRUE(wait_bytes(tn, got, baud_answer(9600))) << b.describe();
    process py;
    // Applied: the line message of the change; refused: an error and the line.
    ASSERT_EQ(py.start(PYTHON, {"-c", CONTROL_PAGE, std::to_string(b.port), "19200", row.applied ? "1" : "2"}), 0);
    EXPECT_TRUE(py.exited_zero(kWait)) << py.describe() << b.describe();
    const std::string out = py.out();
    EXPECT_NE(out.find("\"type\":\"line\",\"serial\":false"), std::string::npos) << out;
    EXPECT_NE(out.find("\"speed\":9600"), std::string::npos) << out;
    EXPECT_NE(out.find(row.applied ? "\"control\":\"yes\"" : "\"control\":\"no\""), std::string::npos) << out;
    EXPECT_EQ(out.find("\"speed\":19200") != std::string::npos, row.applied) << out;
    EXPECT_EQ(out.find("\"type\":\"error\"") != std::string::npos, !row.applied) << out;
    // The telnet client's query gets what is in effect.
    got.clear();
    ASSERT_TRUE(tn.send_all(set_baud(0), kWait));
    EXPECT_TRUE(wait_bytes(tn, got, baud_answer(row.applied ? 19200 : 9600))) << b.describe();
    // The page's socket took no stream: the telnet client's bytes reached COM only.
    ASSERT_TRUE(tn.send_all("to-com", kWait));
    EXPECT_TRUE(b.com.wait_for("to-com")) << b.describe();
}

INSTANTIATE_TEST_SUITE_P(Rows, E2ERfc2217ControlSocket,
                         ::testing::Values(control_row{"all", true}, control_row{"first", false}),
                         [](const auto& info) { return std::string(info.param.control); });

// A viewer (--write first: every client but the earliest) changes
// nothing: its commands are answered with the line in effect, its data
// reaches neither COM nor the others.
TEST(E2ERfc2217, AViewersCommandsAreAnsweredWithTheLineInEffect) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--write", "first"})) << b.describe();
    stream writer, viewer;
    std::string got_w, got_v;
    ASSERT_TRUE(writer.connect(b.port, kWait));
    ASSERT_TRUE(writer.send_all(WILL_COM + set_baud(19200), kWait));
    ASSERT_TRUE(wait_bytes(writer, got_w, baud_answer(19200))) << b.describe();
    ASSERT_TRUE(viewer.connect(b.port, kWait));
    ASSERT_TRUE(viewer.send_all(WILL_COM + set_baud(9600) + "from-viewer", kWait));
    EXPECT_TRUE(wait_bytes(viewer, got_v, baud_answer(19200))) << b.describe();
    EXPECT_TRUE(b.proc.wait_out(" is a viewer: its input is dropped\n", kWait)) << b.describe();
    ASSERT_TRUE(writer.send_all("from-writer", kWait));
    EXPECT_TRUE(b.com.wait_for("from-writer")) << b.describe();
    EXPECT_EQ(b.com.data().find("from-viewer"), std::string::npos) << b.describe();
    ASSERT_TRUE(writer.send_all(set_baud(0), kWait));
    // The query's answer comes after whatever was forwarded before it.
    std::string answer;
    EXPECT_TRUE(wait_bytes(writer, answer, baud_answer(19200))) << b.describe();
    got_w += answer;
    EXPECT_EQ(got_w.find("from-viewer"), std::string::npos) << "the viewer's bytes were forwarded";
}

// Under --write none the web console's /control socket is a viewer's too.
TEST(E2ERfc2217, TheControlSocketOfAViewerChangesNothing) {
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "--write", "none"})) << b.describe();
    process py;
    ASSERT_EQ(py.start(PYTHON, {"-c", CONTROL_PAGE, std::to_string(b.port), "19200", "2"}), 0);
    EXPECT_TRUE(py.exited_zero(kWait)) << py.describe() << b.describe();
    const std::string out = py.out();
    EXPECT_NE(out.find("\"control\":\"no\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"type\":\"error\""), std::string::npos) << out;
    EXPECT_EQ(out.find("\"speed\":19200"), std::string::npos) << out;
}

// --reopen: the device that returns gets the line as clients left it, not
// the command line's; while it is gone a telnet client sees CD off, then
// on again.
TEST(E2ERfc2217, AReturningDeviceGetsTheLineClientsSet) {
    temp_dir dir;
    const std::string link = dir.file("tty");
    auto first = std::make_unique<pty_pair>();
    ASSERT_EQ(first->open(true), 0);
    ASSERT_EQ(symlink(first->slave_path().c_str(), link.c_str()), 0);
    std::ofstream(dir.file("modem")) << "CTS DSR CD";
    process proc;
    for (const auto& e : ioctl_shim_env(dir.file("ioctl.log"), dir.file("modem"), true)) proc.set_env(e);
    const int port = free_tcp_port();
    ASSERT_EQ(proc.start(bridge_exe(), {"-f", link, "--reopen", "-r", "57600", "-E", "-lp", std::to_string(port)},
                         dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    stream tn;
    std::string got;
    ASSERT_TRUE(tn.connect(port, kWait));
    ASSERT_TRUE(tn.send_all(WILL_COM + set_baud(9600), kWait));
    ASSERT_TRUE(wait_bytes(tn, got, baud_answer(9600))) << proc.describe();
    EXPECT_TRUE(wait_bytes(tn, got, sb("\x6B\xB0"))) << testing::PrintToString(got);

    first->close_slave();
    first->close_master();
    ASSERT_TRUE(proc.wait_out("!! COM port lost: waiting for " + link + " to return\n", kWait)) << proc.describe();
    // CD off, with its delta.
    EXPECT_TRUE(wait_bytes(tn, got, sb("\x6B\x38"))) << testing::PrintToString(got);
    pty_pair second;
    ASSERT_EQ(second.open(false), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.slave_path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(proc.wait_out(":: COM port back: " + link + "\n", kWait)) << proc.describe();
    termios2 t{};
    ASSERT_EQ(ioctl(second.master(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 9600u) << "the returning device got another line";
    EXPECT_TRUE(wait_bytes(tn, got, sb("\x6B\xB8"))) << testing::PrintToString(got);
    got.clear();
    ASSERT_TRUE(tn.send_all(set_baud(0), kWait));
    EXPECT_TRUE(wait_bytes(tn, got, baud_answer(9600))) << proc.describe();
    ASSERT_TRUE(tn.send_all("after", kWait));
    got.clear();
    EXPECT_EQ(second.read_exact(5, &got, kWait), 0) << proc.describe();
    EXPECT_EQ(got, "after");
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

// The last client that changed the line leaves while the device is gone:
// the device that returns gets the start-up line, not that client's.
TEST(E2ERfc2217, TheLineGoesBackAlsoWhileTheDeviceIsGone) {
    temp_dir dir;
    const std::string link = dir.file("tty");
    auto first = std::make_unique<pty_pair>();
    ASSERT_EQ(first->open(true), 0);
    ASSERT_EQ(symlink(first->slave_path().c_str(), link.c_str()), 0);
    process proc;
    const int port = free_tcp_port();
    ASSERT_EQ(proc.start(bridge_exe(), {"-f", link, "--reopen", "-r", "57600", "-E", "-lp", std::to_string(port)},
                         dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    stream tn;
    std::string got;
    ASSERT_TRUE(tn.connect(port, kWait));
    ASSERT_TRUE(tn.send_all(WILL_COM + set_baud(9600), kWait));
    ASSERT_TRUE(wait_bytes(tn, got, baud_answer(9600))) << proc.describe();
    first->close_slave();
    first->close_master();
    ASSERT_TRUE(proc.wait_out("!! COM port lost: waiting for " + link + " to return\n", kWait)) << proc.describe();
    tn.close();
    ASSERT_TRUE(proc.wait_out(":: line back to 57600 8N1: no client that changed it is left\n", kWait))
        << proc.describe();
    pty_pair second;
    ASSERT_EQ(second.open(false), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.slave_path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(proc.wait_out(":: COM port back: " + link + "\n", kWait)) << proc.describe();
    termios2 t{};
    ASSERT_EQ(ioctl(second.master(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 57600u) << "the returning device got the line of a client that left";
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

size_t count_of(const std::string& in, const std::string& what) {
    size_t n = 0;
    for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + what.size())) ++n;
    return n;
}

// Commands pipelined in one write, and a long stream of them from a client
// that reads while it sends: every one is answered, in order.
TEST(E2ERfc2217, PipelinedCommandsAreAllAnswered) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    const std::string answer = sb("\x69\x08");  // SET-CONTROL: DTR on, in effect
    {
        stream s;
        ASSERT_TRUE(s.connect(b.port, kWait));
        std::string burst = WILL_COM;
        for (int i = 0; i < 500; ++i) burst += sb("\x05\x08");
        ASSERT_TRUE(s.send_all(burst, kWait));
        std::string got;
        EXPECT_TRUE(s.exchange(
            "", got, [&](const std::string& in) { return count_of(in, answer) >= 500; }, kWait))
            << count_of(got, answer) << " answers\n"
            << b.describe();
        EXPECT_TRUE(s.stays_silent(300));
    }
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    std::string many = WILL_COM;
    for (int i = 0; i < 20000; ++i) many += sb("\x05\x08") + sb("\x05\x09");
    std::string got;
    const std::string off = sb("\x69\x09");
    EXPECT_TRUE(s.exchange(
        many, got, [&](const std::string& in) { return count_of(in, off) >= 20000; }, 6 * kWait))
        << count_of(got, answer) << " and " << count_of(got, off) << " answers\n"
        << b.describe();
    EXPECT_EQ(count_of(got, answer), 20000u);
    // Every one in its place: on, off, on, off...
    const size_t first = got.find(answer);
    ASSERT_NE(first, std::string::npos);
    std::string pairs;
    for (int i = 0; i < 20000; ++i) pairs += answer + off;
    EXPECT_EQ(got.substr(first, pairs.size()) == pairs, true);
}

// Inside a subnegotiation IAC and anything but IAC or SE is a protocol
// error: none of that subnegotiation reaches the device, what follows it does.
TEST(E2ERfc2217, AMalformedSubnegotiationNeverReachesTheDevice) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    const std::string bad(
        "\xFF\xFA\x2C\x01\x00\x00\xFF"
        "AB\x25\x80\xFF\xF0"
        "Z",
        14);
    ASSERT_TRUE(s.send_all(WILL_COM + bad + set_baud(0) + "end", kWait));
    std::string got;
    EXPECT_TRUE(wait_bytes(s, got, baud_answer(115200))) << b.describe();
    ASSERT_TRUE(b.com.wait_for("end")) << b.describe();
    EXPECT_EQ(b.com.data(), "Zend");
}

// A client that has not agreed to BINARY gets CR NUL for a bare CR (RFC
// 854); CR LF stays; a client in BINARY gets the bytes as they are.
TEST(E2ERfc2217, ABareCrIsFollowedByNulOutsideBinary) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream plain, binary;
    ASSERT_TRUE(plain.connect(b.port, kWait));
    ASSERT_TRUE(plain.send_all(WILL_COM + set_baud(0), kWait));
    ASSERT_TRUE(binary.connect(b.port, kWait));
    ASSERT_TRUE(binary.send_all(std::string("\xFF\xFD\x00\xFF\xFB\x00", 6) + WILL_COM + set_baud(0), kWait));
    std::string got_plain, got_binary;
    ASSERT_TRUE(wait_bytes(plain, got_plain, baud_answer(115200))) << b.describe();
    ASSERT_TRUE(wait_bytes(binary, got_binary, baud_answer(115200))) << b.describe();
    ASSERT_EQ(b.com.write(std::string("a\rb\r\nc\r", 7)), 0);
    EXPECT_TRUE(wait_bytes(binary, got_binary, "c\r")) << b.describe();
    ASSERT_EQ(b.com.write(std::string("\ndone", 5)), 0);
    EXPECT_TRUE(wait_bytes(plain, got_plain, "done")) << b.describe();
    EXPECT_TRUE(wait_bytes(binary, got_binary, "done")) << b.describe();
    const std::string tail_plain = got_plain.substr(got_plain.find(baud_answer(115200)) + 8);
    const std::string tail_binary = got_binary.substr(got_binary.find(baud_answer(115200)) + 8);
    // A record that ends in CR: its NUL goes before the next record's LF.
    EXPECT_NE(tail_plain.find(std::string("a\r\0b\r\nc\r", 9)), std::string::npos)
        << testing::PrintToString(tail_plain);
    EXPECT_EQ(tail_plain.find(std::string("\r", 1) + "b"), std::string::npos);
    EXPECT_NE(tail_binary.find(std::string("a\rb\r\nc\r\ndone", 12)), std::string::npos)
        << testing::PrintToString(tail_binary);
}

// Telnet inside TLS: the first plaintext byte decides.
TEST(E2ERfc2217, TelnetOverTls) {
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(s.start_tls(kWait));
    ASSERT_TRUE(s.send_all(WILL_COM + set_baud(57600) + "x\xFF\xFFy", kWait));
    std::string got;
    EXPECT_TRUE(wait_bytes(s, got, baud_answer(57600))) << b.describe();
    ASSERT_TRUE(b.com.wait_for("x\xFFy")) << b.describe();
    ASSERT_EQ(b.com.write(std::string("\xFF", 1)), 0);
    EXPECT_TRUE(wait_bytes(s, got, "\xFF\xFF")) << b.describe();
}

}  // namespace
}  // namespace tarvelin_test
