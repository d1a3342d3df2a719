// The first bytes told apart as they come, in every split: what the data
// phase decides for a connection it serves before they were told apart.
#include <gtest/gtest.h>

#include <string>

#include "server/first_bytes.h"

namespace {

struct first_case {
    const char* name;
    bool tls, http;
    std::string in;
    G_FIRST_E verdict;
    uint64_t seen;  // bytes through the deciding one
};

const std::string HELLO_HEAD("\x16\x03\x01\x02\x00\x01", 6);

const first_case CASES[] = {
    {"hello", true, true, HELLO_HEAD + "rest", FIRST_TLS_HELLO, 6},
    {"hello_half", true, true, HELLO_HEAD.substr(0, 3), FIRST_UNDECIDED, 3},
    {"record_not_a_hello", true, true, std::string("\x16\x03\x01\x02\x00\x02", 6), FIRST_RAW, 6},
    {"hello_not_caught", false, true, HELLO_HEAD, FIRST_RAW, 1},
    {"hello_caught_without_http", true, false, HELLO_HEAD, FIRST_TLS_HELLO, 6},
    {"request_line", true, true, "GET / HTTP/1.1\r\nHost: a\r\n", FIRST_HTTP, 16},
    {"request_line_bare_lf", false, true, "POST /x HTTP/1.0\n", FIRST_HTTP, 17},
    {"request_line_not_caught", true, false, "GET / HTTP/1.1\r\n", FIRST_RAW, 1},
    {"half_a_request_line", true, true, "GET / HTTP/1.", FIRST_UNDECIDED, 13},
    {"hello_raw", true, true, "HELLO raw\r\n", FIRST_RAW, 10},
    {"hello_raw_unended", true, true, "HELLO raw", FIRST_UNDECIDED, 9},
    {"at_command", true, true, "AT\r", FIRST_RAW, 3},
    {"binary", true, true, std::string("\0\x01", 2), FIRST_RAW, 1},
    {"neither", false, false, "GET / HTTP/1.1\r\n", FIRST_RAW, 0},
    // A line this long that can still be a request is not held further.
    {"too_long", false, true, "GET /" + std::string(G_FIRST_BYTES::FIRST_LINE_MAX, 'a'), FIRST_HTTP,
     G_FIRST_BYTES::FIRST_LINE_MAX},
};

class FirstBytes : public ::testing::TestWithParam<first_case> {};

TEST_P(FirstBytes, SameVerdictInEverySplit) {
    const first_case& c = GetParam();
    for (uint64_t cut = 0; cut <= c.in.size(); cut += (c.in.size() > 64 ? 97 : 1)) {
        SCOPED_TRACE(cut);
        G_FIRST_BYTES f;
        f.start(c.tls, c.http);
        f.feed(c.in.data(), cut);
        EXPECT_EQ(f.feed(c.in.data() + cut, c.in.size() - cut), c.verdict);
        EXPECT_EQ(f.seen(), c.seen);
        // Once decided, it stays.
        if (c.verdict != FIRST_UNDECIDED) {
            EXPECT_EQ(f.feed("\x16 GET", 5), c.verdict);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FirstBytes, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
