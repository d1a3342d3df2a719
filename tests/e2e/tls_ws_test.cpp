// TLS and WebSocket clients on the server port, next to plain ones.
#include <regex>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// Runs the bridge as a server and checks how it serves TLS, WebSocket and plain connections that
// arrive on one port. Bytes written to the COM side are expected at the connected clients; what a
// client sends is expected at the COM side and at the other clients. Status lines in the program's
// output show which label a connection got: RAW, TLS, WS or WSS. The COM side keeps what it
// received, the text given to connect_ready included, so exact comparisons with b.com.data() also
// catch stray handshake or frame bytes.
TEST(E2E, TlsClientNextToPlainClient) {
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream plain;
    ASSERT_TRUE(b.connect_ready(plain, "plain-hello")) << b.describe();
    ASSERT_TRUE(b.proc.wait_out("active 01/31  RAW\n", kWait)) << b.describe();

    stream tls;
    ASSERT_TRUE(tls.connect(b.port, kWait));
    ASSERT_TRUE(tls.start_tls(kWait)) << b.describe();
    ASSERT_TRUE(tls.send_all("tls-hello", kWait));
    ASSERT_TRUE(b.com.wait_for("tls-hello")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("active 02/31  TLS\n", kWait)) << b.describe();
    EXPECT_TRUE(next_bytes(plain, "tls-hello"));

    ASSERT_EQ(b.com.write("to-both"), 0);
    EXPECT_TRUE(next_bytes(plain, "to-both"));
    EXPECT_TRUE(next_bytes(tls, "to-both"));
    ASSERT_TRUE(plain.send_all("plain-says", kWait));
    EXPECT_TRUE(next_bytes(tls, "plain-says"));
    EXPECT_TRUE(b.com.wait_for("plain-says")) << b.describe();
    EXPECT_EQ(b.com.data(), "plain-hellotls-helloplain-says");
}

TEST(E2E, TlsClientDroppedWithoutCertificate) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream plain;
    ASSERT_TRUE(b.connect_ready(plain, "plain-hello")) << b.describe();

    stream tls;
    ASSERT_TRUE(tls.connect(b.port, kWait));
    // The SYN line names the client by its source port, so the port is read before the handshake
    // fails.
    int p = local_port(tls.fd());
    EXPECT_FALSE(tls.start_tls(kWait));
    // Its SYN line stays without label, the hint follows (the first time
    // only), then the fin line.
    std::regex lines("\r:: SYN from 127\\.0\\.0\\.1:" + std::to_string(p) +
                     "  :: server_([0-9]{2})\\.working  active 02/31  \n!! TLS clients are refused: there is no usable "
                     "brantlow\\.pem in the working directory\n:: server_\\1\\.fin  active 01/31\n");
    // The fin line is the last of the three lines in the pattern; waiting for it makes the copy of
    // the output below complete enough to search.
    ASSERT_TRUE(b.proc.wait_out("fin  active 01/31\n", kWait)) << b.describe();
    std::string out = b.proc.out();
    // The back-reference ties the fin line to the slot of the working line: 01 working and then 02
    // fin would not match. The count falls from 02 to 01 because the plain client stays.
    EXPECT_TRUE(std::regex_search(out, lines)) << b.describe();

    ASSERT_EQ(b.com.write("still-here"), 0);
    EXPECT_TRUE(next_bytes(plain, "still-here"));
    EXPECT_EQ(b.com.data(), "plain-hello");  // nothing of the handshake
}

// ---- WebSocket ----

struct ws_case {
    const char* name;
    std::vector<std::string> args;
    bool tls;
    // Ends the working line, after the count of active connections.
    const char* label;
    // 0x81 is a final text frame, 0x82 a final binary frame.
    uint8_t first_byte;  // of frames carrying ASCII text
};

class WebSocket : public ::testing::TestWithParam<ws_case> {};

TEST_P(WebSocket, FramesBothWays) {
    const ws_case& c = GetParam();
    bridge b;
    if (c.tls) b.install_cert();
    ASSERT_TRUE(b.start_server(c.args)) << b.describe();
    ws_client ws;
    ASSERT_TRUE(ws.s.connect(b.port, kWait));
    // TLS comes first, so that the WebSocket handshake already travels inside it.
    if (c.tls) {
        ASSERT_TRUE(ws.s.start_tls(kWait)) << b.describe();
    }
    ASSERT_TRUE(ws.handshake(kWait)) << ws.response << b.describe();
    ASSERT_TRUE(b.proc.wait_out(std::string("active 01/31  ") + c.label + "\n", kWait)) << b.describe();

    ASSERT_TRUE(ws.send_text("ws-hello", kWait));
    ASSERT_TRUE(b.com.wait_for("ws-hello")) << b.describe();
    ASSERT_EQ(b.com.write("from-com"), 0);
    uint8_t first = 0;
    std::string payload;
    ASSERT_TRUE(ws.recv_frame(first, payload, kWait)) << b.describe();
    EXPECT_EQ(int(first), int(c.first_byte));
    EXPECT_EQ(payload, "from-com");

    // A block larger than one frame arrives whole, in frames.
    const std::string big = std::string(150000, 'x') + "end";
    ASSERT_EQ(b.com.write(big), 0);
    std::string got;
    // Asks for the joined payload of 150003 bytes; where the program cuts the block into frames is
    // left open.
    EXPECT_TRUE(ws.recv_payload(got, big.size(), kWait));
    EXPECT_TRUE(got == big) << first_difference(big, got);

    // A close frame is answered with a close frame, and the connection ends.
    ASSERT_TRUE(ws.s.send_all(ws_frame(0x88, std::string("\x03\xe8", 2)), kWait));
    // The two payload bytes are the close status: 0x03e8 is 1000, a normal closure. The same
    // status must come back.
    ASSERT_TRUE(ws.recv_frame(first, payload, kWait)) << b.describe();
    EXPECT_EQ(int(first), 0x88);
    EXPECT_EQ(payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(ws.s.wait_closed(kWait));
    EXPECT_EQ(b.com.data(), "ws-hello");
}

// The lambda makes the case name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(E2E, WebSocket,
                         ::testing::Values(ws_case{"ws", {"-w"}, false, "WS", 0x81},
                                           ws_case{"wss", {"-w"}, true, "WSS", 0x81},
                                           ws_case{"text", {"-a"}, false, "WS", 0x81},
                                           ws_case{"binary", {"-b"}, false, "WS", 0x82},
                                           ws_case{"binary_wss", {"--binary"}, true, "WSS", 0x82}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames as the network cuts and joins them.
class E2EWebSocketFrames : public ::testing::Test {
protected:
    // The WebSocket client is in place before the plain one sends "p", so the COM data of every
    // test on this fixture begins with that "p". A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
        ASSERT_TRUE(ws.s.connect(b.port, kWait));
        ASSERT_TRUE(ws.handshake(kWait)) << b.describe();
        ASSERT_TRUE(b.proc.wait_out("  WS\n", kWait)) << b.describe();
        // A plain client sees what the WebSocket client's frames carried.
        ASSERT_TRUE(b.connect_ready(plain, "p")) << b.describe();
    }
    // Sends `wire` in pieces cut at `cuts`, each piece on its own.
    void send_cut(const std::string& wire, std::vector<size_t> cuts) {
        // Start of the next piece. The cuts must ascend and lie within the wire; the wire's size
        // is added as the last cut so that the remainder is sent too. Cuts {3, 30000} give bytes 0
        // to 2, 3 to 29999, and the rest.
        size_t at = 0;
        cuts.push_back(wire.size());
        for (size_t cut : cuts) {
            // A failure leaves only send_cut; the calling test goes on to its own checks.
            ASSERT_TRUE(ws.s.send_all(wire.substr(at, cut - at), kWait));
            at = cut;
            // Give the piece a chance to be received alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Declared first and therefore destroyed last, after both clients.
    bridge b;
    ws_client ws;
    stream plain;
};

TEST_F(E2EWebSocketFrames, SplitFrameIsDeliveredOnceWhenComplete) {
    const std::string wire = ws_frame(0x81, "split-payload");
    // In a masked frame with a short payload the header takes 2 bytes and the mask 4. The cuts
    // then fall inside the header, after it, inside the mask, and after 1 and 3 bytes of the
    // payload.
    send_cut(wire, {1, 2, 4, 7, 9});
    EXPECT_TRUE(next_bytes(plain, "split-payload"));
    EXPECT_TRUE(b.com.wait_for("split-payload")) << b.describe();

    // 60000 needs the 16-bit length field, at bytes 2 and 3 of the frame; the cut at 3 separates
    // its two halves.
    const std::string medium(60000, 'm');
    send_cut(ws_frame(0x82, medium), {3, 30000});
    EXPECT_TRUE(next_bytes(plain, medium));
    // The marker must follow the payload directly at the plain client, so a second delivery of the
    // payload would show here.
    ASSERT_EQ(b.com.write("marker"), 0);
    EXPECT_TRUE(next_bytes(plain, "marker"));
    EXPECT_EQ(b.com.data(), "psplit-payload" + medium);
}

TEST_F(E2EWebSocketFrames, JoinedFramesAreEachDelivered) {
    std::string wire = ws_frame(0x81, "one") + ws_frame(0x82, "two") + ws_frame(0x81, "three");
    ASSERT_TRUE(ws.s.send_all(wire, kWait));
    EXPECT_TRUE(next_bytes(plain, "onetwothree"));
    // Fragments are passed on as they arrive.
    wire = ws_frame(0x01, "frag1") + ws_frame(0x00, "frag2") + ws_frame(0x80, "frag3");
    // 0x01 opens a text message without ending it, 0x00 continues it and 0x80 is the final
    // continuation.
    ASSERT_TRUE(ws.s.send_all(wire, kWait));
    EXPECT_TRUE(next_bytes(plain, "frag1frag2frag3"));
    // The tail of a joined receive can be the start of a split frame.
    const std::string next = ws_frame(0x81, "tail-split");
    // The first piece holds the whole "head" frame and 3 bytes of the next one, so the program has
    // to keep an incomplete header while it delivers a complete frame.
    send_cut(ws_frame(0x81, "head") + next, {ws_frame(0x81, "head").size() + 3});
    EXPECT_TRUE(next_bytes(plain, "headtail-split"));
    EXPECT_TRUE(b.com.wait_for("headtail-split")) << b.describe();
    EXPECT_EQ(b.com.data(), "ponetwothreefrag1frag2frag3headtail-split");
}

TEST_F(E2EWebSocketFrames, FrameLargerThanTheReceivePageIsStreamed) {
    // Three receive pages' worth in one frame, then a frame after it.
    const std::string big = random_bytes(3 * 65536 + 17, 5);
    ASSERT_TRUE(ws.s.send_all(ws_frame(0x82, big) + ws_frame(0x81, "after"), 2 * kWait));
    EXPECT_TRUE(next_bytes(plain, big + "after"));
    // 1 byte for "p", 196625 for the large frame and 5 for "after". Waiting for the size comes
    // first because the comparison needs the data to be complete.
    ASSERT_TRUE(b.com.wait_size(1 + big.size() + 5)) << b.describe();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
    EXPECT_TRUE(b.com.data() == "p" + big + "after");
}

TEST(E2E, OlderHandshakeAndItsFraming) {
    bridge b;
    // The sample's host is another machine's name: listed, it is one this server answers to.
    ASSERT_TRUE(b.start_server({"-w", "--origin", "http://example.com"})) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    // The sample exchange of the older handshake (keys, body and answer).
    const std::string request =
        "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
        "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n"
        "^n:ds[4U";
    ASSERT_TRUE(s.send_all(request, kWait));
    const std::string head =
        "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/\r\n"
        "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
    // The 16 bytes after the blank line are a digest over both keys and the 8 body bytes, so the
    // server must have read the body as part of the handshake.
    EXPECT_TRUE(next_bytes(s, head + "8jKS'y:G*Co,Wxa-")) << b.describe();
    ASSERT_TRUE(b.proc.wait_out("  WS\n", kWait)) << b.describe();

    // Messages are 0x00, the text, 0xFF; exactly the text reaches the COM.
    ASSERT_TRUE(s.send_all(std::string("\0old-one\xff\0old-two\xff", 18), kWait));
    ASSERT_TRUE(b.com.wait_for("old-two")) << b.describe();
    // An exact match: neither the handshake's body nor the 0x00 and 0xFF around the messages may
    // appear.
    EXPECT_EQ(b.com.data(), "old-oneold-two");
    ASSERT_EQ(b.com.write("reply"), 0);
    // The length is explicit, 1 + 5 + 1, because a string built from the bare literal would end at
    // its leading zero byte.
    EXPECT_TRUE(next_bytes(s, std::string("\0reply\xff", 7)));
}

TEST(E2E, PlainClientOnWebSocketServerIsServedRaw) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream raw;
    ASSERT_TRUE(b.connect_ready(raw, "not-a-websocket")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("active 01/31  RAW\n", kWait)) << b.describe();

    const std::string up = random_bytes(1u << 20, 7);
    const std::string down = random_bytes(300000, 8);
    ASSERT_TRUE(raw.send_all(up, 2 * kWait));
    ASSERT_EQ(b.com.write(down), 0);
    std::string got;
    EXPECT_TRUE(raw.recv_exact(got, down.size(), 2 * kWait));
    EXPECT_TRUE(got == down) << first_difference(down, got);  // unframed
    // 15 is the length of "not-a-websocket", which connect_ready sent ahead of the 1048576 random
    // bytes.
    ASSERT_TRUE(b.com.wait_size(15 + up.size())) << b.describe();
    const std::string com = b.com.data();
    EXPECT_TRUE(com == "not-a-websocket" + up) << first_difference("not-a-websocket" + up, com);
}

TEST(E2E, HttpRequestWithoutWebSocketIsAnsweredAndReachesNothing) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    // The text behind the blank line is there to show that bytes after the request do not reach
    // the COM side either.
    ASSERT_TRUE(s.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nafter-request", kWait));
    std::string answer;
    EXPECT_TRUE(s.wait_closed(kWait, &answer)) << b.describe();
    // rfind from position 0 can match only at the very start, so nothing may precede the status
    // line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    stream plain;
    // Anything passed on from the HTTP client would stand before the marker in the COM data.
    ASSERT_TRUE(b.connect_ready(plain, "marker")) << b.describe();
    EXPECT_EQ(b.com.data(), "marker");
}

}  // namespace
}  // namespace tarvelin_test
