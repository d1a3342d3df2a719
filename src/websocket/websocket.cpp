#include "websocket/websocket.h"

WEBSOCKET_SRV::WEBSOCKET_SRV()
    : c_saved_byte(0),
      b_connected(false),
      b_need_more(false),
      b_more_frames(false),
      b_fragment(false),
      b_old_skip(false),
      cw_frame_type(0),
      frame_opcode(1),
      utf8_pending(3),
      b_utf8_start(1),
      ws_version(0),
      p_frame_size(0),
      p_frame(nullptr) {
  // Auto-reset and available: wait() takes the send lock, signal() frees it.
  e_send.init(false, true);
}

WEBSOCKET_SRV::~WEBSOCKET_SRV() {
  b_connected = false;
  e_send.close();
  // Members go in reverse order: tls ends its session and closes the
  // socket, then e_send, then crypto wipes its block.
}
