// The opening handshakes over a request as it is assembled: every row is
// also fed one byte more at a time and must stay incomplete until its last
// byte, and the request bytes are never changed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_request.h"
#include "http/ws_handshake.h"

namespace {

// The key is 24 base64 characters ending in two pads, so it stands for 16 bytes, the length the
// handshake demands. SAMPLE_ACCEPT is the answer to this key alone: rows that expect accepted()
// must send exactly this key, and changing one constant means changing the other.
const char SAMPLE_KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char SAMPLE_ACCEPT[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Ends each line with CRLF and adds the empty line that closes the head. The text in after is
// appended as it is, so a body or frame placed there gets no line end of its own.
std::string request(const std::vector<std::string>& lines, const std::string& after = "") {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s + "\r\n" + after;
}

// An RFC 6455 request with Host h; extra lines go before the blank line.
std::string upgrade(const std::string& host, std::vector<std::string> extra = {}) {
    // The extra lines come after a complete set of headers. An extra Sec-WebSocket-Key is
    // therefore a second one beside the sample key, not a replacement for it.
    std::vector<std::string> lines = {"GET /chat HTTP/1.1",
                                      "Host: " + host,
                                      "Upgrade: websocket",
                                      "Connection: Upgrade",
                                      std::string("Sec-WebSocket-Key: ") + SAMPLE_KEY,
                                      "Sec-WebSocket-Version: 13"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return request(lines);
}

// Header order and letter case matter here, because rows compare this text byte for byte. A
// protocol_line has to bring its own CRLF; when it is empty, the closing CRLF directly follows the
// accept line.
std::string accepted(const std::string& protocol_line = "") {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n") +
           "Sec-WebSocket-Accept: " + SAMPLE_ACCEPT + "\r\n" + protocol_line + "\r\n";
}

// The blanks inside the two keys are data, so they must not be tidied. Key1 has the digits
// 4146546015 and 5 blanks, giving 829309203; Key2 has 1299853100 and 5 blanks, giving 259970620.
// The body follows the empty line without a Content-Length, and its 8 bytes belong to the
// handshake.
std::string old_request(const std::string& origin, const std::string& host, const std::string& body) {
    return "GET /demo HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
           "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: " +
           origin + "\r\n\r\n" + body;
}

// The answer is the 16 raw bytes after the empty line, with no line end behind them. The expected
// Location is built from the host with the path "/", and the protocol line is fixed text that does
// not depend on the request.
std::string old_accepted(const std::string& origin, const std::string& host, const std::string& answer) {
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Origin: " +
           origin + "\r\nSec-WebSocket-Location: ws://" + host +
           "/\r\nSec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n" + answer;
}

// One request and what the examination must make of it. The members after result have defaults, so
// a row can stop as soon as the rest is ordinary; a row that needs a late member has to spell out
// those before it.
struct ROW {
    const char* name;
    std::string in;
    // This is the result for the whole input. For shorter pieces the test expects
    // WS_REQ_INCOMPLETE without asking the row.
    G_WS_REQUEST_E result;
    // Stays 0 for plain HTTP rows, and the 0 is compared too: such a request must not be given a
    // status.
    uint16_t status = 0;        // 101, 400, 403, 426
    std::string response = {};  // checked exactly when not empty
    // The number of bytes the handshake takes from the input. It is smaller than the input when a
    // frame or a POST body follows, and those later bytes must not be counted.
    long request_n = -1;        // -1: the whole input
    // Passed on unchanged as the list of allowed origins: nullptr is no list, "" an empty one, and
    // "*" accepts even the origin "null".
    const char* origins = nullptr;
    // Compared in each row, also when left empty, so a request that is accepted or refused for
    // another reason must report no origin.
    std::string refused_origin = {};
};

// Two header bytes, four mask bytes and two payload bytes. None of them is zero, so building the
// string from a literal keeps all eight.
const std::string FRAME = "\x81\x82\x37\xFA\x21\x3D\x7F\x9F";  // "Hi" from a client
// The port is written out, so an Origin can differ from this host in the port alone, as 8081 does
// against 8080.
const std::string LOCAL = "127.0.0.1:8080";

// The table is built when a test calls it, after FRAME and LOCAL have been constructed. Rows with
// bytes behind the handshake get request_n by building the same request again without the tail, so
// the number follows any change to the builders.
std::vector<ROW> rows() {
    return {
        // RFC 6455
        {"sample key", upgrade(LOCAL), WS_REQ_UPGRADE, 101, accepted()},
        {"lower-case names",
         request({"GET / HTTP/1.1", "host: x", "upgrade: WebSocket", "connection: upgrade",
                  std::string("sec-websocket-key: ") + SAMPLE_KEY, "sec-websocket-version: 13"}),
         WS_REQ_UPGRADE, 101, accepted()},
        {"Firefox Connection list",
         request({"GET / HTTP/1.1", "Host: x", "Connection: keep-alive, Upgrade", "Upgrade: websocket",
                  "Sec-WebSocket-Version: 13", std::string("Sec-WebSocket-Key: ") + SAMPLE_KEY}),
         WS_REQ_UPGRADE, 101, accepted()},
        {"values trimmed",
         request({"GET / HTTP/1.1", "Upgrade:websocket", "Connection: \tUpgrade ",
                  std::string("Sec-WebSocket-Key:   ") + SAMPLE_KEY + " \t", "Sec-WebSocket-Version:  13  "}),
         WS_REQ_UPGRADE, 101, accepted()},
        {"first protocol echoed", upgrade("x", {"Sec-WebSocket-Protocol: chat, superchat"}), WS_REQ_UPGRADE, 101,
         accepted("Sec-WebSocket-Protocol: chat\r\n")},
        {"followed by a frame", upgrade(LOCAL) + FRAME, WS_REQ_UPGRADE, 101, accepted(),
         static_cast<long>(upgrade(LOCAL).size())},
        {"version 8",
         request({"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                  std::string("Sec-WebSocket-Key: ") + SAMPLE_KEY, "Sec-WebSocket-Version: 8"}),
         WS_REQ_REFUSED, 426,
         "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\nContent-Length: "
         "0\r\n\r\n"},
        {"no version",
         request({"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                  std::string("Sec-WebSocket-Key: ") + SAMPLE_KEY}),
         WS_REQ_REFUSED, 426},
        {"no key",
         request({"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13"}),
         WS_REQ_REFUSED, 400, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"key of 15 bytes",
         request({"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j", "Sec-WebSocket-Version: 13"}),
         WS_REQ_REFUSED, 400},
        {"key not base64",
         request({"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ!=", "Sec-WebSocket-Version: 13"}),
         WS_REQ_REFUSED, 400},
        {"two keys", upgrade("x", {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA=="}), WS_REQ_REFUSED, 400},
        {"line without a colon", upgrade("x", {"garbage"}), WS_REQ_REFUSED, 400},
        // A bare LF ends a line, as it does for the web console's requests.
        {"bare LF in a header", upgrade("x", {"X-A: 1\nX-B: 2"}), WS_REQ_UPGRADE, 101},
        // Origins, with and without a list
        {"no Origin", upgrade(LOCAL), WS_REQ_UPGRADE, 101},
        {"same host and port", upgrade(LOCAL, {"Origin: http://127.0.0.1:8080"}), WS_REQ_UPGRADE, 101},
        {"other port", upgrade(LOCAL, {"Origin: http://127.0.0.1:8081"}), WS_REQ_REFUSED, 403,
         "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", -1, nullptr,
         "http://127.0.0.1:8081"},
        {"other host", upgrade(LOCAL, {"Origin: http://evil.test:8080"}), WS_REQ_REFUSED, 403, "", -1, "",
         "http://evil.test:8080"},
        {"host case-insensitive, both default", upgrade("Example.COM", {"Origin: http://example.com"}), WS_REQ_UPGRADE,
         101},
        {"http default port", upgrade("example.com:80", {"Origin: http://example.com"}), WS_REQ_UPGRADE, 101},
        {"https default port", upgrade("example.com", {"Origin: https://example.com:443"}), WS_REQ_UPGRADE, 101},
        {"https is not port 80", upgrade("example.com:80", {"Origin: https://example.com"}), WS_REQ_REFUSED, 403, "",
         -1, nullptr, "https://example.com"},
        {"IPv6 literal", upgrade("[::1]:8080", {"Origin: http://[::1]:8080"}), WS_REQ_UPGRADE, 101},
        // Bracketed hosts compare as addresses, not as text.
        {"IPv6 literal written longer", upgrade("[::1]:8080", {"Origin: http://[0:0::1]:8080"}), WS_REQ_UPGRADE, 101},
        {"IPv6 literal, other address", upgrade("[::1]:8080", {"Origin: http://[::2]:8080"}), WS_REQ_REFUSED, 403, "",
         -1, nullptr, "http://[::2]:8080"},
        {"IPv6 literal, other port", upgrade("[::1]:8080", {"Origin: http://[::1]:8081"}), WS_REQ_REFUSED, 403, "", -1,
         nullptr, "http://[::1]:8081"},
        {"null origin", upgrade(LOCAL, {"Origin: null"}), WS_REQ_REFUSED, 403, "", -1, nullptr, "null"},
        {"listed", upgrade(LOCAL, {"Origin: http://b.test:3000"}), WS_REQ_UPGRADE, 101, "", -1,
         "http://a.test,http://b.test:3000"},
        {"listed exactly, not by default port", upgrade(LOCAL, {"Origin: http://a.test:80"}), WS_REQ_REFUSED, 403, "",
         -1, "http://a.test,http://b.test:3000", "http://a.test:80"},
        {"same origin besides a list", upgrade(LOCAL, {"Origin: http://127.0.0.1:8080"}), WS_REQ_UPGRADE, 101, "", -1,
         "http://a.test"},
        {"star", upgrade(LOCAL, {"Origin: null"}), WS_REQ_UPGRADE, 101, "", -1, "*"},
        // The older draft handshake
        {"draft example", old_request("http://example.com", "example.com", "^n:ds[4U"), WS_REQ_UPGRADE, 101,
         old_accepted("http://example.com", "example.com", "8jKS'y:G*Co,Wxa-")},
        {"draft followed by a message", old_request("http://example.com", "example.com", "^n:ds[4U") + "\0hi\xFF",
         WS_REQ_UPGRADE, 101, old_accepted("http://example.com", "example.com", "8jKS'y:G*Co,Wxa-"),
         static_cast<long>(old_request("http://example.com", "example.com", "^n:ds[4U").size())},
        {"draft cross-origin", old_request("http://evil.test", "example.com", "^n:ds[4U"), WS_REQ_REFUSED, 403, "", -1,
         nullptr, "http://evil.test"},
        // The LF ends the Origin line: the answer echoes the value before it.
        {"draft LF in Origin", old_request("http://example.com\nSet-Cookie: x=1", "example.com", "^n:ds[4U"),
         WS_REQ_UPGRADE, 101, old_accepted("http://example.com", "example.com", "8jKS'y:G*Co,Wxa-"), -1, "*"},
        {"draft CR in Host", old_request("http://example.com", "example.com\rX", "^n:ds[4U"), WS_REQ_REFUSED, 400, "",
         -1, "*"},
        {"draft NUL in protocol",
         old_request("http://example.com", "example.com", "^n:ds[4U")
             .replace(strlen("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: "
                             "12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sam"),
                      1, std::string(1, '\0')),
         WS_REQ_REFUSED, 400},
        // Not a WebSocket request
        {"plain GET", request({"GET / HTTP/1.1", "Host: x"}), WS_REQ_HTTP},
        {"POST with a body", request({"POST /x HTTP/1.1", "Content-Length: 4"}, "body"), WS_REQ_HTTP, 0, "",
         static_cast<long>(request({"POST /x HTTP/1.1", "Content-Length: 4"}).size())},
        {"upgrade headers on a POST", request({"POST / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"}),
         WS_REQ_HTTP},
        {"Upgrade without Connection", request({"GET / HTTP/1.1", "Upgrade: websocket"}), WS_REQ_HTTP},
    };
}

// Compares the result and the filled answer with the row. The ASSERT leaves only this helper, not
// the calling test, so after a wrong result the answer's fields are not examined but the remaining
// rows still run.
void check_answer(const ROW& row, G_WS_REQUEST_E got, const G_WS_ANSWER& a) {
    ASSERT_EQ(got, row.result);
    EXPECT_EQ(a.status, row.status);
    // The sign has to be tested before the cast, since -1 as an unsigned number would be a huge
    // length.
    const uint64_t request_n = row.request_n < 0 ? row.in.size() : static_cast<uint64_t>(row.request_n);
    EXPECT_EQ(a.request_n, request_n);
    if (!row.response.empty()) {
        // The text is taken by its length out_n, so this does not depend on a terminating zero in
        // out.
        EXPECT_EQ(std::string(a.out, a.out_n), row.response);
    }
    // These checks also run for rows that give no response text, so an accepted row always has at
    // least its status line verified.
    if (row.result == WS_REQ_UPGRADE) {
        EXPECT_TRUE(std::string(a.out, a.out_n).starts_with("HTTP/1.1 101 "));
        // The kind of handshake is read from the input: a request with Sec-WebSocket-Key1 must
        // report 8, any other accepted one 13. This 8 is unrelated to a client that sends
        // "Sec-WebSocket-Version: 8", which is refused with 426.
        EXPECT_EQ(a.version, row.in.find("Sec-WebSocket-Key1") == std::string::npos ? 13u : 8u);
    }
    // A refusal has to be a finished response, closed by an empty line, and must leave no protocol
    // version set.
    if (row.result == WS_REQ_REFUSED) {
        EXPECT_TRUE(std::string(a.out, a.out_n).ends_with("\r\n\r\n"));
        EXPECT_EQ(a.version, 0u);
    }
    // A null origin is read as empty text, because a string must not be built from a null pointer.
    EXPECT_EQ(std::string(a.origin ? a.origin : "", a.origin_n), row.refused_origin);
}

// Feeds each row first as growing pieces and then whole. This shows both that no answer comes
// early and that the full request needs no memory of the earlier calls beyond the reused answer
// object.
TEST(Handshake, RequestsAssembledByteByByte) {
    for (const ROW& row : rows()) {
        SCOPED_TRACE(row.name);
        std::vector<char> buf(row.in.begin(), row.in.end());
        // One answer serves all calls of a row, so anything a call on a partial request leaves
        // behind would show up in the final comparison.
        G_WS_ANSWER a;
        const uint64_t request_n = row.request_n < 0 ? row.in.size() : static_cast<uint64_t>(row.request_n);
        // Stops one byte short of the handshake's end, not of the input's. With a frame behind it,
        // the first request_n bytes are already a complete request and would no longer be
        // incomplete.
        for (uint64_t k = 0; k < request_n; k++) {
            // At k = 0 the vector is empty and its data pointer may be null, so that call must
            // answer without reading.
            std::vector<char> part(buf.begin(), buf.begin() + static_cast<long>(k));  // exact size: overreads show
            ASSERT_EQ(ws_examine_request(part.data(), k, row.origins, a), WS_REQ_INCOMPLETE) << k << " bytes";
        }
        // The answer is passed by reference, so check_answer sees what the examination wrote in
        // this same statement, whatever the order in which the arguments are evaluated.
        check_answer(row, ws_examine_request(buf.data(), buf.size(), row.origins, a), a);
        // Covers the call on the full buffer; the calls before it were given copies.
        EXPECT_TRUE(std::string(buf.begin(), buf.end()) == row.in) << "the request was changed";
    }
}

// Checks how soon a connection can be classed as HTTP or raw. Undecided input must stay
// incomplete, since either final answer given too early could not be taken back.
TEST(Handshake, RawClientsAreToldApartEarly) {
    struct {
        // A string rather than a C literal, so that a row can hold a zero byte by giving its
        // length.
        std::string in;
        G_WS_REQUEST_E result;
    } const cases[] = {
        {"", WS_REQ_INCOMPLETE},
        {"G", WS_REQ_INCOMPLETE},
        {"GET", WS_REQ_INCOMPLETE},
        {"GET ", WS_REQ_INCOMPLETE},
        {"PROPFIN", WS_REQ_INCOMPLETE},
        // Any method counts as HTTP, so none of them reaches the COM side.
        {"PROPFIND / HTTP/1.1\r\n\r\n", WS_REQ_HTTP},
        {"VERSION-CONTROL / HTTP/1.1\r\n\r\n", WS_REQ_HTTP},
        // Raw clients: told apart at the first byte that no method has.
        {"get / HTTP/1.1", WS_REQ_NOT_HTTP},
        {"hello", WS_REQ_NOT_HTTP},
        {"p", WS_REQ_NOT_HTTP},
        {"AT+CMD\r\n", WS_REQ_NOT_HTTP},
        {"AT\r", WS_REQ_NOT_HTTP},
        // An upper-case word and a blank may still begin a request line; the
        // line end without a version decides.
        {"HELLO raw", WS_REQ_INCOMPLETE},
        {"HELLO raw\r\n", WS_REQ_NOT_HTTP},
        {"AT +CSQ\r", WS_REQ_NOT_HTTP},
        {"GET  / HTTP/1.1\r\n\r\n", WS_REQ_NOT_HTTP},
        {"GET / HTTP/1.1\r\r\n", WS_REQ_NOT_HTTP},
        {"GET / HTTP/1.1\n\n", WS_REQ_HTTP},
        {"GETX", WS_REQ_INCOMPLETE},
        {"GET1", WS_REQ_NOT_HTTP},
        {std::string("\0\x01", 2), WS_REQ_NOT_HTTP},
        {"\x16\x03\x01", WS_REQ_NOT_HTTP},
        {" GET / HTTP/1.1", WS_REQ_NOT_HTTP},
        {std::string(40, 'A'), WS_REQ_NOT_HTTP},
    };
    // Each input is examined once, as it stands. "GET" may still grow into a request, "GET1"
    // cannot because of the digit, and 40 letters without a blank are too long to wait for, while
    // the 15 characters of "VERSION-CONTROL" are accepted as a method.
    for (const auto& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        G_WS_ANSWER a;
        // No origin list is needed, because none of these inputs is a WebSocket request.
        EXPECT_EQ(ws_examine_request(buf.data(), buf.size(), nullptr, a), c.result) << c.in;
    }
}

TEST(Handshake, ErrorResponses) {
    char out[256];
    // The string constructor reads out only after its arguments are evaluated, so the response has
    // been written by then. The returned length sets where the text ends.
    EXPECT_EQ(std::string(out, ws_http_error(out, sizeof(out), 408)),
              "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(std::string(out, ws_http_error(out, sizeof(out), 431)).find(" 431 "), std::string::npos);
    // A status the function has no response for gives length 0, which callers can tell from a
    // written response.
    EXPECT_EQ(ws_http_error(out, sizeof(out), 500), 0u);
    EXPECT_EQ(ws_http_error(out, 10, 400), 0u);  // never a cut response
}

// Tests the two helpers apart from request parsing, so a fault in the encoding shows here and not
// only as a wrong handshake.
TEST(Handshake, AcceptKeyAndBase64) {
    // A SHA-1 digest of 20 bytes becomes 28 base64 characters; the last place is for the
    // terminating zero, which the returned length leaves out.
    char out[29];
    EXPECT_EQ(calc_web_socket_key(SAMPLE_KEY, strlen(SAMPLE_KEY), out), 28u);
    EXPECT_STREQ(out, SAMPLE_ACCEPT);
    // The inputs of 0 to 6 bytes cover each remainder of a division by three: "f" needs two pads,
    // "fo" one, "foo" none. The last row has bytes above 0x7F, which would come out wrong if they
    // were taken as signed.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe\xfd", "//79"}};
    for (const auto& c : cases) {
        // The longest result is 8 characters and a zero, so 16 bytes are enough for these rows;
        // longer inputs need a larger buffer.
        char b[16];
        EXPECT_EQ(b64_encode(reinterpret_cast<const unsigned char*>(c.in), static_cast<long>(strlen(c.in)), b),
                  static_cast<long>(strlen(c.out)));
        // Needs the terminating zero even for empty input, where it is the only byte written.
        EXPECT_STREQ(b, c.out);
    }
}

// MD5 of the key numbers and the body by OpenSSL, for keys other than the
// draft's example: the digits of each key divided by its blanks.
TEST(Handshake, DraftKeyNumbers) {
    struct {
        std::string key1, key2;
        // The digits are joined and divided by the number of blanks, dropping the remainder: "1 2
        // 3" is 123 / 2 = 61. Blanks at the end count as well, so "7 " is 7 / 1; trimming the
        // value would leave no divisor.
        uint32_t n1, n2;  // 0 and 0: refused
    } const cases[] = {
        {"5 0 0 0 0 0 0 0 0 0   ", "1 ", 416666666, 1},  // 5000000000 / 12, not its low 32 bits / 12
        {"1 2 3", "7 ", 61, 7},
        {"x1y 2z", "8:8 ", 12, 88},
        {"123", "1 ", 0, 0},  // no blank
    };
    for (const auto& c : cases) {
        const std::string in =
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: o\r\n"
            "Sec-WebSocket-Key1: " +
            c.key1 + "\r\nSec-WebSocket-Key2: " + c.key2 + "\r\n\r\n8bytes!!";
        std::vector<char> buf(in.begin(), in.end());
        G_WS_ANSWER a;
        // The star takes the origin check out of the way, since the Origin "o" does not match the
        // Host "h".
        const G_WS_REQUEST_E r = ws_examine_request(buf.data(), buf.size(), "*", a);
        // The row without a blank has no divisor, so the request must be refused with 400 rather
        // than divided by zero.
        if (c.n1 == 0) {
            EXPECT_EQ(r, WS_REQ_REFUSED);
            EXPECT_EQ(a.status, 400);
            continue;
        }
        ASSERT_EQ(r, WS_REQ_UPGRADE) << c.key1;
        // Both numbers go in with the highest byte first, key1 before key2: 61 becomes 00 00 00
        // 3D. The initialiser fills the first eight bytes.
        unsigned char challenge[16] = {static_cast<unsigned char>(c.n1 >> 24), static_cast<unsigned char>(c.n1 >> 16),
                                       static_cast<unsigned char>(c.n1 >> 8),  static_cast<unsigned char>(c.n1),
                                       static_cast<unsigned char>(c.n2 >> 24), static_cast<unsigned char>(c.n2 >> 16),
                                       static_cast<unsigned char>(c.n2 >> 8),  static_cast<unsigned char>(c.n2)};
        // The body takes the other half, which completes the 16 bytes to be hashed.
        memcpy(challenge + 8, "8bytes!!", 8);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(challenge, sizeof(challenge), md, &len, EVP_md5(), nullptr);
        // The digest is the tail of the response, so it is found by counting back from out_n. It
        // is compared by length because a digest may contain zero bytes.
        EXPECT_EQ(std::string(a.out + a.out_n - 16, 16), std::string(reinterpret_cast<char*>(md), len));
    }
}

}  // namespace

namespace {

// The Host check against DNS rebinding, on a machine named "bench.lab.example".
TEST(Handshake, HostMustNameThisMachine) {
    struct row {
        const char* host;  // nullptr: no Host line
        // nullptr means that no list was given. Otherwise the host names in the list are accepted
        // as Host too.
        const char* origins;
        bool allowed;
    };
    // A name has to match completely: the machine answers to its full name, to "bench" and to
    // either with ".local", but not to "benchx.local". Listed origins count by host only, so a
    // Host without a port matches the entry with port 8443. An empty Host is refused, while a
    // missing one is allowed.
    const row rows[] = {
        {"127.0.0.1:8080", nullptr, true},
        {"192.0.2.7", nullptr, true},
        {"[::1]:8080", nullptr, true},
        {"[fe80::1]", nullptr, true},
        {"localhost:8080", nullptr, true},
        {"LocalHost.", nullptr, true},
        {"bench.lab.example:8080", nullptr, true},
        {"bench", nullptr, true},
        {"BENCH.local:8080", nullptr, true},
        {"bench.lab.example.local", nullptr, true},
        {"evil.example", nullptr, false},
        {"evil.example:8080", nullptr, false},
        {"localhost.evil.example", nullptr, false},
        {"bench.evil.example", nullptr, false},
        {"benchx.local", nullptr, false},
        {"127.0.0.1.evil.example", nullptr, false},
        {"0x7f.1", nullptr, false},
        {"", nullptr, false},
        {"[::1", nullptr, false},
        {"panel.example.org:443", "http://192.0.2.7:8080, https://panel.example.org", true},
        {"Panel.Example.Org", "https://panel.example.org:8443", true},
        {"evil.example", "https://panel.example.org", false},
        {"evil.example", "*", true},
        {nullptr, nullptr, true},
    };
    for (const row& r : rows) {
        std::string text = "GET / HTTP/1.1\r\n";
        // For the row "" this writes a Host line with no value, which is a different case from
        // leaving the line out.
        if (r.host != nullptr) text += std::string("Host: ") + r.host + "\r\n";
        // The same foreign Origin goes into each request, so the differing outcomes come from Host
        // and the list alone, and the accepted rows show that this check does not judge the
        // Origin.
        text += "Origin: http://evil.example\r\n\r\n";
        G_HTTP_REQUEST req;
        ASSERT_EQ(http_parse_request(text.data(), text.size(), req), HTTP_PARSE_DONE) << text;
        EXPECT_EQ(ws_host_allowed(req, r.origins, "bench.lab.example"), r.allowed)
            << (r.host ? r.host : "(none)") << " with " << (r.origins ? r.origins : "no --origin");
    }
    // A machine without a name takes IP literals and localhost only.
    const std::string text = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    G_HTTP_REQUEST req;
    ASSERT_EQ(http_parse_request(text.data(), text.size(), req), HTTP_PARSE_DONE);
    // The Host "bench" was accepted above only because the machine's name was passed in. An empty
    // name and a null one must both match nothing.
    EXPECT_FALSE(ws_host_allowed(req, nullptr, ""));
    EXPECT_FALSE(ws_host_allowed(req, nullptr, nullptr));
}

}  // namespace
