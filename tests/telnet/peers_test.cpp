// The codec against a real RFC 2217 client before any bridge exists:
// pyserial's rfc2217:// opens, changes the line, toggles DTR and RTS, sends
// a break, purges and reads the modem lines, and moves all 256 byte values
// both ways, while a small server here drives the codec as a connection
// would, on a pty standing in for the device (the ioctl recorder linked in
// shows the modem-line calls a pty refuses).
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "endpoints/line.h"
#include "support/process.h"
#include "support/pty.h"
#include "telnet/telnet.h"

using tarvelin_test::process;
using tarvelin_test::pty_pair;

namespace {

constexpr int TIMEOUT_MS = 20000;
const char* const PYTHON = "/usr/bin/python3";

bool send_all(int fd, const char* p, uint64_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= (uint64_t)k;
    }
    return true;
}

bool write_all(int fd, const char* p, uint64_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= (uint64_t)k;
    }
    return true;
}

// One telnet connection over a device descriptor, as the bridge is to run
// it: decode, apply each command to the line, answer with what is in effect.
class peer {
public:
    peer(int device) : fd(device) {}

    void run(int so, const std::atomic<bool>& stop) {
        t.start();
        g_line_read(fd, line);
        t.notify_modem(modem(), true);
        char in[4096], out[8192];
        for (int rounds = 0; rounds < 3000 && !stop; rounds++) {
            if (t.control_size() > 0) {
                if (!send_all(so, t.control_data(), t.control_size())) return;
                t.control_consume(t.control_size());
            }
            pollfd p[2] = {{so, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, 10) < 0 && errno != EINTR) return;
            if (p[0].revents) {
                ssize_t n = ::recv(so, in, sizeof in, 0);
                if (n <= 0) return;
                for (uint64_t off = 0; off < (uint64_t)n;) {
                    G_TN_PIECE piece;
                    off += t.step(in + off, (uint64_t)n - off, piece);
                    if (piece.event == TN_DATA && !write_all(fd, piece.p, piece.n)) return;
                    if (piece.event == TN_COMMAND && !piece.b_answered) apply(piece);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = ::read(fd, in, sizeof in);
                for (uint64_t off = 0; n > 0 && off < (uint64_t)n;) {
                    uint64_t used = 0;
                    uint64_t k = tn_encode(in + off, (uint64_t)n - off, out, sizeof out, used);
                    if (!send_all(so, out, k)) return;
                    off += used;
                }
            }
            t.notify_modem(modem(), false);
        }
    }

    G_LINE line;

private:
    uint8_t modem() {
        int m = g_line_modem(fd);
        return m < 0 ? 0 : (uint8_t)m;
    }

    void apply(const G_TN_PIECE& c) {
        const uint8_t v = (uint8_t)c.value;
        switch (c.command) {
        case CPO_SET_BAUDRATE:
            if (c.value) line.baud = c.value, g_line_apply(fd, line);
            t.answer_baud(line.baud);
            break;
        case CPO_SET_DATASIZE:
            if (v) line.data_bits = v, g_line_apply(fd, line);
            t.answer(c.command, line.data_bits);
            break;
        case CPO_SET_PARITY:
            if (v >= CPO_PARITY_NONE && v <= CPO_PARITY_SPACE)
                line.parity = (G_PARITY_E)(v - 1), g_line_apply(fd, line);
            t.answer(c.command, (uint8_t)(line.parity + 1));
            break;
        case CPO_SET_STOPSIZE:
            if (v == CPO_STOP_1 || v == CPO_STOP_2 || v == CPO_STOP_1_5) {
                line.stop = v == CPO_STOP_1 ? STOP_1 : v == CPO_STOP_2 ? STOP_2 : STOP_1_5;
                g_line_apply(fd, line);
            }
            t.answer(c.command, line.stop == STOP_1 ? CPO_STOP_1 : line.stop == STOP_2 ? CPO_STOP_2 : CPO_STOP_1_5);
            break;
        case CPO_SET_CONTROL: t.answer(c.command, control(v)); break;
        case CPO_PURGE_DATA:
            if (v >= CPO_PURGE_RX && v <= CPO_PURGE_BOTH) g_line_purge(fd, (G_PURGE_E)v);
            t.answer(c.command, v);
            break;
        case CPO_SIGNATURE: t.answer_signature("Tarvelin test peer", 18); break;
        case CPO_NOTIFY_MODEMSTATE: t.notify_modem(modem(), true); break;
        case CPO_NOTIFY_LINESTATE: t.notify_line(0, true); break;
        default: break;
        }
    }

    // A SET-CONTROL value applied; the value of its group in effect.
    uint8_t control(uint8_t v) {
        switch (v) {
        case CTL_FLOW_NONE:
        case CTL_FLOW_XONXOFF:
        case CTL_FLOW_HARDWARE:
            line.flow = v == CTL_FLOW_NONE ? FLOW_NONE : v == CTL_FLOW_XONXOFF ? FLOW_XONXOFF : FLOW_HARDWARE;
            g_line_apply(fd, line);
            [[fallthrough]];
        case CTL_FLOW_QUERY:
            return line.flow == FLOW_NONE      ? CTL_FLOW_NONE
                   : line.flow == FLOW_XONXOFF ? CTL_FLOW_XONXOFF
                                               : CTL_FLOW_HARDWARE;
        case CTL_BREAK_ON:
        case CTL_BREAK_OFF:
            if (g_line_set_break(fd, v == CTL_BREAK_ON) == 0) line.b_break = v == CTL_BREAK_ON;
            [[fallthrough]];
        case CTL_BREAK_QUERY: return line.b_break ? CTL_BREAK_ON : CTL_BREAK_OFF;
        case CTL_DTR_ON:
        case CTL_DTR_OFF:
            if (g_line_set_dtr(fd, v == CTL_DTR_ON) == 0) line.b_dtr = v == CTL_DTR_ON;
            [[fallthrough]];
        case CTL_DTR_QUERY: return line.b_dtr ? CTL_DTR_ON : CTL_DTR_OFF;
        case CTL_RTS_ON:
        case CTL_RTS_OFF:
            if (g_line_set_rts(fd, v == CTL_RTS_ON) == 0) line.b_rts = v == CTL_RTS_ON;
            [[fallthrough]];
        case CTL_RTS_QUERY: return line.b_rts ? CTL_RTS_ON : CTL_RTS_OFF;
        default: return CTL_INFLOW_NONE;  // inbound flow: the same as outbound on a tty; none other is kept
        }
    }

    int fd;
    G_TELNET t;
};

int listen_loopback(int& port) {
    int so = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (so < 0 || ::bind(so, (sockaddr*)&a, sizeof a) != 0 || ::listen(so, 1) != 0 ||
        ::getsockname(so, (sockaddr*)&a, &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return so;
}

// One client served on a thread at 127.0.0.1:port.
struct server_thread {
    explicit server_thread(int device) : server(device) {}
    ~server_thread() { finish(); }
    bool start() {
        listener = listen_loopback(port);
        if (listener < 0) return false;
        thread = std::thread([this] {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, TIMEOUT_MS) != 1) return;
            int so = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (so < 0) return;
            server.run(so, stop);
            ::close(so);
        });
        return true;
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (listener >= 0) ::close(listener);
        listener = -1;
    }

    peer server;
    int port = 0;

private:
    std::atomic<bool> stop{false};
    int listener = -1;
    std::thread thread;
};

std::string all_bytes() {
    std::string all;
    for (int i = 0; i < 256; i++) all += (char)i;
    return all;
}

const char* const SCRIPT = R"(
import serial, sys, time
s = serial.serial_for_url('rfc2217://127.0.0.1:%s%s' % (sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ''), baudrate=115200, timeout=5)
print('open', s.baudrate, flush=True)
s.baudrate = 9600
s.stopbits = serial.STOPBITS_TWO
print('line', s.baudrate, s.bytesize, s.parity, s.stopbits, flush=True)
s.dtr = False
s.rts = False
s.rts = True
s.send_break(0.25)
s.reset_input_buffer()
print('modem', s.cts, s.dsr, s.ri, s.cd, flush=True)
s.write(bytes(range(256)))
s.flush()
got = s.read(256)
print('echo', got == bytes(range(256)), len(got), flush=True)
try:
    s.bytesize = serial.SEVENBITS
    s.parity = serial.PARITY_EVEN
    print('seven even accepted', s.baudrate, s.bytesize, s.parity, s.stopbits, flush=True)
except (serial.SerialException, ValueError) as e:
    print('seven even refused', flush=True)
s.close()
print('closed', flush=True)
)";

// With `uart` the recorder lets the pty keep size and parity as a UART
// would; without, the pty's own eight bits and no parity are in effect.
class Pyserial : public ::testing::TestWithParam<bool> {};

TEST_P(Pyserial, OpensChangesTheLineAndCarriesEveryByte) {
    const bool uart = GetParam();
    if (::access(PYTHON, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-serial is not installed";
    pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    char dir_template[] = "/tmp/tarvelin-pyserial-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string log = dir + "/ioctl.log";
    std::ofstream(dir + "/modem") << "CTS CD";
    ::setenv("TARVELIN_IOCTL_LOG", log.c_str(), 1);
    ::setenv("TARVELIN_MODEM_FILE", (dir + "/modem").c_str(), 1);
    if (uart) ::setenv("TARVELIN_TTY_UART", "1", 1);

    server_thread serve(pty.slave());
    ASSERT_TRUE(serve.start());
    const int port = serve.port;

    process py;
    const char* debug = ::getenv("TARVELIN_PYSERIAL_LOG");  // "?logging=debug" shows the negotiation
    ASSERT_EQ(py.start(PYTHON, {"-c", SCRIPT, std::to_string(port), debug ? debug : ""}), 0);
    // The client's 256 bytes reach the device as they were; the device's
    // reach the client.
    std::string at_device;
    EXPECT_EQ(pty.read_exact(256, &at_device, TIMEOUT_MS), 0) << py.describe();
    const std::string all = all_bytes();
    EXPECT_EQ(at_device, all);
    EXPECT_EQ(pty.write_all(all, TIMEOUT_MS), 0);
    const bool ended = py.exited_zero(TIMEOUT_MS);
    serve.finish();
    ::unsetenv("TARVELIN_IOCTL_LOG");
    ::unsetenv("TARVELIN_MODEM_FILE");
    ::unsetenv("TARVELIN_TTY_UART");
    EXPECT_TRUE(ended) << py.describe();
    if (debug) std::fprintf(stderr, "%s\n", py.describe().c_str());

    const std::string out = py.out();
    EXPECT_NE(out.find("open 115200"), std::string::npos) << py.describe();
    EXPECT_NE(out.find("line 9600 8 N 2"), std::string::npos) << py.describe();
    EXPECT_NE(out.find("modem True False False True"), std::string::npos) << py.describe();
    EXPECT_NE(out.find("echo True 256"), std::string::npos) << py.describe();
    // A bare pty keeps eight bits whatever is asked; the answer says so and
    // pyserial takes that as a refusal.
    EXPECT_NE(out.find(uart ? "seven even accepted 9600 7 E 2" : "seven even refused"), std::string::npos)
        << py.describe();
    EXPECT_NE(out.find("closed"), std::string::npos) << py.describe();

    // The device side: speed and stop bits as asked.
    termios2 t{};
    ASSERT_EQ(::ioctl(pty.slave(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 9600u);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    // The output lines, the break and the purge, in the order pyserial asked.
    std::ifstream in(log);
    std::string line, calls, last_set;
    while (std::getline(in, line)) {
        if (line.rfind("TCSETS2", 0) == 0) last_set = line;
        if (line.rfind("TIOCMBIS", 0) == 0 || line.rfind("TIOCMBIC", 0) == 0 || line.rfind("TIOCSBRK", 0) == 0 ||
            line.rfind("TIOCCBRK", 0) == 0 || line.rfind("TCFLSH", 0) == 0)
            calls += line + "\n";
    }
    // The last line asked of the device: 9600 7E2 as a UART; on a bare pty
    // the 8N2 left in effect after the refused size (later requests build
    // on what was read back).
    unsigned speed = 0, cflag = 0;
    ASSERT_EQ(std::sscanf(last_set.c_str(), "TCSETS2 %u %x", &speed, &cflag), 2) << last_set;
    EXPECT_EQ(speed, 9600u);
    EXPECT_EQ(cflag & (CSIZE | PARENB | PARODD | CSTOPB),
              uart ? (unsigned)(CS7 | PARENB | CSTOPB) : (unsigned)(CS8 | CSTOPB))
        << last_set;
    std::ostringstream dtr_off, rts_off, rts_on;
    dtr_off << "TIOCMBIC " << TIOCM_DTR << "\n";
    rts_off << "TIOCMBIC " << TIOCM_RTS << "\n";
    rts_on << "TIOCMBIS " << TIOCM_RTS << "\n";
    const std::string want_order[] = {dtr_off.str(),  rts_off.str(),  rts_on.str(),
                                      "TIOCSBRK 0\n", "TIOCCBRK 0\n", "TCFLSH " + std::to_string(TCIFLUSH) + "\n"};
    size_t at = 0;
    for (const std::string& w : want_order) {
        size_t found = calls.find(w, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << w << "in:\n" << calls;
        if (found != std::string::npos) at = found + w.size();
    }
    std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Device, Pyserial, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUart" : "BarePty"; });

// gensio's telnet(rfc2217) as a second, independent client: it negotiates
// with the codec and moves all 256 byte values both ways unchanged.
TEST(Gensiot, NegotiatesAndCarriesEveryByte) {
    const std::string gensiot = tarvelin_test::find_on_path("gensiot");
    if (gensiot.empty()) GTEST_SKIP() << "gensio-bin is not installed";
    pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    char dir_template[] = "/tmp/tarvelin-gensiot-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string all = all_bytes();
    std::ofstream(dir + "/in", std::ios::binary) << all;
    server_thread serve(pty.slave());
    ASSERT_TRUE(serve.start());

    // Its input ends two seconds after the bytes, time for the answer to come.
    process g;
    ASSERT_EQ(g.start("/bin/sh",
                      {"-c", "(cat '" + dir + "/in'; sleep 2) | '" + gensiot + "' 'telnet(rfc2217),tcp,127.0.0.1," +
                                 std::to_string(serve.port) + "' > '" + dir + "/out'"}),
              0);
    std::string at_device;
    EXPECT_EQ(pty.read_exact(256, &at_device, TIMEOUT_MS), 0) << g.describe();
    EXPECT_EQ(at_device, all);
    EXPECT_EQ(pty.write_all(all, TIMEOUT_MS), 0);
    EXPECT_TRUE(g.exited_zero(TIMEOUT_MS)) << g.describe();
    serve.finish();
    std::ifstream in(dir + "/out", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, all);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
