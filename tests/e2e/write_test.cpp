// Who writes (--write): the first client and its successor, nobody, and
// the viewers whose bytes must reach neither the COM port nor the other
// clients, over raw TCP and over WebSocket with an `ro` login.
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

const char* const kViewerLine = " is a viewer: its input is dropped\n";

// The slot numbers ("NN" of "server_NN") of the viewer lines, in order.
std::vector<std::string> viewer_slots(const std::string& out) {
    std::vector<std::string> slots;
    for (size_t at = out.find(kViewerLine); at != std::string::npos; at = out.find(kViewerLine, at + 1)) {
        if (at >= 2) slots.push_back(out.substr(at - 2, 2));
    }
    return slots;
}

// A client whose bytes are dropped: it sends `bytes` and waits until the
// program said it is a viewer (then its data phase has begun).
bool connect_viewer(bridge& b, stream& s, const std::string& bytes) {
    const size_t seen = b.proc.count_out(kViewerLine);
    return s.connect(b.port, kWait) && s.send_all(bytes, kWait) && b.proc.wait_out(kViewerLine, kWait, seen + 1);
}

TEST(E2EWrite, FirstHandsOverToTheLongestConnected) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--write", "first"})) << b.describe();
    stream writer;
    ASSERT_TRUE(b.connect_ready(writer, "writer;")) << b.describe();
    stream second;
    ASSERT_TRUE(connect_viewer(b, second, "second-early;")) << b.describe();
    stream third;
    ASSERT_TRUE(connect_viewer(b, third, "third-early;")) << b.describe();
    const std::vector<std::string> slots = viewer_slots(b.proc.out());
    ASSERT_EQ(slots.size(), 2u) << b.describe();

    writer.close();
    EXPECT_TRUE(b.proc.wait_out(":: server_" + slots[0] + " writes now\n", kWait)) << b.describe();
    ASSERT_TRUE(second.send_all("second-writes;", kWait));
    ASSERT_TRUE(b.com.wait_for("second-writes;")) << b.describe();
    // Its bytes go to the other client too, which still only reads.
    EXPECT_TRUE(next_bytes(third, "second-writes;"));
    ASSERT_TRUE(third.send_all("third-still;", kWait));
    third.close();
    EXPECT_TRUE(
        b.proc.wait_out("!! server_" + slots[1] + "  24 bytes of its input dropped while it was a viewer\n", kWait))
        << b.describe();
    EXPECT_EQ(b.com.data(), "writer;second-writes;");
    // What the second dropped stopped counting when it took the right.
    second.close();
    EXPECT_TRUE(
        b.proc.wait_out("!! server_" + slots[0] + "  13 bytes of its input dropped while it was a viewer\n", kWait))
        << b.describe();
    // One handover, and the line about the third client once.
    EXPECT_EQ(b.proc.count_out(" writes now\n"), 1u) << b.describe();
    EXPECT_EQ(b.proc.count_out("!! server_" + slots[1] + kViewerLine), 1u) << b.describe();
}

TEST(E2EWrite, AViewersMebibyteReachesNeitherComNorTheOthers) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--write", "first"})) << b.describe();
    stream writer;
    ASSERT_TRUE(b.connect_ready(writer, "writer;")) << b.describe();
    stream viewer;
    ASSERT_TRUE(connect_viewer(b, viewer, "v")) << b.describe();
    const std::string mib = random_bytes(1 << 20, 20);
    ASSERT_TRUE(viewer.send_all(mib, kWait));
    viewer.close();
    const std::string count = std::to_string(mib.size() + 1);
    EXPECT_TRUE(b.proc.wait_out("  " + count + " bytes of its input dropped while it was a viewer\n", kWait))
        << b.describe();
    // The writer's next bytes are the COM port's: nothing of the viewer came before.
    ASSERT_EQ(b.com.write("from-device"), 0);
    EXPECT_TRUE(next_bytes(writer, "from-device"));
    EXPECT_EQ(b.com.data(), "writer;");
    EXPECT_EQ(b.proc.count_out(" writes now\n"), 0u) << b.describe();
}

TEST(E2EWrite, NoneMakesEveryClientAViewer) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--write", "none"})) << b.describe();
    stream one;
    ASSERT_TRUE(connect_viewer(b, one, "one;")) << b.describe();
    stream two;
    ASSERT_TRUE(connect_viewer(b, two, "two;")) << b.describe();
    // They still read the device, and nothing of each other.
    ASSERT_EQ(b.com.write("to-both"), 0);
    EXPECT_TRUE(next_bytes(one, "to-both"));
    EXPECT_TRUE(next_bytes(two, "to-both"));
    one.close();
    EXPECT_TRUE(b.proc.wait_out("  4 bytes of its input dropped while it was a viewer\n", kWait)) << b.describe();
    EXPECT_EQ(b.com.data(), "");
    // Nobody had the right, so nobody takes it over.
    EXPECT_EQ(b.proc.count_out(" writes now\n"), 0u) << b.describe();
}

TEST(E2EWrite, NoneHoldsForTheUdpSession) {
    bridge b;
    b.port = free_udp_port();
    const std::string port = std::to_string(b.port);
    ASSERT_TRUE(b.start({"-u", "-lp", port, "--write", "none"}, ":" + port + ")  UDP")) << b.describe();
    udp_peer peer;
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.send_to(b.port, "udp-typed"));
    EXPECT_TRUE(b.proc.wait_out(kViewerLine, kWait)) << b.describe();
    // The session is its own: it gets the device's bytes.
    ASSERT_EQ(b.com.write("udp-reply"), 0);
    std::string got;
    EXPECT_TRUE(peer.recv(got, kWait));
    EXPECT_EQ(got, "udp-reply");
    ASSERT_TRUE(peer.send_to(b.port, ""));
    EXPECT_TRUE(b.proc.wait_out("  9 bytes of its input dropped while it was a viewer\n", kWait)) << b.describe();
    EXPECT_EQ(b.com.data(), "");
}

// "secret" as `openssl passwd -6 -salt abcdefgh secret` prints it.
const char* const kHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

TEST(E2EWrite, AnRoLoginOverWebSocketIsAViewer) {
    bridge b;
    const std::string users = b.dir.file("users");
    {
        FILE* f = fopen(users.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "alice:rw:%s\nbob:ro:%s\n", kHash, kHash);
        fclose(f);
    }
    ASSERT_TRUE(b.start_server({"-w", "--auth", users})) << b.describe();
    ws_client bob;
    ASSERT_TRUE(bob.s.connect(b.port, kWait));
    ASSERT_TRUE(bob.handshake(kWait, "Authorization: Basic Ym9iOnNlY3JldA==\r\n")) << bob.response;  // bob:secret
    ASSERT_TRUE(bob.send_text("typed-by-bob", kWait));
    EXPECT_TRUE(b.proc.wait_out(kViewerLine, kWait)) << b.describe();
    ws_client alice;
    ASSERT_TRUE(alice.s.connect(b.port, kWait));
    ASSERT_TRUE(alice.handshake(kWait, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n")) << alice.response;
    ASSERT_TRUE(alice.send_text("typed-by-alice", kWait));
    ASSERT_TRUE(b.com.wait_for("typed-by-alice")) << b.describe();
    // The viewer reads what the writer typed and what the device says.
    std::string seen;
    EXPECT_TRUE(bob.recv_payload(seen, 14, kWait));
    EXPECT_EQ(seen, "typed-by-alice");
    ASSERT_EQ(b.com.write("device-says"), 0);
    seen.clear();
    EXPECT_TRUE(bob.recv_payload(seen, 11, kWait));
    EXPECT_EQ(seen, "device-says");
    // A megabyte in binary frames goes nowhere either.
    const std::string block = random_bytes(64 << 10, 7);
    for (int k = 0; k < 16; ++k) ASSERT_TRUE(bob.send_binary(block, kWait));
    bob.s.close();
    EXPECT_TRUE(b.proc.wait_out(
        "  " + std::to_string(12 + 16 * block.size()) + " bytes of its input dropped while it was a viewer\n", kWait))
        << b.describe();
    EXPECT_EQ(b.com.data(), "typed-by-alice");
    alice.s.close();
}

}  // namespace
}  // namespace tarvelin_test
