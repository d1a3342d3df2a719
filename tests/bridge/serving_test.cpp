// The spawned bridge on paths the end-to-end suite leaves out: the older
// WebSocket framing through the receive pump, and a client role that stops
// at an unexpected connect error while one of its slots still serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fifo.h"
#include "support/net.h"
#include "support/process.h"

namespace {

using tarvelin_test::fifo_peer;
using tarvelin_test::process;
using tarvelin_test::stream;

constexpr int kWait = 20000;
const std::string kProgram = TARVELIN_PROGRAM;

class temp_dir {
public:
    temp_dir() {
        char tmpl[] = "/tmp/tarvelin-bridge-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~temp_dir() {
        unlink((path + "/com.r").c_str());
        unlink((path + "/com.w").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

// Reads from the COM peer until `n` bytes came (or the time ran out).
std::string com_read(fifo_peer& peer, size_t n) {
    std::string got;
    peer.read_exact(n, &got, kWait);
    return got;
}

// The draft handshake: its request with the eight body bytes at the end.
const std::string kOldRequest =
    "GET /demo HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Sec-WebSocket-Protocol: sample\r\n"
    "Upgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "Origin: http://example.com\r\n"
    "\r\n"
    "^n:ds[4U";

struct old_case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another
    std::string com;                  // what the COM side must get, exactly
};

void PrintTo(const old_case& c, std::ostream* os) { *os << c.name; }

class OldFraming : public ::testing::TestWithParam<old_case> {};

// Messages of the older framing (0x00, text, 0xFF) reach the COM side as
// their text alone: no framing byte and no terminating zero, whether they
// come one per receive, several in one, or cut anywhere.
TEST_P(OldFraming, DeliversExactlyThePayloads) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const int port = tarvelin_test::free_tcp_port();
    process p;
    // The sample's host is another machine's name: listed, it is one this server answers to.
    ASSERT_EQ(p.start(kProgram,
                      {"-w", "--origin", "http://example.com", "-lp", std::to_string(port), "-I", dir.path + "/com"},
                      dir.path),
              0);
    fifo_peer peer;
    ASSERT_EQ(peer.open_existing(dir.path + "/com", kWait), 0) << p.describe();
    ASSERT_TRUE(p.wait_out("waiting for client connection", kWait)) << p.describe();

    stream s;
    ASSERT_TRUE(s.connect(port, kWait));
    ASSERT_TRUE(s.send_all(kOldRequest, kWait));
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        ASSERT_TRUE(s.recv_exact(answer, 1, kWait)) << answer;
    }
    ASSERT_EQ(answer.rfind("HTTP/1.1 101 WebSocket Protocol Handshake\r\n", 0), 0u) << answer;
    ASSERT_TRUE(s.recv_exact(answer, 16, kWait));  // the digest after the header
    ASSERT_TRUE(p.wait_out("WS\n", kWait)) << p.describe();

    for (const std::string& piece : GetParam().pieces) {
        ASSERT_TRUE(s.send_all(piece, kWait));
        usleep(50000);  // separate receives on the bridge's side, most of the time
    }
    EXPECT_EQ(com_read(peer, GetParam().com.size()), GetParam().com);

    // And the other way: COM data framed the same way.
    ASSERT_EQ(peer.write_all("back", kWait), 0);
    std::string framed;
    EXPECT_TRUE(s.recv_exact(framed, 6, kWait));
    EXPECT_EQ(framed, std::string("\x00"
                                  "back\xff",
                                  6));

    // The empty message ends the connection.
    ASSERT_TRUE(s.send_all(std::string("\x00\xff", 2), kWait));
    EXPECT_TRUE(s.wait_closed(kWait));
    EXPECT_TRUE(p.wait_out(".fin  active 00/31\n", kWait)) << p.describe();

    peer.close_write();
    EXPECT_TRUE(p.exited_zero(kWait)) << p.describe();
    // Nothing more reached the COM side than the payloads.
    std::string rest;
    peer.read_to_eof(&rest, kWait);
    EXPECT_EQ(rest, "");
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, OldFraming,
    ::testing::Values(old_case{"one_each",
                               {std::string("\x00"
                                            "alpha\xff",
                                            7),
                                std::string("\x00"
                                            "beta\xff",
                                            6)},
                               "alphabeta"},
                      old_case{"joined",
                               {std::string("\x00"
                                            "one\xff\x00two\xff\x00three\xff",
                                            17)},
                               "onetwothree"},
                      old_case{"cut_inside",
                               {std::string("\x00"
                                            "hel",
                                            4),
                                std::string("lo\xff\x00wor", 7), std::string("ld\xff", 3)},
                               "helloworld"},
                      old_case{"cut_after_lead", {std::string("\x00", 1), std::string("x\xff", 2)}, "x"},
                      old_case{"cut_before_next",
                               {std::string("\x00"
                                            "first\xff",
                                            7) +
                                    std::string("\x00", 1),
                                std::string("second\xff", 7)},
                               "firstsecond"}),
    [](const auto& info) { return std::string(info.param.name); });

// The COM side ends while a connection is still being classified (a client
// that says nothing gets 0.5 s): that connection is ended as well, and the
// program exits although its client stays connected.
TEST(ComEnd, EndsAlsoTheConnectionBeingClassified) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const int port = tarvelin_test::free_tcp_port();
    process p;
    ASSERT_EQ(p.start(kProgram, {"-E", "-lp", std::to_string(port), "-I", dir.path + "/com"}, dir.path), 0);
    fifo_peer peer;
    ASSERT_EQ(peer.open_existing(dir.path + "/com", kWait), 0) << p.describe();
    ASSERT_TRUE(p.wait_out("waiting for client connection", kWait)) << p.describe();
    stream talker;
    ASSERT_TRUE(talker.connect(port, kWait));
    ASSERT_TRUE(talker.send_all("hello", kWait));
    EXPECT_EQ(com_read(peer, 5), "hello");

    stream silent;
    ASSERT_TRUE(silent.connect(port, kWait));
    ASSERT_TRUE(p.wait_out(":" + std::to_string(tarvelin_test::local_port(silent.fd())) + "  :: server_", kWait))
        << p.describe();
    peer.close_write();
    EXPECT_TRUE(p.exited_zero(kWait)) << p.describe();
    EXPECT_TRUE(silent.wait_closed(kWait));
    EXPECT_TRUE(talker.wait_closed(kWait));
}

// The COM side ends before any client came: the end is seen although the
// COM thread sleeps, and the program ends.
TEST(ComEnd, EndsTheServerAlsoWithoutAnyClient) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const int port = tarvelin_test::free_tcp_port();
    process p;
    ASSERT_EQ(p.start(kProgram, {"-lp", std::to_string(port), "-I", dir.path + "/com"}, dir.path), 0);
    fifo_peer peer;
    ASSERT_EQ(peer.open_existing(dir.path + "/com", kWait), 0) << p.describe();
    ASSERT_TRUE(p.wait_out("waiting for client connection", kWait)) << p.describe();
    peer.close_write();
    EXPECT_TRUE(p.exited_zero(kWait)) << p.describe();
    EXPECT_EQ(tarvelin_test::count_of(p.out(), "!! h_pipe.read()  end of file: the COM port was closed\n\n"), 1u)
        << p.describe();
}

// Packets smaller than a WebSocket header: every COM read stays inside the
// COM page. A regular file as the device returns as much as is asked for,
// more than the whole page block here, and a plain client gets all of it.
TEST(TinyPackets, WebSocketModeWithPagesBelowTheFrameHeader) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string device = dir.path + "/device";
    std::string data;
    for (size_t i = 0; data.size() < (4u << 20) + (300u << 10); ++i) data += std::to_string(i) + ",";
    {
        FILE* f = fopen(device.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
    }
    const int port = tarvelin_test::free_tcp_port();
    process p;
    ASSERT_EQ(
        p.start(kProgram, {"-w", "-L", "10", "-c", "1", "-E", "-lp", std::to_string(port), "-f", device}, dir.path), 0);
    ASSERT_TRUE(p.wait_out("waiting for client connection", kWait)) << p.describe();
    stream s;
    ASSERT_TRUE(s.connect(port, kWait));
    std::string got;
    EXPECT_TRUE(s.recv_exact(got, data.size(), 5 * kWait)) << got.size();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(p.exited_zero(kWait)) << p.describe();
    unlink(device.c_str());
}

// A connect that fails with an error other than a refusal or an abort ends
// the client setup at once. A slot that is already serving is then ended by
// the program's end: its terminate line, and the start failed: status 1.
TEST(ClientRole, UnexpectedConnectErrorEndsTheServingSlotAndExitsOne) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    tarvelin_test::listener server;
    ASSERT_TRUE(server.open());
    const int first = tarvelin_test::free_tcp_port_range(2);
    ASSERT_GT(first, 0);

    // Our own connection from first + 1 to the server: the bridge's second
    // slot then binds that port too and cannot connect (the address pair is
    // in use), EADDRNOTAVAIL.
    int own = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(own, 0);
    int one = 1;
    setsockopt(own, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(first + 1));
    ASSERT_EQ(bind(own, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(connect(own, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    stream own_accepted;
    ASSERT_TRUE(server.accept(own_accepted, kWait));

    process p;
    ASSERT_EQ(p.start(kProgram,
                      {"-c", "2", "-p", std::to_string(first), "127.0.0.1", std::to_string(server.port()), "-I",
                       dir.path + "/com"},
                      dir.path),
              0);
    fifo_peer peer;
    ASSERT_EQ(peer.open_existing(dir.path + "/com", kWait), 0) << p.describe();
    stream slot0;
    int peer_port = -1;
    ASSERT_TRUE(server.accept(slot0, kWait, &peer_port)) << p.describe();
    EXPECT_EQ(peer_port, first);

    int status = -1;
    ASSERT_TRUE(p.wait_exit(kWait, &status)) << p.describe();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << p.describe();
    const std::string out = p.out();
    // The two lines of the report; the serving slot's own line may come between.
    EXPECT_NE(out.find("connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("   ^ERROR: " + std::to_string(EADDRNOTAVAIL) + ", "), std::string::npos) << out;
    EXPECT_NE(out.find(":: server_terminate_r( 0)\n"), std::string::npos) << out;
    // The serving slot's connection is closed by the end.
    EXPECT_TRUE(slot0.wait_closed(kWait));
    close(own);
}

}  // namespace
