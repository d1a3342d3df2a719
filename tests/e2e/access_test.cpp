// Who gets in: --auth logins over HTTP Basic (curl, a WebSocket upgrade),
// client certificates (openssl s_client), --plain for everybody else, and
// the same server over IPv6. Nothing a refused client sends reaches COM.
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// "secret" as `openssl passwd -6 -salt abcdefgh secret` prints it.
const char* const kHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

std::string write_users(const temp_dir& dir) {
    const std::string path = dir.file("users");
    std::ofstream f(path);
    f << "# name:role:hash\nalice:rw:" << kHash << "\nbob:ro:" << kHash << "\n";
    return path;
}

// Standard output of a shell command, with standard error.
std::string run_output(const std::string& cmd) { return command_output(cmd + " 2>&1"); }

// A refused client leaves the COM thread asleep, so the harness's end of
// file would go unseen: the tests that refuse end the program by signal.
void end_by_signal(bridge& b) {
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

TEST(E2EAuth, CurlNeedsALoginAndAFailedOneWaits) {
    const std::string curl = find_on_path("curl");
    if (curl.empty()) GTEST_SKIP() << "no curl";
    bridge b;
    const std::string users = write_users(b.dir);
    ASSERT_TRUE(b.start_server({"-w", "--auth", users})) << b.describe();
    EXPECT_NE(b.proc.out().find("passwords cross the network in clear"), std::string::npos) << b.describe();
    const std::string url = " http://127.0.0.1:" + std::to_string(b.port) + "/";
    const std::string fmt = " -s -m 10 -o /dev/null -D - -w 'status=%{http_code} time=%{time_total}\\n'";

    const std::string none = run_output(curl + fmt + url);
    EXPECT_NE(none.find("status=401"), std::string::npos) << none;
    EXPECT_NE(none.find("\r\nWWW-Authenticate: Basic realm=\"Tarvelin\", charset=\"UTF-8\"\r\n"), std::string::npos)
        << none;

    const std::string good = run_output(curl + fmt + " -u alice:secret" + url);
    EXPECT_NE(good.find("status=200"), std::string::npos) << good;

    const auto t0 = std::chrono::steady_clock::now();
    const std::string bad = run_output(curl + fmt + " -u alice:wrong" + url);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(bad.find("status=401"), std::string::npos) << bad;
    EXPECT_GE(ms, 950) << bad;
    EXPECT_TRUE(b.proc.wait_out("  authentication failed for alice\n", kWait)) << b.describe();
    // The answer without credentials did not wait.
    EXPECT_EQ(b.proc.count_out("authentication failed"), 1u) << b.describe();

    // An upgrade without a login is refused like the page; with one it is served.
    ws_client anonymous;
    ASSERT_TRUE(anonymous.s.connect(b.port, kWait));
    EXPECT_FALSE(anonymous.handshake(kWait, "Origin: http://127.0.0.1:" + std::to_string(b.port) + "\r\n"));
    EXPECT_EQ(anonymous.response.rfind("HTTP/1.1 401", 0), 0u) << anonymous.response;
    ws_client wrong;
    ASSERT_TRUE(wrong.s.connect(b.port, kWait));
    EXPECT_FALSE(wrong.handshake(kWait, "Authorization: Basic Ym9iOm5vcGU=\r\n"));  // bob:nope
    ws_client alice;
    ASSERT_TRUE(alice.s.connect(b.port, kWait));
    ASSERT_TRUE(alice.handshake(kWait, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n")) << alice.response;  // alice:secret
    ASSERT_TRUE(alice.send_text("typed-by-alice", kWait));
    ASSERT_TRUE(b.com.wait_for("typed-by-alice")) << b.describe();
    EXPECT_EQ(b.com.data(), "typed-by-alice");
    end_by_signal(b);
}

TEST(E2EAuth, AUsersFileWithABadLineStopsTheStart) {
    temp_dir dir;
    const std::string users = dir.file("users");
    {
        std::ofstream f(users);
        f << "alice:rw:" << kHash << "\ncarol:admin:" << kHash << "\n";
    }
    // It ends before it opens the COM side.
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-lp", std::to_string(free_tcp_port()), "--auth", users, "-I", dir.file("com")},
                         dir.path()),
              0);
    int status = -1;
    EXPECT_TRUE(proc.wait_exit(kWait, &status)) << proc.describe();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(proc.wait_out("!! --auth " + users + " line 2: the role is neither rw nor ro\n", kWait))
        << proc.describe();
    EXPECT_EQ(proc.count_out("bind("), 0u) << proc.describe();
}

// "secret" hashed with 200,000 rounds of SHA-512: a quarter of a second
// or more per check.
const char* const kSlowHash =
    "$6$rounds=200000$slowsalt$PqyP9wsXS.XxDDlLSS.bpmmPbDNAsalZOpZR3Grx7iPG8YtnHbyQ1eEvbPdOyEj3l.FmVdqRbkhNXxMOAPsQu1";

std::string basic(const std::string& user_pass) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < user_pass.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(user_pass[i])) << 16;
        if (i + 1 < user_pass.size()) v |= uint32_t(uint8_t(user_pass[i + 1])) << 8;
        if (i + 2 < user_pass.size()) v |= uint8_t(user_pass[i + 2]);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < user_pass.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < user_pass.size() ? a[v & 63] : '=';
    }
    return out;
}

// A blocking TCP connection to 127.0.0.1:port from the address `from`
// (another loopback address is another peer); -1 on failure.
int connect_from(const char* from, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

bool answered(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The whole answer up to the close, waiting at most timeout_ms.
std::string answer_of(int fd, int timeout_ms) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return got;
        char buf[4096];
        const ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) return got;
        got.append(buf, size_t(r));
    }
}

std::string login_request(const std::string& user_pass) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + basic(user_pass) + "\r\n\r\n";
}

// An unknown user and a wrong password are answered no earlier than the
// fixed time, the slow user's too, and both get the same 401.
TEST(E2EAuth, FailuresAreAnsweredAtTheFixedTime) {
    bridge b;
    const std::string users = b.dir.file("users");
    {
        std::ofstream f(users);
        f << "alice:rw:" << kHash << "\nslow:rw:" << kSlowHash << "\n";
    }
    ASSERT_TRUE(b.start_server({"-w", "--auth", users})) << b.describe();
    for (const char* user_pass : {"nobody:secret", "alice:wrong", "slow:wrong"}) {
        const int fd = connect_from("127.0.0.1", b.port);
        ASSERT_GE(fd, 0);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_text(fd, login_request(user_pass)));
        const std::string got = answer_of(fd, kWait);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << user_pass << ": " << got;
        EXPECT_GE(ms, 1000) << user_pass;
    }
    EXPECT_TRUE(b.proc.wait_out("  authentication failed for slow\n", kWait)) << b.describe();
    end_by_signal(b);
}

// "secret" as SHA-512 with as many rounds as take about target_ms on this
// machine now, scaled from a trial; how long it took goes to took_ms.
std::string sha512_costing(int64_t target_ms, int64_t* took_ms) {
    auto data = std::make_unique<crypt_data>();
    auto hash_ms = [&](uint64_t rounds, std::string* out) {
        const std::string setting = "$6$rounds=" + std::to_string(rounds) + "$fittedsalt$";
        memset(data.get(), 0, sizeof(crypt_data));
        const auto t0 = std::chrono::steady_clock::now();
        const char* h = crypt_rn("secret", setting.c_str(), data.get(), int(sizeof(crypt_data)));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (out != nullptr) *out = h != nullptr ? h : "";
        return int64_t(ms) > 0 ? int64_t(ms) : int64_t(1);
    };
    const uint64_t trial = 50000;
    uint64_t rounds = trial * uint64_t(target_ms) / uint64_t(hash_ms(trial, nullptr));
    if (rounds > 999999999) rounds = 999999999;
    std::string hash;
    *took_ms = hash_ms(rounds, &hash);
    return hash;
}

// Whether a name is listed, and how dear its hash is, does not show in when
// a failure is answered: an unknown user, a wrong password for a cheap hash
// and one for a hash dearer than the fixed second are answered alike. The
// times are compared with each other, not with a clock: a slow machine
// makes the dear hash dearer and every answer later with it.
TEST(E2EAuth, AFailureTellsNeitherTheNameNorItsHash) {
    int64_t slow_ms = 0;
    // Dearer than the fixed second, however fast the machine.
    const std::string slow = sha512_costing(1600, &slow_ms);
    ASSERT_EQ(slow.rfind("$6$rounds=", 0), 0u) << slow;
    bridge b;
    const std::string users = b.dir.file("users");
    {
        // The cheap hash first: the one an unknown user was once tried with.
        std::ofstream f(users);
        f << "cheap:rw:" << kHash << "\nslow:rw:" << slow << "\n";
    }
    ASSERT_TRUE(b.start_server({"-w", "--auth", users})) << b.describe();
    std::vector<int64_t> times;
    // The first is not timed: a check is answered by the dearest hashing
    // seen so far, and the one at the start may have seen a quieter machine
    // than the tests beside this one leave it now.
    for (const char* user_pass : {"slow:wrong", "nobody:secret", "cheap:wrong", "slow:wrong"}) {
        const int fd = connect_from("127.0.0.1", b.port);
        ASSERT_GE(fd, 0);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_text(fd, login_request(user_pass)));
        const std::string got = answer_of(fd, 6 * kWait);
        times.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << user_pass << ": " << got;
    }
    times.erase(times.begin());
    // The slow hash takes more than half again the fixed second: a time
    // that followed the hashing would differ by that much.
    const int64_t least = *std::min_element(times.begin(), times.end());
    const int64_t most = *std::max_element(times.begin(), times.end());
    EXPECT_LT(most, least * 5 / 4) << "unknown " << times[0] << " ms, cheap " << times[1] << " ms, slow " << times[2]
                                   << " ms; the slow hash took " << slow_ms << " ms here";
    end_by_signal(b);
}

// Twenty wrong logins from one address against a slow hash, then a good
// one from another: the good one is checked in the next turn, not behind
// the whole flood, so most of the flood is still unanswered when it is in.
TEST(E2EAuth, OneAddressCannotStarveTheLoginOfAnother) {
    bridge b;
    const std::string users = b.dir.file("users");
    {
        std::ofstream f(users);
        f << "alice:rw:" << kHash << "\nslow:rw:" << kSlowHash << "\n";
    }
    ASSERT_TRUE(b.start_server({"-w", "--auth", users})) << b.describe();
    constexpr int kFlood = 20;
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = connect_from("127.0.0.1", b.port);
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
        ASSERT_TRUE(send_text(fd, login_request("slow:wrong")));
    }
    // Time for the flood to queue up; a good login that came earlier still passes.
    usleep(500 * 1000);
    const int good = connect_from("127.0.0.2", b.port);
    ASSERT_GE(good, 0) << "no 127.0.0.2 here";
    ASSERT_TRUE(send_text(good, login_request("alice:secret")));
    pollfd p = {good, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << b.describe();
    int pending = 0;
    for (int fd : flood) pending += answered(fd) ? 0 : 1;
    const std::string got = answer_of(good, kWait);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_GE(pending, kFlood / 2) << "the good login waited behind the flood";
    close(good);
    for (int fd : flood) close(fd);
    end_by_signal(b);
}

// Where TLS is offered a browser is not asked for a password over plain
// HTTP: it is shown the way to https://, unless --plain-login.
TEST(E2EAuth, PlainLoginWhereTlsIsOffered) {
    const std::string curl = find_on_path("curl");
    if (curl.empty()) GTEST_SKIP() << "no curl";
    for (const bool plain_login : {false, true}) {
        bridge b;
        b.install_cert();
        const std::string users = write_users(b.dir);
        std::vector<std::string> args = {"-w", "--auth", users};
        if (plain_login) args.push_back("--plain-login");
        ASSERT_TRUE(b.start_server(args)) << b.describe();
        const std::string port = std::to_string(b.port);
        const std::string fmt = " -s -m 10 -D - -w 'status=%{http_code}\\n'";
        const std::string plain = run_output(curl + fmt + " -u alice:secret http://127.0.0.1:" + port + "/info");
        const std::string none = run_output(curl + fmt + " http://127.0.0.1:" + port + "/info");
        const std::string tls =
            run_output(curl + fmt + " --cacert " + b.certs.ca + " -u alice:secret https://127.0.0.1:" + port + "/info");
        EXPECT_NE(tls.find("status=200"), std::string::npos) << tls;
        if (plain_login) {
            EXPECT_NE(plain.find("status=200"), std::string::npos) << plain;
            EXPECT_NE(none.find("status=401"), std::string::npos) << none;
            EXPECT_EQ(b.proc.count_out("login over plain HTTP"), 0u) << b.describe();
        } else {
            const std::string link = "<a href=\"https://127.0.0.1:" + port + "/\">";
            EXPECT_NE(plain.find("status=403"), std::string::npos) << plain;
            EXPECT_NE(plain.find(link), std::string::npos) << plain;
            EXPECT_NE(none.find("status=403"), std::string::npos) << none;
            EXPECT_EQ(none.find("WWW-Authenticate"), std::string::npos) << none;
            EXPECT_TRUE(b.proc.wait_out("  refused: a login over plain HTTP, where https:// is offered\n", kWait))
                << b.describe();
            EXPECT_EQ(b.proc.count_out("login over plain HTTP"), 1u) << b.describe();
        }
        end_by_signal(b);
    }
}

// DNS rebinding: a page of evil.example whose name came to point here
// sends its own name as Host and as Origin. Only names of this machine
// get in.
TEST(E2EHost, ARebindingNameIsRefused) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "--origin", "https://panel.example.org"})) << b.describe();
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    const std::string port = std::to_string(b.port);
    struct row {
        std::string host;
        std::string target;
        bool allowed;
    };
    const row rows[] = {
        {"evil.example:" + port, "/", false},
        {"evil.example:" + port, "/status", false},
        {"evil.example:" + port, "/info", false},
        {"localhost:" + port, "/", true},
        {"127.0.0.1:" + port, "/", true},
        {"[::1]:" + port, "/", true},
        {std::string(name) + ".local:" + port, "/", true},
        {"panel.example.org", "/", true},
    };
    size_t refused = 0;
    for (const row& r : rows) {
        const bool upgrade = r.target == "/";
        const std::string request = "GET " + r.target + " HTTP/1.1\r\nHost: " + r.host + "\r\nOrigin: http://" +
                                    r.host + "\r\n" +
                                    (upgrade ? "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                               "Sec-WebSocket-Version: 13\r\n"
                                             : "") +
                                    "\r\n";
        stream s;
        ASSERT_TRUE(s.connect(b.port, kWait));
        ASSERT_TRUE(s.send_all(request, kWait));
        std::string got;
        if (r.allowed && upgrade) {
            ASSERT_TRUE(s.recv_exact(got, 12, kWait)) << r.host << b.describe();
            EXPECT_EQ(got, "HTTP/1.1 101") << r.host;
        } else {
            s.wait_closed(kWait, &got);
            EXPECT_EQ(got.rfind(r.allowed ? "HTTP/1.1 200" : "HTTP/1.1 403", 0), 0u)
                << r.host << r.target << ": " << got;
        }
        if (!r.allowed) {
            ++refused;
            EXPECT_TRUE(b.proc.wait_out("  host refused: " + r.host + "\n", kWait, refused)) << b.describe();
        }
    }
    EXPECT_EQ(b.proc.count_out("host refused"), refused) << b.describe();
    // The allowed WebSocket clients never send; nothing of any reached COM.
    EXPECT_EQ(b.com.data(), "");
    end_by_signal(b);
}

// A raw client under --auth, for each --plain.
struct plain_case {
    const char* plain;  // nullptr: not given
    bool served;
    bool writes;  // served as a writer, not as a viewer
};

class E2EPlain : public ::testing::TestWithParam<plain_case> {};

TEST_P(E2EPlain, RawClientUnderAuth) {
    bridge b;
    std::vector<std::string> args = {"--auth", write_users(b.dir)};
    if (GetParam().plain != nullptr) {
        args.push_back("--plain");
        args.push_back(GetParam().plain);
    }
    ASSERT_TRUE(b.start_server(args)) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(s.send_all("raw-bytes;", kWait));
    if (GetParam().served) {
        if (GetParam().writes) {
            ASSERT_TRUE(b.com.wait_for("raw-bytes;")) << b.describe();
        } else {
            EXPECT_TRUE(b.proc.wait_out(" is a viewer: its input is dropped\n", kWait)) << b.describe();
        }
        ASSERT_EQ(b.com.write("from-device"), 0);
        EXPECT_TRUE(next_bytes(s, "from-device"));
        EXPECT_EQ(b.proc.count_out("refused"), 0u) << b.describe();
        EXPECT_EQ(b.com.data(), GetParam().writes ? "raw-bytes;" : "");
        return;
    }
    EXPECT_TRUE(s.wait_closed(kWait));
    EXPECT_TRUE(
        b.proc.wait_out("  refused: not authenticated (raw and telnet clients need --plain, or a client "
                        "certificate with --client-ca)\n",
                        kWait))
        << b.describe();
    EXPECT_EQ(b.com.data(), "");
    end_by_signal(b);
}

INSTANTIATE_TEST_SUITE_P(Variants, E2EPlain,
                         ::testing::Values(plain_case{nullptr, false, false}, plain_case{"refuse", false, false},
                                           plain_case{"ro", true, false}, plain_case{"rw", true, true}),
                         [](const ::testing::TestParamInfo<plain_case>& i) {
                             return std::string(i.param.plain ? i.param.plain : "default");
                         });

// openssl s_client sends one line and waits a little; its output with the
// alert, if any.
std::string s_client(const std::string& openssl, int port, const std::string& cert, const std::string& line) {
    std::string cmd = "(printf '" + line + "'; sleep 1) | timeout 10 " + openssl +
                      " s_client -quiet -no_ign_eof -connect 127.0.0.1:" + std::to_string(port);
    if (!cert.empty()) cmd += " -cert " + cert + " -key " + cert;
    return run_output(cmd);
}

TEST(E2EClientCa, OnlyCertificatesOfTheCaGetIn) {
    const std::string openssl = find_on_path("openssl");
    if (openssl.empty()) GTEST_SKIP() << "no openssl";
    bridge b;
    b.install_cert();
    client_cert_set clients;
    ASSERT_TRUE(make_client_certs(b.dir.path(), &clients));
    ASSERT_TRUE(b.start_server({"--client-ca", clients.ca})) << b.describe();

    s_client(openssl, b.port, clients.alice, "with-cert;");
    EXPECT_TRUE(b.com.wait_for("with-cert;")) << b.describe();

    const std::string none = s_client(openssl, b.port, "", "no-cert;");
    EXPECT_NE(none.find("alert certificate required"), std::string::npos) << none;
    const std::string foreign = s_client(openssl, b.port, clients.foreign, "foreign-cert;");
    EXPECT_NE(foreign.find("alert unknown ca"), std::string::npos) << foreign;
    // The console says why each was kept out, once.
    EXPECT_TRUE(b.proc.wait_out("  TLS handshake failed: certificate required\n", kWait)) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("  TLS handshake failed: unknown CA\n", kWait)) << b.describe();
    EXPECT_EQ(b.proc.count_out("TLS handshake failed"), 2u) << b.describe();
    EXPECT_EQ(b.proc.count_out("\n!! server_"), 2u) << b.describe();

    // A plain client has no certificate at all.
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(s.send_all("plain;", kWait));
    EXPECT_TRUE(s.wait_closed(kWait));
    EXPECT_TRUE(
        b.proc.wait_out("  refused: not authenticated (raw and telnet clients need --plain, or a client "
                        "certificate with --client-ca)\n",
                        kWait))
        << b.describe();
    EXPECT_EQ(b.com.data(), "with-cert;");
    end_by_signal(b);
}

// A subject with two CNs names two people: refused, whichever comes first.
TEST(E2EClientCa, ACertificateWithTwoCnsIsRefused) {
    const std::string openssl = find_on_path("openssl");
    if (openssl.empty()) GTEST_SKIP() << "no openssl";
    bridge b;
    b.install_cert();
    client_cert_set clients;
    ASSERT_TRUE(make_client_certs(b.dir.path(), &clients));
    ASSERT_TRUE(b.start_server({"--client-ca", clients.ca})) << b.describe();
    s_client(openssl, b.port, clients.two_cns, "two-cns;");
    EXPECT_TRUE(b.proc.wait_out("  refused: the client certificate names no user\n", kWait)) << b.describe();
    s_client(openssl, b.port, clients.alice, "alice;");
    EXPECT_TRUE(b.com.wait_for("alice;")) << b.describe();
    EXPECT_EQ(b.com.data(), "alice;");
    end_by_signal(b);
}

TEST(E2EClientCa, WithAuthTheCnMustBeAUser) {
    const std::string openssl = find_on_path("openssl");
    if (openssl.empty()) GTEST_SKIP() << "no openssl";
    bridge b;
    b.install_cert();
    client_cert_set clients;
    ASSERT_TRUE(make_client_certs(b.dir.path(), &clients));
    ASSERT_TRUE(b.start_server({"--client-ca", clients.ca, "--auth", write_users(b.dir)})) << b.describe();
    EXPECT_EQ(b.proc.count_out("in clear"), 0u) << b.describe();
    s_client(openssl, b.port, clients.mallory, "mallory;");
    EXPECT_TRUE(b.proc.wait_out("  refused: mallory of the client certificate is no user of --auth\n", kWait))
        << b.describe();
    s_client(openssl, b.port, clients.alice, "alice;");
    EXPECT_TRUE(b.com.wait_for("alice;")) << b.describe();
    EXPECT_EQ(b.com.data(), "alice;");
    end_by_signal(b);
}

// ---- IPv6 ----

bool have_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

sockaddr_in6 loopback6(int port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(uint16_t(port));
    return a;
}

int port_of(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

TEST(E2EIpv6, ServerTakesBothFamiliesOnOneSocket) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    // The line reads as it always did, though the socket takes IPv6 too.
    EXPECT_NE(b.proc.out().find(":: bind(0.0.0.0:" + std::to_string(b.port) + ")  RAW"), std::string::npos)
        << b.describe();
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    stream six;
    six.adopt(fd);
    sockaddr_in6 to = loopback6(b.port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(six.send_all("over-v6;", kWait));
    ASSERT_TRUE(b.com.wait_for("over-v6;")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("SYN from [::1]:" + std::to_string(port_of(fd)) + "  ", kWait)) << b.describe();

    // IPv4 on the same socket, shown as before (not as ::ffff:127.0.0.1).
    stream four;
    ASSERT_TRUE(b.connect_ready(four, "over-v4;")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("SYN from 127.0.0.1:" + std::to_string(port_of(four.fd())) + "  ", kWait))
        << b.describe();
    EXPECT_TRUE(next_bytes(six, "over-v4;"));  // forwarded across the families
    ASSERT_EQ(b.com.write("to-both"), 0);
    EXPECT_TRUE(next_bytes(six, "to-both"));
    EXPECT_TRUE(next_bytes(four, "to-both"));
}

TEST(E2EIpv6, WithoutIpv6TheServerListensOnIpv4Alone) {
    bridge b;
    b.proc.set_env("LD_PRELOAD=" TARVELIN_BINARY_DIR "/tests/support/libtarvelin_no_ipv6_shim.so");
    const char* asan = getenv("ASAN_OPTIONS");
    b.proc.set_env("ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0");
    ASSERT_TRUE(b.start_server()) << b.describe();
    EXPECT_NE(b.proc.out().find(":: bind(0.0.0.0:" + std::to_string(b.port) + ")  RAW"), std::string::npos)
        << b.describe();
    stream s;
    EXPECT_TRUE(b.connect_ready(s, "v4-only;")) << b.describe();
}

// An IPv6 address the user gave shows as given; without IPv6 the refusal
// names the family that was tried, and the start fails with status 1.
TEST(E2EIpv6, AGivenIpv6AddressShowsInBracketsAndWithoutIpv6ItsFamilyIsNamed) {
    if (have_ipv6_loopback()) {
        bridge b;
        ASSERT_TRUE(b.start_server({"-s", "::1"})) << b.describe();
        EXPECT_NE(b.proc.out().find(":: bind([::1]:" + std::to_string(b.port) + ")  RAW"), std::string::npos)
            << b.describe();
    }
    bridge b;
    b.proc.set_env("LD_PRELOAD=" TARVELIN_BINARY_DIR "/tests/support/libtarvelin_no_ipv6_shim.so");
    const char* asan = getenv("ASAN_OPTIONS");
    b.proc.set_env("ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0");
    b.port = free_tcp_port();
    b.end_status = 1;
    ASSERT_TRUE(b.start({"-s", "::1", "-lp", std::to_string(b.port)}, "")) << b.describe();
    ASSERT_TRUE(b.proc.wait_exit(kWait, nullptr)) << b.describe();
    EXPECT_NE(b.proc.out().find("socket(AF_INET6, cso_type, cso_protocol)\n   ^ERROR: 97,"), std::string::npos)
        << b.describe();
}

TEST(E2EIpv6, ClientRoleConnectsToAnIpv6Server) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in6 at = loopback6(0);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    const int port = port_of(lfd);
    bridge b;
    ASSERT_TRUE(b.start({"::1", std::to_string(port)}, "")) << b.describe();
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWait), 1) << b.describe();
    stream s;
    s.adopt(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    close(lfd);
    ASSERT_TRUE(s.is_open());
    EXPECT_TRUE(b.proc.wait_out(":: connecting to server ([::1]:" + std::to_string(port) + ")", kWait)) << b.describe();
    ASSERT_TRUE(s.send_all("from-v6-server;", kWait));
    ASSERT_TRUE(b.com.wait_for("from-v6-server;")) << b.describe();
    ASSERT_EQ(b.com.write("to-v6-server"), 0);
    EXPECT_TRUE(next_bytes(s, "to-v6-server"));
    s.close();
}

TEST(E2EIpv6, UdpServerOverIpv6) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    bridge b;
    b.port = free_udp_port();
    ASSERT_TRUE(b.start({"-u", "-lp", std::to_string(b.port)}, ":: bind(0.0.0.0:" + std::to_string(b.port) + ")  UDP"))
        << b.describe();
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 me = loopback6(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in6 to = loopback6(b.port);
    ASSERT_EQ(sendto(fd, "udp6-hello", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 10);
    ASSERT_TRUE(b.com.wait_for("udp6-hello")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("\r:: SYN from [::1]:" + std::to_string(port_of(fd)) + "  UDP\n", kWait))
        << b.describe();
    ASSERT_EQ(b.com.write("udp6-reply"), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWait), 1) << b.describe();
    char got[64];
    EXPECT_EQ(recv(fd, got, sizeof got, 0), 10);
    EXPECT_EQ(std::string(got, 10), "udp6-reply");
    close(fd);
}

TEST(E2EIpv6, UdpClientToAnIpv6Server) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 me = loopback6(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    bridge b;
    ASSERT_TRUE(b.start({"-u", "::1", std::to_string(port_of(fd))}, "active 01  UDP\n")) << b.describe();
    ASSERT_EQ(b.com.write("udp6-client"), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWait), 1) << b.describe();
    char got[64];
    sockaddr_in6 from{};
    socklen_t from_n = sizeof from;
    ASSERT_EQ(recvfrom(fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_n), 11);
    EXPECT_EQ(std::string(got, 11), "udp6-client");
    ASSERT_EQ(sendto(fd, "udp6-answer", 11, 0, reinterpret_cast<sockaddr*>(&from), from_n), 11);
    EXPECT_TRUE(b.com.wait_for("udp6-answer")) << b.describe();
    // An empty datagram ends the one connection, and with it the program.
    ASSERT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&from), from_n), 0);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    close(fd);
}

}  // namespace
}  // namespace tarvelin_test
