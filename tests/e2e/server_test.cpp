// The TCP server with plain clients: who gets which bytes, the console and
// standard error, and the connection limit.
#include <fcntl.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// ---- files at start ----

// A brantlow.pem that is there but cannot serve is said at start (not only
// when the first TLS client is refused), and one that is no regular file
// (a FIFO nobody writes) never holds the start.
struct pem_case {
    const char* name;
    std::function<bool(const bridge&, const std::string& pem)> make;
    const char* reason;
};

bool concat(const std::string& to, const std::vector<std::string>& from) {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    for (const auto& f : from) out << std::ifstream(f, std::ios::binary).rdbuf();
    return bool(out);
}

const pem_case PEM_CASES[] = {
    {"empty", [](const bridge&, const std::string& pem) { return bool(std::ofstream(pem, std::ios::trunc)); },
     "it holds no valid certificate"},
    {"mismatched_key",
     [](const bridge& b, const std::string& pem) {
         return concat(pem, {b.certs.server_cert, b.certs.wrong_key_rsa});
     },
     "its private key does not match the certificate"},
    {"rsa_1024",
     [](const bridge&, const std::string& pem) {
         EVP_PKEY* key = EVP_RSA_gen(1024);
         X509* cert = key ? make_cert(cert_profile{}, key, nullptr, nullptr) : nullptr;
         const bool ok = cert && write_pem(pem, {cert}, key);
         X509_free(cert);
         EVP_PKEY_free(key);
         return ok;
     },
     "its certificate is too weak (security level 2)"},
    {"fifo",
     [](const bridge&, const std::string& pem) { return unlink(pem.c_str()) == 0 && mkfifo(pem.c_str(), 0600) == 0; },
     "it is not a regular file"},
};

class UnusablePem : public ::testing::TestWithParam<pem_case> {};

TEST_P(UnusablePem, IsSaidAtStart) {
    bridge b;
    b.install_cert();
    const std::string pem = b.dir.file("brantlow.pem");
    ASSERT_TRUE(GetParam().make(b, pem));
    ASSERT_TRUE(b.start_server()) << b.describe();
    EXPECT_EQ(b.proc.count_out(std::string("!! brantlow.pem is not usable, ") + GetParam().reason +
                               ": TLS clients are refused\n"),
              1u)
        << b.describe();
    EXPECT_EQ(b.proc.count_out("RAW  max connections"), 1u) << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, UnusablePem, ::testing::ValuesIn(PEM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2E, NoPemAtAllSaysNothingAtStart) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    EXPECT_EQ(b.proc.count_out("brantlow.pem"), 0u) << b.describe();
}

// --log naming a FIFO nobody reads: the start fails at once instead of
// waiting in open for a reader.
TEST(E2E, ALogFifoWithoutAReaderFailsTheStartAtOnce) {
    temp_dir dir;
    const std::string log = dir.file("log.fifo");
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"--log", log, "-lp", std::to_string(free_tcp_port()), "-I", dir.file("com")},
                         dir.path()),
              0);
    EXPECT_TRUE(proc.wait_out("open(--log " + log + ")\n   ^ERROR: 6, No such device or address\n", kWait))
        << proc.describe();
    EXPECT_TRUE(proc.wait_exit(kWait, nullptr)) << proc.describe();
    EXPECT_EQ(proc.count_out(":: waiting for the pipe"), 0u) << proc.describe();
    if (proc.running()) proc.signal(SIGKILL);
}

// --client-ca naming a FIFO: no regular file, no CA, and no wait.
TEST(E2E, AClientCaFifoFailsTheStartAtOnce) {
    temp_dir dir;
    const std::string ca = dir.file("ca.fifo");
    ASSERT_EQ(mkfifo(ca.c_str(), 0600), 0);
    process proc;
    ASSERT_EQ(
        proc.start(bridge_exe(), {"--client-ca", ca, "-lp", std::to_string(free_tcp_port()), "-I", dir.file("com")},
                   dir.path()),
        0);
    EXPECT_TRUE(proc.wait_out("!! --client-ca " + ca + ": no CA certificate could be read from it\n", kWait))
        << proc.describe();
    EXPECT_TRUE(proc.wait_exit(kWait, nullptr)) << proc.describe();
    if (proc.running()) proc.signal(SIGKILL);
}

// ---- fan-out and forwarding ----

class Forwarding : public ::testing::TestWithParam<bool> {};

TEST_P(Forwarding, ComReachesAllAndClientsReachComAndTheOthers) {
    const bool forward = GetParam();
    bridge b;
    ASSERT_TRUE(b.start_server(forward ? std::vector<std::string>{} : std::vector<std::string>{"-N"})) << b.describe();
    stream a, bb, c;
    ASSERT_TRUE(b.connect_ready(a, "hello-a")) << b.describe();
    ASSERT_TRUE(b.connect_ready(bb, "hello-b")) << b.describe();
    if (forward) {
        EXPECT_TRUE(next_bytes(a, "hello-b"));
    }
    ASSERT_TRUE(b.connect_ready(c, "hello-c")) << b.describe();
    if (forward) {
        EXPECT_TRUE(next_bytes(a, "hello-c"));
        EXPECT_TRUE(next_bytes(bb, "hello-c"));
    }

    ASSERT_EQ(b.com.write("com-one"), 0);
    for (stream* s : {&a, &bb, &c}) EXPECT_TRUE(next_bytes(*s, "com-one"));

    ASSERT_TRUE(a.send_all("from-a", kWait));
    ASSERT_TRUE(b.com.wait_for("from-a")) << b.describe();
    if (forward) {
        EXPECT_TRUE(next_bytes(bb, "from-a"));
        EXPECT_TRUE(next_bytes(c, "from-a"));
    }

    // The sender's next bytes are the COM's: its own never came back, and
    // without forwarding the others got nothing of it either.
    ASSERT_EQ(b.com.write("com-two"), 0);
    for (stream* s : {&a, &bb, &c}) EXPECT_TRUE(next_bytes(*s, "com-two"));
    EXPECT_EQ(b.com.data(), "hello-ahello-bhello-cfrom-a");
}

INSTANTIATE_TEST_SUITE_P(E2E, Forwarding, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "forward" : "no_forward"; });

// ---- echo of the COM bytes on standard error ----

struct echo_case {
    const char* name;
    std::vector<std::string> args;
    bool echo;
};

class Echo : public ::testing::TestWithParam<echo_case> {};

TEST_P(Echo, ComBytesOnStandardError) {
    bridge b;
    ASSERT_TRUE(b.start_server(GetParam().args)) << b.describe();
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "hi")) << b.describe();
    ASSERT_EQ(b.com.write("echo-block-1"), 0);
    ASSERT_TRUE(next_bytes(a, "echo-block-1"));
    // The COM thread echoes a block before it reads the next one, so once
    // the second block arrived the first one's echo is done.
    ASSERT_EQ(b.com.write("echo-block-2"), 0);
    ASSERT_TRUE(next_bytes(a, "echo-block-2"));
    if (GetParam().echo) {
        EXPECT_TRUE(b.proc.wait_err("echo-block-1", kWait)) << b.describe();
        EXPECT_TRUE(b.proc.wait_err("echo-block-2", kWait)) << b.describe();
    } else {
        EXPECT_EQ(b.proc.count_err("echo-block"), 0u) << b.describe();
    }
    // Client bytes are no COM bytes: not echoed.
    EXPECT_EQ(b.proc.count_err("hi"), 0u) << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, Echo,
                         ::testing::Values(echo_case{"default", {}, true}, echo_case{"no_echo", {"-E"}, false},
                                           echo_case{"no_echo_long", {"--no-echo"}, false},
                                           echo_case{"echo_again", {"-E", "-e"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- printed packets ----

struct print_case {
    const char* name;
    std::vector<std::string> args;
    bool first, later;
};

class PrintPackets : public ::testing::TestWithParam<print_case> {};

TEST_P(PrintPackets, ClientPacketsOnStandardError) {
    std::vector<std::string> args = GetParam().args;
    args.push_back("-E");  // keep the COM echo out of standard error
    bridge b;
    ASSERT_TRUE(b.start_server(args)) << b.describe();
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "packet-one")) << b.describe();
    // A pump prints a packet before it takes the next one: when the third
    // packet reached the COM side, the second one's print is done.
    for (const char* p : {"packet-two", "packet-three"}) {
        ASSERT_TRUE(a.send_all(p, kWait));
        ASSERT_TRUE(b.com.wait_for(p)) << b.describe();
    }
    if (GetParam().first) {
        EXPECT_TRUE(b.proc.wait_err("packet-one", kWait)) << b.describe();
    }
    if (GetParam().later) {
        EXPECT_TRUE(b.proc.wait_err("packet-two", kWait)) << b.describe();
        EXPECT_TRUE(b.proc.wait_err("packet-three", kWait)) << b.describe();
    } else {
        EXPECT_EQ(b.proc.count_err("packet-two"), 0u) << b.describe();
    }
    if (!GetParam().first) {
        EXPECT_EQ(b.proc.count_err("packet-one"), 0u) << b.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, PrintPackets,
                         ::testing::Values(print_case{"off", {}, false, false}, print_case{"all", {"-P"}, true, true},
                                           print_case{"once", {"-O"}, true, false},
                                           print_case{"once_long", {"--once"}, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- banner and connection lines ----

struct banner_case {
    const char* name;
    std::vector<std::string> args;
    bool cert;
    const char* suffix;
    int connections;
    const char* address = nullptr;  // shown in the bind text; null: any address
};

class Banner : public ::testing::TestWithParam<banner_case> {};

TEST_P(Banner, NamesWhatTheServerOffers) {
    bridge b;
    if (GetParam().cert) b.install_cert();
    ASSERT_TRUE(b.start_server(GetParam().args)) << b.describe();
    const std::string rest = ":" + std::to_string(b.port) + ")  RAW" + GetParam().suffix +
                             "  max connections: " + std::to_string(GetParam().connections) +
                             "\n:: waiting for client connection...\n\n";
    // Any address reads 0.0.0.0, whether the socket takes IPv6 too or not.
    const std::string want = std::string(":: bind(") + (GetParam().address ? GetParam().address : "0.0.0.0") + rest;
    EXPECT_NE(b.proc.out().find(want), std::string::npos) << "wanted: " << want << "\n" << b.describe();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Banner,
    ::testing::Values(banner_case{"plain", {}, false, "", 31}, banner_case{"count", {"-c", "5"}, false, "", 5},
                      banner_case{"tls", {}, true, " TLS", 31}, banner_case{"ws", {"-w"}, false, " WS", 31},
                      banner_case{"ws_tls", {"-w"}, true, " TLS WS WSS", 31},
                      banner_case{"source_address", {"-s", "127.0.0.1"}, false, "", 31, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(E2E, ConnectionLinesShowPeerLabelAndCount) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "talker")) << b.describe();
    int pa = local_port(a.fd());
    ASSERT_TRUE(b.proc.wait_out("active 01/31  RAW\n", kWait)) << b.describe();
    std::smatch m;
    std::string out = b.proc.out();
    std::regex syn_a("\r:: SYN from 127\\.0\\.0\\.1:" + std::to_string(pa) +
                     "  :: server_([0-9]{2})\\.working  active 01/31  RAW\n");
    ASSERT_TRUE(std::regex_search(out, m, syn_a)) << b.describe();
    std::string slot_a = m[1];

    // A client that says nothing is classified as plain once the
    // classification time runs out, and is served.
    stream silent;
    ASSERT_TRUE(silent.connect(b.port, kWait));
    int ps = local_port(silent.fd());
    ASSERT_TRUE(b.proc.wait_out(std::to_string(ps) + "  :: server_", kWait)) << b.describe();
    ASSERT_TRUE(b.proc.wait_out("active 02/31  RAW\n", kWait)) << b.describe();
    // The label comes before the slot is marked ready; bytes that reached
    // the COM side show that its pump runs.
    ASSERT_TRUE(silent.send_all("now-talking", kWait));
    ASSERT_TRUE(b.com.wait_for("now-talking")) << b.describe();
    EXPECT_TRUE(next_bytes(a, "now-talking"));
    ASSERT_EQ(b.com.write("to-both"), 0);
    EXPECT_TRUE(next_bytes(a, "to-both"));
    EXPECT_TRUE(next_bytes(silent, "to-both"));

    a.close();
    ASSERT_TRUE(b.proc.wait_out(":: server_" + slot_a + ".fin  active 01/31\n", kWait)) << b.describe();
    silent.close();
    ASSERT_TRUE(b.proc.wait_out(".fin  active 00/31\n", kWait)) << b.describe();
}

TEST(E2E, SynLinesNameEachPeer) {
    // Clients that arrive together must each be shown with their own port.
    bridge b;
    ASSERT_TRUE(b.start_server({"-N"})) << b.describe();
    constexpr int kClients = 12;
    std::vector<stream> clients(kClients);
    std::vector<std::thread> starters;
    for (int i = 0; i < kClients; ++i) {
        starters.emplace_back([&, i] {
            if (clients[size_t(i)].connect(b.port, kWait)) clients[size_t(i)].send_all("x", kWait);
        });
    }
    for (auto& t : starters) t.join();
    ASSERT_TRUE(b.com.wait_size(kClients)) << b.describe();
    ASSERT_TRUE(b.proc.wait_out("SYN from", kWait, kClients)) << b.describe();
    std::string out = b.proc.out();
    for (auto& c : clients) {
        std::string port = std::to_string(local_port(c.fd()));
        EXPECT_EQ(count_of(out, "SYN from 127.0.0.1:" + port + "  "), 1u) << port << "\n" << b.describe();
    }
}

TEST(E2E, ComBytesBeforeAnyClientGoToTheFirstOne) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-E"})) << b.describe();
    // Nobody is served yet: the bytes stay in the pipe.
    ASSERT_EQ(b.com.write("early-bytes"), 0);
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "late-client")) << b.describe();
    EXPECT_TRUE(next_bytes(a, "early-bytes"));
}

TEST(E2E, QuietServerPrintsNoConnectionLines) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-q"})) << b.describe();
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "shh")) << b.describe();
    ASSERT_EQ(b.com.write("back"), 0);
    EXPECT_TRUE(next_bytes(a, "back"));
    a.close();
    stream probe;
    ASSERT_TRUE(b.connect_ready(probe, "again")) << b.describe();
    std::string out = b.proc.out();
    EXPECT_EQ(count_of(out, "SYN from"), 0u) << b.describe();
    EXPECT_EQ(count_of(out, ".fin"), 0u) << b.describe();
    // Quiet also means no echo.
    EXPECT_EQ(b.proc.count_err("back"), 0u) << b.describe();
}

// ---- more clients than slots ----

class SlotLimit : public ::testing::TestWithParam<int> {};

TEST_P(SlotLimit, ExtraClientsWaitInTheQueue) {
    const int n = GetParam();
    bridge b;
    ASSERT_TRUE(b.start_server({"-N", "-c", std::to_string(n)})) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("max connections: " + std::to_string(n) + "\n", kWait)) << b.describe();
    std::vector<stream> served(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(b.connect_ready(served[size_t(i)], "served-" + std::to_string(i)));

    // Every slot is busy: the extra client is only in the listen queue.
    stream extra;
    ASSERT_TRUE(extra.connect(b.port, kWait));
    ASSERT_TRUE(extra.send_all("queued", kWait));
    ASSERT_EQ(b.com.write("while-full"), 0);
    for (auto& s : served) EXPECT_TRUE(next_bytes(s, "while-full"));
    EXPECT_EQ(count_of(b.com.data(), "queued"), 0u);
    std::string active = "active 0" + std::to_string(n) + "/0" + std::to_string(n);
    EXPECT_TRUE(b.proc.wait_out(active, kWait)) << b.describe();

    // A slot frees up: the waiting client is taken and served from then on.
    served[0].close();
    ASSERT_TRUE(b.com.wait_for("queued")) << b.describe();
    ASSERT_EQ(b.com.write("after"), 0);
    EXPECT_TRUE(next_bytes(extra, "after"));
    for (size_t i = 1; i < served.size(); ++i) EXPECT_TRUE(next_bytes(served[i], "after"));
}

INSTANTIATE_TEST_SUITE_P(E2E, SlotLimit, ::testing::Values(1, 2),
                         [](const auto& info) { return "c" + std::to_string(info.param); });

}  // namespace
}  // namespace tarvelin_test
