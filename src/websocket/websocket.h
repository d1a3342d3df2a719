// The per-connection WebSocket state of a slot: the receive parser, the
// protocol version and the outgoing text/binary detector. Pure: no I/O and
// no locks; the slot's thread owns it together with the socket, builds
// frames with these helpers and writes them itself.
#pragma once

#include <cstdint>

#include "websocket/crypt.h"
#include "websocket/ws_handshake.h"
#include "websocket/ws_parser.h"

class WEBSOCKET_SRV {
 public:
  static constexpr unsigned FRAME_PREFIX_MAX = 10;  // largest frame_prefix
  static constexpr unsigned FRAME_SUFFIX_MAX = 1;   // largest frame_suffix
  static constexpr unsigned CLOSE_FRAME_MAX = 4;    // largest close_frame

  G_WS_PARSER parser;      // the client's frames
  bool b_connected;        // the handshake succeeded; traffic of this connection is framed
  uint32_t cw_frame_type;  // configured: 0 auto-detect, 1 text, 2 binary
  uint32_t frame_opcode;   // opcode of outgoing frames, 1 text or 2 binary
  int32_t utf8_pending;    // UTF-8 continuation bytes still expected by the detector
  uint32_t b_utf8_start;   // the detector's start window is still open
  uint32_t ws_version;     // 0 none, 8 older draft framing, 13 RFC 6455

  WEBSOCKET_SRV();

  // The 101 has gone out: framed from now on, parser and detector fresh.
  void start(uint32_t version);
  // The connection is over; cw_frame_type stays.
  void end();
  // Opcode for one outgoing payload (1 text, 2 binary); runs the detector.
  uint32_t get_frame_type(const char* payload, uint64_t n_bytes);
  // What goes in front of an outgoing payload of n bytes: RFC 6455 a
  // header whose opcode the detector picks from the payload (2..10 bytes),
  // older framing the 0x00 (1 byte). Returns the count written to out.
  unsigned frame_prefix(char* out, const char* payload, uint64_t n);
  // What goes behind it: older framing 0xFF (1 byte), RFC 6455 nothing.
  unsigned frame_suffix(char* out) const;
  // The close to send: RFC 6455 a close frame with code (4 bytes), older
  // framing its closing 0xFF 0x00 (2 bytes); 0 without a connection.
  unsigned close_frame(char* out, uint16_t code) const;
};
