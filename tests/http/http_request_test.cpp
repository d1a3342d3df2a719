// The one request reader: the request line byte by byte (can these bytes
// still be one?), with its one rule for line ends, and the parsed request
// that the handshake and the web console both read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_request.h"

namespace {

struct line_case {
    std::string in;
    G_REQUEST_LINE_E verdict;
    uint64_t used;  // bytes taken through the deciding one (all while MORE)
};

TEST(RequestLine, DecidedAtTheFirstByteThatCannotContinue) {
    const line_case cases[] = {
        {"", REQUEST_LINE_MORE, 0},
        {"G", REQUEST_LINE_MORE, 1},
        {"GET / HTTP/1.1", REQUEST_LINE_MORE, 14},
        {"GET / HTTP/1.1\r", REQUEST_LINE_MORE, 15},
        {"GET / HTTP/1.1\r\n", REQUEST_LINE_DONE, 16},
        {"GET / HTTP/1.1\r\nHost: x\r\n", REQUEST_LINE_DONE, 16},
        // The line-end rule: LF, or CR LF; a CR alone ends a line's chances.
        {"GET / HTTP/1.1\n", REQUEST_LINE_DONE, 15},
        {"GET / HTTP/1.1\r\r\n", REQUEST_LINE_NOT, 16},
        {"GET / HTTP/1.1\rX", REQUEST_LINE_NOT, 16},
        {"GET / HTTP/1.1 \r\n", REQUEST_LINE_NOT, 15},
        {"GET /\r\n", REQUEST_LINE_NOT, 6},
        // Any method of capitals, '-' and '_', up to 32 of them.
        {"PROPFIND /a HTTP/1.1\r\n", REQUEST_LINE_DONE, 22},
        {"VERSION-CONTROL * HTTP/1.0\n", REQUEST_LINE_DONE, 27},
        {"M-SEARCH * HTTP/9.9\r\n", REQUEST_LINE_DONE, 21},
        {std::string(32, 'A') + " / HTTP/1.1\n", REQUEST_LINE_DONE, 44},
        {std::string(33, 'A'), REQUEST_LINE_NOT, 33},
        {"get / HTTP/1.1\r\n", REQUEST_LINE_NOT, 1},
        {"Get", REQUEST_LINE_NOT, 2},
        {" GET", REQUEST_LINE_NOT, 1},
        {"GET1", REQUEST_LINE_NOT, 4},
        // Raw clients: AT commands, a greeting, a TLS record, binary.
        {"AT\r", REQUEST_LINE_NOT, 3},
        {"AT+CSQ\r\n", REQUEST_LINE_NOT, 3},
        {"AT +CSQ\r\n", REQUEST_LINE_NOT, 8},
        {"HELLO raw", REQUEST_LINE_MORE, 9},
        {"HELLO raw\r\n", REQUEST_LINE_NOT, 10},
        {"HELLO raw world\r\n", REQUEST_LINE_NOT, 11},
        {"HELLO raw HTTP/1.1\r\n", REQUEST_LINE_DONE, 20},
        {std::string("\x16\x03\x01", 3), REQUEST_LINE_NOT, 1},
        {std::string("\0", 1), REQUEST_LINE_NOT, 1},
        // One blank each side of the target; visible ASCII in it.
        {"GET  / HTTP/1.1\r\n", REQUEST_LINE_NOT, 5},
        {"GET / HTTP/1.1  ", REQUEST_LINE_NOT, 15},
        {"GET /a\x01", REQUEST_LINE_NOT, 7},
        {"GET /\xc3\xa9", REQUEST_LINE_NOT, 6},
        {"GET /a\tb", REQUEST_LINE_NOT, 7},
        // The version: "HTTP/", a digit, '.', a digit.
        {"GET / http/1.1\r\n", REQUEST_LINE_NOT, 7},
        {"GET / HTTP/11\r\n", REQUEST_LINE_NOT, 13},
        {"GET / HTTP/1.10\r\n", REQUEST_LINE_NOT, 15},
        {"GET / HTTP/2.0\r\n", REQUEST_LINE_DONE, 16},
        {"GET / HTTPS/1.1", REQUEST_LINE_NOT, 11},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.in);
        G_REQUEST_LINE whole;
        uint64_t used = 0;
        EXPECT_EQ(whole.feed(c.in.data(), c.in.size(), used), c.verdict);
        EXPECT_EQ(used, c.used);
        // Byte by byte: MORE until the deciding byte, which gives the verdict.
        G_REQUEST_LINE bytes;
        for (uint64_t i = 0; i < c.in.size(); i++) {
            const G_REQUEST_LINE_E v = bytes.feed(c.in[i]);
            EXPECT_EQ(v, i + 1 < c.used || c.verdict == REQUEST_LINE_MORE ? REQUEST_LINE_MORE : c.verdict) << i;
        }
        EXPECT_EQ(bytes.verdict(), c.verdict);
    }
}

std::string view(const G_HTTP_VIEW& v) { return v.present() ? std::string(v.p, v.n) : "(absent)"; }

TEST(HttpRequest, OneParseForTheHandshakeAndTheConsole) {
    const std::string req =
        "GET /chat?x=1 HTTP/1.1\r\n"
        "host:  127.0.0.1:8080 \r\n"
        "Upgrade: WebSocket\n"  // a bare LF ends a header line as well
        "Connection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Protocol: chat, superchat\r\n"
        "Sec-WebSocket-Protocol: other\r\n"
        "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5  \r\n"
        "Accept-Encoding: deflate, gzip\r\n"
        "\r\n"
        "frame";
    G_HTTP_REQUEST r;
    ASSERT_EQ(http_parse_request(req.data(), req.size(), r), HTTP_PARSE_DONE);
    EXPECT_EQ(r.head_n, req.size() - 5);
    EXPECT_EQ(view(r.method), "GET");
    EXPECT_EQ(view(r.target), "/chat?x=1");
    EXPECT_EQ(r.major, '1');
    EXPECT_EQ(r.minor, '1');
    EXPECT_FALSE(r.b_malformed);
    EXPECT_EQ(r.hosts, 1u);
    EXPECT_EQ(view(r.host), "127.0.0.1:8080");
    EXPECT_TRUE(r.b_upgrade_ws);
    EXPECT_TRUE(r.b_connection_up);
    EXPECT_TRUE(r.b_gzip);
    EXPECT_EQ(view(r.key), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(view(r.protocol), "chat, superchat");
    EXPECT_EQ(view(r.key1), "4 @1  46546xW%0l 1 5  ");
    EXPECT_EQ(view(r.origin), "(absent)");

    // Every shorter prefix is incomplete.
    for (uint64_t k = 0; k < r.head_n; k++) {
        G_HTTP_REQUEST p;
        ASSERT_EQ(http_parse_request(req.data(), k, p), HTTP_PARSE_MORE) << k;
    }
}

TEST(HttpRequest, BlankLinesAndMalformedHeaders) {
    struct {
        std::string in;
        G_HTTP_PARSE_E result;
        uint64_t head_n;
        bool malformed;
    } const cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", HTTP_PARSE_DONE, 18, false},
        {"GET / HTTP/1.0\n\n", HTTP_PARSE_DONE, 16, false},
        {"GET / HTTP/1.0\r\n\n", HTTP_PARSE_DONE, 17, false},
        {"GET / HTTP/1.0\nA: b\n\r\n", HTTP_PARSE_DONE, 22, false},
        {"GET / HTTP/1.0\r\nA: b\r\n\r", HTTP_PARSE_MORE, 0, false},
        {"GET / HTTP/1.0\r\n", HTTP_PARSE_MORE, 0, false},
        {"GET / HTTP/1.0", HTTP_PARSE_MORE, 0, false},
        {"HELLO raw\r\n\r\n", HTTP_PARSE_NOT, 0, false},
        {"GET / HTTP/1.0\r\nNo colon\r\n\r\n", HTTP_PARSE_DONE, 28, true},
        {"GET / HTTP/1.0\r\nA : b\r\n\r\n", HTTP_PARSE_DONE, 25, true},
        {"GET / HTTP/1.0\r\nA: b\r\n folded\r\n\r\n", HTTP_PARSE_DONE, 33, true},
        {"GET / HTTP/1.0\r\nA: b\rc\r\n\r\n", HTTP_PARSE_DONE, 26, true},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", HTTP_PARSE_DONE, 36, true},
        {"GET / HTTP/1.0\r\nOrigin: a\r\norigin: b\r\n\r\n", HTTP_PARSE_DONE, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        G_HTTP_REQUEST r;
        EXPECT_EQ(http_parse_request(c.in.data(), c.in.size(), r), c.result);
        EXPECT_EQ(r.head_n, c.head_n);
        EXPECT_EQ(r.b_malformed, c.malformed);
    }
}

}  // namespace
