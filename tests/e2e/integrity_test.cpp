// Volume through the bridge: nothing lost, duplicated or reordered, one
// client both ways at once and many clients at once.
#include <atomic>
#include <thread>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

constexpr size_t MiB = 1u << 20;

// The page size decides how the bytes are cut into blocks.
class E2EVolume : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(E2EVolume, SeveralMegabytesEachWayAtOnce) {
    std::vector<std::string> args = GetParam();
    args.push_back("-E");
    bridge b;
    ASSERT_TRUE(b.start_server(args)) << b.describe();
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "go")) << b.describe();

    const std::string up = random_bytes(6 * MiB, 1);    // client -> COM
    const std::string down = random_bytes(6 * MiB, 2);  // COM -> client
    std::string got_down;
    bool sent_up = false, read_down = false;
    std::thread writer([&] { sent_up = a.send_all(up, 4 * kWait); });
    std::thread reader([&] { read_down = a.recv_exact(got_down, down.size(), 4 * kWait); });
    int com_rc = b.com.write(down, 4 * kWait);
    writer.join();
    reader.join();
    ASSERT_EQ(com_rc, 0);
    ASSERT_TRUE(sent_up);
    ASSERT_TRUE(b.com.wait_size(2 + up.size(), 4 * kWait)) << b.describe();
    EXPECT_TRUE(read_down) << first_difference(down, got_down);
    EXPECT_TRUE(got_down == down) << first_difference(down, got_down);
    const std::string com = b.com.data();
    EXPECT_TRUE(com == "go" + up) << first_difference("go" + up, com);
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EVolume,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-L", "3000"}),
                         [](const auto& info) { return info.param.empty() ? "default_page" : "small_page"; });

// A client that goes away in the middle of a long COM stream costs the
// others nothing.
class E2ELeaving : public ::testing::TestWithParam<bool> {};

TEST_P(E2ELeaving, ClientLeavingMidStreamDoesNotDisturbTheOthers) {
    const bool tls = GetParam();
    bridge b;
    if (tls) b.install_cert();
    ASSERT_TRUE(b.start_server({"-E", "-N"})) << b.describe();
    stream leaver, stayer;
    for (stream* s : {&leaver, &stayer}) {
        ASSERT_TRUE(s->connect(b.port, kWait));
        if (tls) {
            ASSERT_TRUE(s->start_tls(kWait)) << b.describe();
        }
        size_t before = b.com.size();
        ASSERT_TRUE(s->send_all("x", kWait));
        ASSERT_TRUE(b.com.wait_size(before + 1)) << b.describe();
    }
    const std::string down = random_bytes(4 * MiB, 5);
    std::string got;
    bool ok = false;
    std::thread reader([&] { ok = stayer.recv_exact(got, down.size(), 4 * kWait); });
    std::thread writer([&] { EXPECT_EQ(b.com.write(down, 4 * kWait), 0); });
    std::string part;
    EXPECT_TRUE(leaver.recv_exact(part, 100000, kWait));
    leaver.reset();
    writer.join();
    reader.join();
    EXPECT_TRUE(ok && got == down) << first_difference(down, got);
    stream late;
    EXPECT_TRUE(b.connect_ready(late, "late")) << b.describe();
    // Sends to a connection that is going away fail quietly: no error
    // report of a system call.
    EXPECT_EQ(b.proc.count_out("^ERROR"), 0u) << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, E2ELeaving, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "raw"; });

// Three clients send while the COM side sends, with forwarding on: each
// client gets the COM stream and the other two clients' streams mixed in
// one connection, and every one of them must come out whole and in order.
struct load_case {
    const char* name;
    bool tls, ws;
};

class E2EForwardingUnderLoad : public ::testing::TestWithParam<load_case> {};

TEST_P(E2EForwardingUnderLoad, EveryStreamArrivesWholeAndInOrder) {
    const load_case& c = GetParam();
    constexpr int kPeers = 3, kComId = 31, kHelloId = 10;
    const size_t n = 1024 * 1024;
    bridge b;
    if (c.tls) b.install_cert();
    ASSERT_TRUE(b.start_server(c.ws ? std::vector<std::string>{"-w", "-E"} : std::vector<std::string>{"-E"}))
        << b.describe();
    auto framed = [&](const std::string& bytes) {
        if (!c.ws) return bytes;
        std::string wire;
        for (size_t at = 0; at < bytes.size(); at += 16384) wire += ws_frame(0x82, bytes.substr(at, 16384));
        return wire;
    };
    std::vector<ws_client> peers(kPeers);
    std::vector<std::string> early(kPeers);
    for (int i = 0; i < kPeers; ++i) {
        ws_client& p = peers[size_t(i)];
        ASSERT_TRUE(p.s.connect(b.port, kWait));
        if (c.tls) {
            ASSERT_TRUE(p.s.start_tls(kWait)) << b.describe();
        }
        if (c.ws) {
            ASSERT_TRUE(p.handshake(kWait)) << b.describe();
            early[size_t(i)] = p.take_buffered();
        }
        // A greeting of its own id makes it ready before the next one
        // comes; whether an earlier client still gets it does not matter.
        ASSERT_TRUE(p.s.send_all(framed(tagged_bytes(kHelloId + i, 8)), kWait));
        ASSERT_TRUE(b.com.wait_size(8 * size_t(i + 1))) << b.describe();
    }
    // Client i gets all of the COM stream and all of the others' streams.
    std::vector<std::vector<size_t>> want(kPeers, std::vector<size_t>(32, 0));
    for (int i = 0; i < kPeers; ++i) {
        want[size_t(i)][kComId] = n;
        for (int j = 0; j < kPeers; ++j) {
            if (j == i) continue;
            want[size_t(i)][size_t(j)] = n;
            want[size_t(i)][size_t(kHelloId + j)] = kAnyCount;
        }
    }
    std::vector<std::string> got(kPeers);
    std::vector<char> ok(kPeers, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPeers; ++i) {
        threads.emplace_back([&, i] {
            std::string& payload = got[size_t(i)];
            std::string wire = early[size_t(i)];
            size_t pos = 0, counted = 0;
            std::vector<size_t> seen(32, 0);
            auto done = [&](const std::string& in) {
                if (c.ws) {
                    wire.append(in, wire.size() - early[size_t(i)].size(), std::string::npos);
                    ws_take_payloads(wire, pos, payload);
                } else {
                    payload = in;
                }
                for (; counted < payload.size(); ++counted) ++seen[uint8_t(payload[counted]) >> 3];
                for (size_t id = 0; id < 32; ++id) {
                    size_t w = want[size_t(i)][id];
                    if (w != kAnyCount && seen[id] < w) return false;
                }
                return true;
            };
            std::string in;
            ok[size_t(i)] = peers[size_t(i)].s.exchange(framed(tagged_bytes(i, n)), in, done, 6 * kWait);
        });
    }
    int rc = b.com.write(tagged_bytes(kComId, n), 6 * kWait);
    for (auto& t : threads) t.join();
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < kPeers; ++i) {
        EXPECT_TRUE(ok[size_t(i)]) << "client " << i << " got " << got[size_t(i)].size() << " bytes";
        EXPECT_EQ(check_tagged_counts(got[size_t(i)], want[size_t(i)]), "") << "client " << i;
    }
    std::vector<size_t> com_want(32, 0);
    for (int j = 0; j < kPeers; ++j) {
        com_want[size_t(j)] = n;
        com_want[size_t(kHelloId + j)] = 8;
    }
    ASSERT_TRUE(b.com.wait_size(kPeers * (n + 8), 2 * kWait)) << b.describe();
    EXPECT_EQ(check_tagged_counts(b.com.data(), com_want), "");
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EForwardingUnderLoad,
                         ::testing::Values(load_case{"raw", false, false}, load_case{"tls", true, false},
                                           load_case{"ws", false, true}, load_case{"wss", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr int kClients = 30;

// Thirty plain clients, each made ready with one tagged byte.
class E2EMany : public ::testing::Test {
protected:
    void connect_all(size_t hello_bytes) {
        ASSERT_TRUE(b.start_server({"-E", "-N"})) << b.describe();
        clients.resize(kClients);
        for (int i = 0; i < kClients; ++i) {
            ASSERT_TRUE(clients[size_t(i)].connect(b.port, kWait));
            ASSERT_TRUE(clients[size_t(i)].send_all(tagged_bytes(i, hello_bytes), kWait));
        }
        // Each slot delivered its first bytes, so each is ready.
        ASSERT_TRUE(b.com.wait_size(kClients * hello_bytes)) << b.describe();
    }
    bridge b;
    std::vector<stream> clients;
};

TEST_F(E2EMany, ComToThirtyClientsAtOnce) {
    connect_all(1);
    const std::string down = random_bytes(2 * MiB, 3);
    std::vector<std::string> got(kClients);
    std::vector<char> ok(kClients, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i)
        readers.emplace_back(
            [&, i] { ok[size_t(i)] = clients[size_t(i)].recv_exact(got[size_t(i)], down.size(), 6 * kWait); });
    int rc = b.com.write(down, 6 * kWait);
    for (auto& t : readers) t.join();
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(ok[size_t(i)] && got[size_t(i)] == down)
            << "client " << i << ": " << first_difference(down, got[size_t(i)]);
    }
}

TEST_F(E2EMany, ThirtyClientsToComAtOnce) {
    connect_all(8);
    const size_t each = 256 * 1024;
    std::vector<char> ok(kClients, 0);
    std::vector<std::thread> writers;
    // The rest of each client's tagged stream, after the 8 bytes already sent.
    for (int i = 0; i < kClients; ++i) {
        writers.emplace_back([&, i] {
            std::string all = tagged_bytes(i, each);
            ok[size_t(i)] = clients[size_t(i)].send_all(all.data() + 8, each - 8, 6 * kWait);
        });
    }
    for (auto& t : writers) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(ok[size_t(i)]) << "client " << i;
    ASSERT_TRUE(b.com.wait_size(kClients * each, 6 * kWait)) << b.describe();
    // Bytes of all clients interleave on the COM side; each client's own
    // bytes must be there in order, once.
    EXPECT_EQ(check_tagged(b.com.data(), kClients, each), "");
}

}  // namespace
}  // namespace tarvelin_test
