// The per-connection WebSocket object: the server's opening handshake
// (RFC 6455, and the older draft handshake with its 0x00 ... 0xFF framing),
// the frames it sends and the parser for the frames it receives. It owns
// the connection's transport `tls`, through which every byte of the
// connection goes, framed or not.
//
// The parser and the builders are pure on buffers; the only I/O is the
// peek and the two `tls` calls of the handshake, the frame send of
// send_msg and the close reply of decrypt.
//
// ---- decrypt: what the receive pump does with it ----
//
// Call decrypt(p, held, payload) only while b_connected is set, with p the
// start of a frame and `held` the bytes from p to the end of the received
// data; one writable spare byte must follow those bytes (receive at most
// buffer size - 1 - carried). Then, for both framings alike:
//
//   r <= 0                 end the connection: -8 close (the reply 0x88 0x02
//                          0x03 0xE8 has been sent; RFC 6455 only) or end of
//                          the older framing, -1 reserved bit or a first byte
//                          that is not 0x00 (older), -2 lone continuation,
//                          0 ping/pong/other opcode or an empty data frame.
//   r > 0, b_need_more     incomplete: keep the `held` bytes from p (move
//                          them to the front of the buffer if p is not
//                          there), receive more behind them and call again
//                          with that same frame start and the new count.
//                          Nothing in the buffer has changed; r means nothing.
//   r > 0, !b_need_more    deliver exactly r bytes at `payload` (a zero byte
//                          follows them in the buffer, it is not part of the
//                          data). 2 + r <= held always holds. If b_more_frames
//                          is set, the next frame starts at payload + r: call
//                          again with p = payload + r and held reduced by
//                          (payload + r - old p). Otherwise the buffer is done.
//
// How the two framings meet that one rule:
// - RFC 6455: the zero after the payload overwrites the next frame's first
//   byte, which is kept in c_saved_byte and put back by the next call.
// - Older framing (ws_version 8): a message is 0x00, payload, 0xFF; r is the
//   payload length, payload is the byte after the 0x00, and the 0xFF is
//   replaced by the zero. payload + r is therefore that former terminator: when bytes
//   follow it, decrypt remembers so (b_old_skip) and steps over that one
//   byte at the next call, also when the next frame is then incomplete and
//   the pump moves it to the front of its buffer together with the rest.
//   A lone 0x00 (a message split right after its first byte) is incomplete;
//   0x00 0xFF (the empty message) ends the connection (-8), any first byte
//   other than 0x00 too (-1). Since the carried terminator rides along,
//   a message that follows another in the same receive and is completed
//   by a later one must fit the page with one byte to spare.
// - Both: a frame that does not fit the page (page - 1 bytes held, or a
//   64-bit length beyond it) stays incomplete; the pump's next receive then
//   has no room, gets 0 and ends the connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/event.h"
#include "tls/tls.h"
#include "websocket/crypt.h"

class WEBSOCKET_SRV {
 public:
  G_CRYPT crypto;             // digest for the handshake only, freed after each use
  uint8_t c_saved_byte;       // first byte of the next frame, overwritten by the payload's zero
  g_event_sem e_send;         // send lock: one frame built and sent at a time
  std::atomic<bool> b_connected;  // handshake succeeded; this connection is framed
  bool b_need_more;           // the last decrypt found an incomplete frame
  bool b_more_frames;         // bytes of a further frame follow the payload just returned
  bool b_fragment;            // a fragmented client message is open
  // Older framing: the first byte at the next frame start is the previous
  // message's terminator (now a zero) and is stepped over.
  bool b_old_skip;
  uint32_t cw_frame_type;     // configured: 0 auto-detect, 1 text, 2 binary
  uint32_t frame_opcode;      // opcode of outgoing frames, 1 text or 2 binary
  int32_t utf8_pending;       // UTF-8 continuation bytes still expected by the detector
  uint32_t b_utf8_start;      // the detector's start window is still open
  // 0 none or closed, 8 older draft handshake, 13 RFC 6455. Read by senders
  // without the lock, so a close seen by the reader stops them.
  std::atomic<uint32_t> ws_version;
  uint64_t p_frame_size;      // bytes of p_frame
  char* p_frame;              // outgoing frame buffer (the owner's send page)
  g_tls_t tls;                // the connection's transport

  // Room for the handshake response.
  static constexpr unsigned long HEADER_SERVER_SIZE = 2048;
  // Room of the older handshake's Origin, Host and key digit strings,
  // terminating zero included; a longer value makes the request unsupported.
  static constexpr unsigned long OLD_VALUE_SIZE = 128;

  WEBSOCKET_SRV();
  ~WEBSOCKET_SRV();
  WEBSOCKET_SRV(const WEBSOCKET_SRV&) = delete;
  WEBSOCKET_SRV& operator=(const WEBSOCKET_SRV&) = delete;

  // ---- handshake (ws_handshake.cpp) ----

  // Reads the upgrade request into pRAM (size bytes, at least 256) with one
  // receive and answers it. 0 and b_connected set, or -1. A plain client
  // whose first 4 bytes are not "GET " loses nothing (they are only peeked).
  int32_t client_handshake(char* pRAM, unsigned long size);
  // request[length] must be 0. > 0: bytes of the response in out; <= 0: no
  // supported handshake. Falls back to the older handshake without
  // "Sec-WebSocket-Key:".
  int64_t calc_web_socket_header(char* request, unsigned long length, char* out, unsigned long out_size);
  int64_t calc_web_socket_header_old(char* request, unsigned long length, char* out, unsigned long out_size);
  // Accept value of RFC 6455 for the key bytes into out (29 bytes of room):
  // 28, or 0 when a digest step failed.
  unsigned long calc_web_socket_key(const char* key, unsigned long length, char* out);
  // Standard base64 with padding; out gets a terminating zero (not counted).
  static long b64_encode(const unsigned char* p_in, long n_bytes, char* out);
  static char b64_table(uint32_t v);  // alphabet of the low 6 bits

  // ---- frames (ws_frames.cpp) ----

  // One frame of n_bytes payload (0: the length of the text p_msg) under
  // the send lock: the tls.send result, or -1 when nothing could be built.
  int64_t send_msg(const char* p_msg, unsigned long n_bytes);
  // Builds the frame in p_buf (in place when p_in lies at p_buf + 10 up to
  // p_buf + 16, so a caller reading to p_buf + 16 needs no copy); returns
  // its start and sets n_bytes to its length, or null.
  char* encode_msg(char* p_buf, unsigned long buf_size, const char* p_in, unsigned long& n_bytes);
  // Opcode for one outgoing payload (1 text, 2 binary); runs the detector.
  uint32_t get_frame_type(const char* payload, unsigned long n_bytes);
  // Parses the one frame at p_buf among n_bytes held; see the top of this file.
  int64_t decrypt(char* p_buf, unsigned long n_bytes, char*& p_payload);

 private:
  int64_t decrypt_old(char* p_buf, unsigned long n_bytes, char*& p_payload);
  void send_close_reply();
};
