// The shared contexts against real certificate files made at test time.
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer.h"
#include "support/certs.h"

using tls_test::capture;

namespace {

// The contexts and settings under test are static members of g_tls_t, so they outlive a single
// test. The fixture therefore resets settings before each test and frees the contexts after it,
// while the certificate files are made once for the whole suite.
class TlsContext : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = tls_test::temp_dir();
        // A fatal assertion returns from this function, so no certificates are written when there
        // is no directory.
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(tarvelin_test::make_cert_set(dir_, &certs_));
    }
    static void TearDownTestSuite() { tarvelin_test::remove_cert_set(certs_); }
    void SetUp() override {
        g_tls_t::show_errors = false;
        g_tls_t::no_weak_ciphers = false;
        // MinBitsEcTable leaves another value behind and TearDown does not touch this one, so it
        // has to be reset here.
        g_tls_t::min_bits_ec = G_TLS_MIN_BITS_EC_256;
    }
    void TearDown() override {
        g_tls_t::free_ctx();
        g_tls_t::show_errors = false;
        g_tls_t::no_weak_ciphers = false;
    }
    static std::string dir_;
    static tarvelin_test::cert_set certs_;
};
std::string TlsContext::dir_;
tarvelin_test::cert_set TlsContext::certs_;

// Keeps the order of the context's list, so comparing the result checks the preference order as
// well as the set.
std::vector<std::string> cipher_names(SSL_CTX* ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); i++)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    return names;
}

// One certificate/key combination and everything loading it must show.
struct load_case {
    const char* name;
    std::string tarvelin_test::cert_set::*cer;  // null: a file that does not exist
    std::string tarvelin_test::cert_set::*key;
    int result;
    // The two flags differ for an expired certificate: the server side stays usable while
    // cert_valid is false.
    bool server_valid;
    bool cert_valid;
    const char* out;  // stdout with show_errors set; "%s" stands for the file name
    const char* err;  // stderr with show_errors set
};

// The table holds member pointers instead of paths because the paths exist only once
// SetUpTestSuite has filled certs_; the test resolves them with `certs_.*`.
const load_case load_cases[] = {
    {"chain_and_key_in_one_file", &tarvelin_test::cert_set::server, &tarvelin_test::cert_set::server, 0, true, true, "",
     ""},
    {"separate_files", &tarvelin_test::cert_set::server_cert, &tarvelin_test::cert_set::server_key, 0, true, true, "",
     ""},
    // A foreign key of the certificate's own type is refused while loading;
    // one of another type loads and fails the match check.
    {"key_of_same_type_does_not_match", &tarvelin_test::cert_set::server_cert, &tarvelin_test::cert_set::wrong_key, -1,
     false, false, "invalid or missing key file\n%s\n\n", ""},
    {"key_of_other_type_does_not_match", &tarvelin_test::cert_set::server_cert, &tarvelin_test::cert_set::wrong_key_rsa,
     -1, false, false, "", "Private key does not match the public certificate\n"},
    {"missing_certificate", nullptr, &tarvelin_test::cert_set::server_key, -1, false, false,
     "invalid or missing certificate file\n%s\n\n", ""},
    {"missing_key", &tarvelin_test::cert_set::server_cert, nullptr, -1, false, false,
     "invalid or missing key file\n%s\n\n", ""},
    {"key_file_is_not_a_certificate", &tarvelin_test::cert_set::server_key, &tarvelin_test::cert_set::server_key, -1,
     false, false, "invalid or missing certificate file\n%s\n\n", ""},
    // Expired is not fatal: TLS stays offered.
    {"expired", &tarvelin_test::cert_set::expired, &tarvelin_test::cert_set::expired, 0, true, false,
     "certificate expired 3 days ago\n\n", ""},
};

// Loads each row twice, with and without show_errors. The result and the flags must be the same
// both times; only the printed text may differ.
TEST_F(TlsContext, LoadCertificateTable) {
    for (const load_case& c : load_cases) {
        for (bool loud : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (loud ? " show_errors" : " silent"));
            // A new context for every round keeps a certificate loaded by the previous one from
            // affecting this result. It is made before the capture starts, because init_ctx prints
            // a version line.
            g_tls_t::free_ctx();
            ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
            g_tls_t::show_errors = loud;
            std::string cer = c.cer ? certs_.*c.cer : dir_ + "/absent.pem";
            std::string key = c.key ? certs_.*c.key : dir_ + "/absent.pem";
            capture out(&stdout), err(&stderr);
            out.start();
            err.start();
            int r = g_tls_t::load_cer(cer.c_str(), key.c_str(), G_TLS_MODE_SERVER);
            std::string printed_err = err.stop();
            std::string printed = out.stop();
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(g_tls_t::server_valid, c.server_valid);
            EXPECT_EQ(g_tls_t::cert_valid, c.cert_valid);
            // The names are recorded even when the load fails, so these checks hold for every row.
            EXPECT_STREQ(g_tls_t::cer, cer.c_str());
            EXPECT_STREQ(g_tls_t::key, key.c_str());
            std::string expected = c.out;
            size_t at = expected.find("%s");
            // The message itself tells which path it carries: "invalid or missing key file"
            // contains "key" and gets the key path, while the certificate message does not and
            // gets the certificate path. Rows without "%s" stay as they are.
            if (at != std::string::npos) expected.replace(at, 2, expected.find("key") != std::string::npos ? key : cer);
            // Only the expiry line is independent of show_errors.
            bool always = std::string(c.name) == "expired";
            // The condition groups as (loud || always) ? expected : "", so a silent round expects
            // nothing except in the expired row.
            EXPECT_EQ(printed, loud || always ? expected : "");
            EXPECT_EQ(printed_err, loud ? c.err : "");
        }
    }
}

// What either context offers: the same policy on both.
void expect_policy(SSL_CTX* ctx, bool strict) {
    // A fatal failure here leaves only this helper; the calling test goes on with its next check.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), strict ? TLS1_3_VERSION : TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);  // the client's order decides
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
    // The list is the same for both values of `strict`: strictness raises the minimum protocol
    // version to TLS 1.3 but does not shorten the cipher list.
    const std::vector<std::string> expected = {
        "TLS_AES_128_GCM_SHA256",        "TLS_AES_256_GCM_SHA384",        "TLS_CHACHA20_POLY1305_SHA256",
        "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-ECDSA-AES256-GCM-SHA384",
        "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
    };
    EXPECT_EQ(cipher_names(ctx), expected);
}

// The setting is changed after the old contexts are freed and before init_ctx, so each pass checks
// contexts newly built under it.
TEST_F(TlsContext, PolicyOnBothContexts) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "no_weak_ciphers" : "default");
        g_tls_t::free_ctx();
        g_tls_t::no_weak_ciphers = strict;
        capture out(&stdout);
        // If the assertion below fails, the destructor of `out` puts stdout back.
        out.start();
        ASSERT_EQ(g_tls_t::init_ctx((G_TLS_MODE_E)(G_TLS_MODE_SERVER | G_TLS_MODE_CLIENT)), 0);
        std::string printed = out.stop();
        // One version line before each context.
        std::string line = std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
        EXPECT_EQ(printed, line + line);
        EXPECT_FALSE(g_tls_t::server_valid);  // only a loaded certificate makes it valid
        EXPECT_TRUE(g_tls_t::client_valid);
        expect_policy(g_tls_t::ctx_server, strict);
        expect_policy(g_tls_t::ctx_client, strict);
        EXPECT_EQ(SSL_CTX_get_verify_mode(g_tls_t::ctx_client), SSL_VERIFY_PEER);
        // Applying the policy again to contexts that already have it must also succeed.
        EXPECT_EQ(g_tls_t::set_ciphers(strict), 0);
    }
}

TEST_F(TlsContext, ClientModeAloneGetsPolicyAndNoCertificate) {
    ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_CLIENT), 0);
    EXPECT_TRUE(g_tls_t::client_valid);
    EXPECT_EQ(g_tls_t::ctx_server, nullptr);
    expect_policy(g_tls_t::ctx_client, false);
    // Client mode records the names but has no server context to load into.
    capture out(&stdout);
    out.start();
    // The load fails without a message and server_valid stays false, yet the certificate name is
    // stored.
    EXPECT_EQ(g_tls_t::load_cer(certs_.server.c_str(), certs_.server.c_str(), G_TLS_MODE_SERVER), -1);
    EXPECT_EQ(out.stop(), "");
    EXPECT_STREQ(g_tls_t::cer, certs_.server.c_str());
    EXPECT_FALSE(g_tls_t::server_valid);
    // Asked again, an existing context is not made twice.
    SSL_CTX* client = g_tls_t::ctx_client;
    out.start();
    EXPECT_EQ(g_tls_t::init_ctx(G_TLS_MODE_CLIENT), 0);
    EXPECT_EQ(out.stop(), "");
    // The same pointer and the empty output together show that the second init_ctx built nothing:
    // making a context would have printed the version line.
    EXPECT_EQ(g_tls_t::ctx_client, client);
}

TEST_F(TlsContext, NameLengthLimits) {
    struct name_case {
        size_t length;
        bool is_key;
        const char* message;  // empty: accepted
    } cases[] = {
        {65535, false, ""},
        {65535, true, ""},
        {65536, false, "g_tls_t::load_cer()  tls_cer too long  65536/65535\n"},
        {65536, true, "g_tls_t::load_cer()  tls_key too long  65536/65535\n"},
    };
    // The order of the rows matters: the accepted 65535-character names come first, so when 65536
    // characters are refused, the empty field shows that the earlier name was dropped and not
    // kept. The refusal is printed although show_errors is off.
    for (const name_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.is_key ? " key" : " cer"));
        std::string name(c.length, 'n');
        capture out(&stdout);
        out.start();
        // No context: only the names are stored, the load itself fails silently.
        int r =
            g_tls_t::load_cer(c.is_key ? nullptr : name.c_str(), c.is_key ? name.c_str() : nullptr, G_TLS_MODE_SERVER);
        EXPECT_EQ(out.stop(), c.message);
        EXPECT_EQ(r, -1);
        const char* field = c.is_key ? g_tls_t::key : g_tls_t::cer;
        // An empty message marks an accepted row, where the whole name must be stored; otherwise
        // the field must be empty.
        EXPECT_EQ(strlen(field), *c.message ? 0u : c.length);
    }
    // A null name keeps what was stored.
    ASSERT_EQ(g_tls_t::load_cer("a.pem", "b.pem", G_TLS_MODE_SERVER), -1);
    ASSERT_EQ(g_tls_t::load_cer(nullptr, nullptr, G_TLS_MODE_SERVER), -1);
    EXPECT_STREQ(g_tls_t::cer, "a.pem");
    EXPECT_STREQ(g_tls_t::key, "b.pem");
}

// Runs a handshake between two contexts through a BIO pair on this thread;
// the key-exchange group it settled on, 0 when it failed.
int negotiated_group(SSL_CTX* server_ctx, SSL_CTX* client_ctx) {
    // The two ends take turns on one thread, so no socket or timeout is involved. SSL_set_bio
    // hands each BIO to its SSL object, and SSL_free releases both together.
    SSL* server = SSL_new(server_ctx);
    SSL* client = SSL_new(client_ctx);
    BIO* a = nullptr;
    BIO* b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(server, a, a);
    SSL_set_bio(client, b, b);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool server_done = false;
    bool client_done = false;
    bool failed = false;
    // The round limit ends a handshake that makes no progress, which then counts as failed.
    for (int i = 0; i < 20 && !failed && !(server_done && client_done); i++) {
        // The client goes first because it opens the handshake; the server can then answer in the
        // same round.
        for (SSL* ssl : {client, server}) {
            bool& done = ssl == client ? client_done : server_done;
            if (done) continue;
            int r = SSL_do_handshake(ssl);
            if (r == 1)
                done = true;
            else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ)
                failed = true;
        }
    }
    int group = server_done && client_done ? SSL_get_negotiated_group(client) : 0;
    SSL_free(server);
    SSL_free(client);
    // Errors of a failed handshake would otherwise stay in this thread's queue, where the next
    // SSL_get_error could take them for its own.
    ERR_clear_error();
    return group;
}

TEST_F(TlsContext, MinBitsEcTable) {
    // The CA has to be named before init_ctx, which builds the client context. Changing the name
    // afterwards must not disturb that context: its handshakes below still have to accept the
    // server certificate.
    g_tls_t::client_trust_file = certs_.ca.c_str();
    ASSERT_EQ(g_tls_t::init_ctx((G_TLS_MODE_E)3), 0);
    g_tls_t::client_trust_file = "brantlow.pem";
    ASSERT_EQ(g_tls_t::load_cer(certs_.server.c_str(), certs_.server.c_str(), G_TLS_MODE_SERVER), 0);
    // The rows build on each other: "384" is stored first, and the four refused texts after it
    // must leave that value alone. "25" is the beginning of "256" and "5210" extends "521", so
    // matching only part of the text would show up here.
    struct bits_case {
        const char* text;
        int result;
        G_TLS_MIN_BITS_EC_E stored;
        std::vector<int> groups;
    } cases[] = {
        {"384", 0, G_TLS_MIN_BITS_EC_384, {NID_secp384r1, NID_X448, NID_secp521r1}},
        {"257", -1, G_TLS_MIN_BITS_EC_384, {}},
        {"25", -1, G_TLS_MIN_BITS_EC_384, {}},
        {"5210", -1, G_TLS_MIN_BITS_EC_384, {}},
        {"", -1, G_TLS_MIN_BITS_EC_384, {}},
        {"521", 0, G_TLS_MIN_BITS_EC_521, {NID_secp521r1}},
        {"448", 0, G_TLS_MIN_BITS_EC_448, {NID_X448, NID_secp521r1}},
        {"256", 0, G_TLS_MIN_BITS_EC_256, {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1}},
    };
    // Plain library peers for each of our contexts.
    SSL_CTX* any_client = SSL_CTX_new(TLS_client_method());
    SSL_CTX* any_server = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(any_server, certs_.server.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(any_server, certs_.server.c_str(), SSL_FILETYPE_PEM), 1);
    for (const bits_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g_tls_t::set_min_bits_ec(c.text), c.result);
        EXPECT_EQ(g_tls_t::min_bits_ec, c.stored);
        // Refused rows list no groups, and groups[0] or back() must not be used on an empty
        // vector.
        if (c.groups.empty()) continue;
        // Our server prefers its own first group; our client offers its first.
        EXPECT_EQ(negotiated_group(g_tls_t::ctx_server, any_client), c.groups[0]);
        EXPECT_EQ(negotiated_group(any_server, g_tls_t::ctx_client), c.groups[0]);
        // A peer limited to the last group still finds it; one limited to a
        // group outside the policy finds nothing in common.
        SSL_CTX* last_only = SSL_CTX_new(TLS_client_method());
        // For "384" this peer offers only secp521r1, so the handshake succeeds only if our server
        // accepts more than its first choice. For "521" the first and last group are the same.
        SSL_CTX_set1_groups(last_only, &c.groups.back(), 1);
        EXPECT_EQ(negotiated_group(g_tls_t::ctx_server, last_only), c.groups.back());
        SSL_CTX_free(last_only);
        SSL_CTX* outside = SSL_CTX_new(TLS_client_method());
        // No row contains this group, so the handshake must fail and the helper returns 0.
        SSL_CTX_set1_groups_list(outside, "ffdhe2048");
        EXPECT_EQ(negotiated_group(g_tls_t::ctx_server, outside), 0);
        SSL_CTX_free(outside);
    }
    SSL_CTX_free(any_client);
    SSL_CTX_free(any_server);
    // The number is refused and must leave the 256 stored by the last row.
    EXPECT_EQ(g_tls_t::set_min_bits_ec((G_TLS_MIN_BITS_EC_E)4), -1);
    EXPECT_EQ(g_tls_t::min_bits_ec, G_TLS_MIN_BITS_EC_256);
    g_tls_t::free_ctx();
    // Without contexts the value is kept but nothing could take it.
    EXPECT_EQ(g_tls_t::set_min_bits_ec(G_TLS_MIN_BITS_EC_448), -1);
}

// Follows the answer through three states: no certificate, a valid one and an expired one. Only
// the valid one may match, and only for a name it covers.
TEST_F(TlsContext, CheckHost) {
    EXPECT_FALSE(g_tls_t::check_host("localhost", 9));
    ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    ASSERT_EQ(g_tls_t::load_cer(certs_.server.c_str(), certs_.server.c_str(), G_TLS_MODE_SERVER), 0);
    EXPECT_TRUE(g_tls_t::check_host("localhost", 9));
    // The length 9 covers just "localhost", so the rest of the string must not be looked at.
    EXPECT_TRUE(g_tls_t::check_host("localhost.example", 9));  // only the given length counts
    EXPECT_FALSE(g_tls_t::check_host("example.org", 11));
    g_tls_t::free_ctx();
    ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    // The expiry line is printed even with show_errors off; capturing it keeps it out of the test
    // output.
    capture out(&stdout);
    out.start();
    ASSERT_EQ(g_tls_t::load_cer(certs_.expired.c_str(), certs_.expired.c_str(), G_TLS_MODE_SERVER), 0);
    out.stop();
    EXPECT_FALSE(g_tls_t::check_host("localhost", 9));  // not offered for an expired certificate
}

// After the first free_ctx the pointers and flags must be cleared, since the second call works
// from the same static members.
TEST_F(TlsContext, FreeTwiceIsHarmless) {
    ASSERT_EQ(g_tls_t::init_ctx((G_TLS_MODE_E)3), 0);
    ASSERT_EQ(g_tls_t::load_cer(certs_.server.c_str(), certs_.server.c_str(), G_TLS_MODE_SERVER), 0);
    EXPECT_TRUE(g_tls_t::server_valid && g_tls_t::client_valid && g_tls_t::cert_valid);
    g_tls_t::free_ctx();
    g_tls_t::free_ctx();
    EXPECT_FALSE(g_tls_t::server_valid || g_tls_t::client_valid || g_tls_t::cert_valid);
    EXPECT_EQ(g_tls_t::ctx_server, nullptr);
    EXPECT_EQ(g_tls_t::ctx_client, nullptr);
    // And the server side can be set up again afterwards.
    ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    // This call passes no names, so it relies on the ones stored by the earlier load, which must
    // have survived both calls of free_ctx.
    EXPECT_EQ(g_tls_t::load_cer(G_TLS_MODE_SERVER), 0);
}

}  // namespace
