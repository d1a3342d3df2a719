// decrypt as the receive pump drives it: random split points, partial
// frames carried to the front of an exactly sized page, several frames per
// receive. Half of the inputs are raw bytes (anything a client may send);
// the other half are well-formed client messages built from the input,
// whose payloads must come out exactly, in order, however they are split.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "websocket/ws_peer.h"
#include "websocket/ws_pump.h"
#include "websocket/websocket.h"

namespace {

void fail(const char* why) {
  fprintf(stderr, "contract broken: %s\n", why);
  __builtin_trap();
}

// Well-formed messages as clients send them, and the bytes they carry.
std::string build_messages(FuzzedDataProvider& in, bool old_framing, std::string& expected, size_t& largest) {
  std::string stream;
  const int count = in.ConsumeIntegralInRange(1, 8);
  for (int m = 0; m < count; m++) {
    std::string payload = in.ConsumeRandomLengthString(400);
    // Empty payloads end a connection, so every message carries a byte.
    if (payload.empty()) payload = "x";
    std::string frames;
    if (old_framing) {
      for (char& c : payload)
        if (static_cast<unsigned char>(c) == 0xFF) c = '\xFE';
      frames = ws_test::bytes({0x00}) + payload + ws_test::bytes({0xFF});
      if (frames.size() > largest) largest = frames.size();
    } else {
      // One frame, or the message cut into fragments.
      const size_t pieces = in.ConsumeIntegralInRange<size_t>(1, payload.size() < 4 ? payload.size() : 4);
      size_t at = 0;
      for (size_t i = 0; i < pieces; i++) {
        const size_t left = payload.size() - at;
        const size_t n = i + 1 == pieces ? left : in.ConsumeIntegralInRange<size_t>(1, left - (pieces - 1 - i));
        const bool last = i + 1 == pieces;
        const uint8_t opcode = i == 0 ? (in.ConsumeBool() ? 1 : 2) : 0;
        const uint8_t first = static_cast<uint8_t>((last ? 0x80 : 0) | opcode);
        const bool masked = in.ConsumeIntegralInRange(0, 7) != 0;
        const uint32_t key = in.ConsumeIntegral<uint32_t>();
        // Longer length forms than needed are legal and parsed as well.
        int code = 0;
        const int form = in.ConsumeIntegralInRange(0, 2);
        if (form == 1 && n <= 65535) code = 126;
        if (form == 2) code = 127;
        const std::string frame = ws_test::client_frame(first, payload.substr(at, n), masked, key, code);
        if (frame.size() > largest) largest = frame.size();
        frames += frame;
        at += n;
      }
    }
    stream += frames;
    expected += payload;
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool old_framing = in.ConsumeBool();
  const bool well_formed = in.ConsumeBool();
  size_t page_size = in.ConsumeIntegralInRange<size_t>(2, 600);

  std::string stream;
  std::string expected;
  size_t largest = 0;
  if (well_formed) {
    stream = build_messages(in, old_framing, expected, largest);
    // Room for the largest frame, the spare byte and, in the older
    // framing, the previous terminator carried in front of it.
    if (page_size < largest + 2) page_size = largest + 2;
  } else {
    stream = in.ConsumeRandomLengthString(4096);
  }

  WEBSOCKET_SRV ws;
  ws.ws_version = old_framing ? 8 : 13;
  ws.b_connected = true;
  ws_test::ws_pump pump(ws, page_size);
  size_t at = 0;
  for (int receives = 0; at < stream.size() && !pump.ended && receives < 10000; receives++) {
    size_t piece = stream.size() - at;
    if (in.remaining_bytes() > 0) piece = in.ConsumeIntegralInRange<size_t>(1, piece);
    at += pump.receive(stream.data() + at, piece);
  }
  if (!pump.fault.empty()) fail(pump.fault.c_str());
  if (well_formed) {
    if (pump.ended) fail("a well-formed stream ended the connection");
    if (at != stream.size()) fail("a well-formed stream was not taken whole");
    if (pump.joined() != expected) fail("delivered bytes differ from the payloads");
  }
  return 0;
}
