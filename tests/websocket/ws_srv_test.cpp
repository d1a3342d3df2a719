// The per-connection state: the outgoing text detector and the framing
// helpers of both protocol versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/websocket.h"

namespace {

// Exercises WEBSOCKET_SRV without a socket: start(version) opens a connection, the calls under
// test follow, and end() closes it before the next start. get_frame_type returns opcode 1 for text
// or 2 for binary and remembers earlier payloads, so their order matters: "21.5 \xC2" then "\xB0C"
// completes a character and stays 1, 1.
TEST(Detector, OpcodesOverAConnection) {
  struct {
    const char* name;
    uint32_t configured;
    std::vector<std::string> payloads;
    std::vector<uint32_t> opcodes;
  } const cases[] = {
      {"ascii", 0, {"abc", "def"}, {1, 1}},
      {"character split over two payloads", 0, {"21.5 \xC2", "\xB0" "C"}, {1, 1}},
      {"stray continuation turns it binary for good", 0, {"a", "\x80", "b"}, {1, 2, 2}},
      {"start window: joined mid-character", 0, {"\x80\x80", "abc"}, {2, 1}},
      {"E0 lead counts as binary", 0, {"\xE0\xA0\x80", "a"}, {2, 2}},
      {"lone FF", 0, {"\xFF", "a"}, {2, 1}},
      {"forced text", 1, {"\xFF\xFE"}, {1}},
      {"forced binary", 2, {"abc"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WEBSOCKET_SRV ws;
    ws.cw_frame_type = c.configured;
    ws.start(13);
    for (size_t i = 0; i < c.payloads.size(); i++)
      EXPECT_EQ(ws.get_frame_type(c.payloads[i].data(), c.payloads[i].size()), c.opcodes[i]) << i;
  }
}

TEST(Detector, NextConnectionStartsAsText) {
  WEBSOCKET_SRV ws;
  ws.start(13);
  // C0 never occurs in valid UTF-8, so this connection turns binary; end and start must not carry
  // that over.
  EXPECT_EQ(ws.get_frame_type("\xC0", 1), 2u);
  ws.end();
  ws.start(13);
  EXPECT_EQ(ws.get_frame_type("a", 1), 1u);
}

// Version 13 puts everything in the header and has an empty suffix; version 8 wraps the payload
// between 00 and FF.
TEST(Framing, BothVersions) {
  WEBSOCKET_SRV ws;
  char out[WEBSOCKET_SRV::FRAME_PREFIX_MAX];
  // A length of 0 means there is nothing to send.
  EXPECT_EQ(ws.close_frame(out, 1000), 0u);  // no connection
  ws.start(13);
  EXPECT_EQ(std::string(out, ws.frame_prefix(out, "hi", 2)), "\x81\x02");
  EXPECT_EQ(ws.frame_suffix(out), 0u);
  EXPECT_EQ(std::string(out, ws.close_frame(out, 1001)), "\x88\x02\x03\xE9");
  ws.end();
  ws.start(8);
  EXPECT_EQ(std::string(out, ws.frame_prefix(out, "hi", 2)), std::string(1, '\0'));
  EXPECT_EQ(std::string(out, ws.frame_suffix(out)), "\xFF");
  EXPECT_EQ(std::string(out, ws.close_frame(out, 1000)), std::string("\xFF\0", 2));
}

}  // namespace
