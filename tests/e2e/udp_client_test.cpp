// The datagram server and the client role (TCP, UDP, TLS).
#include <set>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// Runs the bridge as a datagram server and as a client of servers that the tests open themselves.
// In the client role the listener or peer is opened first, because its port goes on the program's
// command line. Data is then checked in both directions between the COM side and the network. The
// client tests also follow the program to its end: status 0 once its connections were closed in
// order, and end_status set to 1 where no connection came about.
TEST(E2E, UdpServerRepliesToTheSenderAndEndsOnAnEmptyDatagram) {
    bridge b;
    b.port = free_udp_port();
    // "[::]:PORT" on a dual-stack socket, "0.0.0.0:PORT" where there is no IPv6.
    ASSERT_TRUE(b.start({"-u", "-lp", std::to_string(b.port)}, ":" + std::to_string(b.port) + ")  UDP"))
        << b.describe();
    udp_peer peer;
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.send_to(b.port, "udp-hello"));
    ASSERT_TRUE(b.com.wait_for("udp-hello")) << b.describe();
    const std::string syn = "\r:: SYN from 127.0.0.1:" + std::to_string(peer.port()) + "  UDP\n";
    EXPECT_TRUE(b.proc.wait_out(syn, kWait)) << b.describe();

    ASSERT_EQ(b.com.write("udp-reply"), 0);
    std::string got;
    int from = 0;
    ASSERT_TRUE(peer.recv(got, kWait, &from)) << b.describe();
    EXPECT_EQ(got, "udp-reply");
    EXPECT_EQ(from, b.port);

    // The empty datagram ends this connection; the next one starts anew.
    ASSERT_TRUE(peer.send_to(b.port, ""));
    ASSERT_TRUE(b.proc.wait_out(":: server_00.fin  active 00/01\n", kWait)) << b.describe();
    ASSERT_TRUE(peer.send_to(b.port, "udp-again"));
    ASSERT_TRUE(b.com.wait_for("udp-again")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out(syn, kWait, 2)) << b.describe();

    EXPECT_EQ(b.com.data(), "udp-helloudp-again");
}

TEST(E2E, UdpServerDeliversDatagramThatLooksLikeTls) {
    bridge b;
    // With a certificate in place, a missing one cannot be the reason that the datagram is passed
    // on unchanged.
    b.install_cert();
    b.port = free_udp_port();
    ASSERT_TRUE(b.start({"-u", "-lp", std::to_string(b.port)}, "UDP")) << b.describe();
    udp_peer peer;
    ASSERT_TRUE(peer.open());
    // First byte 22, sixth byte 1: a ClientHello's start, but datagrams
    // carry no TLS here.
    const std::string hello_like = client_hello();
    ASSERT_TRUE(peer.send_to(b.port, hello_like));
    ASSERT_TRUE(b.com.wait_size(hello_like.size())) << b.describe();
    // A later datagram must still arrive, which shows that the first one did not end the
    // connection.
    ASSERT_TRUE(peer.send_to(b.port, "plain-after"));
    ASSERT_TRUE(b.com.wait_for("plain-after")) << b.describe();
    EXPECT_EQ(b.com.data(), hello_like + "plain-after");
}

// ---- client role ----

TEST(E2E, ClientOpensConnectionsFromConsecutiveSourcePorts) {
    listener server;
    ASSERT_TRUE(server.open());
    // The first of three consecutive ports; the program is given only this one and has to count up
    // from it.
    const int source = free_tcp_port_range(3);
    ASSERT_GT(source, 0);
    bridge b;
    ASSERT_TRUE(b.start({"127.0.0.1", std::to_string(server.port()), "-c", "3", "-p", std::to_string(source)},
                        ":: connecting to server (127.0.0.1:" + std::to_string(server.port()) + ")\n"))
        << b.describe();
    std::vector<stream> conns(3);
    std::set<int> ports;
    // The connections may be accepted in another order than they were opened, so the source ports
    // go into a set. With a source of 40000 it must hold 40000, 40001 and 40002.
    for (auto& c : conns) {
        int p = 0;
        ASSERT_TRUE(server.accept(c, kWait, &p)) << b.describe();
        ports.insert(p);
    }
    EXPECT_EQ(ports, (std::set<int>{source, source + 1, source + 2}));
    // The pattern stops after "active 0", leaving the last digit open for whichever count a slot
    // reports. The full count of 03 is checked on its own below.
    for (const char* slot : {"00", "01", "02"})
        EXPECT_TRUE(b.proc.wait_out(std::string(":: client_") + slot + ".working  active 0", kWait)) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("active 03  RAW\n", kWait)) << b.describe();

    ASSERT_EQ(b.com.write("to-servers"), 0);
    for (auto& c : conns) EXPECT_TRUE(next_bytes(c, "to-servers"));
    ASSERT_TRUE(conns[1].send_all("from-one", kWait));
    EXPECT_TRUE(b.com.wait_for("from-one")) << b.describe();

    // Once the server closed every connection the program ends.
    for (auto& c : conns) c.close();
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    // Counted after the program has ended, one fin line for each of the three connections.
    EXPECT_EQ(b.proc.count_out(".fin  active"), 3u) << b.describe();
}

TEST(E2E, UdpClientSendsComDatagramsAndTakesReplies) {
    udp_peer server;
    ASSERT_TRUE(server.open());
    bridge b;
    // No accept step is needed: the connection counts as active before any datagram has been
    // exchanged.
    ASSERT_TRUE(b.start({"-u", "127.0.0.1", std::to_string(server.port())}, "active 01  UDP\n")) << b.describe();
    ASSERT_EQ(b.com.write("dgram-out"), 0);
    std::string got;
    int from = 0;
    // The server learns the client's port from this datagram, so the COM side has to speak first;
    // the replies below go to that port.
    ASSERT_TRUE(server.recv(got, kWait, &from)) << b.describe();
    EXPECT_EQ(got, "dgram-out");
    ASSERT_GT(from, 0);
    ASSERT_TRUE(server.send_to(from, "dgram-in"));
    EXPECT_TRUE(b.com.wait_for("dgram-in")) << b.describe();
    // An empty datagram is the orderly end of the one connection.
    ASSERT_TRUE(server.send_to(from, ""));
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

// The client checks the server's certificate: trusted through the
// "brantlow.pem" in its working directory, and naming the address it reached.
struct tls_client_case {
    const char* name;
    bool trust_file;                // the CA reaches the program's directory
    // A pointer to member, applied to whichever certificate set the test picks, so one table
    // serves both sets.
    std::string cert_set::*server;  // what our server presents
    // Whether the connection must reach the working state; otherwise the program has to end
    // without one.
    bool accepted;
};

class TlsClient : public ::testing::TestWithParam<tls_client_case> {};

TEST_P(TlsClient, AgainstOpenSslServer) {
    const tls_client_case& c = GetParam();
    bridge b;
    temp_dir keys;
    cert_set own;
    if (c.trust_file) {
        b.install_cert();
    } else {
        // A separate set in its own directory. Nothing of it reaches the program, so its CA is
        // unknown there.
        ASSERT_TRUE(make_cert_set(keys.path(), &own));
    }
    const cert_set& certs = c.trust_file ? b.certs : own;
    listener server;
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(b.start({"-t", "127.0.0.1", std::to_string(server.port())}, ":: connecting to server")) << b.describe();
    stream conn;
    ASSERT_TRUE(server.accept(conn, kWait)) << b.describe();
    // The result is kept and not asserted at once, since a refused case is judged by the program's
    // exit and output.
    const bool handshake = conn.accept_tls(certs.*c.server, kWait);
    if (!c.accepted) {
        // No connection came about: a start that failed.
        b.end_status = 1;
        EXPECT_TRUE(b.proc.wait_exit(kWait, nullptr)) << b.describe();
        EXPECT_TRUE(b.proc.wait_out(":: new_client(0)  failed  ", kWait)) << b.describe();
        EXPECT_EQ(b.proc.count_out("working"), 0u) << b.describe();
        return;
    }
    ASSERT_TRUE(handshake) << b.describe();
    EXPECT_TRUE(b.proc.wait_out(":: client_00.working  active 01  TLS\n", kWait)) << b.describe();
    ASSERT_EQ(b.com.write("secret-out"), 0);
    EXPECT_TRUE(next_bytes(conn, "secret-out"));
    ASSERT_TRUE(conn.send_all("secret-in", kWait));
    EXPECT_TRUE(b.com.wait_for("secret-in")) << b.describe();
    // Closing the only connection from the server's side is what lets the program end with status
    // 0.
    conn.close();
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    EXPECT_TRUE(b.proc.wait_out(":: client_00.fin  active 00\n", kWait)) << b.describe();
}

// "untrusted" and "other_address" each change one thing against "trusted": the first leaves out
// the CA file, the second presents the other_ip certificate. A refusal therefore points to one
// check.
INSTANTIATE_TEST_SUITE_P(E2E, TlsClient,
                         ::testing::Values(tls_client_case{"trusted", true, &cert_set::server, true},
                                           tls_client_case{"untrusted", false, &cert_set::server, false},
                                           tls_client_case{"other_address", true, &cert_set::other_ip, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct refused_case {
    const char* name;
    std::vector<std::string> args;
    // Whether the error report must stand behind ":: connect(0) ".
    bool prefix;
};

class Refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(Refused, OneReportAndTheProgramEnds) {
    const int port = free_tcp_port();  // nobody listens there
    std::vector<std::string> args = GetParam().args;
    // The case's own switches come first, then address, port and a request for three connections.
    args.insert(args.end(), {"127.0.0.1", std::to_string(port), "-c", "3"});
    bridge b;
    b.end_status = 1;
    // The empty text names no output to wait for; this program is expected to end by itself.
    ASSERT_TRUE(b.start(args, "")) << b.describe();
    ASSERT_TRUE(b.proc.wait_exit(kWait, nullptr)) << b.describe();
    const std::string report = "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)\n   ^ERROR: " +
                               std::to_string(ECONNREFUSED) + ", ";
    std::string out = b.proc.out();
    // Three connections were asked for, yet one report is expected: the first refusal ends the
    // start.
    EXPECT_EQ(count_of(out, report), 1u) << b.describe();
    // The longer text contains the report, so a prefixed report is counted by the check above as
    // well: one and one with the prefix, one and none without.
    EXPECT_EQ(count_of(out, ":: connect(0) " + report), GetParam().prefix ? 1u : 0u) << b.describe();
    EXPECT_EQ(count_of(out, "working"), 0u) << b.describe();
}

// The short and the long quiet switch must give the same result, the report with its prefix.
INSTANTIATE_TEST_SUITE_P(E2E, Refused,
                         ::testing::Values(refused_case{"loud", {}, false}, refused_case{"quiet", {"-q"}, true},
                                           refused_case{"quiet_long", {"--quiet"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin_test
