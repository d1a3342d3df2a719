// The protocol and cipher policy as real peers meet it: the openssl
// command-line client against our server role, and our client role
// against the openssl command-line server, over loopback.
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "peer.h"
#include "support/certs.h"
#include "support/net.h"  // free_tcp_port
#include "support/process.h"

using tls_test::capture;

namespace {

// Checks which TLS versions, suites and groups are agreed or refused by running an openssl process
// as the other end of each handshake. The suite setup makes the certificates once, and each case
// then calls start_contexts to rebuild the library's global contexts before it opens a session.
// Server-role cases go through serve, which returns our detection result together with what
// s_client printed, so both ends can be compared. The client-role test starts s_server itself and
// reads the outcome from the page it returns. The contexts and the trust file name are global to
// g_tls_t, so TearDown puts them back for whatever test runs next.
class TlsPolicy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A write to a peer that has already gone must come back as an error; with the default
        // action the signal would kill the whole test program.
        signal(SIGPIPE, SIG_IGN);
        openssl_ = tarvelin_test::find_on_path("openssl");
        dir_ = tls_test::temp_dir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(tarvelin_test::make_cert_set(dir_, &certs_));
        // An RSA certificate for the ECDHE-RSA suites, and a trust file that
        // holds it beside the CA of the EC set.
        EVP_PKEY* key = EVP_RSA_gen(2048);
        ASSERT_NE(key, nullptr);
        tarvelin_test::cert_profile profile;
        // The client role checks the certificate against the address it connects to, so without
        // this entry the RSA cases against s_server would fail on the address and not on the
        // policy.
        profile.ip_sans = {"127.0.0.1"};
        X509* cert = tarvelin_test::make_cert(profile, key, nullptr, nullptr);
        ASSERT_NE(cert, nullptr);
        rsa_ = dir_ + "/rsa.pem";
        std::string rsa_cert = dir_ + "/rsa_cert.pem";
        trust_ = dir_ + "/trust.pem";
        // Certificate and key share one file, which is why the same path is later given as both
        // the certificate and the key, to load_cer and to s_server.
        ASSERT_TRUE(tarvelin_test::write_pem(rsa_, {cert}, key));
        // The certificate is also written without its key, so that the trust file built from it
        // below holds no private key.
        ASSERT_TRUE(tarvelin_test::write_pem(rsa_cert, {cert}, nullptr));
        X509_free(cert);
        EVP_PKEY_free(key);
        std::ofstream trust(trust_);
        trust << std::ifstream(certs_.ca).rdbuf() << std::ifstream(rsa_cert).rdbuf();
        // Closing flushes the stream, so the file is complete on disk before a context loads it.
        trust.close();
        unlink(rsa_cert.c_str());
    }
    static void TearDownTestSuite() {
        unlink(rsa_.c_str());
        unlink(trust_.c_str());
        tarvelin_test::remove_cert_set(certs_);
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so openssl_ is never empty where a
        // process is started with it.
        if (openssl_.empty()) GTEST_SKIP() << "no openssl program on PATH";
    }
    void TearDown() override {
        g_tls_t::free_ctx();
        g_tls_t::client_trust_file = "brantlow.pem";
    }
    // Both contexts with the policy; the server presents `pem`.
    static void start_contexts(const std::string& pem) {
        // This runs once per table case, so the contexts of the case before are dropped first; the
        // certificate and the trust file are then loaded afresh.
        g_tls_t::free_ctx();
        // Must be set before init_ctx, which reads the trust file while it builds the client
        // context. trust_ is static and so outlives the pointer handed over here.
        g_tls_t::client_trust_file = trust_.c_str();
        capture quiet(&stdout);
        quiet.start();
        ASSERT_EQ(g_tls_t::init_ctx((G_TLS_MODE_E)(G_TLS_MODE_SERVER | G_TLS_MODE_CLIENT)), 0);
        ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);
        quiet.stop();
    }

    struct served {
        // 99 is no result of detection. It stays when the listener or the client process could not
        // be started, so a check for 0 or for -1 fails in both cases.
        int detect = 99;
        std::string out, err;  // of s_client
    };
    // Runs `openssl s_client` with `args` against our server role: detection
    // and handshake, then (when it succeeded) reads until the client ends.
    static served serve(const std::vector<std::string>& args) {
        served result;
        int port;
        int listener = tls_test::listen_any(&port);
        if (listener < 0) return result;
        tarvelin_test::process client;
        std::vector<std::string> all = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        all.insert(all.end(), args.begin(), args.end());
        // The listener exists before the client starts, so an early connection waits in its queue
        // until accept.
        if (client.start(openssl_, all) != 0) {
            close(listener);
            return result;
        }
        struct pollfd p = {listener, POLLIN, 0};
        // A client that exits without connecting, for example because it rejects its own
        // arguments, leaves so at -1 after 10 s. Detection then returns -1, the same as for a
        // refused handshake, so callers that expect a refusal must also look for the alert text.
        int so = poll(&p, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
        close(listener);
        g_tls_t tls;
        result.detect = tls.new_server_detect(so, g_tls_t::deadline_in(10000));
        if (result.detect == 0) {
            // s_client ends when its standard input (empty) does.
            char buf[4096];
            // Bounds the wait for a client that stays silent: 1000 rounds of at most 10 ms each
            // give about 10 s. Received data is thrown away, and 0 or an error other than -EAGAIN
            // ends the loop.
            for (int i = 0; i < 1000; i++) {
                int64_t r = tls.recv(buf, sizeof buf);
                if (r == -EAGAIN) {
                    struct pollfd q = {tls.so, POLLIN, 0};
                    poll(&q, 1, 10);
                    continue;
                }
                if (r <= 0) break;
            }
            tls.close_notify(1000);
        }
        int status = 0;
        // The client gets time to exit while our socket is still open. Closing first, with unread
        // bytes in the socket, could reset the connection and lose the alert before s_client has
        // read and printed it.
        if (!client.wait_exit(10000, &status)) client.kill_and_reap();
        tls.end_session();
        result.out = client.out();
        result.err = client.err();
        return result;
    }

    static std::string openssl_;
    static std::string dir_;
    static std::string rsa_;
    static std::string trust_;
    static tarvelin_test::cert_set certs_;
};
std::string TlsPolicy::openssl_;
std::string TlsPolicy::dir_;
std::string TlsPolicy::rsa_;
std::string TlsPolicy::trust_;
tarvelin_test::cert_set TlsPolicy::certs_;

// One offer that the server must turn down; args are appended to the s_client command line.
struct refuse_case {
    const char* name;
    std::vector<std::string> args;
    // Must fit the suite's authentication: an ECDHE-RSA suite against the EC certificate would
    // fail for want of a matching certificate, and the case would prove nothing about the policy.
    bool rsa;           // the server presents the RSA certificate
    const char* alert;  // what s_client must have received
};

TEST_F(TlsPolicy, OldVersionsAndExcludedSuitesRefusedWithAlert) {
    // SECLEVEL=0 so that the client itself is willing to offer them.
    const refuse_case cases[] = {
        {"tls1_0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "alert protocol version"},
        {"tls1_1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "alert protocol version"},
        {"cbc_sha384", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, false, "alert handshake failure"},
        {"cbc_sha1", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"}, false, "alert handshake failure"},
        {"rsa_cbc_sha1", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, true, "alert handshake failure"},
        {"static_rsa", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, true, "alert handshake failure"},
        {"dhe", {"-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"}, true, "alert handshake failure"},
        {"camellia", {"-tls1_2", "-cipher", "ECDHE-RSA-CAMELLIA256-SHA384"}, true, "alert handshake failure"},
    };
    for (const refuse_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_contexts(c.rsa ? rsa_ : certs_.server);
        served s = serve(c.args);
        EXPECT_EQ(s.detect, -1);
        // The alert text shows that the client reached us and was answered; the -1 above alone
        // would not.
        EXPECT_NE(s.err.find(c.alert), std::string::npos) << s.err;
    }
}

// One offer that should succeed, used for both roles: args go to s_client in the server-role test
// and to s_server in the client-role test.
struct accept_case {
    const char* name;
    std::vector<std::string> args;
    bool rsa;
    // Searched for as a substring, so a prefix such as "TLSv1.3, Cipher is" accepts whichever
    // suite was chosen. A null pointer means a refusal and is understood only by the client-role
    // test; the server-role test passes the value straight to find.
    const char* negotiated;  // "<protocol>, Cipher is <suite>"
};

// Cases that offer a single suite show that it is enabled. The "_first" cases offer several and
// expect the first: with AES-256 before ChaCha20 the result is AES-256, and with the two swapped
// it is ChaCha20, so the client's order decides and not a fixed preference of the server.
TEST_F(TlsPolicy, AllowedSuitesAcceptedInTheClientsOrder) {
    const accept_case cases[] = {
        {"tls13_aes128",
         {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
         false,
         "TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
        {"tls13_aes256",
         {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
         false,
         "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        {"tls13_chacha",
         {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
         false,
         "TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
        {"tls13_aes256_first",
         {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
         false,
         "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        {"tls13_chacha_first",
         {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"},
         false,
         "TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
        {"ecdsa_aes128",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
         false,
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ecdsa_aes256",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
         false,
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"ecdsa_chacha",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         false,
         "TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"rsa_aes128",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         "TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        {"rsa_aes256",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
         true,
         "TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {"rsa_chacha",
         {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         true,
         "TLSv1.2, Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
        {"tls12_aes256_first",
         {"-tls1_2", "-cipher",
          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"},
         false,
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        // Each group of the policy, and only those.
        {"x25519", {"-tls1_3", "-groups", "X25519"}, false, "TLSv1.3, Cipher is"},
        {"p256", {"-tls1_3", "-groups", "P-256"}, false, "TLSv1.3, Cipher is"},
        {"p384", {"-tls1_3", "-groups", "P-384"}, false, "TLSv1.3, Cipher is"},
    };
    for (const accept_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_contexts(c.rsa ? rsa_ : certs_.server);
        served s = serve(c.args);
        EXPECT_EQ(s.detect, 0) << s.err;
        EXPECT_NE(s.out.find(c.negotiated), std::string::npos) << s.out;
    }
}

// Each client offers a single group, so there is no shared one to fall back on or to ask for in a
// retry, and the handshake has to end with an alert.
TEST_F(TlsPolicy, GroupsOutsideThePolicyRefused) {
    for (const char* group : {"X448", "P-521", "ffdhe2048"}) {
        SCOPED_TRACE(group);
        start_contexts(certs_.server);
        served s = serve({"-tls1_3", "-groups", group});
        EXPECT_EQ(s.detect, -1);
        EXPECT_NE(s.err.find("alert handshake failure"), std::string::npos) << s.err;
    }
}

// Our client role against `openssl s_server -www`, which answers a GET
// with a page that names the session's protocol and suite.
TEST_F(TlsPolicy, ClientRoleAgainstOpensslServer) {
    const accept_case cases[] = {
        {"tls13_aes128",
         {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
         false,
         "TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
        {"tls13_aes256",
         {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
         false,
         "TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        {"tls13_chacha",
         {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
         false,
         "TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"},
        {"ecdsa_aes128",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
         false,
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"ecdsa_aes256",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
         false,
         "TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"ecdsa_chacha",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         false,
         "TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"rsa_aes128",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         "TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        {"rsa_aes256",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
         true,
         "TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {"rsa_chacha",
         {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         true,
         "TLSv1.2, Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
        // Refused by our client: an old version, a suite outside the policy.
        {"tls1_1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, nullptr},
        {"cbc_sha1", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"}, false, nullptr},
    };
    for (const accept_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Our server role takes no part here, so its certificate is the same in each case; the RSA
        // or EC choice goes to s_server through pem.
        start_contexts(certs_.server);
        const std::string& pem = c.rsa ? rsa_ : certs_.server;
        int port = tarvelin_test::free_tcp_port();
        tarvelin_test::process server;
        std::vector<std::string> args = {"s_server", "-accept", std::to_string(port), "-cert", pem, "-key",
                                         pem,        "-www"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(server.start(openssl_, args), 0);
        // s_server prints ACCEPT once it is listening; connecting earlier could be refused.
        ASSERT_TRUE(server.wait_out("ACCEPT", 10000)) << server.describe();
        int so = tls_test::connect_port(port);
        ASSERT_GE(so, 0);
        g_tls_t tls;
        capture quiet(&stdout);
        quiet.start();
        int r = tls.new_client(so, g_tls_t::deadline_in(10000));
        quiet.stop();
        if (c.negotiated == nullptr) {
            EXPECT_EQ(r, -1);
        } else {
            ASSERT_EQ(r, 0) << "tls_error " << tls.tls_error << "\n" << server.describe();
            std::string page;
            const std::string get = "GET / HTTP/1.0\r\n\r\n";
            char buf[4096];
            int64_t sent = 0;
            // Sending and receiving share one loop because both are non-blocking. If a send takes
            // 10 of the 18 request bytes, the next round continues at offset 10 with the other 8,
            // and -EAGAIN from send leaves the offset where it was. Idle rounds wait up to 10 ms,
            // so a silent server is given up after about 10 s.
            for (int i = 0; i < 1000; i++) {
                if (sent < (int64_t)get.size()) {
                    int64_t w = tls.send(get.data() + sent, get.size() - sent);
                    if (w > 0) sent += w;
                }
                int64_t n = tls.recv(buf, sizeof buf);
                if (n > 0) {
                    page.append(buf, (size_t)n);
                    continue;
                }
                if (n != -EAGAIN) break;  // the page ends with the connection
                struct pollfd q = {tls.so, POLLIN, 0};
                poll(&q, 1, 10);
            }
            // The page reports the server's own view of the session, so the result does not rest
            // on what our side believes was negotiated.
            EXPECT_NE(page.find(c.negotiated), std::string::npos) << page;
        }
        tls.end_session();
        // s_server goes back to accepting after a connection and would not exit by itself.
        server.kill_and_reap();
    }
}

}  // namespace
