// RFC 6455 conduct on raw sockets, in the case groups of the Autobahn
// suite: framing, ping/pong, reserved bits, opcodes, fragmentation, UTF-8
// and the closing handshake, each over ws:// and wss://; then the opening
// handshake as odd clients send it, and the frames the server sends when
// COM data cuts a UTF-8 character or the service ends.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

using std::string;

// A masked client frame and an unmasked server frame.
string c(uint8_t first_byte, const string& payload) { return ws_frame(first_byte, payload); }
string s(uint8_t first_byte, const string& payload) { return ws_frame(first_byte, payload, false); }

string code_bytes(uint16_t code) { return string{char(code >> 8), char(code & 0xFF)}; }
string close_body(uint16_t code, const string& reason = string()) { return code_bytes(code) + reason; }
string c_close(uint16_t code, const string& reason = string()) { return c(0x88, close_body(code, reason)); }
string s_close(uint16_t code) { return s(0x88, code_bytes(code)); }

// Text with characters of two, three and four bytes.
const string kKosme = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";  // κόσμε
const string kMixed = "Hello-\xc2\xb5@\xc3\x9f\xc3\xb6-\xe2\x82\xac-\xf0\x9f\x98\x80!";

// The frame wire of `payload` as a message in fragments cut at `cuts`.
string fragments(uint8_t opcode, const string& payload, std::vector<size_t> cuts) {
    string wire;
    size_t at = 0;
    cuts.push_back(payload.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
        const bool last = i + 1 == cuts.size();
        wire += c(uint8_t((last ? 0x80 : 0) | (i == 0 ? opcode : 0)), payload.substr(at, cuts[i] - at));
        at = cuts[i];
    }
    return wire;
}

struct conformance_case {
    string name;
    string wire;          // what the client sends
    size_t chunk;         // 0: in one send; else in sends of this many bytes, 1 ms apart
    string reply;         // what the server sends back, exactly
    bool stays;           // the connection stays open (else it ends after the reply)
    string com;           // what reaches the COM side
    string com_may = "";  // bytes that may follow it there: the valid start of a text message cut by a bad byte
};

void PrintTo(const conformance_case& r, std::ostream* os) { *os << r.name; }

std::vector<conformance_case> conformance_cases() {
    const string b65536 = random_bytes(65536, 11);
    const string ping125(125, '\xfe');
    std::vector<conformance_case> t = {
        // Framing: every length encoding, in one send and in pieces.
        {"text_empty", c(0x81, ""), 0, "", true, ""},
        {"text_125", c(0x81, string(125, 'a')), 0, "", true, string(125, 'a')},
        {"text_126", c(0x81, string(126, 'b')), 0, "", true, string(126, 'b')},
        {"text_127", c(0x81, string(127, 'c')), 0, "", true, string(127, 'c')},
        {"text_65535", c(0x81, string(65535, 'd')), 0, "", true, string(65535, 'd')},
        {"text_65536", c(0x81, string(65536, 'e')), 0, "", true, string(65536, 'e')},
        {"binary_65536_in_997_byte_pieces", c(0x82, b65536), 997, "", true, b65536},
        {"binary_not_utf8", c(0x82, string("\xff\xfe\x00\xc0\xaf", 5)), 0, "", true, string("\xff\xfe\x00\xc0\xaf", 5)},
        {"frames_joined_in_one_send", c(0x81, "one") + c(0x82, "two") + c(0x81, ""), 0, "", true, "onetwo"},
        {"headers_byte_by_byte", c(0x81, string(130, 'h')) + c(0x82, "x"), 1, "", true, string(130, 'h') + "x"},
        {"unmasked_frame", ws_frame(0x81, "unmasked", false), 0, s_close(1002), false, ""},
        {"length_with_top_bit", string("\x82\xff\x80\0\0\0\0\0\0\x01", 10) + "mask", 0, s_close(1002), false, ""},

        // Ping and pong.
        {"ping_empty", c(0x89, ""), 0, s(0x8a, ""), true, ""},
        {"ping_text", c(0x89, "Hello, world!"), 0, s(0x8a, "Hello, world!"), true, ""},
        {"ping_binary", c(0x89, string("\x00\xff\xfe\xfd\xfc\xfb\x00\xff", 8)), 0,
         s(0x8a, string("\x00\xff\xfe\xfd\xfc\xfb\x00\xff", 8)), true, ""},
        {"ping_125", c(0x89, ping125), 0, s(0x8a, ping125), true, ""},
        {"ping_125_byte_by_byte", c(0x89, ping125), 1, s(0x8a, ping125), true, ""},
        {"ping_126", c(0x89, string(126, '\xfe')), 0, s_close(1002), false, ""},
        {"pong_unsolicited", c(0x8a, ""), 0, "", true, ""},
        {"pong_unsolicited_with_payload", c(0x8a, "unsolicited"), 0, "", true, ""},
        {"pong_then_ping", c(0x8a, "unsolicited") + c(0x89, "mine"), 0, s(0x8a, "mine"), true, ""},
        {"ping_between_fragments", c(0x01, "frag-") + c(0x89, "between") + c(0x80, "ment"), 0, s(0x8a, "between"), true,
         "frag-ment"},

        // Reserved bits: no extension was agreed.
        {"rsv1_text", c(0xc1, "rsv1"), 0, s_close(1002), false, ""},
        {"rsv2_after_text", c(0x81, "hello") + c(0xa1, "rsv2"), 0, s_close(1002), false, "hello"},
        {"rsv3_then_ping", c(0x81, "hello") + c(0x91, "rsv3") + c(0x89, ""), 0, s_close(1002), false, "hello"},
        {"rsv123_binary", c(0xf2, "rsv"), 0, s_close(1002), false, ""},
        {"rsv_ping", c(0xd9, "rsv"), 0, s_close(1002), false, ""},
        {"rsv_close", c(0xa8, code_bytes(1000)), 0, s_close(1002), false, ""},

        // Reserved opcodes.
        {"opcode_after_text_then_ping", c(0x81, "hello") + c(0x85, "") + c(0x89, ""), 0, s_close(1002), false, "hello"},

        // Fragmentation.
        {"text_in_two_fragments", fragments(1, "fragment", {4}), 0, "", true, "fragment"},
        {"text_in_two_fragments_byte_by_byte", fragments(1, "fragment", {4}), 1, "", true, "fragment"},
        {"binary_in_ten_fragments", fragments(2, "0123456789", {1, 2, 3, 4, 5, 6, 7, 8, 9}), 0, "", true, "0123456789"},
        {"empty_final_continuation", fragments(1, "all", {3}) + c(0x81, "next"), 0, "", true, "allnext"},
        {"empty_fragments", fragments(1, "", {0, 0}), 0, "", true, ""},
        {"ping_fragmented", c(0x09, "frag") + c(0x80, "ment"), 0, s_close(1002), false, ""},
        {"pong_fragmented", c(0x0a, "frag") + c(0x80, "ment"), 0, s_close(1002), false, ""},
        {"continuation_first", c(0x80, "cont"), 0, s_close(1002), false, ""},
        {"continuation_first_unfinished", c(0x00, "cont"), 0, s_close(1002), false, ""},
        {"continuation_first_byte_by_byte", c(0x80, "cont") + c(0x81, "text"), 1, s_close(1002), false, ""},
        {"continuation_after_finished_message", c(0x81, "done") + c(0x80, "late"), 0, s_close(1002), false, "done"},
        {"text_inside_fragmented_message", c(0x01, "frag") + c(0x81, "new"), 0, s_close(1002), false, "frag"},
        {"binary_inside_fragmented_message", c(0x01, "frag") + c(0x02, "new"), 0, s_close(1002), false, "frag"},

        // UTF-8 in text messages, across frame and receive boundaries.
        {"utf8_valid", c(0x81, kMixed), 0, "", true, kMixed},
        {"utf8_valid_byte_by_byte", c(0x81, kMixed), 1, "", true, kMixed},
        {"utf8_cut_inside_characters_by_fragments", fragments(1, kMixed, {7, 15, 23}), 0, "", true, kMixed},
        {"utf8_every_byte_a_fragment", fragments(1, kKosme, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0, "", true, kKosme},
        {"utf8_surrogate", c(0x81, kKosme + "\xed\xa0\x80" + "edited"), 0, s_close(1007), false, "", kKosme},
        {"utf8_surrogate_byte_by_byte", c(0x81, kKosme + "\xed\xa0\x80" + "edited"), 1, s_close(1007), false, "",
         kKosme + "\xed"},
        {"utf8_overlong", c(0x81, "\xc0\xaf"), 0, s_close(1007), false, ""},
        {"utf8_overlong_three_bytes", c(0x81, "\xe0\x80\xaf"), 0, s_close(1007), false, ""},
        {"utf8_above_u10ffff", c(0x81, "\xf4\x90\x80\x80"), 0, s_close(1007), false, ""},
        {"utf8_lone_continuation", c(0x81, "ok\x80"), 0, s_close(1007), false, "", "ok"},
        {"utf8_bad_in_second_fragment", c(0x01, "valid ") + c(0x80, "\xf5 bad"), 0, s_close(1007), false, "valid "},
        {"utf8_message_ends_inside_character", c(0x81, "ok\xe2\x82"), 0, s_close(1007), false, "", "ok\xe2\x82"},
        {"utf8_fragments_end_inside_character", c(0x01, "ok\xe2\x82") + c(0x80, ""), 0, s_close(1007), false,
         "ok\xe2\x82"},

        // The closing handshake.
        {"close_empty", c(0x88, ""), 0, s_close(1000), false, ""},
        {"close_1000", c_close(1000), 0, s_close(1000), false, ""},
        {"close_with_reason", c_close(1001, "going " + kKosme), 0, s_close(1001), false, ""},
        {"close_123_byte_reason", c_close(1000, string(123, 'r')), 0, s_close(1000), false, ""},
        {"close_byte_by_byte", c_close(3000, "bye"), 1, s_close(3000), false, ""},
        {"close_124_byte_reason", c_close(1000, string(124, 'r')), 0, s_close(1002), false, ""},
        {"close_one_byte_body", c(0x88, "\x03"), 0, s_close(1002), false, ""},
        {"close_reason_not_utf8", c_close(1000, "\xce\xba\xe1\xbd"), 0, s_close(1007), false, ""},
        {"close_fragmented", c(0x08, code_bytes(1000)), 0, s_close(1002), false, ""},
        {"text_then_close", c(0x81, "Hello") + c_close(1000), 0, s_close(1000), false, "Hello"},
        {"close_then_ping", c_close(1000) + c(0x89, "late"), 0, s_close(1000), false, ""},
        {"close_then_text", c_close(1000) + c(0x81, "late"), 0, s_close(1000), false, ""},
        {"close_inside_fragmented_message", c(0x01, "fragment1") + c_close(1000) + c(0x80, "fragment2"), 0,
         s_close(1000), false, "fragment1"},
    };
    for (uint8_t op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15})
        t.push_back({"opcode_" + std::to_string(op), c(uint8_t(0x80 | op), "reserved"), 0, s_close(1002), false, ""});
    for (uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999})
        t.push_back({"close_code_" + std::to_string(code), c_close(code), 0, s_close(code), false, ""});
    for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
        t.push_back({"close_bad_code_" + std::to_string(code), c_close(code), 0, s_close(1002), false, ""});
    return t;
}

// Sends `wire` whole or in pieces of `chunk` bytes, so that the server
// meets every cut a receive can make.
::testing::AssertionResult send_in_pieces(stream& st, const string& wire, size_t chunk) {
    if (chunk == 0) chunk = wire.size();
    for (size_t at = 0; at < wire.size(); at += chunk) {
        if (!st.send_all(wire.substr(at, chunk), kWait))
            return ::testing::AssertionFailure() << "send failed at byte " << at;
        if (at + chunk < wire.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

// A readable rendering of bytes for failure messages.
string hex(const string& b, size_t max = 48) {
    static const char digits[] = "0123456789abcdef";
    string out;
    for (size_t i = 0; i < b.size() && i < max; ++i) {
        out += digits[uint8_t(b[i]) >> 4];
        out += digits[uint8_t(b[i]) & 15];
        out += ' ';
    }
    if (b.size() > max) out += "... (" + std::to_string(b.size()) + " bytes)";
    return out;
}

// The next `n` bytes from the server, handshake leftovers first.
string read_bytes(ws_client& ws, size_t n) {
    string got = ws.take_buffered();
    if (got.size() < n) ws.s.recv_exact(got, n - got.size(), kWait);
    return got;
}

// A WebSocket client connected over ws:// or wss:// and past its handshake.
::testing::AssertionResult open_ws(bridge& b, ws_client& ws, bool tls) {
    if (!ws.s.connect(b.port, kWait)) return ::testing::AssertionFailure() << "no connection";
    if (tls && !ws.s.start_tls(kWait)) return ::testing::AssertionFailure() << "no TLS session\n" << b.describe();
    if (!ws.handshake(kWait)) return ::testing::AssertionFailure() << "handshake: " << ws.response << b.describe();
    return ::testing::AssertionSuccess();
}

// Everything that reached COM, once a marker sent by a fresh client shows
// that nothing sent before it is still on the way.
string com_after_marker(bridge& b, bool tls) {
    ws_client m;
    EXPECT_TRUE(open_ws(b, m, tls));
    EXPECT_TRUE(m.send_text("|marker|", kWait));
    EXPECT_TRUE(b.com.wait_for("|marker|")) << b.describe();
    string com = b.com.data();
    const size_t at = com.rfind("|marker|");
    return at == string::npos ? com : com.substr(0, at);
}

class Conformance : public ::testing::TestWithParam<std::tuple<conformance_case, bool>> {};

TEST_P(Conformance, Row) {
    const conformance_case& r = std::get<0>(GetParam());
    const bool tls = std::get<1>(GetParam());
    bridge b;
    if (tls) b.install_cert();
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    ws_client ws;
    ASSERT_TRUE(open_ws(b, ws, tls));
    ASSERT_TRUE(send_in_pieces(ws.s, r.wire, r.chunk));

    const string got = read_bytes(ws, r.reply.size());
    EXPECT_EQ(hex(got), hex(r.reply)) << b.describe();
    if (r.stays) {
        // A ping answered after the reply shows that the connection stayed.
        // (Sent only now: of pings that arrive together only the last one
        // needs its pong.)
        ASSERT_TRUE(ws.s.send_all(c(0x89, "probe"), kWait));
        EXPECT_EQ(hex(read_bytes(ws, 7)), hex(s(0x8a, "probe"))) << b.describe();
    } else {
        string after;
        EXPECT_TRUE(ws.s.wait_closed(kWait, &after)) << "the connection stayed\n" << b.describe();
        EXPECT_EQ(hex(after), "") << "bytes after the close frame";
    }
    ws.s.close();

    const string com = com_after_marker(b, tls);
    const string extra = com.substr(0, r.com.size()) == r.com ? com.substr(r.com.size()) : com;
    EXPECT_TRUE(com.compare(0, r.com.size(), r.com) == 0 && r.com_may.compare(0, extra.size(), extra) == 0)
        << "COM got " << hex(com) << "\nwanted " << hex(r.com) << " then a prefix of " << hex(r.com_may);
}

INSTANTIATE_TEST_SUITE_P(E2E, Conformance,
                         ::testing::Combine(::testing::ValuesIn(conformance_cases()), ::testing::Values(false, true)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_wss" : "_ws");
                         });

// ---- the opening handshake ----

string accept_for(const string& key) {
    const string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return string(reinterpret_cast<char*>(out), size_t(n));
}

const string kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // the sample key of RFC 6455

string request(const string& key_line, const string& version_line,
               const string& names = "Host|Upgrade|Connection|Sec-WebSocket-Key|Sec-WebSocket-Version",
               const string& connection = "Upgrade") {
    std::vector<string> n;
    size_t at = 0;
    for (size_t bar; (bar = names.find('|', at)) != string::npos; at = bar + 1) n.push_back(names.substr(at, bar - at));
    n.push_back(names.substr(at));
    string req = "GET /chat HTTP/1.1\r\n" + n[0] + ": 127.0.0.1\r\n" + n[1] + ": websocket\r\n" + n[2] + ": " +
                 connection + "\r\n";
    if (!key_line.empty()) req += n[3] + ": " + key_line + "\r\n";
    if (!version_line.empty()) req += n[4] + ": " + version_line + "\r\n";
    return req + "\r\n";
}

struct handshake_case {
    const char* name;
    string request;
    size_t chunk;   // 0: in one send; else pieces of this size, 2 ms apart
    string status;  // the answer's status line
    string header;  // a line the answer must hold
    string after;   // a frame behind the request in the same send (101 only)
};

std::vector<handshake_case> handshake_cases() {
    const string ok = "HTTP/1.1 101 Switching Protocols\r\n";
    const string accept = "Sec-WebSocket-Accept: " + accept_for(kKey) + "\r\n";
    return {
        {"plain", request(kKey, "13"), 0, ok, accept, ""},
        {"byte_by_byte", request(kKey, "13"), 1, ok, accept, ""},
        {"lower_case_names", request(kKey, "13", "host|upgrade|connection|sec-websocket-key|sec-websocket-version"), 0,
         ok, accept, ""},
        {"upper_case_names", request(kKey, "13", "HOST|UPGRADE|CONNECTION|SEC-WEBSOCKET-KEY|SEC-WEBSOCKET-VERSION"), 0,
         ok, accept, ""},
        {"connection_token_list",
         request(kKey, "13", "Host|Upgrade|Connection|Sec-WebSocket-Key|Sec-WebSocket-Version", "keep-alive, Upgrade"),
         0, ok, accept, ""},
        {"values_padded", request("  " + kKey + " \t", " 13 "), 0, ok, accept, ""},
        {"frame_in_same_send", request(kKey, "13"), 0, ok, accept, c(0x81, "riding-along")},
        {"frame_right_behind_byte_by_byte", request(kKey, "13"), 1, ok, accept, c(0x82, "riding-along")},
        {"version_8", request(kKey, "8"), 0, "HTTP/1.1 426 Upgrade Required\r\n", "Sec-WebSocket-Version: 13\r\n", ""},
        {"version_missing", request(kKey, ""), 0, "HTTP/1.1 426 Upgrade Required\r\n", "Sec-WebSocket-Version: 13\r\n",
         ""},
        {"key_missing", request("", "13"), 0, "HTTP/1.1 400 Bad Request\r\n", "", ""},
        {"key_15_bytes", request("dGhlIHNhbXBsZSBub25j", "13"), 0, "HTTP/1.1 400 Bad Request\r\n", "", ""},
        {"key_17_bytes", request("dGhlIHNhbXBsZSBub25jZSE=", "13"), 0, "HTTP/1.1 400 Bad Request\r\n", "", ""},
        {"key_not_base64", request("dGhlIHNhbXBsZSBub25j*Q==", "13"), 0, "HTTP/1.1 400 Bad Request\r\n", "", ""},
    };
}

void PrintTo(const handshake_case& h, std::ostream* os) { *os << h.name; }

class Handshake : public ::testing::TestWithParam<handshake_case> {};

TEST_P(Handshake, Answer) {
    const handshake_case& h = GetParam();
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    stream st;
    ASSERT_TRUE(st.connect(b.port, kWait));
    const string wire = h.request + h.after;
    const size_t chunk = h.chunk == 0 ? wire.size() : h.chunk;
    for (size_t at = 0; at < wire.size(); at += chunk) {
        ASSERT_TRUE(st.send_all(wire.substr(at, chunk), kWait));
        if (h.chunk != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == string::npos) {
        long r = st.recv_some(buf, sizeof buf, kWait);
        ASSERT_GT(r, 0) << "no complete answer: \"" << answer << "\"\n" << b.describe();
        answer.append(buf, size_t(r));
    }
    EXPECT_EQ(answer.substr(0, h.status.size()), h.status) << answer;
    EXPECT_NE(answer.find("\r\n" + h.header), string::npos) << answer;
    const bool upgraded = h.status.find(" 101 ") != string::npos;
    if (upgraded) {
        // Framed from here: the frame that came along is on COM, and a ping
        // is answered.
        ASSERT_TRUE(st.send_all(c(0x89, "p"), kWait));
        const string rest = answer.substr(answer.find("\r\n\r\n") + 4);
        string pong = rest;
        st.recv_exact(pong, 3 - std::min<size_t>(rest.size(), 3), kWait);
        EXPECT_EQ(hex(pong), hex(s(0x8a, "p"))) << b.describe();
    } else {
        EXPECT_TRUE(st.wait_closed(kWait)) << "a refused request ends the connection";
    }
    st.close();
    const string com = com_after_marker(b, false);
    EXPECT_EQ(com, h.after.empty() ? "" : "riding-along") << "nothing of the request reaches COM";
}

INSTANTIATE_TEST_SUITE_P(E2E, Handshake, ::testing::ValuesIn(handshake_cases()),
                         [](const auto& info) { return string(info.param.name); });

// ---- frames from the server ----

// One frame as the server sent it.
struct frame {
    uint8_t first;
    string payload;
};

// Strict UTF-8 (RFC 3629), as a browser checks a text message.
bool valid_utf8(const string& t) {
    size_t i = 0;
    while (i < t.size()) {
        const uint8_t b = uint8_t(t[i]);
        size_t n;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xc2 && b <= 0xdf) {
            n = 1, cp = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 2, cp = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 3, cp = b & 0x07;
        } else {
            return false;
        }
        if (t.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            const uint8_t cb = uint8_t(t[i + k]);
            if ((cb & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cb & 0x3f);
        }
        const uint32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

// Frames until their payloads add up to `n` bytes.
::testing::AssertionResult frames_of(ws_client& ws, size_t n, std::vector<frame>& out) {
    size_t have = 0;
    while (have < n) {
        frame f;
        if (!ws.recv_frame(f.first, f.payload, kWait))
            return ::testing::AssertionFailure() << "only " << have << " of " << n << " bytes came";
        have += f.payload.size();
        out.push_back(f);
    }
    return ::testing::AssertionSuccess();
}

string describe(const std::vector<frame>& frames) {
    string d;
    for (const frame& f : frames) d += "[" + hex(string(1, char(f.first))) + "| " + hex(f.payload) + "] ";
    return d;
}

// Text frames carry whole characters only, and nothing is lost.
::testing::AssertionResult text_frames_valid(const std::vector<frame>& frames, const string& want) {
    string all;
    for (const frame& f : frames) {
        if (f.first != 0x81 && f.first != 0x82)
            return ::testing::AssertionFailure() << "not a final data frame: " << describe(frames);
        if (f.first == 0x81 && !valid_utf8(f.payload))
            return ::testing::AssertionFailure() << "a text frame with broken UTF-8: " << describe(frames);
        all += f.payload;
    }
    if (all != want) return ::testing::AssertionFailure() << "payloads " << hex(all) << ", wanted " << hex(want);
    return ::testing::AssertionSuccess();
}

class ServerFrames : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) b.install_cert();
        ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
        ASSERT_TRUE(open_ws(b, ws, GetParam()));
        // The COM side is read once a client is served: the proof is a
        // first block that comes back.
        ASSERT_EQ(b.com.write("ready "), 0);
        std::vector<frame> first;
        ASSERT_TRUE(frames_of(ws, 6, first));
    }
    bridge b;
    ws_client ws;
};

// A sensor's "21.5 °C" read from COM in two pieces cut inside the "°".
TEST_P(ServerFrames, CharacterCutByComReadIsHeldForTheNextFrame) {
    ASSERT_EQ(b.com.write("21.5 \xc2"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(b.com.write("\xb0"
                          "C"),
              0);
    std::vector<frame> frames;
    ASSERT_TRUE(frames_of(ws, 8, frames));
    EXPECT_TRUE(text_frames_valid(frames,
                                  "21.5 \xc2\xb0"
                                  "C"));
    for (const frame& f : frames) EXPECT_EQ(f.first, 0x81) << describe(frames);
}

// Held bytes whose character does not complete in time go out as binary,
// and what follows still makes no broken text frame.
TEST_P(ServerFrames, HeldBytesGoOutAsBinaryAfterAPause) {
    ASSERT_EQ(b.com.write("21.5 \xc2"), 0);
    std::vector<frame> frames;
    ASSERT_TRUE(frames_of(ws, 6, frames));
    ASSERT_EQ(frames.size(), 2u) << describe(frames);
    EXPECT_EQ(frames[0].first, 0x81);
    EXPECT_EQ(frames[0].payload, "21.5 ");
    EXPECT_EQ(frames[1].first, 0x82);
    EXPECT_EQ(frames[1].payload, "\xc2");

    ASSERT_EQ(b.com.write("\xb0"
                          "C and more text"),
              0);
    ASSERT_TRUE(frames_of(ws, 16, frames));
    EXPECT_TRUE(text_frames_valid(frames,
                                  "21.5 \xc2\xb0"
                                  "C and more text"));
}

// The service ends (COM closed): held bytes first, then a close frame 1001.
TEST_P(ServerFrames, GoingAwayEndsWithClose1001) {
    ASSERT_EQ(b.com.write("last \xe2\x82"), 0);
    b.com.close_write();
    std::vector<frame> frames;
    ASSERT_TRUE(frames_of(ws, 7, frames));
    EXPECT_TRUE(text_frames_valid(frames, "last \xe2\x82"));
    frame f;
    ASSERT_TRUE(ws.recv_frame(f.first, f.payload, kWait)) << b.describe();
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(hex(f.payload), hex(code_bytes(1001)));
    EXPECT_TRUE(ws.s.wait_closed(kWait));
}

INSTANTIATE_TEST_SUITE_P(E2E, ServerFrames, ::testing::Values(false, true),
                         [](const auto& info) { return string(info.param ? "wss" : "ws"); });

}  // namespace
}  // namespace tarvelin_test
