// Frames: the builder on buffers, the parser on buffers and through the
// pump's use of it, the text detector, and send_msg / the close reply
// against a real peer on a socketpair.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "websocket/websocket.h"
#include "ws_peer.h"

namespace {

using ws_test::bytes;
using ws_test::client_frame;
using ws_test::ws_pair;

// ---- encode_msg ----

TEST(Encode, HeaderSizesAndBigEndianLengths) {
  // The lengths sit on both sides of each change of header form: 125 is the last that fits in the
  // second byte, 126 to 65535 take the marker 126 and two length bytes, and from 65536 on the
  // marker 127 and eight bytes. 0x123456 has three different non-zero length bytes, so a swapped
  // byte order would show.
  const struct {
    unsigned long length;
    std::string header;
  } cases[] = {
      {1, bytes({0x81, 1})},
      {125, bytes({0x81, 125})},
      {126, bytes({0x81, 126, 0x00, 126})},
      {65535, bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {0x123456, bytes({0x81, 127, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // 10 is the size of the longest header, so with a length of 65536 the frame starts exactly at
    // the front of the buffer. 13 puts the payload at an odd offset.
    for (unsigned long offset : {16ul, 10ul, 13ul}) {
      // Read in place at 10..16, as the COM thread does at 16.
      WEBSOCKET_SRV ws;
      ws.ws_version = 13;
      // The payload ends with the buffer, so building in place must not need a byte behind it.
      std::vector<char> buf(offset + c.length, 'a');
      // n goes in as the payload length and comes back as the length of the frame, so each call
      // needs a fresh copy.
      unsigned long n = c.length;
      char* frame = ws.encode_msg(buf.data(), buf.size(), buf.data() + offset, n);
      ASSERT_NE(frame, nullptr);
      // The header is set directly in front of the payload, which stays where it is: for length
      // 126 at offset 16 the four header bytes start at 12.
      EXPECT_EQ(frame, buf.data() + offset - c.header.size());
      EXPECT_EQ(n, c.length + c.header.size());
      // The size is given explicitly because the longer headers contain zero bytes, which would
      // end a C string early.
      EXPECT_EQ(std::string(frame, c.header.size()), c.header);
      EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0);  // never masked
      EXPECT_EQ(std::string(frame + c.header.size(), c.length), std::string(c.length, 'a'));
    }
  }
}

TEST(Encode, PayloadElsewhereIsCopiedBehindRoomForTheHeader) {
  const std::string msg = "hello";
  for (uint32_t version : {13u, 8u}) {
    SCOPED_TRACE(version);
    WEBSOCKET_SRV ws;
    ws.ws_version = version;
    std::vector<char> buf(64, 'z');
    unsigned long n = msg.size();
    char* frame = ws.encode_msg(buf.data(), buf.size(), msg.data(), n);
    ASSERT_NE(frame, nullptr);
    // Version 13 puts the length in front, while version 8 encloses the text between 0x00 and 0xFF
    // and carries no length. n must therefore come back as 7 in both cases, 5 bytes of text and 2
    // of framing.
    const std::string expected = version == 13 ? bytes({0x81, 5}) + msg : bytes({0x00}) + msg + bytes({0xFF});
    EXPECT_EQ(std::string(frame, n), expected);
    // For version 13 the copy leaves room for the longest header, 10 bytes, whatever the length.
    // "hello" lands at offset 10 and its two header bytes at 8 and 9. The older framing has a
    // single start byte, so its frame begins at the front.
    EXPECT_EQ(frame, version == 13 ? buf.data() + 8 : buf.data());
  }
  // Overlapping: a payload at the very front of the buffer moves back.
  WEBSOCKET_SRV ws;
  ws.ws_version = 13;
  std::vector<char> buf(64, 'z');
  memcpy(buf.data(), "abcdefgh", 8);
  unsigned long n = 8;
  char* frame = ws.encode_msg(buf.data(), buf.size(), buf.data(), n);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(std::string(frame, n), bytes({0x81, 8}) + "abcdefgh");
}

TEST(Encode, RoomIsCheckedExactly) {
  // Version 13 asks for 10 bytes besides the payload even though a 20-byte payload uses only 2 of
  // them, which makes 30 the smallest size. Version 8 asks for 2, which makes it 22. Sizes 5 and 0
  // are smaller than that overhead itself, where an unsigned subtraction such as 5 - 10 would wrap
  // to a huge amount of room.
  const struct {
    uint32_t version;
    unsigned long buf_size;  // for a 20-byte payload from elsewhere
    bool fits;
  } cases[] = {
      {13, 30, true}, {13, 29, false}, {8, 22, true}, {8, 21, false}, {13, 5, false}, {8, 0, false},
  };
  const std::string msg(20, 'm');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.buf_size));
    WEBSOCKET_SRV ws;
    ws.ws_version = c.version;
    // One guard byte follows the size that encode_msg is told, so a write just past the end
    // changes the 'z' checked below.
    std::vector<char> buf(c.buf_size + 1, 'z');
    unsigned long n = msg.size();
    char* frame = ws.encode_msg(buf.data(), c.buf_size, msg.data(), n);
    EXPECT_EQ(frame != nullptr, c.fits);
    EXPECT_EQ(buf[c.buf_size], 'z');  // nothing written beyond the buffer
  }
}

TEST(Encode, NothingWithoutAConnection) {
  WEBSOCKET_SRV ws;
  std::vector<char> buf(64);
  unsigned long n = 3;
  EXPECT_EQ(ws.encode_msg(buf.data(), buf.size(), "abc", n), nullptr);  // ws_version 0
  ws.ws_version = 13;
  n = 0;
  EXPECT_EQ(ws.encode_msg(buf.data(), buf.size(), "abc", n), nullptr);
  // n is passed by reference, so it is set again to make the null pointers the only reason for the
  // refusals that follow.
  n = 3;
  EXPECT_EQ(ws.encode_msg(nullptr, 64, "abc", n), nullptr);
  EXPECT_EQ(ws.encode_msg(buf.data(), buf.size(), nullptr, n), nullptr);
}

// ---- the text detector ----

struct detector_case {
  const char* name;
  // 0 lets the detector decide from the bytes, 1 forces text and 2 forces binary.
  uint32_t cw_frame_type;
  // Fed in this order to one WEBSOCKET_SRV, so the state left by a payload affects the result for
  // the next.
  std::vector<std::string> payloads;
  // Expected result for the payload at the same index: 1 for text, 2 for binary.
  std::vector<uint32_t> opcodes;
};

// Two kinds of binary result appear here. Odd bytes at the very start are tolerated: up to three
// continuation bytes give 2 for their payload, and a later "ok" is text again. A fourth one, a
// stray one after the window or a lead such as 0xF0 makes every following payload binary too. A
// character cut between payloads stays text, as "caf\xC3" leaves one byte pending that "\xA9!"
// supplies. Literals such as "\x80" "abc" are split because a hex escape would otherwise take in
// the letters a, b and c.
const detector_case DETECTOR[] = {
    {"ascii", 0, {"hello", "world"}, {1, 1}},
    {"character split over two payloads", 0, {"caf\xC3", "\xA9!", "ok"}, {1, 1, 1}},
    {"three-byte character in three payloads", 0, {"\xE2", "\x82", "\xAC", "x"}, {1, 1, 1, 1}},
    {"stray continuation after the window", 0, {"a", "\x80", "b"}, {1, 2, 2}},
    {"one continuation at the start", 0, {"\x80" "abc", "xyz"}, {2, 1}},
    {"three continuations at the start", 0, {"\x80\x80\x80", "ok"}, {2, 1}},
    {"four continuations at the start", 0, {"\x80\x80\x80\x80", "ok"}, {2, 2}},
    {"continuations split across the window", 0, {"\x80", "\x80\x80" "a", "b"}, {2, 2, 1}},
    {"lead 0xE0 is binary", 0, {"\xE0\xA4\xA4", "a"}, {2, 2}},
    {"emoji (lead 0xF0) is binary", 0, {"hi \xF0\x9F\x98\x80", "a"}, {2, 2}},
    {"lead 0xC0 is binary", 0, {"\xC0\x80"}, {2}},
    {"lead 0xD8 is binary", 0, {"ok", "\xD8\x80"}, {1, 2}},
    {"leads 0xC1 and 0xF5 pass", 0, {"\xC1\x80", "\xF5\x80\x80\x80", "\xD7\xBF"}, {1, 1, 1}},
    {"ascii inside a character", 0, {"\xC3", "a"}, {1, 2}},
    {"lead inside a character", 0, {"\xE2\x82\xC3\xA9"}, {2}},
    {"lone 0xFF then ascii", 0, {"\xFF", "a"}, {2, 1}},
    {"0x00 0xFF then ascii", 0, {bytes({0x00, 0xFF}), "a"}, {2, 1}},
    {"lone 0xFF inside a character", 0, {"a\xC3", "\xFF", "a"}, {1, 2, 2}},
    {"0xF8 in the start window tolerated", 0, {"\xF8" "abc", "a"}, {2, 1}},
    {"0xFE after the window", 0, {"a", "x\xFE", "a"}, {1, 2, 2}},
    {"forced text", 1, {"\xFF\xFE", "\x80", "a"}, {1, 1, 1}},
    {"forced binary", 2, {"abc", "def"}, {2, 2}},
};

TEST(Detector, CasesFromTheStartOfAConnection) {
  for (const detector_case& c : DETECTOR) {
    SCOPED_TRACE(c.name);
    WEBSOCKET_SRV ws;
    ws.cw_frame_type = c.cw_frame_type;
    // Stops before the loop could index past the end of opcodes if a row of the table has lists of
    // different lengths.
    ASSERT_EQ(c.payloads.size(), c.opcodes.size());
    for (size_t i = 0; i < c.payloads.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ws.get_frame_type(c.payloads[i].data(), c.payloads[i].size()), c.opcodes[i]);
    }
  }
}

TEST(Detector, BinaryEndsOnlyWithTheNextHandshake) {
  ws_pair pair;
  WEBSOCKET_SRV& ws = pair.ws;
  // The 'a' ends the tolerance for continuation bytes at the start, so the 0x80 after it makes the
  // connection binary for good.
  EXPECT_EQ(ws.get_frame_type("a\x80\x80", 3), 2u);
  EXPECT_EQ(ws.frame_opcode, 2u);
  // Plain ASCII would be text on its own; it gets 2 only because frame_opcode is kept from the
  // call before.
  EXPECT_EQ(ws.get_frame_type("plain", 5), 2u);
  const std::string key_request = "GET /\r\nSec-WebSocket-Key: x\r\n\r\n";
  ASSERT_TRUE(pair.peer_send(key_request));
  char page[1024];
  // A successful handshake resets the detector, so the same "plain" is text again on the next
  // line. That is why this test needs a real peer, unlike the table above.
  ASSERT_EQ(ws.client_handshake(page, sizeof(page)), 0);
  EXPECT_EQ(ws.get_frame_type("plain", 5), 1u);
}

// ---- decrypt on buffers ----

struct decrypt_case {
  const char* name;
  std::string frame;
  int64_t result;        // 1 with need_more: incomplete
  bool need_more;
  std::string payload;   // when result > 0 and complete
};

// A masked header with the 64-bit length 2^64 - 1, followed by only three payload bytes. Adding
// the 14 header bytes to that length would wrap to 13, less than the 17 bytes present, so a test
// written as a sum would take the frame for complete.
const std::string HUGE_LENGTH =
    bytes({0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04}) + "abc";

// A positive result is the payload length, 0 a frame that yields no payload, -1 a reserved bit and
// -2 a continuation with no message open. The cuts fall inside each part of the header: masked
// "Hello" is 2 + 4 + 5 = 11 bytes, so 4 bytes end within the key, 6 right behind it and 10 one
// byte before the end. A length of 2^63 has only the top bit set and would turn negative in a
// signed 64-bit variable.
const decrypt_case DECRYPT[] = {
    {"masked text", client_frame(0x81, "Hello"), 5, false, "Hello"},
    {"unmasked binary accepted", client_frame(0x82, std::string("raw\x00\xFF", 5), false), 5, false,
     std::string("raw\x00\xFF", 5)},
    {"masked, 16-bit length", client_frame(0x82, std::string(300, 'x')), 300, false, std::string(300, 'x')},
    {"masked, 64-bit length", client_frame(0x81, std::string(70000, 'y')), 70000, false, std::string(70000, 'y')},
    {"64-bit code for a short payload", client_frame(0x81, "abc", true, 0x01020304, 127), 3, false, "abc"},
    {"odd length over word unmasking", client_frame(0x81, "0123456789abcdefXYZ", true, 0xA1B2C3D4), 19, false,
     "0123456789abcdefXYZ"},
    {"ping gives 0", client_frame(0x89, "p"), 0, false, ""},
    {"pong gives 0", client_frame(0x8A, ""), 0, false, ""},
    {"reserved opcode gives 0", client_frame(0x83, "x"), 0, false, ""},
    {"close without FIN gives 0", client_frame(0x08, ""), 0, false, ""},
    {"empty text gives 0", client_frame(0x81, ""), 0, false, ""},
    {"reserved bit 0x40", client_frame(0xC1, "x"), -1, false, ""},
    {"reserved bit 0x20", client_frame(0xA2, "x"), -1, false, ""},
    {"reserved bit 0x10", client_frame(0x91, "x"), -1, false, ""},
    {"lone continuation", client_frame(0x80, "x"), -2, false, ""},
    {"lone unfinished continuation", client_frame(0x00, "x"), -2, false, ""},
    {"first byte only", bytes({0x81}), 1, true, ""},
    {"header without payload", client_frame(0x81, "Hello").substr(0, 6), 1, true, ""},
    {"key cut short", client_frame(0x81, "Hello").substr(0, 4), 1, true, ""},
    {"16-bit length cut short", client_frame(0x81, std::string(200, 'q')).substr(0, 3), 1, true, ""},
    {"64-bit length cut short", client_frame(0x81, std::string(70000, 'q')).substr(0, 9), 1, true, ""},
    {"payload one byte short", client_frame(0x81, "Hello").substr(0, 10), 1, true, ""},
    {"length 2^64 - 1 never completes", HUGE_LENGTH, 1, true, ""},
    {"length 2^63 never completes",
     bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}) + std::string(40, 'a'), 1, true, ""},
};

TEST(Decrypt, OneFrameOnABuffer) {
  for (const decrypt_case& c : DECRYPT) {
    SCOPED_TRACE(c.name);
    WEBSOCKET_SRV ws;
    ws.ws_version = 13;
    ws.b_connected = true;
    // Exactly the frame plus the one spare byte: a sanitizer sees any overrun.
    std::vector<char> buf(c.frame.begin(), c.frame.end());
    // decrypt puts a zero behind the payload. For a frame that fills the data that zero lands
    // here, so the caller must own one byte more than the size it passes.
    buf.push_back('\x5A');
    char* payload = nullptr;
    const int64_t r = ws.decrypt(buf.data(), c.frame.size(), payload);
    EXPECT_EQ(ws.b_need_more, c.need_more);
    if (c.need_more) {
      // Only the sign is checked here; the older framing below also pins the exact value.
      EXPECT_GT(r, 0);
      // An incomplete frame is parsed again from its first byte once more data is there. Unmasking
      // is an XOR with the key, so payload bytes already unmasked would be masked again by the
      // second pass.
      EXPECT_EQ(std::string(buf.data(), c.frame.size()), c.frame);  // untouched
      continue;
    }
    EXPECT_EQ(r, c.result);
    if (c.result > 0) {
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(std::string(payload, static_cast<size_t>(r)), c.payload);
      EXPECT_EQ(payload[r], 0);
      EXPECT_FALSE(ws.b_more_frames);
    }
    // Neither a skipped frame nor an error result ends framed mode, unlike a close, which sets
    // ws_version to 0.
    EXPECT_EQ(ws.ws_version.load(), 13u);
  }
}

TEST(Decrypt, ThreeFragmentsAreThreePayloads) {
  WEBSOCKET_SRV ws;
  ws.ws_version = 13;
  const struct {
    std::string frame;
    std::string payload;
    // Expected b_fragment after the call. It is still true after 0x80, the final fragment, and
    // falls only with the whole frame 0x82.
    bool fragment_after;
  } steps[] = {
      {client_frame(0x01, "one "), "one ", true},
      {client_frame(0x00, "two "), "two ", true},
      {client_frame(0x80, "three"), "three", true},  // stays open until the next whole frame
      {client_frame(0x82, "next"), "next", false},
  };
  for (const auto& s : steps) {
    // Each step has its own buffer, so what links the fragments is the state in ws alone.
    std::vector<char> buf(s.frame.begin(), s.frame.end());
    buf.push_back(0);
    char* payload = nullptr;
    const int64_t r = ws.decrypt(buf.data(), s.frame.size(), payload);
    ASSERT_EQ(r, static_cast<int64_t>(s.payload.size()));
    EXPECT_EQ(std::string(payload, static_cast<size_t>(r)), s.payload);
    EXPECT_EQ(ws.b_fragment, s.fragment_after);
  }
  // The whole frame before this one cleared b_fragment, so the same 0x80 that was accepted as
  // third step is now refused.
  std::string lone = client_frame(0x80, "x");
  char* payload = nullptr;
  EXPECT_EQ(ws.decrypt(lone.data(), lone.size(), payload), -2);
}

TEST(Decrypt, TwoFramesInOneBufferRestoreTheSavedByte) {
  WEBSOCKET_SRV ws;
  ws.ws_version = 13;
  // The first frame is masked and takes 2 + 4 + 5 = 11 bytes, the second is unmasked and takes 2 +
  // 7 = 9.
  const std::string data = client_frame(0x81, "first") + client_frame(0x82, "second!", false);
  std::vector<char> buf(data.begin(), data.end());
  buf.push_back('\x5A');
  char* payload = nullptr;
  int64_t r = ws.decrypt(buf.data(), data.size(), payload);
  ASSERT_EQ(r, 5);
  EXPECT_EQ(std::string(payload, 5), "first");
  ASSERT_TRUE(ws.b_more_frames);
  EXPECT_EQ(ws.c_saved_byte, 0x82);
  EXPECT_EQ(payload[5], 0);  // the next frame's first byte, overwritten for now
  // The payload is decoded in place, so the next frame starts right behind it: the payload is at
  // offset 6, next at 11, and 20 - 11 = 9 bytes are left.
  char* next = payload + r;
  const unsigned long left = data.size() - static_cast<unsigned long>(next - buf.data());
  // The second call must use the same ws, since the overwritten first byte is held in c_saved_byte
  // and b_more_frames says that it has to be put back.
  r = ws.decrypt(next, left, payload);
  ASSERT_EQ(r, 7);
  EXPECT_EQ(std::string(payload, 7), "second!");
  // Without the restored byte the frame would begin with 0x00 and be read as an unfinished
  // continuation instead of binary.
  EXPECT_EQ(static_cast<unsigned char>(next[0]), 0x82);
  EXPECT_FALSE(ws.b_more_frames);
}

// ---- close, against a peer ----

TEST(Decrypt, CloseOfAnyLengthIsAnsweredOnce) {
  // The first entry has not even a length byte, so a close is recognized from its first byte and
  // needs no complete frame.
  const std::string closes[] = {
      bytes({0x88}),
      bytes({0x88, 0x80, 1, 2, 3, 4}),
      client_frame(0x88, bytes({0x03, 0xE9})),        // status code ignored
      client_frame(0x88, std::string(123, 'r')),
      client_frame(0x88, std::string(500, 'r')),      // even an oversized one
  };
  for (const std::string& frame : closes) {
    SCOPED_TRACE(frame.size());
    ws_pair pair;
    pair.connect_as(13);
    std::vector<char> page(256);
    pair.ws.p_frame = page.data();
    pair.ws.p_frame_size = page.size();
    std::vector<char> buf(frame.begin(), frame.end());
    buf.push_back(0);
    char* payload = nullptr;
    EXPECT_EQ(pair.ws.decrypt(buf.data(), frame.size(), payload), -8);
    EXPECT_EQ(pair.ws.ws_version.load(), 0u);
    // The reply carries status 1000 (0x03E8) whatever came in, also for the client's 1001
    // (0x03E9).
    EXPECT_EQ(pair.peer_recv(4), bytes({0x88, 0x02, 0x03, 0xE8}));
    // Closed: nothing more is parsed or built.
    EXPECT_EQ(pair.ws.decrypt(buf.data(), frame.size(), payload), -8);
    // ws_version is 0 by now, so sending is refused, and the repeated close above gave -8 without
    // a second reply. The empty peer_pending below confirms both.
    EXPECT_EQ(pair.ws.send_msg("late", 4), -1);
    EXPECT_EQ(pair.peer_pending(), "");
  }
}

TEST(Decrypt, PingGetsNoPong) {
  ws_pair pair;
  pair.connect_as(13);
  std::string ping = client_frame(0x89, "are you there");
  char* payload = nullptr;
  // The table above covers the result on a bare object; here a real socket is attached, so a pong
  // would reach the peer and be seen.
  EXPECT_EQ(pair.ws.decrypt(ping.data(), ping.size(), payload), 0);
  EXPECT_EQ(pair.peer_pending(), "");
}

// ---- the older framing on buffers ----

struct old_case {
  const char* name;
  std::string data;
  // For incomplete data this is the exact return value, the number of bytes present: 0x00 and
  // "partial" give 8.
  int64_t result;
  bool need_more;
  std::string payload;
  bool more_frames;
};

// A message runs from 0x00 to the first 0xFF, and zero bytes in between belong to it. An empty
// message counts as the end of the connection and gives -8, while 0xFF 0x00 is refused with -1
// because its first byte is not 0x00.
const old_case OLD[] = {
    {"one message", bytes({0}) + "hello" + bytes({0xFF}), 5, false, "hello", false},
    {"message with zero bytes", bytes({0, 'a', 0, 'b', 0xFF}), 3, false, std::string("a\0b", 3), false},
    {"two messages", bytes({0, 'a', 0xFF, 0, 'b', 0xFF}), 1, false, "a", true},
    {"no terminator yet", bytes({0}) + "partial", 8, true, "", false},
    {"start byte only", bytes({0}), 1, true, "", false},
    {"first byte not 0x00", bytes({0x81, 'a', 0xFF}), -1, false, "", false},
    {"closing 0xFF 0x00", bytes({0xFF, 0x00}), -1, false, "", false},
    {"empty message ends", bytes({0x00, 0xFF}), -8, false, "", false},
};

TEST(OldFraming, OneCallOnABuffer) {
  for (const old_case& c : OLD) {
    SCOPED_TRACE(c.name);
    WEBSOCKET_SRV ws;
    ws.ws_version = 8;
    std::vector<char> buf(c.data.begin(), c.data.end());
    buf.push_back('\x5A');
    char* payload = nullptr;
    const int64_t r = ws.decrypt(buf.data(), c.data.size(), payload);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(ws.b_need_more, c.need_more);
    if (c.need_more) {
      EXPECT_EQ(std::string(buf.data(), c.data.size()), c.data);
    } else if (r > 0) {
      EXPECT_EQ(payload, buf.data() + 1);
      EXPECT_EQ(std::string(payload, static_cast<size_t>(r)), c.payload);
      // The closing zero replaces the 0xFF terminator, so here it needs no byte behind the data:
      // for "hello" it is written at offset 6.
      EXPECT_EQ(payload[r], 0);
      EXPECT_EQ(ws.b_more_frames, c.more_frames);
    }
    // Only the -8 case drops ws_version to 0; after -1 or incomplete data the connection stays in
    // version 8.
    EXPECT_EQ(ws.ws_version.load(), c.result == -8 ? 0u : 8u);
  }
}

// ---- send_msg against a peer ----

TEST(SendMsg, FramesGoOutWhole) {
  ws_pair pair;
  pair.connect_as(13);
  std::vector<char> page(4096);
  // send_msg builds its frames in p_frame and ws keeps just the pointer, so page has to outlive
  // every send of this test.
  pair.ws.p_frame = page.data();
  pair.ws.p_frame_size = page.size();
  // The result counts the bytes of the frame, not of the text: 2 + 5 = 7.
  EXPECT_EQ(pair.ws.send_msg("hello", 0), 7);  // 0: the text's own length
  EXPECT_EQ(pair.peer_recv(7), bytes({0x81, 5}) + "hello");
  // Read in place at +16, as the COM thread does.
  memcpy(page.data() + 16, "\x80\x80xyz", 5);
  // The header goes to offsets 14 and 15 and the payload is not moved. The opcode comes from the
  // detector, which sees continuation bytes after the plain "hello" and answers 2.
  EXPECT_EQ(pair.ws.send_msg(page.data() + 16, 5), 7);
  EXPECT_EQ(pair.peer_recv(7), bytes({0x82, 5}) + "\x80\x80xyz");
}

TEST(SendMsg, RefusedPayloadLeavesTheLockFree) {
  ws_pair pair;
  pair.connect_as(13);
  std::vector<char> page(64);
  pair.ws.p_frame = page.data();
  pair.ws.p_frame_size = page.size();
  const std::string too_big(55, 'b');  // 64 - 10 bytes of room
  // 10 + 55 = 65 bytes do not fit in 64. The next send has 10 + 54 = 64 and must go through; it
  // would hang if the refusal had kept the lock.
  EXPECT_EQ(pair.ws.send_msg(too_big.data(), too_big.size()), -1);
  EXPECT_EQ(pair.ws.send_msg(too_big.data(), 54), 56);
  EXPECT_EQ(pair.peer_recv(56), bytes({0x81, 54}) + std::string(54, 'b'));
  // A length of 0 means the text's own length, which is 0 as well, so there is nothing to send.
  EXPECT_EQ(pair.ws.send_msg("", 0), -1);
  // Clearing b_connected alone is enough to make send_msg refuse.
  pair.ws.b_connected = false;
  EXPECT_EQ(pair.ws.send_msg("x", 1), -1);
  EXPECT_EQ(pair.peer_pending(), "");
}

TEST(SendMsg, OlderFraming) {
  ws_pair pair;
  pair.connect_as(8);
  std::vector<char> page(64);
  pair.ws.p_frame = page.data();
  pair.ws.p_frame_size = page.size();
  EXPECT_EQ(pair.ws.send_msg("abc", 3), 5);
  EXPECT_EQ(pair.peer_recv(5), bytes({0x00, 'a', 'b', 'c', 0xFF}));
  const std::string msg(63, 'f');  // 64 - 2 bytes of room
  EXPECT_EQ(pair.ws.send_msg(msg.data(), 63), -1);
  // The older framing uses the page to the last byte: 1 + 62 + 1 = 64.
  EXPECT_EQ(pair.ws.send_msg(msg.data(), 62), 64);
  EXPECT_EQ(pair.peer_recv(64), bytes({0x00}) + msg.substr(1) + bytes({0xFF}));
}

// Senders on several threads share one frame buffer: every frame must
// reach the peer whole, none mixed with another.
TEST(SendMsg, ConcurrentSendersNeverMixFrames) {
  ws_pair pair;
  pair.connect_as(13);
  std::vector<char> page(2048);
  pair.ws.p_frame = page.data();
  pair.ws.p_frame_size = page.size();
  constexpr int THREADS = 4;
  constexpr int FRAMES = 200;
  std::string received;
  // The reader has to run beside the senders. In total 4 * 200 * 304 = 243200 bytes are sent, and
  // once the socket buffer is full a sender blocks until the peer reads.
  std::thread reader([&] {
    const size_t expected = size_t{THREADS} * FRAMES * (4 + 300);
    received = pair.peer_recv(expected);
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; t++) {
    // t is captured by value because the loop goes on changing it while the threads start.
    senders.emplace_back([&pair, t] {
      const std::string msg(300, static_cast<char>('A' + t));
      for (int i = 0; i < FRAMES; i++) pair.ws.send_msg(msg.data(), msg.size());
    });
  }
  for (std::thread& s : senders) s.join();
  // received is written by the reader thread, so it may be looked at only after this join.
  reader.join();
  ASSERT_EQ(received.size(), size_t{THREADS} * FRAMES * 304);
  int counts[THREADS] = {};
  // All messages have the same length, so frames start at multiples of 304 if none is torn. The
  // header is checked as well: 0x012C is 300.
  for (size_t at = 0; at < received.size(); at += 304) {
    ASSERT_EQ(received.substr(at, 4), bytes({0x81, 126, 0x01, 0x2C})) << "at " << at;
    // The first payload byte tells which thread sent the frame, and the other 299 must match it.
    // The order of the threads among each other is free.
    const char c = received[at + 4];
    ASSERT_GE(c, 'A');
    ASSERT_LT(c, 'A' + THREADS);
    ASSERT_EQ(received.substr(at + 4, 300), std::string(300, c)) << "at " << at;
    counts[c - 'A']++;
  }
  for (int t = 0; t < THREADS; t++) EXPECT_EQ(counts[t], FRAMES);
}

}  // namespace
