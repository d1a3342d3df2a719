// The Modbus rows: a read of 10 holding registers from Debian's pymodbus
// RTU server behind a socat pty pair at 115200 bit/s, once by a master on
// the pty itself (RTU) and once through tarvelin's --modbus-tcp (MBAP over
// loopback). What the gateway adds is the difference of the two medians:
// its own work plus the 3.5 character gap that ends the reply.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "scenarios.h"

namespace {

// Answers unit 1 only, which is the address both request forms in run_modbus carry. The port it
// opens is the far end of the pty pair, passed as the first argument.
const char* const RTU_SERVER = R"(
import sys
from pymodbus.server import StartSerialServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.transaction import ModbusRtuFramer
slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(200))))
StartSerialServer(context=ModbusServerContext(slaves={1: slave}, single=False), framer=ModbusRtuFramer,
                  port=sys.argv[1], baudrate=115200)
)";

// Modbus CRC, bit by bit with the reflected polynomial, starting from 0xFFFF. For 01 03 00 00 00
// 0A it gives 0xCDC5, which goes on the wire low byte first: C5 CD.
uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
}

// Exactly n bytes from fd within timeout_ms; false otherwise.
bool read_exact(int fd, uint8_t* p, size_t n, int timeout_ms) {
    size_t got = 0;
    // One deadline covers all n bytes, so a slow trickle does not extend it. Less than a whole
    // millisecond left rounds down to 0 and counts as expired.
    const double until = now_s() + timeout_ms / 1000.0;
    while (got < n) {
        const int left = int((until - now_s()) * 1000);
        if (left <= 0) return false;
        pollfd f = {fd, POLLIN, 0};
        // A time-out or a signal goes back to the deadline check, which alone decides when to give
        // up.
        if (poll(&f, 1, left) <= 0) continue;
        const ssize_t r = read(fd, p + got, n - got);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    size_t at = 0;
    while (at < n) {
        const ssize_t r = write(fd, p + at, n - at);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd f = {fd, POLLOUT, 0};
            // The result is not needed: the next write shows whether there is room, and a full
            // buffer leads back here.
            poll(&f, 1, 1000);
            continue;
        }
        if (r <= 0) return false;
        at += size_t(r);
    }
    return true;
}

int open_line(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    // The request holds 0x03 and 0x0A, which a terminal in its usual mode takes as the interrupt
    // character and a newline; raw mode passes them unchanged.
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

int connect_local(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Blocking for the connect only: the reads poll.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const int one = 1;
    // Requests are a few bytes long; without this the kernel may hold one back to merge it with
    // later data, and that wait would count as round-trip time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}  // namespace

// Builds the chain from the far end: pty pair, RTU server on one side, then either the gateway or
// this process as the master on the other, never both. Requests repeat until the server answers,
// and only then does the timed loop start. A missing tool gives na, a failure gives error, and ok
// is set only when every round trip succeeded.
Result run_modbus(Env& env, bool gateway, int messages) {
    Result r;
    const double started = now_s();
    if (started > env.deadline) {
        r.error = "skipped: time budget used up";
        return r;
    }
    if (env.socat.empty() || access(env.socat.c_str(), X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null") != 0) {
        r.na = true;
        r.error = "n/a: needs socat and python3-pymodbus";
        return r;
    }
    const std::string dir = env.work + "/modbus" + std::to_string(++env.run_no);
    mkdir(dir.c_str(), 0700);
    const std::string dev = dir + "/dev", far = dir + "/far", script = dir + "/server.py";
    std::ofstream(script) << RTU_SERVER;
    Child link, server, bridge;
    if (link.start({env.socat, "pty,raw,echo=0,link=" + dev, "pty,raw,echo=0,link=" + far}, dir, dir + "/socat.log",
                   {}) != 0) {
        r.error = "socat did not start";
        return r;
    }
    // Both links must exist before the server and the master open them; the wait is at most 500 x
    // 10 ms = 5 s.
    for (int i = 0; i < 500 && (access(dev.c_str(), F_OK) != 0 || access(far.c_str(), F_OK) != 0); ++i) sleep_ms(10);
    if (server.start({"/usr/bin/python3", script, far}, dir, dir + "/server.log", {}) != 0) {
        r.error = "the pymodbus server did not start";
        return r;
    }
    int fd = -1;
    size_t reply_n = 0;
    std::vector<uint8_t> request;
    // Function 3, start address 0, count 10, each number high byte first. Both paths wrap these
    // same five bytes.
    const uint8_t pdu[] = {0x03, 0x00, 0x00, 0x00, 0x0A};
    if (gateway) {
        const int port = free_port(), mb_port = free_port();
        if (bridge.start({env.tarvelin, "-f", dev, "-r", "115200", "-q", "-E", "-lp", std::to_string(port), "-s",
                          "127.0.0.1", "--modbus-tcp", std::to_string(mb_port)},
                         env.plain_dir, dir + "/tarvelin.log", {}) != 0 ||
            !wait_listening(mb_port, 10000)) {
            r.error = "the gateway did not listen";
            return r;
        }
        fd = connect_local(mb_port);
        // MBAP header: transaction 0, protocol 0, length 6 (the unit byte plus the five above),
        // unit 1. The reply has 7 header bytes, function and byte count, then 20 data bytes: 29.
        request = {0, 0, 0, 0, 0, 6, 0x01};
        request.insert(request.end(), pdu, pdu + sizeof(pdu));
        reply_n = 9 + 20;
    } else {
        fd = open_line(dev);
        request = {0x01};
        request.insert(request.end(), pdu, pdu + sizeof(pdu));
        const uint16_t c = crc16(request.data(), request.size());
        request.push_back(uint8_t(c & 0xFF));
        request.push_back(uint8_t(c >> 8));
        // Unit, function and byte count, ten registers of two bytes, and the CRC: 25 bytes.
        reply_n = 3 + 20 + 2;
    }
    if (fd < 0) {
        r.error = "no master connection";
        return r;
    }
    // The server is up once it answers. The gateway answers every request
    // (0x0B when the server is not up yet); on the pty a late reply is
    // drained before the next try.
    std::vector<uint8_t> reply(reply_n);
    auto round_trip = [&](int timeout_ms) {
        if (!write_all(fd, request.data(), request.size())) return false;
        if (!gateway) return read_exact(fd, reply.data(), reply_n, timeout_ms);
        if (!read_exact(fd, reply.data(), 6, timeout_ms)) return false;
        // The length field counts what follows the first six bytes. A full reply says 23, and 6 +
        // 23 = 29. An exception says 3: it is read to its end and reported as a failure at once,
        // so the next try starts on a frame boundary instead of waiting out the time-out for 29
        // bytes.
        const size_t len = size_t(reply[4]) << 8 | reply[5];
        if (len > reply_n - 6) return false;
        return read_exact(fd, reply.data() + 6, len, timeout_ms) && 6 + len == reply_n;
    };
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        up = round_trip(gateway ? 5000 : 500);
        if (!up && !gateway) {
            sleep_ms(100);
            uint8_t drop[512];
            // The descriptor is non-blocking, so this ends as soon as the line is empty. Leftover
            // bytes would otherwise be taken for the start of the next reply.
            while (read(fd, drop, sizeof(drop)) > 0) {}
        }
        if (!up && gateway) sleep_ms(100);
    }
    if (!up) {
        r.error = "the pymodbus server did not answer";
        close(fd);
        return r;
    }
    std::vector<double> us;
    const double t0 = now_s();
    for (int i = 0; i < messages; ++i) {
        if (gateway) {
            // A new transaction number for each request, high byte first: message 300 sends 0x01
            // 0x2C. The RTU frame has no such field and its CRC stays valid, so it is sent
            // unchanged.
            request[0] = uint8_t(i >> 8);
            request[1] = uint8_t(i);
        }
        const double s = now_s();
        if (!round_trip(5000)) {
            r.error = "a round trip failed";
            break;
        }
        // The byte count of ten registers.
        if (reply[gateway ? 8 : 2] != 20) {
            r.error = "a reply came back changed";
            break;
        }
        // The first twentieth warms up the path and is not recorded: of 2000 messages 100 are
        // dropped and 1900 kept.
        if (i >= messages / 20) us.push_back((now_s() - s) * 1e6);
    }
    close(fd);
    r.seconds = now_s() - t0;
    if (!r.error.empty()) return r;
    std::sort(us.begin(), us.end());
    // Needs at least one sample, hence messages of 1 or more. With 1900 sorted samples the median
    // is entry 950 and the 99th percentile entry 1881, counted from 0.
    r.rtt_med_us = us[us.size() / 2];
    r.rtt_p99_us = us[us.size() * 99 / 100];
    r.ok = true;
    return r;
}
