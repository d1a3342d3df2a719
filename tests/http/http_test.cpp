// The web console's HTTP responder: a table of requests, each answered
// with its status and the headers every response carries, and the
// embedded files as they are or gzipped, as the client asks.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "http/http.h"

namespace {

// The /info text ask() passes when a test gives none. It must not be empty: the table's "info" row
// is a GET, and StatusAndHeaders demands a body there.
const char* const BRIDGING = "FIFO /tmp/com";

// One reply copied into strings, so that it stays valid after the G_HTTP_REPLY inside ask() has
// gone out of scope.
struct answer {
    int status;
    std::string head;
    std::string body;
};

// Sends one request through http_answer and copies the reply out. The request goes with its
// explicit size, so NUL bytes in a row reach the parser. too_long hands on what a caller reading a
// socket would know: that the request ran past the limit.
answer ask(const std::string& req, bool too_long = false, const char* bridging = BRIDGING) {
    G_HTTP_REPLY reply;
    answer a;
    a.status = http_answer(req.data(), req.size(), too_long, bridging, reply);
    a.head.assign(reply.head, reply.head_n);
    // With body_n at 0 the body pointer is not touched, whatever it holds; a.body then stays
    // empty, which is what the HEAD checks look for.
    if (reply.body_n > 0) a.body.assign(reply.body, reply.body_n);
    return a;
}

// The value of header `name` in a response head ("" when absent).
std::string header(const std::string& head, const std::string& name) {
    // The leading line end ties the name to the start of a header line: asking for "Type" does not
    // match inside "Content-Type". The match is case-sensitive, so the tests also fix the spelling
    // of the names.
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the line end, the name, the colon and the blank: 4 bytes beside the name, so 8 for
    // "Vary".
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// Unpacks with the system's gzip, a reader independent of the code under test. popen gives a pipe
// in one direction, so the input goes through a temporary file and the output comes back through
// the pipe. A failure gives "", which cannot equal the non-empty bodies it is compared with.
std::string gunzip(const std::string& data) {
    // A writable array and not a pointer to a literal: mkstemp puts the chosen name in place of
    // the X's.
    char path[] = "/tmp/tarvelin-http-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    std::string out;
    if (ok) {
        // The path needs no shell quoting: it is the fixed prefix and the characters mkstemp
        // filled in.
        FILE* p = popen((std::string("gzip -dc ") + path).c_str(), "r");
        char buf[65536];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // gzip exits with non-zero for a damaged or cut stream, even after it has written part of
        // the data. That part is dropped, so it cannot pass for a result.
        if (p != nullptr && pclose(p) != 0) out.clear();
    }
    // Reached after a failed write too, so no temporary file stays behind.
    unlink(path);
    return out;
}

// One row of the table: a raw request and what its answer must show.
struct http_case {
    // Becomes the end of the test's name, where googletest wants unique names of letters, digits
    // and underscores.
    const char* name;
    std::string request;
    int status;
    const char* type;  // Content-Type, null: not checked
    bool head_only;    // HEAD: no body, Content-Length of the GET
};

// A std::string, so that the rows can join literals to it with +. It has to stand before CASES:
// both are initialised at run time, in the order they appear in this file.
const std::string HOST = "Host: 127.0.0.1:8081\r\n";

// Rows that hold NUL bytes give their length, as a string built from a plain literal would end at
// the first NUL. "nul_in_target" has 17: 5 for "GET /", 1 for the NUL, 9 for the blank and the
// version, 2 for the line end. The rows run with too_long false, so the 431 of "oversized" comes
// from http_answer's own look at the size.
const http_case CASES[] = {
    {"page", "GET / HTTP/1.1\r\n" + HOST + "Accept-Encoding: gzip\r\n\r\n", 200, "text/html; charset=utf-8", false},
    {"page_head", "HEAD / HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/html; charset=utf-8", true},
    {"page_with_query", "GET /?tty=1 HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/html; charset=utf-8", false},
    {"page_absolute_form", "GET http://127.0.0.1:8081/ HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/html; charset=utf-8",
     false},
    {"page_http10_no_host", "GET / HTTP/1.0\r\n\r\n", 200, "text/html; charset=utf-8", false},
    {"page_bare_lf", "GET / HTTP/1.1\nHost: 127.0.0.1:8081\n\n", 200, "text/html; charset=utf-8", false},
    {"page_header_name_case", "GET / HTTP/1.1\r\nhOsT: 127.0.0.1:8081\r\nX-Empty:\r\n\r\n", 200, nullptr, false},
    {"script", "GET /console.js HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/javascript; charset=utf-8", false},
    {"style", "GET /console.css HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/css; charset=utf-8", false},
    {"icon", "GET /favicon.svg HTTP/1.1\r\n" + HOST + "\r\n", 200, "image/svg+xml", false},
    {"style_head", "HEAD /console.css HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/css; charset=utf-8", true},
    {"info", "GET /info HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/plain; charset=utf-8", false},
    {"info_head", "HEAD /info HTTP/1.1\r\n" + HOST + "\r\n", 200, "text/plain; charset=utf-8", true},
    {"unknown_path", "GET /favicon.ico HTTP/1.1\r\n" + HOST + "\r\n", 404, "text/plain; charset=utf-8", false},
    {"unknown_path_head", "HEAD /index.html HTTP/1.1\r\n" + HOST + "\r\n", 404, nullptr, true},
    {"path_is_case_sensitive", "GET /CONSOLE.JS HTTP/1.1\r\n" + HOST + "\r\n", 404, nullptr, false},
    {"dot_segments", "GET /../console.js HTTP/1.1\r\n" + HOST + "\r\n", 404, nullptr, false},
    {"post", "POST / HTTP/1.1\r\n" + HOST + "Content-Length: 3\r\n\r\n", 405, "text/plain; charset=utf-8", false},
    {"put", "PUT /info HTTP/1.1\r\n" + HOST + "\r\n", 405, nullptr, false},
    {"options_star", "OPTIONS * HTTP/1.1\r\n" + HOST + "\r\n", 405, nullptr, false},
    // Methods are capitals: "get" begins no request line.
    {"method_lower_case", "get / HTTP/1.1\r\n" + HOST + "\r\n", 400, nullptr, false},
    {"http11_no_host", "GET / HTTP/1.1\r\n\r\n", 400, "text/plain; charset=utf-8", false},
    {"two_hosts", "GET / HTTP/1.1\r\n" + HOST + HOST + "\r\n", 400, nullptr, false},
    {"no_version", "GET /\r\n\r\n", 400, nullptr, false},
    {"double_blank", "GET  / HTTP/1.1\r\n" + HOST + "\r\n", 400, nullptr, false},
    {"trailing_blank", "GET / HTTP/1.1 \r\n" + HOST + "\r\n", 400, nullptr, false},
    {"http2_version", "GET / HTTP/2.0\r\n" + HOST + "\r\n", 400, nullptr, false},
    {"lower_case_version", "GET / http/1.1\r\n" + HOST + "\r\n", 400, nullptr, false},
    {"star_target_get", "GET * HTTP/1.1\r\n" + HOST + "\r\n", 400, nullptr, false},
    {"relative_target", "GET console.js HTTP/1.1\r\n" + HOST + "\r\n", 400, nullptr, false},
    {"header_without_colon", "GET / HTTP/1.1\r\n" + HOST + "Broken header\r\n\r\n", 400, nullptr, false},
    {"blank_before_colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400, nullptr, false},
    {"folded_header", "GET / HTTP/1.1\r\n" + HOST + "X-A: 1\r\n  continued\r\n\r\n", 400, nullptr, false},
    {"control_byte_in_value", "GET / HTTP/1.1\r\n" + HOST + "X-A: a\x01z\r\n\r\n", 400, nullptr, false},
    {"nul_in_target", std::string("GET /\0 HTTP/1.1\r\n", 17) + HOST + "\r\n", 400, nullptr, false},
    {"no_blank_line", "GET / HTTP/1.1\r\n" + HOST, 400, nullptr, false},
    {"no_line_end", "GET / HTTP/1.1", 400, nullptr, false},
    {"empty", "", 400, nullptr, false},
    {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400, nullptr, false},
    {"oversized", "GET / HTTP/1.1\r\n" + HOST + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431, nullptr, false},
};

// The fixture of the table's tests, with no state of its own. The plain TEST(HttpAnswer, ...)
// cases share just the name: the table is instantiated as Table/HttpAnswer, so the two suites stay
// apart.
class HttpAnswer : public ::testing::TestWithParam<http_case> {};

// Checks one row against what holds for good and bad requests alike: one complete header block,
// the fixed headers, and a Content-Length that fits the body.
TEST_P(HttpAnswer, StatusAndHeaders) {
    const http_case& c = GetParam();
    answer a = ask(c.request);
    EXPECT_EQ(a.status, c.status);
    // rfind with position 0 can match at the very start alone, so this is a "begins with" test.
    // The blank after the number keeps a longer number from matching.
    EXPECT_EQ(a.head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << a.head;
    // Has to stop the test here: with a shorter head, size() - 4 below would wrap around and
    // substr would throw.
    ASSERT_GE(a.head.size(), 4u);
    EXPECT_EQ(a.head.substr(a.head.size() - 4), "\r\n\r\n");
    // The first blank line must also be the last four bytes, so neither body bytes nor a second
    // block can hide in the head.
    EXPECT_EQ(a.head.find("\r\n\r\n"), a.head.size() - 4) << "one header block: " << a.head;
    EXPECT_EQ(header(a.head, "Connection"), "close");
    EXPECT_EQ(header(a.head, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(a.head, "Cache-Control"), "no-cache");
    EXPECT_NE(header(a.head, "Content-Security-Policy"), "");
    if (c.type != nullptr) {
        EXPECT_EQ(header(a.head, "Content-Type"), c.type);
    }
    // header() gives "" for an absent header, so this one line also demands that answers other
    // than 405 carry no Allow.
    EXPECT_EQ(header(a.head, "Allow"), c.status == 405 ? "GET, HEAD" : "");

    const std::string length = header(a.head, "Content-Length");
    ASSERT_NE(length, "");
    if (c.head_only) {
        EXPECT_EQ(a.body, "");
        // The length a GET of the same path would get.
        std::string get = c.request;
        // Replaces the four letters of "HEAD" and leaves the blank: "HEAD /info" becomes "GET
        // /info". A row with head_only set must therefore begin with HEAD.
        get.replace(0, 4, "GET");
        EXPECT_EQ(length, header(ask(get).head, "Content-Length"));
    } else {
        EXPECT_EQ(length, std::to_string(a.body.size()));
        // Errors need a body as well: a 404 or 400 to a GET comes with some text.
        EXPECT_GT(a.body.size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpAnswer, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpAnswer, TooLongWithoutBlankLineIs431) {
    // 23 bytes of request line and header name, then 8192 of value with no line end. The
    // "no_blank_line" row shows that an unfinished head is a 400 by itself; with too_long set it
    // must be a 431.
    std::string req = "GET / HTTP/1.1\r\nX-Big: " + std::string(8192, 'a');
    answer a = ask(req.substr(0, G_HTTP_REQUEST_MAX), true);
    EXPECT_EQ(a.status, 431);
    EXPECT_EQ(header(a.head, "Connection"), "close");
    // Even a short prefix: the caller knows the request ran past the limit.
    EXPECT_EQ(ask("GET", true).status, 431);
}

// The files go as they are unless the client takes gzip; gzipped, the page,
// its script and its style unpack to the same bytes. The page names the
// other two.
TEST(HttpAnswer, EmbeddedFilesAsTheyAreOrGzip) {
    // The rows cover the rules of Accept-Encoding: names match in any case, a weight of zero
    // refuses, "*" stands for codings not named, and x-gzip counts as gzip. In "gzip;q=0, *" the
    // entry that names gzip outweighs the star, so the file goes plain.
    struct {
        const char* accept;  // Accept-Encoding value; null: no such header
        bool gzip;
    } const rows[] = {
        {nullptr, false},
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"deflate, GZIP;q=0.5", true},
        {"*", true},
        {"identity", false},
        {"br", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000, deflate", false},
        {"*;q=0", false},
        {"gzip;q=0, *", false},
        {"x-gzip", true},
    };
    const char* const paths[] = {"/", "/console.js", "/console.css", "/favicon.svg"};
    for (const char* path : paths) {
        // Left without its closing blank line, so that an Accept-Encoding header can still be
        // added; each use appends the final line end.
        const std::string get = std::string("GET ") + path + " HTTP/1.1\r\n" + HOST;
        const answer plain = ask(get + "\r\n");
        // The plain body is the reference for the rows below, so without it there is no point in
        // going on with this path.
        ASSERT_EQ(plain.status, 200) << path;
        EXPECT_EQ(header(plain.head, "Content-Encoding"), "") << path;
        // Wanted on the plain answer too: a cache must learn from either form that the answer
        // depends on Accept-Encoding.
        EXPECT_EQ(header(plain.head, "Vary"), "Accept-Encoding") << path;
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(path) + " " + (row.accept ? row.accept : "(none)"));
            const answer a =
                ask(get + (row.accept ? std::string("Accept-Encoding: ") + row.accept + "\r\n" : "") + "\r\n");
            EXPECT_EQ(header(a.head, "Content-Encoding"), row.gzip ? "gzip" : "");
            EXPECT_EQ(header(a.head, "Vary"), "Accept-Encoding");
            // A gunzip failure gives "" and shows up here as a difference, since the plain body is
            // not empty.
            EXPECT_EQ(row.gzip ? gunzip(a.body) : a.body, plain.body);
        }
    }
    // A few landmarks in the files show that the right content sits behind each path, and that the
    // page refers to its script and style by the paths served above.
    const std::string html = ask("GET / HTTP/1.1\r\n" + HOST + "\r\n").body;
    EXPECT_NE(html.find("<title>"), std::string::npos) << html;
    EXPECT_NE(html.find("src=\"/console.js\""), std::string::npos);
    EXPECT_NE(html.find("href=\"/console.css\""), std::string::npos);
    EXPECT_NE(html.find("Send file"), std::string::npos);
    EXPECT_NE(ask("GET /console.js HTTP/1.1\r\n" + HOST + "\r\n").body.find("new WebSocket("), std::string::npos);
    EXPECT_NE(ask("GET /console.css HTTP/1.1\r\n" + HOST + "\r\n").body.find(".terminal"), std::string::npos);

    // The program's own texts go as they are, with nothing to vary.
    const answer info = ask("GET /info HTTP/1.1\r\n" + HOST + "Accept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(header(info.head, "Content-Encoding"), "");
    EXPECT_EQ(header(info.head, "Vary"), "");
    EXPECT_EQ(header(ask("GET /x HTTP/1.1\r\n" + HOST + "Accept-Encoding: gzip\r\n\r\n").head, "Content-Encoding"), "");
}

// Own origin only; the page's WebSocket is named with the request's host,
// and a Host value that could smuggle in a source or directive is left out.
TEST(HttpAnswer, PolicyAllowsOnlyTheOwnOrigin) {
    // want is the whole rest of the policy from connect-src on. Hosts that are no plain name with
    // an optional numeric port fall back to 'self' alone, though the request is still answered.
    struct {
        const char* host;
        const char* want;  // the connect-src directive
    } rows[] = {
        {"127.0.0.1:8081", "connect-src 'self' ws://127.0.0.1:8081 wss://127.0.0.1:8081"},
        {"console.example", "connect-src 'self' ws://console.example wss://console.example"},
        {"a; script-src *", "connect-src 'self'"},
        {"a b", "connect-src 'self'"},
        {"127.0.0.1:80x", "connect-src 'self'"},
        {"127.0.0.1:", "connect-src 'self'"},
        {"a:1:2", "connect-src 'self'"},
        {"'none'", "connect-src 'self'"},
    };
    for (const auto& row : rows) {
        answer a = ask(std::string("GET / HTTP/1.1\r\nHost: ") + row.host + "\r\n\r\n");
        std::string csp = header(a.head, "Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
        // The semicolon belongs to the check: a further source after 'self' would move it and fail
        // the test.
        EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        // Compares to the end of the header, so connect-src must stay the last directive, with no
        // semicolon behind it. For "a; script-src *" this shows that nothing of the host was let
        // in.
        EXPECT_EQ(csp.substr(csp.find("connect-src")), row.want) << row.host;
    }
    // Made of valid characters, but too long: the host is left out as a whole, not cut to fit.
    std::string long_host(200, 'h');
    std::string csp = header(ask("GET / HTTP/1.1\r\nHost: " + long_host + "\r\n\r\n").head, "Content-Security-Policy");
    EXPECT_EQ(csp.substr(csp.find("connect-src")), "connect-src 'self'");
}

TEST(HttpAnswer, InfoIsTheBridgingText) {
    const std::string get = "GET /info HTTP/1.1\r\n" + HOST + "\r\n";
    // The body is the text exactly, with no line end added.
    EXPECT_EQ(ask(get, false, "/dev/ttyUSB0 115200 8N1").body, "/dev/ttyUSB0 115200 8N1");
    // Control bytes could forge lines in a terminal or a log: replaced.
    EXPECT_EQ(ask(get, false, "a\r\nb\x1b[2Jc").body, "a??b?[2Jc");
    // Nothing to tell: an empty body.
    answer none = ask(get, false, nullptr);
    // Having no text is not an error. The table could not hold this case, as it wants a non-empty
    // body for each GET.
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(header(none.head, "Content-Length"), "0");
    EXPECT_EQ(none.body, "");
    // A long text is cut, never inside a UTF-8 character: 150 two-byte
    // characters give 100 whole ones (200 bytes); with one byte in front, 99.
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(ask(get, false, wide.c_str()).body, wide.substr(0, 200));
    // One byte and 99 characters make 199 bytes. The 200th would be the first half of a character,
    // so it is given up.
    EXPECT_EQ(ask(get, false, ("x" + wide).c_str()).body, "x" + wide.substr(0, 198));
}

// The longest head there can be (longest Host in the policy, 405 with its
// Allow line) and the info text behind it fit the reply's buffer.
TEST(HttpAnswer, HeadFitsItsBuffer) {
    const std::string host = "Host: " + std::string(94, 'h') + ":65535\r\n";
    answer a = ask("DELETE / HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(a.status, 405);
    // The closing blank line is the last thing in the head, so its presence shows that the head
    // was not cut.
    EXPECT_EQ(a.head.substr(a.head.size() - 4), "\r\n\r\n");
    std::string info(300, 'i');
    answer b = ask("GET /info HTTP/1.1\r\n" + host + "\r\n", false, info.c_str());
    EXPECT_EQ(b.body, info.substr(0, 200));
    // Head and info text share the one array, so their sum has to fit it.
    EXPECT_LE(b.head.size() + b.body.size(), sizeof(G_HTTP_REPLY::head));
}

// /status is the caller's to make: only a well-formed GET or HEAD of that
// path is routed to it, and a browser's foreign Origin gets nothing of it.
TEST(HttpAnswer, StatusRoutedAndItsOriginChecked) {
    // Port 8080, unlike HOST: the origin on 8081 below then differs from the page's own in its
    // port alone, and must still be refused.
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    struct route_case {
        std::string req;
        bool b_status;
    };
    // The false rows are left to http_answer, which gives them their 404, 405 or 400.
    const route_case routes[] = {
        {"GET /status HTTP/1.1\r\n" + host + "\r\n", true},
        {"HEAD /status HTTP/1.1\r\n" + host + "\r\n", true},
        {"GET /status?t=1 HTTP/1.1\r\n" + host + "\r\n", true},
        {"GET http://127.0.0.1:8080/status HTTP/1.1\r\n" + host + "\r\n", true},
        {"GET /statusx HTTP/1.1\r\n" + host + "\r\n", false},
        {"GET /status/ HTTP/1.1\r\n" + host + "\r\n", false},
        {"POST /status HTTP/1.1\r\n" + host + "\r\n", false},
        {"GET /status HTTP/1.1\r\n\r\n", false},  // no Host: a 400 of http_answer
        {"GET /status HTTP/2.0\r\n" + host + "\r\n", false},
    };
    for (const route_case& c : routes) EXPECT_EQ(http_is_status(c.req.data(), c.req.size()), c.b_status) << c.req;

    const std::string body = "{\"version\":\"1\"}";
    // headers go behind the Host line, origins is the list of further origins allowed (null:
    // none), and body_n is the body's length or a negative errno when making the page failed.
    struct answer_case {
        std::string headers;
        const char* origins;
        int64_t body_n;
        int status;
    };
    // The last row passes -ENOSPC, the value status_format returns for a buffer that is too small,
    // and expects a 500.
    const answer_case answers[] = {
        {"", nullptr, int64_t(body.size()), 200},                                   // not a browser
        {"Origin: http://127.0.0.1:8080\r\n", nullptr, int64_t(body.size()), 200},  // the page's own
        {"Origin: http://evil.example\r\n", nullptr, int64_t(body.size()), 403},
        {"Origin: http://127.0.0.1:8081\r\n", nullptr, int64_t(body.size()), 403},
        {"Origin: http://evil.example\r\n", "http://evil.example", int64_t(body.size()), 200},  // --origin
        {"", nullptr, -ENOSPC, 500},
    };
    for (const answer_case& c : answers) {
        const std::string req = "GET /status HTTP/1.1\r\n" + host + c.headers + "\r\n";
        G_HTTP_REPLY reply;
        EXPECT_EQ(http_answer_status(req.data(), req.size(), c.origins, body.data(), c.body_n, reply), c.status)
            << c.headers;
        const std::string head(reply.head, reply.head_n);
        const std::string got = reply.body_n > 0 ? std::string(reply.body, reply.body_n) : "";
        EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << head;
        if (c.status == 200) {
            EXPECT_EQ(header(head, "Content-Type"), "application/json");
            EXPECT_EQ(got, body);
        } else {
            // The page's text is handed over in the refused rows as well, so finding "version" in
            // the answer would mean that it leaked.
            EXPECT_EQ(got.find("version"), std::string::npos) << got;
        }
        EXPECT_EQ(header(head, "Content-Length"), std::to_string(got.size()));
    }
    // HEAD: the length a GET would have, no body.
    const std::string head_req = "HEAD /status HTTP/1.1\r\n" + host + "\r\n";
    // Apart from the loop, which compares Content-Length with the body received: here the length
    // is 15 and the body is empty.
    G_HTTP_REPLY reply;
    EXPECT_EQ(http_answer_status(head_req.data(), head_req.size(), nullptr, body.data(), int64_t(body.size()), reply),
              200);
    EXPECT_EQ(reply.body_n, 0u);
    EXPECT_EQ(header(std::string(reply.head, reply.head_n), "Content-Length"), std::to_string(body.size()));
}

}  // namespace
