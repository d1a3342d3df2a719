// SIGTERM and SIGINT end the program as the end of its COM side does:
// every client is closed in its own protocol, and the status is 0.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "e2e/flow.h"

namespace tarvelin_test {
namespace {

struct signal_case {
    const char* name;
    int sig;
};

class E2ESignal : public ::testing::TestWithParam<signal_case> {};

// The next frame is a close frame with code 1001 (going away).
::testing::AssertionResult closed_going_away(ws_client& c) {
    uint8_t first = 0;
    std::string payload;
    if (!c.recv_frame(first, payload, kWait)) return ::testing::AssertionFailure() << "no frame";
    if (first != 0x88 || payload.size() < 2 || uint8_t(payload[0]) != 0x03 || uint8_t(payload[1]) != 0xE9)
        return ::testing::AssertionFailure() << "frame " << int(first) << " with " << payload.size() << " bytes";
    return ::testing::AssertionSuccess();
}

TEST_P(E2ESignal, ClosesEveryClientInOrderAndExitsWithZero) {
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server({"-w", "-E"})) << b.describe();
    stream tls, raw;
    ws_client ws, wss;
    ASSERT_TRUE(tls.connect(b.port, kWait));
    ASSERT_TRUE(tls.start_tls(kWait)) << b.describe();
    ASSERT_TRUE(tls.send_all("tls-up", kWait));
    ASSERT_TRUE(b.com.wait_for("tls-up")) << b.describe();
    ASSERT_TRUE(ws.s.connect(b.port, kWait));
    ASSERT_TRUE(ws.handshake(kWait)) << b.describe();
    ASSERT_TRUE(ws.send_text("ws-up", kWait));
    ASSERT_TRUE(b.com.wait_for("ws-up")) << b.describe();
    ASSERT_TRUE(wss.s.connect(b.port, kWait));
    ASSERT_TRUE(wss.s.start_tls(kWait)) << b.describe();
    ASSERT_TRUE(wss.handshake(kWait)) << b.describe();
    ASSERT_TRUE(wss.send_text("wss-up", kWait));
    ASSERT_TRUE(b.com.wait_for("wss-up")) << b.describe();
    ASSERT_TRUE(b.connect_ready(raw, "raw-up")) << b.describe();
    // The greetings were forwarded; what each got of them is not the point.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    b.proc.signal(GetParam().sig);

    std::string rest;
    EXPECT_TRUE(tls.wait_closed(kWait, &rest)) << b.describe();
    EXPECT_TRUE(tls.close_notify_received()) << "the TLS session ended without close_notify";
    // Forwarded greetings may come first.
    for (ws_client* c : {&ws, &wss}) {
        ::testing::AssertionResult closed = ::testing::AssertionFailure();
        for (int i = 0; i < 4 && !closed; ++i) closed = closed_going_away(*c);
        EXPECT_TRUE(closed) << (c == &ws ? "ws: " : "wss: ") << b.describe();
        EXPECT_TRUE(c->s.wait_closed(kWait));
    }
    EXPECT_TRUE(wss.s.close_notify_received()) << "the wss session ended without close_notify";
    EXPECT_TRUE(raw.wait_closed(kWait, &rest));
    int st = 0;
    ASSERT_TRUE(b.proc.wait_exit(kWait, &st)) << b.describe();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, E2ESignal,
                         ::testing::Values(signal_case{"sigterm", SIGTERM}, signal_case{"sigint", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients that take little or nothing while the COM side streams hold the
// COM thread at the bound. The stop is still seen at once and done within
// the drain: the line comes, and the program ends, whatever the client does.
enum class holder { never_reads, reads_slowly, telnet_suspended, tls_never_reads, ws_never_reads };

struct holder_case {
    const char* name;
    holder who;
};

class E2EStopBesideAHolder : public ::testing::TestWithParam<holder_case> {};

TEST_P(E2EStopBesideAHolder, SigtermIsSeenAtOnceAndTheProgramEnds) {
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server({"-w", "-E", "--backlog", "262144"})) << b.describe();
    ws_client c;
    ASSERT_TRUE(connect_with_buffer(c.s, b.port, 32 * 1024));
    if (GetParam().who == holder::tls_never_reads) {
        // A TLS close_notify to a peer that never reads must not hold the stop.
        ASSERT_TRUE(c.s.start_tls(kWait)) << b.describe();
        ASSERT_TRUE(c.s.send_all("held", kWait));
    } else if (GetParam().who == holder::ws_never_reads) {
        ASSERT_TRUE(c.handshake(kWait)) << b.describe();
        ASSERT_TRUE(c.send_text("held", kWait));
    } else if (GetParam().who == holder::telnet_suspended) {
        // WILL COM-PORT-OPTION, then FLOWCONTROL-SUSPEND.
        ASSERT_TRUE(c.s.send_all(std::string("\xFF\xFB\x2C\xFF\xFA\x2C\x08\xFF\xF0", 9) + "held", kWait));
    } else {
        ASSERT_TRUE(c.s.send_all("held", kWait));
    }
    ASSERT_TRUE(b.com.wait_for("held")) << b.describe();
    pattern_reader slow;
    if (GetParam().who == holder::reads_slowly) slow.start(c, false, 6 * kWait, 8 * KiB, 3000);
    std::thread com([&] { write_pattern(b.com.fifo.write_fd(), 0, ~uint64_t(0) / 2, 6 * kWait, 5000); });
    // Long enough for the socket and the bound to fill: the COM thread
    // then waits for the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    b.proc.signal(SIGTERM);
    // The drain is 2 s and a goodbye 0.5 s: both bounds are ten times that.
    EXPECT_TRUE(b.proc.wait_out(":: SIGTERM: closing every connection\n", 10000)) << b.describe();
    int st = 0;
    const bool ended = b.proc.wait_exit(25000, &st);
    slow.stop();
    if (!ended) b.proc.signal(SIGKILL);
    com.join();
    ASSERT_TRUE(ended) << b.describe();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EStopBesideAHolder,
                         ::testing::Values(holder_case{"never_reads", holder::never_reads},
                                           holder_case{"reads_slowly", holder::reads_slowly},
                                           holder_case{"telnet_suspended", holder::telnet_suspended},
                                           holder_case{"tls_never_reads", holder::tls_never_reads},
                                           holder_case{"ws_never_reads", holder::ws_never_reads}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop while a TLS client takes nothing and its input waits for a device
// that takes nothing either: the drain runs out (the dropped input's line
// says when), and the goodbye was part of it. A peer that reads from then on
// gets no close_notify: nothing was waiting for room any more.
enum class tls_role { server, client };

class E2EStopDrain : public ::testing::TestWithParam<tls_role> {};

TEST_P(E2EStopDrain, TheGoodbyeIsPartOfTheDrain) {
    bridge b;
    b.install_cert();
    b.collect = false;
    stream peer;
    listener server;
    if (GetParam() == tls_role::server) {
        ASSERT_TRUE(b.start_server({"-E"})) << b.describe();
        ASSERT_TRUE(connect_with_buffer(peer, b.port, 32 * 1024));
        ASSERT_TRUE(peer.start_tls(kWait)) << b.describe();
    } else {
        ASSERT_TRUE(server.open());
        int small = 32 * 1024;
        ASSERT_EQ(setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        ASSERT_TRUE(b.start({"-E", "-t", "127.0.0.1", std::to_string(server.port())}, ":: connecting to server"))
            << b.describe();
        ASSERT_TRUE(server.accept(peer, kWait)) << b.describe();
        ASSERT_TRUE(peer.accept_tls(b.certs.server, kWait)) << b.describe();
    }
    // More than the FIFO and a receive page hold: the rest waits.
    peer.send_all(std::string(512 * 1024, 'x'), 3000);
    std::thread com([&] { write_pattern(b.com.fifo.write_fd(), 0, ~uint64_t(0) / 2, 6 * kWait, 5000); });
    // Long enough for the socket to fill: the drain then has nothing to send into.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    b.proc.signal(SIGTERM);
    const bool drained = b.proc.wait_out("bytes for the COM side dropped: it took nothing before the end\n", 10000);
    std::string rest;
    const bool closed = peer.wait_closed(3 * kWait, &rest);
    int st = 0;
    const bool ended = b.proc.wait_exit(kWait, &st);
    if (!ended) b.proc.signal(SIGKILL);
    com.join();
    ASSERT_TRUE(drained) << b.describe();
    EXPECT_TRUE(closed) << b.describe();
    EXPECT_FALSE(peer.close_notify_received()) << "the goodbye waited past the drain";
    ASSERT_TRUE(ended) << b.describe();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EStopDrain, ::testing::Values(tls_role::server, tls_role::client),
                         [](const auto& info) {
                             return std::string(info.param == tls_role::server ? "server" : "client");
                         });

// A stop while a connection is still in its handshake (the 10 s of its
// deadline): the head of a ClientHello and then silence, a request line
// still coming, a server that takes the client role's TCP connection and
// never answers its ClientHello. None of them holds the stop: the program
// ends, with 0, long before the deadline would have passed.
enum class opening { hello_head, request_line, client_role };

class E2EStopDuringAHandshake : public ::testing::TestWithParam<opening> {};

TEST_P(E2EStopDuringAHandshake, EndsWithoutWaitingForIt) {
    bridge b;
    b.install_cert();
    stream peer;
    listener server;
    if (GetParam() == opening::client_role) {
        ASSERT_TRUE(server.open());
        ASSERT_TRUE(b.start({"-E", "-t", "127.0.0.1", std::to_string(server.port())}, ":: connecting to server"))
            << b.describe();
        ASSERT_TRUE(server.accept(peer, kWait)) << b.describe();
        char hello[8];
        ASSERT_GT(peer.recv_some(hello, sizeof(hello), kWait), 0) << "no ClientHello\n" << b.describe();
    } else {
        ASSERT_TRUE(b.start_server({"-w", "-E"})) << b.describe();
        ASSERT_TRUE(peer.connect(b.port, kWait));
        ASSERT_TRUE(b.proc.wait_out(":: SYN from ", kWait)) << b.describe();
        if (GetParam() == opening::hello_head) {
            ASSERT_TRUE(peer.send_all(std::string("\x16\x03\x01\x02\x00\x01", 6), kWait));
        } else {
            ASSERT_TRUE(peer.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Still: ", kWait));
        }
        // Its bytes are in before the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    b.proc.signal(SIGTERM);
    // Half the handshake's deadline, and more than twice the drain.
    int st = 0;
    const bool ended = b.proc.wait_exit(5000, &st);
    if (!ended) b.proc.signal(SIGKILL);
    ASSERT_TRUE(ended) << "the stop waited for the handshake\n" << b.describe();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << b.describe();
    EXPECT_EQ(b.proc.count_out("new_client(0)  failed"), 0u) << b.describe();
    EXPECT_EQ(b.com.data(), "");
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EStopDuringAHandshake,
                         ::testing::Values(opening::hello_head, opening::request_line, opening::client_role),
                         [](const auto& info) {
                             return std::string(info.param == opening::hello_head     ? "hello_head"
                                                : info.param == opening::request_line ? "request_line"
                                                                                      : "client_role");
                         });

}  // namespace
}  // namespace tarvelin_test
