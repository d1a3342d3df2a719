/*
 * Frames outgoing payloads for one connection and picks text or binary for each. After start has
 * set the version and reopened the detector, frame_prefix runs the detector over the payload it is
 * given. Payloads must therefore pass through once each and in sending order, because utf8_pending
 * carries a character cut at the end of one payload into the next. After end the version is 0 and
 * close_frame writes nothing.
 */
#include "websocket/websocket.h"

WEBSOCKET_SRV::WEBSOCKET_SRV()
    : b_connected(false), cw_frame_type(0), frame_opcode(1), utf8_pending(3), b_utf8_start(1), ws_version(0) {}

void WEBSOCKET_SRV::start(uint32_t version) {
  ws_version = version;
  parser.reset(version);
  frame_opcode = 1;
  utf8_pending = 3;
  b_utf8_start = 1;
  b_connected = true;
}

void WEBSOCKET_SRV::end() {
  b_connected = false;
  ws_version = 0;
}

uint32_t WEBSOCKET_SRV::get_frame_type(const char* payload, uint64_t n_bytes) {
  if (cw_frame_type != 0) {
    frame_opcode = cw_frame_type;
    return frame_opcode;
  }
  if (frame_opcode != 1) return frame_opcode;

  // Binary is final for the rest of the connection.
  auto switch_to_binary = [this]() -> uint32_t {
    frame_opcode = 2;
    return 2;
  };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(payload);
  // A lone 0xFF (or 0x00 0xFF) is no text; it spoils the stream only when
  // it cuts a character after the start window.
  if ((n_bytes == 1 && p[0] == 0xFF) || (n_bytes == 2 && p[0] == 0x00 && p[1] == 0xFF)) {
    if (b_utf8_start == 0 && utf8_pending != 0) frame_opcode = 2;
    utf8_pending = 0;
    b_utf8_start = 0;
    return 2;
  }

  uint32_t result = 1;
  for (uint64_t i = 0; i < n_bytes; i++) {
    const unsigned char c = p[i];
    const bool may_start = b_utf8_start != 0 || utf8_pending == 0;
    if (c <= 0x7F) {
      if (!may_start) return switch_to_binary();
      utf8_pending = 0;
      b_utf8_start = 0;
    } else if (c <= 0xBF) {
      // Up to three continuation bytes may lead the stream: 0x82 0xAC 0x41 takes utf8_pending from
      // 3 to 1, then the letter closes the window. That payload goes out as binary while
      // frame_opcode stays 1; a fourth leading one turns the connection binary.
      if (b_utf8_start != 0) result = 2;
      utf8_pending--;
      if (utf8_pending == 0) b_utf8_start = 0;
      if (utf8_pending < 0) return switch_to_binary();
    } else if (c == 0xC0 || (c >= 0xD8 && c <= 0xDF) || c == 0xE0 || c == 0xF0) {
      return switch_to_binary();
    } else if (c <= 0xF7) {
      if (!may_start) return switch_to_binary();
      // A payload ending in 0xE2 leaves 2 here and still counts as text; the next bytes must be
      // those two continuations.
      utf8_pending = c <= 0xD7 ? 1 : (c <= 0xEF ? 2 : 3);
      b_utf8_start = 0;
    } else {
      if (b_utf8_start == 0) return switch_to_binary();
      utf8_pending = 0;
      b_utf8_start = 0;
      result = 2;
    }
  }
  return result;
}

unsigned WEBSOCKET_SRV::frame_prefix(char* out, const char* payload, uint64_t n) {
  if (ws_version == 8) return ws_old_frame_prefix(out);
  return ws_frame_header(out, static_cast<uint8_t>(get_frame_type(payload, n)), n);
}

unsigned WEBSOCKET_SRV::frame_suffix(char* out) const {
  return ws_version == 8 ? ws_old_frame_suffix(out) : 0;
}

unsigned WEBSOCKET_SRV::close_frame(char* out, uint16_t code) const {
  if (ws_version == 13) return ws_close_frame(out, code);
  if (ws_version != 8) return 0;
  out[0] = static_cast<char>(0xFF);
  out[1] = 0;
  return 2;
}
