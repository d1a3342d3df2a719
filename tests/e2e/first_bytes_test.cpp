// A connection's first bytes, however late they come: a ClientHello or an
// HTTP request line never reaches the COM side. Before the client got
// anything it is served as if the bytes had come in time, after that it is
// closed with one line; a byte stream that only looks like a request at
// first is served raw and loses nothing.
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

using std::chrono::milliseconds;

// Longer than the half second after which a silent client is served raw.
constexpr int kLateMs = 700;

void pause_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// What the client reads until the program closes the connection.
std::string read_to_close(stream& s) {
    std::string got;
    s.wait_closed(kWait, &got);
    return got;
}

// COM bytes reach the client: it is being served.
::testing::AssertionResult served(bridge& b, stream& s, const std::string& text) {
    if (b.com.write(text) != 0) return ::testing::AssertionFailure() << "COM write";
    return next_bytes(s, text);
}

// ---- byte streams that begin like a request ----

struct raw_case {
    const char* name;
    std::vector<std::string> pieces;  // sent with a pause of kLateMs between them
};

std::vector<raw_case> raw_cases() {
    return {
        {"hello_word", {"HELLO raw\r\n"}},
        {"hello_paused", {"HELLO ", "raw\r\n"}},
        {"at_command", {"AT+CSQ\r\n"}},
        {"at_blank", {"AT +CSQ\r"}},
        {"two_blanks", {"GET  / HTTP/1.1\r\n\r\n"}},
        {"no_version", {"GET /\r\n"}},
        {"control_in_target", {std::string("GET /a\x01 HTTP/1.1\r\n")}},
        {"lower_case", {"get / HTTP/1.1\r\n\r\n"}},
        {"record_type_only", {std::string("\x16\x03"), std::string("\x01\x02\x03\x04rest")}},
    };
}

class E2EFirstBytesRaw : public ::testing::TestWithParam<bool> {};

// Each case on one program, each one's bytes the only ones COM got since.
TEST_P(E2EFirstBytesRaw, ServedRawLosingNothing) {
    const bool ws = GetParam();
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server(ws ? std::vector<std::string>{"-w"} : std::vector<std::string>{})) << b.describe();
    std::string want;
    size_t ended = 0;
    for (const raw_case& c : raw_cases()) {
        SCOPED_TRACE(c.name);
        // A new client joins where an attached one stands: the last case's
        // client must be gone, or it could be handed that one's last block.
        ASSERT_TRUE(b.proc.wait_out(".fin", kWait, ended)) << b.describe();
        stream s;
        ASSERT_TRUE(s.connect(b.port, kWait));
        std::string all;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) pause_ms(kLateMs);
            ASSERT_TRUE(s.send_all(c.pieces[i], kWait));
            all += c.pieces[i];
        }
        want += all;
        EXPECT_TRUE(b.com.wait_size(want.size())) << b.describe();
        EXPECT_EQ(b.com.data(), want);
        EXPECT_TRUE(served(b, s, std::string("back-") + c.name));
        ++ended;
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EFirstBytesRaw, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "websocket" : "plain"); });

// A record header cut after two bytes holds the client half a second, not
// the handshake's ten: then the stream flows, the two bytes still held.
TEST(E2EFirstBytes, CutRecordHeaderWaitsHalfASecond) {
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.send_all(std::string("\x16\x03"), kWait));
    ASSERT_TRUE(b.proc.wait_out("active 01/", kWait)) << b.describe();
    EXPECT_TRUE(served(b, s, "stream")) << b.describe();
    const auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Far below the handshake deadline, which is what it must not wait for.
    EXPECT_LT(ms, 9000);
    EXPECT_EQ(b.com.data(), "");
    // The sixth byte is no ClientHello's: everything goes to COM.
    ASSERT_TRUE(s.send_all(std::string("\x03\x00\x10\x02", 4), kWait));
    EXPECT_TRUE(b.com.wait_size(6)) << b.describe();
    EXPECT_EQ(b.com.data(), std::string("\x16\x03\x03\x00\x10\x02", 6));
}

// ---- a late ClientHello ----

struct late_tls_case {
    const char* name;
    bool ws;
    int max_version;
};

class E2ELateHello : public ::testing::TestWithParam<late_tls_case> {};

TEST_P(E2ELateHello, ServedAsTlsWhenNothingWasSentYet) {
    const late_tls_case& c = GetParam();
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server(c.ws ? std::vector<std::string>{"-w"} : std::vector<std::string>{})) << b.describe();
    ws_client client;
    ASSERT_TRUE(client.s.connect(b.port, kWait));
    ASSERT_TRUE(b.proc.wait_out("active 01/", kWait));
    pause_ms(kLateMs);
    ASSERT_TRUE(client.s.start_tls(kWait, c.max_version)) << b.describe();
    if (c.ws) {
        // And its request late as well, after the handshake.
        pause_ms(kLateMs);
        ASSERT_TRUE(client.handshake(kWait)) << client.response << b.describe();
        ASSERT_TRUE(client.send_text("late-secure", kWait));
    } else {
        ASSERT_TRUE(client.s.send_all("late-secure", kWait));
    }
    EXPECT_TRUE(b.com.wait_for("late-secure")) << b.describe();
    EXPECT_EQ(b.com.data(), "late-secure");
    ASSERT_EQ(b.com.write("back"), 0);
    std::string got;
    EXPECT_TRUE(c.ws ? client.recv_payload(got, 4, kWait) : client.s.recv_exact(got, 4, kWait)) << b.describe();
    EXPECT_EQ(got, "back");
}

TEST_P(E2ELateHello, ClosedWhenTheStreamHadBegun) {
    const late_tls_case& c = GetParam();
    bridge b;
    b.install_cert();
    ASSERT_TRUE(b.start_server(c.ws ? std::vector<std::string>{"-w"} : std::vector<std::string>{})) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(served(b, s, "early")) << b.describe();
    EXPECT_FALSE(s.start_tls(kWait, c.max_version));
    EXPECT_TRUE(b.proc.wait_out("  TLS ClientHello after the stream began: closed\n", kWait)) << b.describe();
    EXPECT_EQ(b.proc.count_out("TLS ClientHello after the stream began"), 1u);
    EXPECT_EQ(b.com.data(), "");
}

INSTANTIATE_TEST_SUITE_P(E2E, E2ELateHello,
                         ::testing::Values(late_tls_case{"plain_port", false, 0},
                                           late_tls_case{"plain_port_tls12", false, TLS1_2_VERSION},
                                           late_tls_case{"websocket_tls12", true, TLS1_2_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a late HTTP request ----

const std::string kGet = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct late_http_case {
    const char* name;
    bool tls;
    std::vector<std::string> pieces;  // the first after kLateMs, then with kLateMs between them
};

class E2ELateRequest : public ::testing::TestWithParam<late_http_case> {};

TEST_P(E2ELateRequest, AnsweredWhenNothingWasSentYet) {
    const late_http_case& c = GetParam();
    bridge b;
    if (c.tls) b.install_cert();
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    if (c.tls) {
        ASSERT_TRUE(s.start_tls(kWait, TLS1_2_VERSION)) << b.describe();
    }
    for (const std::string& piece : c.pieces) {
        pause_ms(kLateMs);
        ASSERT_TRUE(s.send_all(piece, kWait));
    }
    const std::string got = read_to_close(s);
    EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << got << b.describe();
    EXPECT_EQ(b.com.data(), "");
}

INSTANTIATE_TEST_SUITE_P(
    E2E, E2ELateRequest,
    ::testing::Values(late_http_case{"plain", false, {kGet}}, late_http_case{"tls12", true, {kGet}},
                      late_http_case{
                          "paused_in_the_line", false, {"GET /in", "fo HTTP/1.1\r\n", "Host: 127.0.0.1\r\n\r\n"}},
                      late_http_case{"tls12_paused", true, {"GE", "T /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(E2ELateRequest, ClosedWhenTheStreamHadBegun) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(served(b, s, "early")) << b.describe();
    ASSERT_TRUE(s.send_all(kGet, kWait));
    EXPECT_EQ(read_to_close(s), "");
    EXPECT_TRUE(b.proc.wait_out("  HTTP request after the stream began: closed\n", kWait)) << b.describe();
    EXPECT_EQ(b.com.data(), "");
}

// ---- HTTP on a byte-stream port ----

const std::string kPost =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nINJECT";

// A page's no-cors POST to the port: closed unserved, nothing to COM; in
// time, late, or after the stream began.
TEST(E2EPlainPort, HttpRequestIsClosedUnserved) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    const std::string line = "  HTTP request on a byte-stream port: closed\n";
    struct {
        const char* name;
        int delay_ms;
        bool after_stream;
    } const rows[] = {{"in_time", 0, false}, {"late", kLateMs, false}, {"after_the_stream_began", 0, true}};
    size_t lines = 0;
    size_t ended = 0;
    std::string want;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The last row's two connections gone first: COM bytes written
        // while one of them is still a reader are read for it alone.
        ASSERT_TRUE(ended == 0 || b.proc.wait_out(".fin", kWait, ended)) << b.describe();
        ended += 2;
        stream s;
        ASSERT_TRUE(s.connect(b.port, kWait));
        if (row.after_stream) {
            ASSERT_TRUE(served(b, s, "early")) << b.describe();
        }
        pause_ms(row.delay_ms);
        ASSERT_TRUE(s.send_all(kPost, kWait));
        EXPECT_EQ(read_to_close(s), "");
        EXPECT_TRUE(b.proc.wait_out(line, kWait, ++lines)) << b.describe();
        stream marker;
        const std::string m = std::string("marker-") + row.name + ";";
        ASSERT_TRUE(b.connect_ready(marker, m)) << b.describe();
        want += m;
        EXPECT_EQ(b.com.data(), want);
    }
    // curl's POST the same way.
    const std::string curl = find_on_path("curl");
    if (!curl.empty()) {
        const std::string cmd =
            curl + " -s -m 10 -o /dev/null --data INJECT http://127.0.0.1:" + std::to_string(b.port) + "/";
        EXPECT_NE(system(cmd.c_str()), -1);
        EXPECT_TRUE(b.proc.wait_out(line, kWait, ++lines)) << b.describe();
        stream marker;
        ASSERT_TRUE(b.connect_ready(marker, "marker-curl;")) << b.describe();
        want += "marker-curl;";
        EXPECT_EQ(b.com.data(), want);
    }
}

// --raw-http keeps the old way: the request is bytes for the device.
TEST(E2EPlainPort, RawHttpDeliversTheRequest) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--raw-http"})) << b.describe();
    stream s;
    ASSERT_TRUE(s.connect(b.port, kWait));
    ASSERT_TRUE(s.send_all(kPost, kWait));
    EXPECT_TRUE(b.com.wait_for(kPost)) << b.describe();
    EXPECT_EQ(b.com.data(), kPost);
    EXPECT_TRUE(served(b, s, "back"));
}

// ---- the certificate hint ----

TEST(E2ETlsHint, OneLineWhenThereIsNoCertificate) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    const std::string hint = "!! TLS clients are refused: there is no usable brantlow.pem in the working directory\n";
    EXPECT_EQ(b.proc.count_out(hint), 0u);
    for (int i = 0; i < 2; ++i) {
        stream s;
        ASSERT_TRUE(s.connect(b.port, kWait));
        EXPECT_FALSE(s.start_tls(kWait));
        EXPECT_TRUE(b.proc.wait_out(".fin", kWait, size_t(i + 1))) << b.describe();
    }
    EXPECT_EQ(b.proc.count_out(hint), 1u) << b.describe();
    stream plain;
    ASSERT_TRUE(b.connect_ready(plain, "plain-still;")) << b.describe();
}

// ---- the page without and with gzip ----

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(E2ECurl, PageAsItIsUnlessCompressedIsAsked) {
    const std::string curl = find_on_path("curl");
    if (curl.empty()) GTEST_SKIP() << "no curl";
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    const std::string url = " http://127.0.0.1:" + std::to_string(b.port) + "/";
    const std::string page = file_text(TARVELIN_WEB_DIR "/index.html");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(command_output(curl + " -s -m 10" + url), page);
    const std::string head = command_output(curl + " -s -m 10 -o /dev/null -D - --compressed" + url);
    EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
    EXPECT_EQ(command_output(curl + " -s -m 10 --compressed" + url), page);
    const std::string plain_head = command_output(curl + " -s -m 10 -o /dev/null -D -" + url);
    EXPECT_EQ(plain_head.find("Content-Encoding"), std::string::npos) << plain_head;
    EXPECT_EQ(b.com.data(), "");
}

}  // namespace
}  // namespace tarvelin_test
