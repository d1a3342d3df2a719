// --pack with the program between a COM side and real sockets: each frame
// is one UDP datagram and one WebSocket message, Modbus RTU frames from a
// pty are cut by their gap with bad CRCs counted, and unknown rules are
// named in the one refusal line.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "pack/pack.h"
#include "pack/pack_cases.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

class PackE2E : public ::testing::TestWithParam<PACK_CASE> {};

TEST_P(PackE2E, OneDatagramPerFrame) {
    const PACK_CASE& c = GetParam();
    bridge b;
    b.udp = true;
    b.port = free_udp_port();
    ASSERT_TRUE(b.start({"-u", "-lp", std::to_string(b.port), "-E", "--pack", c.rules},
                        ":" + std::to_string(b.port) + ")  UDP"))
        << b.describe();
    udp_peer peer;
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.send_to(b.port, "hold"));
    ASSERT_TRUE(b.com.wait_for("hold")) << b.describe();
    pack_write_all(b, c);
    FRAMES got;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        std::string d;
        ASSERT_TRUE(peer.recv(d, kWait)) << i << "\n" << b.describe();
        got.push_back(d);
    }
    EXPECT_EQ(got, c.frames);
    std::string extra;
    EXPECT_FALSE(peer.recv(extra, 300)) << extra;
}

TEST_P(PackE2E, OneWebSocketMessagePerFrame) {
    const PACK_CASE& c = GetParam();
    bridge b;
    ASSERT_TRUE(b.start_server({"-b", "--pack", c.rules})) << b.describe();
    ws_client ws;
    ASSERT_TRUE(ws.s.connect(b.port, kWait));
    ASSERT_TRUE(ws.handshake(kWait)) << b.describe();
    ASSERT_TRUE(b.proc.wait_out("active 01/31  WS\n", kWait)) << b.describe();
    pack_write_all(b, c);
    FRAMES got;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        uint8_t first = 0;
        std::string d;
        ASSERT_TRUE(ws.recv_frame(first, d, kWait)) << i << "\n" << b.describe();
        EXPECT_EQ(first, 0x82) << i;  // a whole binary message
        got.push_back(d);
    }
    EXPECT_EQ(got, c.frames);
}

// A raw TCP client gets the same bytes, one frame a segment: one send per
// frame with Nagle off (else frames committed together go out in one
// segment, or wait behind the first one's ACK). Counted by the client's
// own kernel (TCP_INFO's segments in).
uint32_t segments_in(int fd) {
    tcp_info info{};
    socklen_t n = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return 0;
    return info.tcpi_segs_in;
}

TEST(PackTcp, OneSegmentPerFrameForARawClient) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--pack", "delim=0a"})) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(s.send_all("hold", kWait));
    ASSERT_TRUE(b.com.wait_for("hold")) << b.describe();
    // The server's ACK of "hold" is in before counting starts.
    usleep(300000);
    const uint32_t before = segments_in(s.fd());
    const std::string burst = "a\nbb\nccc\nd\nee\nf\ngg\nhhh\n";
    ASSERT_EQ(b.com.write(burst), 0);
    std::string got;
    ASSERT_TRUE(s.recv_exact(got, burst.size(), kWait)) << b.describe();
    EXPECT_EQ(got, burst);
    EXPECT_GE(segments_in(s.fd()) - before, 8u);
}

INSTANTIATE_TEST_SUITE_P(E2E, PackE2E, ::testing::ValuesIn(pack_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::string rtu(std::string body) {
    const uint16_t crc = modbus_crc(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    body += char(crc & 0xFF);
    body += char(crc >> 8);
    return body;
}

// The device side of the pty: RTU frames far apart, some with a bad CRC.
// Each frame is one write: a loaded machine may pause a test between two
// writes longer than the gap (the packer's own tests join split reads).
class PackModbusE2E : public ::testing::TestWithParam<int> {};

TEST_P(PackModbusE2E, FramesByTheirGapAndBadCrcsCounted) {
    temp_dir dir;
    pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    process proc;
    const int port = free_udp_port();
    ASSERT_EQ(proc.start(bridge_exe(),
                         {"-f", pty.slave_path(), "-r", std::to_string(GetParam()), "-E", "-u", "-lp",
                          std::to_string(port), "--pack", "modbus"},
                         dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":" + std::to_string(port) + ")  UDP", kWait)) << proc.describe();
    udp_peer peer;
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.send_to(port, "hold"));
    std::string held;
    ASSERT_EQ(pty.read_exact(4, &held, kWait), 0) << proc.describe();

    std::string bad = rtu(std::string("\x02\x06\x00\x01\x00\x03", 6));
    bad[4] ^= 0x10;
    const FRAMES frames = {
        rtu(std::string("\x01\x03\x00\x00\x00\x0a", 6)),
        rtu(std::string("\x01\x03\x14", 3) + random_bytes(20, 3)),
        bad,
        rtu(std::string("\x01\x10\x00\x00\x00\x7d\xfa", 7) + random_bytes(250, 4)),
        std::string("\x05", 1),
    };
    FRAMES got;
    for (const std::string& f : frames) {
        ASSERT_EQ(pty.write_all(f, kWait), 0);
        std::string d;
        ASSERT_TRUE(peer.recv(d, kWait)) << proc.describe();
        got.push_back(d);
        // Far more than 3.5 characters apart.
        usleep(100 * 1000);
    }
    EXPECT_EQ(got, frames);
    EXPECT_TRUE(proc.wait_out("!! COM: Modbus frame with a bad CRC (8 bytes)\n", kWait)) << proc.describe();
    EXPECT_TRUE(proc.wait_out("!! COM: Modbus frame with a bad CRC (1 bytes)\n", kWait)) << proc.describe();
    EXPECT_EQ(proc.count_out("!! COM: Modbus frame with a bad CRC"), 2u) << proc.describe();
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, PackModbusE2E, ::testing::Values(9600, 115200),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(PackRefusal, UnknownRulesNamedInOneLine) {
    const std::string out =
        command_output(std::string(bridge_exe()) + " --pack idle=20ms,fast,delim=0d,slow=2 -lp 1 2>&1");
    EXPECT_NE(
        out.find("!! G_SOCKET::config()  --pack \"idle=20ms,fast,delim=0d,slow=2\": unknown rules fast, slow=2\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, "!! "), 1u) << out;
}

}  // namespace
}  // namespace tarvelin_test
