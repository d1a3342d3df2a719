// decrypt as the receive pump drives it: every split of the byte stream
// over receives must deliver exactly the payload bytes, in order, for both
// framings; oversized frames end the connection through the page limit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "websocket/websocket.h"
#include "ws_peer.h"
#include "ws_pump.h"

namespace {

using ws_test::bytes;
using ws_test::client_frame;
using ws_test::ws_pump;

std::string old_message(const std::string& payload) { return bytes({0x00}) + payload + bytes({0xFF}); }

struct stream_case {
  const char* name;
  uint32_t version;
  std::string stream;
  std::vector<std::string> payloads;
};

const stream_case STREAMS[] = {
    {"older: one message", 8, old_message("hello"), {"hello"}},
    {"older: two messages", 8, old_message("ab") + old_message("cde"), {"ab", "cde"}},
    {"older: three with zero bytes", 8,
     old_message(std::string("\0x", 2)) + old_message("y") + old_message(std::string("z\0", 2)),
     {std::string("\0x", 2), "y", std::string("z\0", 2)}},
    {"rfc: two masked frames", 13, client_frame(0x81, "first") + client_frame(0x82, "second"), {"first", "second"}},
    {"rfc: fragments and a 16-bit length", 13,
     client_frame(0x01, "a") + client_frame(0x00, std::string(200, 'b')) + client_frame(0x80, "c"),
     {"a", std::string(200, 'b'), "c"}},
    {"rfc: unmasked after masked", 13, client_frame(0x81, "m") + client_frame(0x81, "u", false), {"m", "u"}},
};

// Every way of cutting the stream into two receives, and a set of random
// cuts into many, gives the same payloads.
TEST(Pump, EverySplitDeliversExactlyThePayloads) {
  std::mt19937 random(12345);
  for (const stream_case& c : STREAMS) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (const std::string& p : c.payloads) all += p;
    std::vector<std::vector<size_t>> cuts;
    for (size_t at = 0; at <= c.stream.size(); at++) cuts.push_back({at});
    for (int i = 0; i < 200; i++) {
      std::vector<size_t> many;
      for (size_t at = 0; at < c.stream.size(); at += 1 + random() % 4) many.push_back(at);
      cuts.push_back(many);
    }
    for (const std::vector<size_t>& cut : cuts) {
      WEBSOCKET_SRV ws;
      ws.ws_version = c.version;
      ws.b_connected = true;
      ws_pump pump(ws, 4096);
      size_t from = 0;
      for (size_t at : cut) {
        if (at <= from) continue;
        ASSERT_EQ(pump.receive(c.stream.data() + from, at - from), at - from);
        from = at;
      }
      if (from < c.stream.size()) pump.receive(c.stream.data() + from, c.stream.size() - from);
      ASSERT_EQ(pump.fault, "");
      ASSERT_FALSE(pump.ended) << "result " << pump.end_result << (pump.overrun ? " (overrun)" : "");
      ASSERT_EQ(pump.joined(), all);
      if (cut.size() == 1 && (cut[0] == 0 || cut[0] == c.stream.size())) {
        // One receive holds everything: one payload per frame.
        EXPECT_EQ(pump.payloads, c.payloads);
      }
    }
  }
}

TEST(Pump, OlderFramingEndsOnTheEmptyMessageAfterData) {
  WEBSOCKET_SRV ws;
  ws.ws_version = 8;
  ws.b_connected = true;
  ws_pump pump(ws, 4096);
  pump.receive(old_message("last") + bytes({0x00, 0xFF}));
  EXPECT_EQ(pump.payloads, std::vector<std::string>{"last"});
  EXPECT_TRUE(pump.ended);
  EXPECT_EQ(pump.end_result, -8);
  EXPECT_EQ(ws.ws_version.load(), 0u);
}

TEST(Pump, CloseAfterDataInTheSameReceive) {
  ws_test::ws_pair pair;
  pair.connect_as(13);
  ws_pump pump(pair.ws, 4096);
  pump.receive(client_frame(0x81, "bye") + client_frame(0x88, bytes({0x03, 0xE8})));
  EXPECT_EQ(pump.payloads, std::vector<std::string>{"bye"});
  EXPECT_EQ(pump.end_result, -8);
  EXPECT_EQ(pair.peer_recv(4), bytes({0x88, 0x02, 0x03, 0xE8}));
}

// A frame that cannot fit the page never completes: the page fills, the
// next receive gets no room, and the connection ends without a payload.
TEST(Pump, FrameLargerThanThePageEndsTheConnection) {
  const std::string frames[] = {
      client_frame(0x82, std::string(300, 'x')),
      bytes({0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}) + std::string(400, 'y'),
  };
  for (const std::string& frame : frames) {
    WEBSOCKET_SRV ws;
    ws.ws_version = 13;
    ws.b_connected = true;
    ws_pump pump(ws, 256);
    size_t at = 0;
    for (int i = 0; i < 100 && !pump.ended && at < frame.size(); i++) {
      const size_t piece = frame.size() - at < 64 ? frame.size() - at : 64;
      at += pump.receive(frame.data() + at, piece);
    }
    if (!pump.ended) pump.receive(frame.data() + at, frame.size() - at);
    EXPECT_TRUE(pump.ended);
    EXPECT_TRUE(pump.payloads.empty());
    EXPECT_EQ(pump.fault, "");
  }
}

}  // namespace
