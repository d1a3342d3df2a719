// A peer that vanished without a word is found: every TCP socket of the
// program probes an idle peer and gives up on unacknowledged data. Runs in
// containers too (no descriptor copy needed).
#include "e2e/flow.h"
#include "support/sockinfo.h"

namespace tarvelin_test {
namespace {

// The program's socket from `local_port` to `peer_port` (0: any). What
// any system shows: its keep-alive timer runs, due within the 30 s idle
// time (the system's default is 2 hours). Where the descriptor can be
// copied, the options are checked exactly too; in a container that is
// refused, and the probe interval, count and user timeout are shown by
// their effect instead (E2EDeadPeer).
::testing::AssertionResult probes_its_peer(pid_t pid, int local_port, int peer_port) {
    tcp_liveness o;
    int rc = 0;
    // Right after data a retransmit or loss-probe timer can show until the
    // peer's ACK is in; it is gone within a moment on loopback.
    for (int i = 0; i < 50; ++i) {
        o = tcp_liveness{};
        rc = socket_liveness(pid, local_port, peer_port, &o);
        if (rc != 0 || o.timer == 2) break;
        usleep(20000);
    }
    if (rc != 0)
        return ::testing::AssertionFailure()
               << "no socket " << local_port << " -> " << peer_port << ": " << strerror(rc);
    if (o.timer != 2 || o.expires_ms == 0 || o.expires_ms > 30000)
        return ::testing::AssertionFailure()
               << "timer " << o.timer << " due in " << o.expires_ms << " ms, not the keep-alive timer within 30 s";
    if (o.getfd_error != 0) {
        std::printf("note: options not readable here (pidfd_getfd: %s); the keep-alive timer runs, due in %u ms\n",
                    strerror(o.getfd_error), o.expires_ms);
        return ::testing::AssertionSuccess();
    }
    if (o.keepalive == 1 && o.idle_s == 30 && o.interval_s == 10 && o.probes == 3 && o.user_timeout_ms == 30000)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "keepalive " << o.keepalive << ", idle " << o.idle_s << " s, interval "
                                         << o.interval_s << " s, probes " << o.probes << ", user timeout "
                                         << o.user_timeout_ms << " ms";
}

TEST(E2EKeepAlive, AcceptedSocketsProbeTheirPeer) {
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream plain, tls;
    ws_client ws;
    ASSERT_TRUE(b.connect_ready(plain, "plain")) << b.describe();
    ASSERT_TRUE(tls.connect(b.port, kWait));
    ASSERT_TRUE(tls.start_tls(kWait)) << b.describe();
    ASSERT_TRUE(ws.s.connect(b.port, kWait));
    ASSERT_TRUE(ws.handshake(kWait)) << b.describe();
    for (const stream* s : {&plain, &tls, &ws.s}) EXPECT_TRUE(probes_its_peer(b.proc.pid(), 0, local_port(s->fd())));
}

TEST(E2EKeepAlive, ConnectedSocketsProbeTheirPeer) {
    listener server;
    ASSERT_TRUE(server.open());
    bridge b;
    ASSERT_TRUE(b.start({"127.0.0.1", std::to_string(server.port()), "-c", "2"}, ":: connecting to server"))
        << b.describe();
    std::vector<stream> conns(2);
    std::vector<int> ports(2);
    for (size_t i = 0; i < conns.size(); ++i) ASSERT_TRUE(server.accept(conns[i], kWait, &ports[i])) << b.describe();
    ASSERT_TRUE(b.proc.wait_out("active 02  RAW\n", kWait)) << b.describe();
    for (int p : ports) EXPECT_TRUE(probes_its_peer(b.proc.pid(), p, server.port()));
}

}  // namespace
}  // namespace tarvelin_test
