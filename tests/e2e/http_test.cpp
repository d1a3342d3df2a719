// The WebSocket port as a browser meets it: plain HTTP requests get the web
// console or an error and the connection closes; upgrades from a foreign
// page are refused. Nothing of either ever reaches the COM side, which a
// plain client's marker behind each case shows.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// Between the pieces of a split request: long enough that each one is a
// receive of its own on the far side.
constexpr int kSegmentGapMs = 60;

struct http_reply {
    bool closed = false;  // the program ended the connection
    std::string raw;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name; `found` tells whether it came.
    std::string header(const std::string& name, bool* found = nullptr) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
                if (found) *found = true;
                return h.second;
            }
        if (found) *found = false;
        return std::string();
    }
    bool has(const std::string& name) const {
        bool found = false;
        header(name, &found);
        return found;
    }
};

// Status line, header lines and the rest as the body. False when the
// response has no complete header block.
bool parse_reply(http_reply& r) {
    size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos || r.raw.compare(0, 9, "HTTP/1.1 ") != 0 || r.raw.size() < 12) return false;
    r.status = atoi(r.raw.substr(9, 3).c_str());
    size_t at = r.raw.find("\r\n") + 2;
    while (at < end + 2) {
        size_t eol = r.raw.find("\r\n", at);
        std::string line = r.raw.substr(at, eol - at);
        size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers.emplace_back(line.substr(0, colon), line.substr(v));
        at = eol + 2;
    }
    r.body = r.raw.substr(end + 4);
    return true;
}

bool connect_client(stream& s, int port, bool tls) {
    if (!s.connect(port, kWait)) return false;
    int one = 1;
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return !tls || s.start_tls(kWait);
}

// Sends the pieces with a pause between them and reads until the program
// closes the connection.
http_reply http_exchange(int port, bool tls, const std::vector<std::string>& segments) {
    http_reply r;
    stream s;
    if (!connect_client(s, port, tls)) return r;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kSegmentGapMs));
        if (!s.send_all(segments[i], kWait)) break;
    }
    r.closed = s.wait_closed(kWait, &r.raw);
    parse_reply(r);
    return r;
}

// A plain client's marker reaches COM right behind what came before: had
// any byte of the cases before it reached COM, it would show in between.
void expect_com_holds(bridge& b, std::string& want, const std::string& marker) {
    stream s;
    ASSERT_TRUE(b.connect_ready(s, marker)) << b.describe();
    want += marker;
    EXPECT_EQ(b.com.data(), want);
    s.close();
}

// ---- plain HTTP requests ----

struct http_case {
    const char* name;
    std::vector<std::string> segments;
    int status;
    const char* type;  // Content-Type of a served body; null: an error text
    bool gzip;         // one of the embedded files, asked for with Accept-Encoding: gzip
    bool head;         // HEAD: the length of a GET, no body
};

const std::string kHost = "Host: 127.0.0.1\r\n";
const char* const kHtml = "text/html; charset=utf-8";
const char* const kText = "text/plain; charset=utf-8";

std::string padding_header(size_t n) { return "X-Padding: " + std::string(n, 'p') + "\r\n"; }

std::vector<http_case> http_cases() {
    return {
        {"get_page", {"GET / HTTP/1.1\r\n" + kHost + "\r\n"}, 200, kHtml, false, false},
        {"head_page", {"HEAD / HTTP/1.1\r\n" + kHost + "\r\n"}, 200, kHtml, false, true},
        {"get_script",
         {"GET /console.js HTTP/1.1\r\n" + kHost + "\r\n"},
         200,
         "text/javascript; charset=utf-8",
         false,
         false},
        {"get_style", {"GET /console.css HTTP/1.1\r\n" + kHost + "\r\n"}, 200, "text/css; charset=utf-8", false, false},
        {"get_icon", {"GET /favicon.svg HTTP/1.1\r\n" + kHost + "\r\n"}, 200, "image/svg+xml", false, false},
        {"get_info", {"GET /info HTTP/1.1\r\n" + kHost + "\r\n"}, 200, kText, false, false},
        {"head_script",
         {"HEAD /console.js HTTP/1.1\r\n" + kHost + "\r\n"},
         200,
         "text/javascript; charset=utf-8",
         false,
         true},
        {"query_dropped",
         {"GET /console.js?v=2#x HTTP/1.1\r\n" + kHost + "\r\n"},
         200,
         "text/javascript; charset=utf-8",
         false,
         false},
        {"absolute_form",
         {"GET http://127.0.0.1/console.css HTTP/1.1\r\n" + kHost + "\r\n"},
         200,
         "text/css; charset=utf-8",
         false,
         false},
        {"browser_like",
         {"GET / HTTP/1.1\r\n" + kHost +
          "Connection: keep-alive\r\nAccept: text/html\r\n"
          "Accept-Encoding: gzip, deflate\r\nUser-Agent: Mozilla/5.0\r\n\r\n"},
         200,
         kHtml,
         true,
         false},
        // An Upgrade header without "Connection: upgrade" asks for no upgrade.
        {"upgrade_without_connection",
         {"GET / HTTP/1.1\r\n" + kHost + "Upgrade: websocket\r\n\r\n"},
         200,
         kHtml,
         false,
         false},
        {"http10_no_host", {"GET / HTTP/1.0\r\n\r\n"}, 200, kHtml, false, false},
        {"bare_line_feeds", {"GET /info HTTP/1.0\n\n"}, 200, kText, false, false},
        {"near_the_limit",
         {"GET /info HTTP/1.1\r\n" + kHost + padding_header(8000) + "\r\n"},
         200,
         kText,
         false,
         false},
        {"not_found", {"GET /nope HTTP/1.1\r\n" + kHost + "\r\n"}, 404, nullptr, false, false},
        {"not_found_head", {"HEAD /nope HTTP/1.1\r\n" + kHost + "\r\n"}, 404, nullptr, false, true},
        {"not_found_traversal", {"GET /../console.js HTTP/1.1\r\n" + kHost + "\r\n"}, 404, nullptr, false, false},
        {"post_with_body",
         {"POST / HTTP/1.1\r\n" + kHost + "Content-Type: text/plain\r\nContent-Length: 6\r\n\r\nINJECT"},
         405,
         nullptr,
         false,
         false},
        {"post_body_later",
         {"POST /info HTTP/1.1\r\n" + kHost + "Content-Length: 12\r\n\r\n", "INJECT-LATER"},
         405,
         nullptr,
         false,
         false},
        {"post_large_body",
         {"POST / HTTP/1.1\r\n" + kHost + "Content-Length: 262144\r\n\r\n" + std::string(262144, 'B')},
         405,
         nullptr,
         false,
         false},
        // An upgrade asked with a method that cannot carry one.
        {"post_upgrade",
         {"POST / HTTP/1.1\r\n" + kHost +
          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\nINJECT"},
         405,
         nullptr,
         false,
         false},
        {"put", {"PUT /info HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc"}, 405, nullptr, false, false},
        {"options", {"OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n"}, 405, nullptr, false, false},
        {"delete", {"DELETE / HTTP/1.1\r\n" + kHost + "\r\n"}, 405, nullptr, false, false},
        {"missing_host", {"GET / HTTP/1.1\r\n\r\n"}, 400, nullptr, false, false},
        {"two_hosts", {"GET / HTTP/1.1\r\n" + kHost + kHost + "\r\n"}, 400, nullptr, false, false},
        {"version_2", {"GET / HTTP/2.0\r\n" + kHost + "\r\n"}, 400, nullptr, false, false},
        {"header_without_colon", {"GET / HTTP/1.1\r\n" + kHost + "Broken header\r\n\r\n"}, 400, nullptr, false, false},
        {"folded_header", {"GET / HTTP/1.1\r\n" + kHost + "X-A: 1\r\n  folded\r\n\r\n"}, 400, nullptr, false, false},
        {"oversized", {"GET / HTTP/1.1\r\n" + kHost + padding_header(9000) + "\r\n"}, 431, nullptr, false, false},
        {"oversized_in_pieces",
         {"GET / HTTP/1.1\r\n" + kHost, padding_header(3000), padding_header(3000), padding_header(3000), "\r\n"},
         431,
         nullptr,
         false,
         false},
        {"split",
         {"GE", "T /console.css HT", "TP/1.1\r\nHo", "st: 127.0.0.1\r", "\n", "\r\n"},
         200,
         "text/css; charset=utf-8",
         false,
         false},
        {"split_gzip", {"GET / HTTP/1.1\r\n", kHost, "Accept-Encoding: gzip\r\n", "\r\n"}, 200, kHtml, true, false},
        {"split_post",
         {"PO", "ST / HTTP/1.1\r\n", kHost + "Content-Length: 5\r\n\r", "\n", "SPLIT"},
         405,
         nullptr,
         false,
         false},
    };
}

// The headers every answer carries, and the ones its status asks for.
void expect_reply(const http_case& c, const http_reply& r) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(r.headers.empty()) << "no HTTP response: '" << r.raw.substr(0, 200) << "'";
    EXPECT_TRUE(r.closed) << "the connection stayed open";
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, r.raw.find("\r\n"));
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    const std::string policy = r.header("Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(r.header("Content-Type"), c.type ? c.type : kText);
    EXPECT_EQ(r.has("Allow"), c.status == 405);
    if (c.status == 405) {
        EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    }
    EXPECT_EQ(r.header("Content-Encoding"), c.gzip ? "gzip" : "");

    bool has_length = false;
    const std::string length = r.header("Content-Length", &has_length);
    ASSERT_TRUE(has_length);
    if (c.head) {
        EXPECT_TRUE(r.body.empty()) << r.body.size() << " body bytes after HEAD";
        EXPECT_GT(atol(length.c_str()), 0);
        return;
    }
    EXPECT_EQ(length, std::to_string(r.body.size()));
    if (c.gzip) {
        EXPECT_EQ(r.body.compare(0, 2, "\x1f\x8b"), 0) << "not a gzip stream";
    }
    if (c.status != 200) {
        EXPECT_EQ(r.body.compare(0, 4, std::to_string(c.status) + " "), 0) << r.body;
    }
}

struct transport_case {
    const char* name;
    bool tls;
    std::vector<std::string> args;
};

class HttpTable : public ::testing::TestWithParam<transport_case> {};

// Every request of the table on one program, each followed by a plain
// client whose marker must be all that COM got since the last one.
TEST_P(HttpTable, AnsweredClosedAndKeptFromCom) {
    const bool tls = GetParam().tls;
    bridge b;
    if (tls) b.install_cert();
    ASSERT_TRUE(b.start_server(GetParam().args)) << b.describe();

    std::string want;
    std::string page_length;
    int i = 0;
    for (const http_case& c : http_cases()) {
        http_reply r = http_exchange(b.port, tls, c.segments);
        expect_reply(c, r);
        // HEAD tells the length that GET sends.
        if (std::string(c.name) == "get_page") page_length = r.header("Content-Length");
        if (std::string(c.name) == "head_page") {
            EXPECT_EQ(r.header("Content-Length"), page_length);
        }
        if (std::string(c.name) == "get_info") {
            EXPECT_EQ(r.body, "FIFO " + b.dir.file("com")) << r.body;
        }
        expect_com_holds(b, want, "marker-" + std::to_string(i++) + ";");
    }

    // Still a WebSocket server afterwards.
    ws_client ws;
    ASSERT_TRUE(connect_client(ws.s, b.port, tls));
    ASSERT_TRUE(ws.handshake(kWait)) << ws.response << b.describe();
    ASSERT_TRUE(ws.send_text("ws-after-table", kWait));
    ASSERT_TRUE(b.com.wait_for("ws-after-table")) << b.describe();
    want += "ws-after-table";
    EXPECT_EQ(b.com.data(), want);
}

// Small packets leave the request its full room all the same.
INSTANTIATE_TEST_SUITE_P(E2E, HttpTable,
                         ::testing::Values(transport_case{"plain", false, {"-w"}}, transport_case{"tls", true, {"-w"}},
                                           transport_case{"small_packets", false, {"-w", "-L", "1472"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request that never ends holds its slot until the handshake deadline
// (10 s), not for ever, and meanwhile others are served.
TEST(E2EHttp, UnfinishedRequestIsDroppedAtTheDeadline) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream stalled;
    ASSERT_TRUE(connect_client(stalled, b.port, false));
    ASSERT_TRUE(stalled.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Stall: ", kWait));
    const auto t0 = std::chrono::steady_clock::now();

    std::string want;
    expect_com_holds(b, want, "while-stalled;");
    std::string got;
    EXPECT_TRUE(stalled.wait_closed(15000, &got)) << "still open after 15 s";
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GT(waited.count(), 8000) << "closed before the deadline";
    EXPECT_TRUE(got.empty() || got.compare(0, 9, "HTTP/1.1 ") == 0) << got;
    expect_com_holds(b, want, "after-stall;");
}

// A request line trickled a byte at a time, never pausing long enough to
// be served raw, gets no more than the handshake's 10 s: then it is the
// byte stream it still may be, as on a plain port.
class E2ETrickledRequestLine : public ::testing::TestWithParam<bool> {};

TEST_P(E2ETrickledRequestLine, EndsAtTheDeadline) {
    const bool tls = GetParam();
    bridge b;
    if (tls) b.install_cert();
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream s;
    ASSERT_TRUE(connect_client(s, b.port, tls)) << b.describe();
    ASSERT_TRUE(s.send_all("GET /", kWait));
    const auto t0 = std::chrono::steady_clock::now();
    // Ten times the deadline would be 100 s; 30 s is three, and far below
    // what the line's length limit allows (8 KiB at this pace).
    bool reached = false;
    for (int i = 0; i < 100 && !reached; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!s.send_all("a", kWait)) break;
        reached = b.com.data().find("GET /a") != std::string::npos;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(reached) << "still held as a request line after " << waited.count() << " ms\n" << b.describe();
    EXPECT_GT(waited.count(), 8000) << "given up before the deadline";
    // From there on it is served as a byte stream.
    ASSERT_TRUE(s.send_all("-then-raw", kWait));
    EXPECT_TRUE(b.com.wait_for("a-then-raw")) << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, E2ETrickledRequestLine, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "tls" : "plain"); });

// As many trickled request lines as there are slots, under --auth: at the
// deadline each is the byte stream it still may be, which has no login, so
// each is cut; nothing of them reaches COM, and a login gets in after them.
TEST_P(E2ETrickledRequestLine, AFullHouseIsCutAtTheDeadlineAndALoginGetsIn) {
    const bool tls = GetParam();
    bridge b;
    if (tls) b.install_cert();
    const std::string users = b.dir.file("users");
    {
        // alice's "secret", as `openssl passwd -6 -salt abcdefgh secret` prints it.
        std::ofstream f(users);
        f << "alice:rw:$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/"
             "1GM/O6IND4WQhG.\n";
    }
    ASSERT_TRUE(b.start_server({"-w", "--auth", users})) << b.describe();
    constexpr int kSlots = 31;
    using clock = std::chrono::steady_clock;
    std::vector<stream> trickled(kSlots);
    std::vector<clock::time_point> since(kSlots);
    // The trickle thread takes over each connection once it is open
    // (connecting the next ones may take seconds under a sanitizer, longer
    // than a pause may last).
    std::mutex lock;
    int handed = 0;
    std::atomic<bool> failed{false};
    int open = kSlots;
    int64_t first_cut_ms = -1;  // from the connection's own start
    std::thread trickle([&] {
        std::vector<bool> cut(kSlots, false);
        // A byte to each every 0.3 s, bounded at three times the deadline
        // after the last one came.
        for (int after = 0; after < 100 && open > 0 && !failed;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int n;
            {
                std::lock_guard<std::mutex> g(lock);
                n = handed;
            }
            if (n == kSlots) ++after;
            for (int i = 0; i < n; ++i) {
                if (cut[i]) continue;
                // The program's end of the connection, whatever TLS records
                // came before it.
                pollfd p = {trickled[i].fd(), POLLRDHUP, 0};
                const bool ended = poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
                if (ended || !trickled[i].send_all("a", kWait)) {
                    cut[i] = true;
                    --open;
                    const int64_t ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since[i]).count();
                    if (first_cut_ms < 0 || ms < first_cut_ms) first_cut_ms = ms;
                }
            }
        }
    });
    for (int i = 0; i < kSlots && !failed; ++i) {
        since[i] = clock::now();
        if (!connect_client(trickled[i], b.port, tls) || !trickled[i].send_all("GET /", kWait)) {
            failed = true;
            break;
        }
        std::lock_guard<std::mutex> g(lock);
        handed = i + 1;
    }
    trickle.join();
    ASSERT_FALSE(failed) << "could not open them all\n" << b.describe();
    EXPECT_EQ(open, 0) << "still held 30 s after the last came\n" << b.describe();
    EXPECT_GT(first_cut_ms, 8000) << "cut before the deadline" << b.describe();
    EXPECT_TRUE(b.proc.wait_out("refused: not authenticated", kWait, kSlots)) << b.describe();
    EXPECT_EQ(b.com.data(), "");

    stream login;
    ASSERT_TRUE(connect_client(login, b.port, tls)) << b.describe();
    ASSERT_TRUE(login.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n",
                               kWait));  // alice:secret
    std::string got;
    login.wait_closed(kWait, &got);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200) << b.describe();
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

// ---- WebSocket upgrades and the origin check ----

const char* const kListed = "http://listed.example:8000,https://second.example";
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
// The older draft's example request: its keys and eight body bytes, and
// the answer they give.
constexpr char kDraftKey1[] = "4 @1  46546xW%0l 1 5";
constexpr char kDraftKey2[] = "12998 5 Y3 1  .P00";
constexpr char kDraftBody[] = "^n:ds[4U";
constexpr char kDraftAnswer[] = "8jKS'y:G*Co,Wxa-";

struct origin_case {
    const char* name;
    bool draft;
    const char* origin;  // null: no Origin header; {P} is the port, {Q} the next one
    const char* host;    // null: 127.0.0.1:{P}
    bool accepted;
};

std::string with_ports(const char* text, int port) {
    std::string s = text;
    for (size_t at; (at = s.find("{P}")) != std::string::npos;) s.replace(at, 3, std::to_string(port));
    for (size_t at; (at = s.find("{Q}")) != std::string::npos;) s.replace(at, 3, std::to_string(port + 1));
    return s;
}

std::string upgrade_request(const origin_case& c, int port) {
    std::string req = "GET / HTTP/1.1\r\nHost: " + with_ports(c.host ? c.host : "127.0.0.1:{P}", port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (c.origin) req += "Origin: " + with_ports(c.origin, port) + "\r\n";
    if (c.draft)
        return req + "Sec-WebSocket-Key1: " + kDraftKey1 + "\r\nSec-WebSocket-Key2: " + kDraftKey2 + "\r\n\r\n" +
               kDraftBody;
    return req + "Sec-WebSocket-Key: " + kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::vector<origin_case> origin_cases() {
    return {
        {"no_origin", false, nullptr, nullptr, true},
        {"same_origin", false, "http://127.0.0.1:{P}", nullptr, true},
        {"same_origin_by_name", false, "http://localhost:{P}", "localhost:{P}", true},
        {"listed_first", false, "http://listed.example:8000", nullptr, true},
        {"listed_second", false, "https://second.example", nullptr, true},
        {"other_port", false, "http://127.0.0.1:{Q}", nullptr, false},
        {"default_port", false, "http://127.0.0.1", nullptr, false},
        {"listed_prefix", false, "http://listed.example:80", nullptr, false},
        {"listed_other_case", false, "HTTP://LISTED.EXAMPLE:8000", nullptr, false},
        {"listed_other_scheme", false, "https://listed.example:8000", nullptr, false},
        {"file_page", false, "null", nullptr, false},
        {"userinfo_trick", false, "http://127.0.0.1:{P}@evil.example", nullptr, false},
        {"draft_same_origin", true, "http://127.0.0.1:{P}", nullptr, true},
        {"draft_listed", true, "https://second.example", nullptr, true},
        {"draft_other_port", true, "http://127.0.0.1:{Q}", nullptr, false},
        {"draft_file_page", true, "null", nullptr, false},
    };
}

// Each request goes with a frame in the same segment: an accepted one
// delivers it to COM, a refused one must not. An accepted draft request is
// checked by its answer alone.
TEST(E2EOrigin, UpgradeRefusedUnlessSameOriginOrListed) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "--origin", kListed})) << b.describe();
    std::string want;
    int i = 0;
    for (const origin_case& c : origin_cases()) {
        SCOPED_TRACE(c.name);
        const std::string origin = c.origin ? with_ports(c.origin, b.port) : "";
        const std::string payload = std::string("ws-") + c.name + ";";
        const std::string refused_line = "  origin refused: " + origin + "\n";
        const size_t refused_before = b.proc.count_out(refused_line);

        stream s;
        ASSERT_TRUE(connect_client(s, b.port, false));
        const bool with_frame = !(c.draft && c.accepted);
        ASSERT_TRUE(s.send_all(upgrade_request(c, b.port) + (with_frame ? ws_frame(0x81, payload) : ""), kWait));
        std::string got;
        if (c.accepted) {
            const std::string head_end = "\r\n\r\n";
            while (got.find(head_end) == std::string::npos ||
                   got.size() < got.find(head_end) + 4 + (c.draft ? 16 : 0)) {
                char buf[4096];
                long n = s.recv_some(buf, sizeof buf, kWait);
                ASSERT_GT(n, 0) << "no complete answer: '" << got << "'\n" << b.describe();
                got.append(buf, size_t(n));
            }
            EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 101 "), 0) << got;
            if (c.draft) {
                EXPECT_EQ(got.substr(got.find(head_end) + 4, 16), kDraftAnswer);
            }
            if (!c.draft) {
                EXPECT_TRUE(b.com.wait_for(payload)) << b.describe();
                want += payload;
            }
            s.close();
        } else {
            EXPECT_TRUE(s.wait_closed(kWait, &got)) << b.describe();
            EXPECT_EQ(got.compare(0, 24, "HTTP/1.1 403 Forbidden\r\n"), 0) << got;
            EXPECT_TRUE(b.proc.wait_out(refused_line, kWait, refused_before + 1)) << b.describe();
            const std::string out = b.proc.out();
            const size_t line = out.rfind(refused_line);
            EXPECT_TRUE(line != std::string::npos && line >= 12 && out.compare(line - 12, 10, "!! server_") == 0 &&
                        (line == 12 || out[line - 13] == '\n'))
                << "not a line of its own: " << b.describe();
        }
        expect_com_holds(b, want, "marker-" + std::to_string(i++) + ";");
    }
}

}  // namespace
}  // namespace tarvelin_test
