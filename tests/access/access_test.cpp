// The access decisions a slot asks for, on a connection without TLS: what
// --plain makes of a client that did not authenticate, and a request when
// only certificates are asked for. Their console lines are captured.
#include "access/access.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "tls/tls.h"

namespace {

// Runs body with standard output in a wide memory stream; what it printed.
template <class F>
std::string captured(F body) {
    wchar_t* buf = nullptr;
    size_t len = 0;
    FILE* saved = stdout;
    FILE* mem = open_wmemstream(&buf, &len);
    stdout = mem;
    body();
    fflush(mem);
    stdout = saved;
    fclose(mem);
    std::string out;
    for (size_t i = 0; i < len; ++i) out += char(buf[i]);
    free(buf);
    return out;
}

struct admit_case {
    const char* what;
    bool listen, ca, datagram, authenticated;
    G_PLAIN_E plain;
    bool result;
    G_ROLE_E role;
    bool refused_line;
};

// A client starts with no role (ROLE_NONE shows it untouched); one with a
// certificate has the role its CN gave it.
const admit_case admit_cases[] = {
    {"no --client-ca: as it came", true, false, false, false, G_PLAIN_REFUSE, true, ROLE_NONE, false},
    {"client role: as it came", false, true, false, false, G_PLAIN_REFUSE, true, ROLE_NONE, false},
    {"the UDP server: as it came", true, true, true, false, G_PLAIN_REFUSE, true, ROLE_NONE, false},
    {"with a certificate: its role", true, true, false, true, G_PLAIN_REFUSE, true, ROLE_RO, false},
    {"--plain refuse", true, true, false, false, G_PLAIN_REFUSE, false, ROLE_NONE, true},
    {"--plain ro", true, true, false, false, G_PLAIN_RO, true, ROLE_RO, false},
    {"--plain rw", true, true, false, false, G_PLAIN_RW, true, ROLE_RW, false},
};

class Admit : public ::testing::TestWithParam<admit_case> {};

TEST_P(Admit, WhatPlainMakesOfTheClient) {
    const admit_case& c = GetParam();
    G_SETTINGS cfg;
    cfg.b_listen = c.listen;
    cfg.client_ca_file = c.ca ? "ca.pem" : nullptr;
    cfg.plain = c.plain;
    G_AUTH auth;
    std::atomic<bool> line_open{true};
    const G_ACCESS_SLOT a{cfg, auth, line_open, nullptr, 7};
    G_PEER_ID peer;
    peer.role = c.authenticated ? ROLE_RO : ROLE_NONE;
    peer.b_authenticated = c.authenticated;
    bool result = false;
    const std::string out = captured([&] { result = access_admit(a, c.datagram, peer); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(peer.role, c.role) << c.what;
    const std::string line = c.refused_line ? "\n!! server_07  refused: not authenticated (raw and telnet clients need "
                                              "--plain, or a client certificate with --client-ca)\n"
                                            : "";
    EXPECT_EQ(out, line) << c.what;
    EXPECT_EQ(line_open.load(), !c.refused_line) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Admit, ::testing::ValuesIn(admit_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Certificates only (no users file): a browser request is let through when
// it showed one or --plain lets it, else refused with a line.
TEST(CheckLogin, CertificatesOnly) {
    const char text[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const G_ACCESS_REQUEST req{text, sizeof(text) - 1, "h", 1, false};
    struct {
        bool authenticated;
        G_PLAIN_E plain;
        int result;
    } const rows[] = {
        {true, G_PLAIN_REFUSE, 1},
        {false, G_PLAIN_RO, 1},
        {false, G_PLAIN_RW, 1},
        {false, G_PLAIN_REFUSE, 0},
    };
    for (const auto& row : rows) {
        G_SETTINGS cfg;
        cfg.b_listen = true;
        cfg.client_ca_file = "ca.pem";
        cfg.plain = row.plain;
        G_AUTH auth;
        std::atomic<bool> line_open{true};
        const G_ACCESS_SLOT a{cfg, auth, line_open, nullptr, 3};
        g_tls_t tls;
        G_PEER_ID peer;
        peer.b_authenticated = row.authenticated;
        G_ACCESS_REPLY reply;
        int result = -1;
        const std::string out = captured([&] { result = access_check_login(a, tls, req, peer, reply); });
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(reply.n, 0u);
        EXPECT_EQ(out, row.result == 0 ? "\n!! server_03  refused: not authenticated\n" : "");
    }
}

// Outside the server role, or with neither --auth nor --client-ca, no
// request is asked for a login.
TEST(CheckLogin, NothingAskedWithoutLogins) {
    const char text[] = "GET / HTTP/1.1\r\n\r\n";
    const G_ACCESS_REQUEST req{text, sizeof(text) - 1, nullptr, 0, false};
    for (const bool listen : {false, true}) {
        G_SETTINGS cfg;
        cfg.b_listen = listen;
        if (!listen) cfg.auth_file = "users";
        G_AUTH auth;
        std::atomic<bool> line_open{true};
        g_tls_t tls;
        G_PEER_ID peer;
        G_ACCESS_REPLY reply;
        EXPECT_EQ(access_check_login({cfg, auth, line_open, nullptr, 0}, tls, req, peer, reply), 1);
        EXPECT_FALSE(access_required(cfg, false));
    }
}

}  // namespace
