// The opening handshakes: the builders on buffers, checked against the
// RFC 6455 and draft examples and an independent MD5, and client_handshake
// against a real peer on a socketpair.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/capture.h"
#include "websocket/websocket.h"
#include "ws_peer.h"

namespace {

using ws_test::ws_pair;

// The key and the accept value are a pair from RFC 6455. The accept value is a 20-byte SHA-1
// digest in base64, hence 28 characters.
const char SAMPLE_KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char SAMPLE_ACCEPT[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// protocol_line has to bring its own line end; left empty, it leaves just the blank line that
// closes the headers.
std::string accept_response(const std::string& accept, const std::string& protocol_line = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n" + protocol_line + "\r\n";
}

// The builders need the request zero-terminated right after its bytes.
int64_t build(WEBSOCKET_SRV& ws, const std::string& request, std::string& response,
              unsigned long out_size = WEBSOCKET_SRV::HEADER_SERVER_SIZE) {
  std::vector<char> in(request.begin(), request.end());
  in.push_back(0);
  // The output has exactly out_size bytes, so a sanitizer notices a builder that writes more than
  // it was allowed.
  std::vector<char> out(out_size, 0);
  const int64_t n = ws.calc_web_socket_header(in.data(), request.size(), out.data(), out_size);
  // n can be negative, and cast to size_t that would be a huge length, so a refused request gives
  // an empty response.
  response.assign(out.data(), n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

TEST(Base64, Rfc4648Vectors) {
  // The inputs cover each remainder of the length by three: "f" needs two padding characters, "fo"
  // one and "foo" none. The last row has bytes above 0x7F, which must not be treated as negative
  // numbers.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    char out[16];
    // With the buffer full of 'x', the comparison below holds only if b64_encode writes the
    // terminating zero itself.
    memset(out, 'x', sizeof(out));
    const long n = WEBSOCKET_SRV::b64_encode(reinterpret_cast<const unsigned char*>(c.in),
                                             static_cast<long>(strlen(c.in)), out);
    EXPECT_EQ(std::string(out), c.out);
    // The returned length leaves out that zero.
    EXPECT_EQ(n, static_cast<long>(strlen(c.out)));
  }
  EXPECT_EQ(WEBSOCKET_SRV::b64_table(0), 'A');
  EXPECT_EQ(WEBSOCKET_SRV::b64_table(26), 'a');
  EXPECT_EQ(WEBSOCKET_SRV::b64_table(62), '+');
  EXPECT_EQ(WEBSOCKET_SRV::b64_table(63), '/');
}

TEST(Handshake, SampleKeyOfRfc6455) {
  WEBSOCKET_SRV ws;
  // 28 characters and the terminating zero.
  char out[29];
  EXPECT_EQ(ws.calc_web_socket_key(SAMPLE_KEY, strlen(SAMPLE_KEY), out), 28u);
  EXPECT_STREQ(out, SAMPLE_ACCEPT);
  EXPECT_EQ(ws.crypto.txt_hashes, nullptr);  // the digest block is gone again
}

struct response_case {
  const char* name;
  std::string request;
  std::string response;  // empty: no supported handshake
};

// RESPONSES copies this string and OLD_HEADERS while the program starts. Objects in one source
// file are initialized from top to bottom, so both must stay above the table.
const std::string KEY_LINE = std::string("Sec-WebSocket-Key: ") + SAMPLE_KEY + "\r\n";
// A complete older handshake with its 8 bytes after the blank line. It would be answered on its
// own, which makes the case with both kinds of headers a real choice.
const std::string OLD_HEADERS =
    "Sec-WebSocket-Key1: 1 2 3\r\nSec-WebSocket-Key2: 4 5\r\nOrigin: http://o\r\nHost: h\r\n\r\n12345678";

// The header is found as a plain case-sensitive substring, so "X-Sec-WebSocket-Key:" counts and a
// lower-case name does not. Blanks or a tab before a value are skipped. The key ends at a blank, a
// line end, a byte above 0x7F or the end of the request. Of several protocols only the part before
// the first comma is echoed, and if that part is empty, as in ",chat", the protocol line is left
// out.
const response_case RESPONSES[] = {
    {"key only", "GET / HTTP/1.1\r\nHost: x\r\n" + KEY_LINE + "\r\n", accept_response(SAMPLE_ACCEPT)},
    {"two protocols, the first echoed",
     "GET / HTTP/1.1\r\n" + KEY_LINE + "Sec-WebSocket-Protocol: chat, superchat\r\n\r\n",
     accept_response(SAMPLE_ACCEPT, "Sec-WebSocket-Protocol: chat\r\n")},
    {"one protocol ending the request", "GET /\r\n" + KEY_LINE + "Sec-WebSocket-Protocol:\tbinary",
     accept_response(SAMPLE_ACCEPT, "Sec-WebSocket-Protocol: binary\r\n")},
    {"empty protocol value", "GET /\r\n" + KEY_LINE + "Sec-WebSocket-Protocol: ,chat\r\n\r\n",
     accept_response(SAMPLE_ACCEPT)},
    {"key cut at a blank", "GET /\r\nSec-WebSocket-Key:   " + std::string(SAMPLE_KEY) + " trailing text\r\n\r\n",
     accept_response(SAMPLE_ACCEPT)},
    {"key cut at a byte above 0x7F", "GET /\r\nSec-WebSocket-Key: " + std::string(SAMPLE_KEY) + "\xC3\xA9\r\n",
     accept_response(SAMPLE_ACCEPT)},
    {"key ending the request", "GET /\r\nSec-WebSocket-Key:" + std::string(SAMPLE_KEY),
     accept_response(SAMPLE_ACCEPT)},
    {"key header anywhere, request line ignored", "POST nonsense\r\nX-Sec-WebSocket-Key: " + std::string(SAMPLE_KEY),
     accept_response(SAMPLE_ACCEPT)},
    {"both handshakes: RFC 6455 wins", "GET /\r\n" + KEY_LINE + OLD_HEADERS, accept_response(SAMPLE_ACCEPT)},
    {"header names are case-sensitive", "GET /\r\nsec-websocket-key: " + std::string(SAMPLE_KEY) + "\r\n\r\n", ""},
    {"no handshake headers", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
    {"empty request", "", ""},
};

TEST(Handshake, ResponsesOnTheWire) {
  for (const response_case& c : RESPONSES) {
    SCOPED_TRACE(c.name);
    WEBSOCKET_SRV ws;
    std::string response;
    const int64_t n = build(ws, c.request, response);
    if (c.response.empty()) {
      EXPECT_LE(n, 0);
      // A refused request leaves ws_version at 0, the value at which encode_msg builds nothing.
      EXPECT_EQ(ws.ws_version.load(), 0u);
    } else {
      EXPECT_EQ(response, c.response);
      EXPECT_EQ(n, static_cast<int64_t>(c.response.size()));
      EXPECT_EQ(ws.ws_version.load(), 13u);
    }
  }
  // Pins the length on which the output sizes of the next test and the 129 bytes read from the
  // peer further down rest.
  EXPECT_EQ(accept_response(SAMPLE_ACCEPT).size(), 129u);
}

TEST(Handshake, ProtocolLineOnlyWhenItFits) {
  const std::string request = "GET /\r\n" + KEY_LINE + "Sec-WebSocket-Protocol: chat\r\n\r\n";
  // 129 bytes of response, 4 of protocol: the line needs 129 + 4 + 27 bytes of room.
  const struct {
    // The comparison is strict: 160 is not yet enough for the protocol line and 161 is. Below that
    // the client still gets the plain 129-byte response, down to 130, which holds it with its
    // terminating zero.
    unsigned long out_size;
    std::string response;
  } cases[] = {
      {161, accept_response(SAMPLE_ACCEPT, "Sec-WebSocket-Protocol: chat\r\n")},
      {160, accept_response(SAMPLE_ACCEPT)},
      {130, accept_response(SAMPLE_ACCEPT)},
      {129, ""},  // no room for the terminating zero: nothing to send
      {16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_size);
    WEBSOCKET_SRV ws;
    std::string response;
    const int64_t n = build(ws, request, response, c.out_size);
    if (c.response.empty())
      EXPECT_LE(n, 0);
    else
      EXPECT_EQ(response, c.response);
  }
}

// ---- the older handshake ----

std::string old_request(const std::string& key1, const std::string& key2, const std::string& origin,
                        const std::string& host, const std::string& body) {
  // Key2 stands before Key1 and other headers lie between them, so the parser cannot depend on an
  // order. The body follows the blank line directly, since its 8 bytes are part of the challenge.
  return "GET /demo HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: " + key2 +
         "\r\nSec-WebSocket-Protocol: sample\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: " + key1 +
         "\r\nOrigin: " + origin + "\r\n\r\n" + body;
}

std::string old_response_text(const std::string& origin, const std::string& host) {
  // The answer does not depend on the request as much as it seems: the path is "/" although /demo
  // was asked for, and the protocol is a fixed name although the client offered "sample".
  return "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Origin: " +
         origin + "\r\nSec-WebSocket-Location: ws://" + host +
         "/\r\nSec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
}

// MD5 of the two key numbers (big-endian 32 bits) and the body, by OpenSSL.
std::string old_answer(uint32_t n1, uint32_t n2, const std::string& body) {
  // Two numbers of 4 bytes fill the first half. The initializer leaves the other half zero until
  // the body is copied in, and that copy reads 8 bytes, so body must have at least as many.
  unsigned char challenge[16] = {
      static_cast<unsigned char>(n1 >> 24), static_cast<unsigned char>(n1 >> 16),
      static_cast<unsigned char>(n1 >> 8),  static_cast<unsigned char>(n1),
      static_cast<unsigned char>(n2 >> 24), static_cast<unsigned char>(n2 >> 16),
      static_cast<unsigned char>(n2 >> 8),  static_cast<unsigned char>(n2)};
  memcpy(challenge + 8, body.data(), 8);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(challenge, sizeof(challenge), md, &len, EVP_md5(), nullptr);
  // The digest is binary and may contain zeros, so the string is built with its length.
  return std::string(reinterpret_cast<char*>(md), len);
}

TEST(OldHandshake, DraftExample) {
  WEBSOCKET_SRV ws;
  // The digits of the first key form 4146546015, and divided by its 5 blanks that is 829309203.
  // The second gives 1299853100 / 5 = 259970620. Both divide without a remainder.
  const std::string request =
      old_request("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "http://example.com", "example.com", "^n:ds[4U");
  std::string response;
  const int64_t n = build(ws, request, response);
  const std::string text = old_response_text("http://example.com", "example.com");
  // The 16 bytes of the MD5 answer follow the blank line of the headers and are counted in the
  // result.
  ASSERT_EQ(n, static_cast<int64_t>(text.size() + 16));
  EXPECT_EQ(response, text + "8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(ws.ws_version.load(), 8u);
  EXPECT_EQ(ws.crypto.txt_hashes, nullptr);
}

struct old_case {
  const char* name;
  std::string key1, key2, origin, host;
  uint64_t number1, number2;  // expected key numbers; 0: refused
};

// These two must be defined before OLD_CASES, which copies them during its own initialization. 127
// bytes is the longest value accepted; the rows append one more to cross the limit.
const std::string LONG_127(127, 'o');
const std::string DIGITS_127(127, '9');

// A key number is made of all digits of the key, read as one number and divided by the count of
// its blanks: "1 2 3" is 123 / 2 = 61, and "x1y 2z" is 12 / 1 = 12. A key without a blank is
// refused, as it would mean dividing by zero. A digit string too large for 64 bits stops at
// UINT64_MAX instead of wrapping.
const old_case OLD_CASES[] = {
    // 5000000000 / 12 = 416666666; its low 32 bits / 12 would be 58752725.
    {"number of 2^32 or more", "5 0 0 0 0 0 0 0 0 0   ", "1 ", "o", "h", 416666666, 1},
    {"digits 1 2 3 over two blanks", "1 2 3", "7 ", "o", "h", 61, 7},
    {"other bytes ignored", "x1y 2z", "8:8 ", "o", "h", 12, 88},
    {"digit string saturates", "99999999999999999999999999 ", "1 ", "o", "h", UINT64_MAX, 1},
    {"127 digits fit", DIGITS_127 + " ", "1 ", "o", "h", UINT64_MAX, 1},
    {"128 digits refused", DIGITS_127 + "9 ", "1 ", "o", "h", 0, 0},
    {"origin of 127 bytes fits", "1 ", "1 ", LONG_127, "h", 1, 1},
    {"origin of 128 bytes refused", "1 ", "1 ", LONG_127 + "o", "h", 0, 0},
    {"host of 127 bytes fits", "1 ", "1 ", "o", LONG_127, 1, 1},
    {"host of 128 bytes refused", "1 ", "1 ", "o", LONG_127 + "h", 0, 0},
    {"inner blanks stay in the origin", "1 ", "1 ", "a b ", "h", 1, 1},
    {"no blank in key1", "123", "1 ", "o", "h", 0, 0},
    {"no blank in key2", "1 ", "456", "o", "h", 0, 0},
};

TEST(OldHandshake, KeysAndValues) {
  const std::string body = "8bytes!!";
  for (const old_case& c : OLD_CASES) {
    SCOPED_TRACE(c.name);
    WEBSOCKET_SRV ws;
    std::string response;
    const int64_t n = build(ws, old_request(c.key1, c.key2, c.origin, c.host, body), response);
    // number1 alone marks a refused row, whichever of the two keys or values is the cause.
    if (c.number1 == 0) {
      EXPECT_LE(n, 0);
      EXPECT_EQ(ws.ws_version.load(), 0u);
      continue;
    }
    // The division is done in 64 bits, but only the low 32 bits of its result enter the digest, so
    // UINT64_MAX counts as 0xFFFFFFFF.
    EXPECT_EQ(response, old_response_text(c.origin, c.host) +
                            old_answer(static_cast<uint32_t>(c.number1), static_cast<uint32_t>(c.number2), body));
  }
}

TEST(OldHandshake, EveryHeaderIsNeeded) {
  const std::string full = old_request("1 ", "2 ", "o", "h", "12345678");
  const char* names[] = {"Sec-WebSocket-Key1:", "Sec-WebSocket-Key2:", "Origin:", "Host:"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string request = full;
    const size_t at = request.find(name);
    ASSERT_NE(at, std::string::npos);
    // Only one letter changes and the length stays the same, so the missing header is the sole
    // difference from the full request.
    request[at] = 'X';  // the name no longer matches
    WEBSOCKET_SRV ws;
    std::string response;
    EXPECT_LE(build(ws, request, response), 0);
  }
  WEBSOCKET_SRV ws;
  std::string response;
  // The unchanged request is accepted, which shows that the refusals above came from the renamed
  // header.
  EXPECT_GT(build(ws, full, response), 0);
}

// ---- client_handshake against a peer ----

TEST(ClientHandshake, PlainClientNotGetLosesNothing) {
  // None of these begins with "GET ": the second lacks the blank after GET and the third is in
  // lower case.
  const std::string cases[] = {"HELLO world", "GEThello", "get / HTTP/1.1\r\n"};
  for (const std::string& first : cases) {
    SCOPED_TRACE(first);
    ws_pair pair;
    ASSERT_TRUE(pair.peer_send(first));
    char page[4096];
    EXPECT_EQ(pair.ws.client_handshake(page, sizeof(page)), -1);
    EXPECT_FALSE(pair.ws.b_connected);
    char got[64];
    // The handshake must only peek at the first bytes. A plain client is served by ordinary
    // receives afterwards, and whatever had been consumed would be missing from them.
    const int64_t n = pair.ws.tls.recv(got, sizeof(got));
    ASSERT_EQ(n, static_cast<int64_t>(first.size()));
    EXPECT_EQ(std::string(got, static_cast<size_t>(n)), first);
  }
}

TEST(ClientHandshake, TooSmallPageReadsNothing) {
  ws_pair pair;
  const std::string request = "GET /\r\n" + KEY_LINE + "\r\n";
  ASSERT_TRUE(pair.peer_send(request));
  char page[255];
  // The size is checked before anything is read, and so is the null pointer below. The receive at
  // the end proves it by getting the whole request.
  EXPECT_EQ(pair.ws.client_handshake(page, sizeof(page)), -1);
  EXPECT_EQ(pair.ws.client_handshake(nullptr, 4096), -1);
  char got[512];
  EXPECT_EQ(pair.ws.tls.recv(got, sizeof(got)), static_cast<int64_t>(request.size()));
}

TEST(ClientHandshake, PeerClosedWithoutRequest) {
  ws_pair pair;
  // Only the sending direction is closed, so the server sees the end of the stream at once instead
  // of waiting for a request.
  shutdown(pair.peer, SHUT_WR);
  char page[4096];
  EXPECT_EQ(pair.ws.client_handshake(page, sizeof(page)), -1);
  EXPECT_FALSE(pair.ws.b_connected);
}

TEST(ClientHandshake, AnswersAndSwitchesToFramedMode) {
  ws_pair pair;
  WEBSOCKET_SRV& ws = pair.ws;
  // Leftovers of a previous connection of the same slot.
  ws.b_need_more = ws.b_more_frames = ws.b_fragment = true;
  // Every leftover differs from the value expected after the handshake, so a field that is not
  // reset shows up below.
  ws.frame_opcode = 2;
  ws.utf8_pending = 0;
  ws.b_utf8_start = 0;
  ASSERT_TRUE(pair.peer_send("GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n" + KEY_LINE +
                             "Sec-WebSocket-Version: 13\r\n\r\n"));
  char page[4096];
  ASSERT_EQ(ws.client_handshake(page, sizeof(page)), 0);
  EXPECT_TRUE(ws.b_connected);
  EXPECT_EQ(ws.ws_version.load(), 13u);
  EXPECT_FALSE(ws.b_need_more || ws.b_more_frames || ws.b_fragment);
  EXPECT_EQ(ws.frame_opcode, 1u);
  // Three bytes pending together with b_utf8_start set form the start window, in which the
  // detector tolerates up to three continuation bytes.
  EXPECT_EQ(ws.utf8_pending, 3);
  EXPECT_EQ(ws.b_utf8_start, 1u);
  EXPECT_EQ(pair.peer_recv(129), accept_response(SAMPLE_ACCEPT));
  // Nothing may follow the 129 bytes, not even the terminating zero the builder put behind them:
  // the client would take it for the start of a frame.
  EXPECT_EQ(pair.peer_pending(), "");
}

TEST(ClientHandshake, OlderHandshakeAnswerFollowsTheText) {
  ws_pair pair;
  const std::string request =
      old_request("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "http://example.com", "example.com", "^n:ds[4U");
  ASSERT_TRUE(pair.peer_send(request));
  char page[4096];
  ASSERT_EQ(pair.ws.client_handshake(page, sizeof(page)), 0);
  EXPECT_EQ(pair.ws.ws_version.load(), 8u);
  const std::string text = old_response_text("http://example.com", "example.com");
  // Text and digest are compared as one stream, so the 16 bytes must come right after the blank
  // line.
  EXPECT_EQ(pair.peer_recv(text.size() + 16), text + "8jKS'y:G*Co,Wxa-");
}

TEST(ClientHandshake, UnsupportedRequestIsReported) {
  // The message goes to wide-oriented stdout, so this runs in a child.
  captured_output r = run_captured([] {
    // Once a stream is wide-oriented it stays so for the life of the process, which would affect
    // the tests that follow. Failed expectations in the child would not reach this process, so
    // each step has its own exit code, 10 to 13.
    ws_pair pair;
    if (!pair.peer_send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return 10;
    char page[4096];
    if (pair.ws.client_handshake(page, sizeof(page)) != -1) return 11;
    if (pair.ws.b_connected) return 12;
    // The client gets no answer at all to a refused request; the message goes to the server's
    // output only.
    return pair.peer_pending().empty() ? 0 : 13;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n\tInvalid or unsupported WebSocket handshake from the client!\n");
}

}  // namespace
