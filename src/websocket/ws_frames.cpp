// Frames: built in place in front of the payload, parsed in place in the
// receive buffer. Pure on buffers except tls.send for a frame and for the
// close reply.
#include <climits>
#include <cstring>

#include "websocket/websocket.h"

namespace {

constexpr unsigned long HEADER_MAX = 10;     // RFC 6455 header of a server frame
constexpr unsigned long IN_PLACE_MAX = 16;   // payload offsets 10..16 are used where they stand
const char CLOSE_REPLY[4] = {'\x88', '\x02', '\x03', '\xE8'};  // close, status 1000

// Any positive value means "read more"; it must stay positive as int64.
int64_t need_more_result(unsigned long n_bytes) {
  return n_bytes == 0 ? 1 : (n_bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(n_bytes));
}

// XOR with the key repeated over a 64-bit word; memcpy keeps the word
// accesses legal at any alignment and compiles to plain loads and stores.
void unmask(unsigned char* p, uint64_t length, const unsigned char key[4]) {
  unsigned char key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  uint64_t k;
  memcpy(&k, key8, sizeof(k));
  uint64_t i = 0;
  for (; length - i >= 8; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, sizeof(w));
    w ^= k;
    memcpy(p + i, &w, sizeof(w));
  }
  for (; i < length; i++) p[i] ^= key[i & 3];
}

}  // namespace

int64_t WEBSOCKET_SRV::send_msg(const char* p_msg, unsigned long n_bytes) {
  if (!b_connected || p_msg == nullptr) return -1;
  if (n_bytes == 0) n_bytes = strlen(p_msg);
  if (n_bytes == 0) return -1;
  if (e_send.wait() != 0) return -1;
  char* frame = encode_msg(p_frame, p_frame_size, p_msg, n_bytes);
  if (frame == nullptr) {
    e_send.signal();
    return -1;
  }
  const int64_t sent = tls.send(frame, n_bytes);
  e_send.signal();
  return sent;
}

char* WEBSOCKET_SRV::encode_msg(char* p_buf, unsigned long buf_size, const char* p_in, unsigned long& n_bytes) {
  const uint32_t version = ws_version;
  if (p_buf == nullptr || p_in == nullptr || n_bytes == 0 || version == 0) return nullptr;

  const bool old_framing = version <= 12;
  // Addresses compared as integers: p_in may lie outside p_buf altogether.
  const uintptr_t buf = reinterpret_cast<uintptr_t>(p_buf);
  const uintptr_t in = reinterpret_cast<uintptr_t>(p_in);
  unsigned long offset;
  if (in >= buf + HEADER_MAX && in <= buf + IN_PLACE_MAX)
    offset = static_cast<unsigned long>(in - buf);
  else
    offset = old_framing ? 1 : HEADER_MAX;
  const unsigned long trailer = old_framing ? 1 : 0;
  if (buf_size < offset || buf_size - offset < n_bytes || buf_size - offset - n_bytes < trailer) return nullptr;

  char* payload = p_buf + offset;
  if (payload != p_in) memmove(payload, p_in, n_bytes);

  if (old_framing) {
    payload[-1] = 0;
    payload[n_bytes] = static_cast<char>(0xFF);
    n_bytes += 2;
    return payload - 1;
  }

  const uint32_t opcode = get_frame_type(payload, n_bytes) & 0x0F;
  const uint64_t length = n_bytes;
  unsigned char* header;
  if (length <= 125) {
    header = reinterpret_cast<unsigned char*>(payload) - 2;
    header[1] = static_cast<unsigned char>(length);
  } else if (length <= 65535) {
    header = reinterpret_cast<unsigned char*>(payload) - 4;
    header[1] = 126;
    header[2] = static_cast<unsigned char>(length >> 8);
    header[3] = static_cast<unsigned char>(length);
  } else {
    header = reinterpret_cast<unsigned char*>(payload) - 10;
    header[1] = 127;
    for (int i = 0; i < 8; i++) header[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  }
  header[0] = static_cast<unsigned char>(0x80 | opcode);
  n_bytes += static_cast<unsigned long>(reinterpret_cast<unsigned char*>(payload) - header);
  return reinterpret_cast<char*>(header);
}

uint32_t WEBSOCKET_SRV::get_frame_type(const char* payload, unsigned long n_bytes) {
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
  for (unsigned long i = 0; i < n_bytes; i++) {
    const unsigned char c = p[i];
    const bool may_start = b_utf8_start != 0 || utf8_pending == 0;
    if (c <= 0x7F) {
      if (!may_start) return switch_to_binary();
      utf8_pending = 0;
      b_utf8_start = 0;
    } else if (c <= 0xBF) {
      if (b_utf8_start != 0) result = 2;
      utf8_pending--;
      if (utf8_pending == 0) b_utf8_start = 0;
      if (utf8_pending < 0) return switch_to_binary();
    } else if (c == 0xC0 || (c >= 0xD8 && c <= 0xDF) || c == 0xE0 || c == 0xF0) {
      return switch_to_binary();
    } else if (c <= 0xF7) {
      if (!may_start) return switch_to_binary();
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

void WEBSOCKET_SRV::send_close_reply() {
  // Without e_send: the transport keeps each send whole, so the reply
  // cannot land inside a frame another thread is sending.
  tls.send(CLOSE_REPLY, sizeof(CLOSE_REPLY));
}

int64_t WEBSOCKET_SRV::decrypt(char* p_buf, unsigned long n_bytes, char*& p_payload) {
  const uint32_t version = ws_version;
  if (version == 0) return -8;
  b_need_more = false;
  if (version <= 12) return decrypt_old(p_buf, n_bytes, p_payload);

  if (b_more_frames && n_bytes > 0) p_buf[0] = static_cast<char>(c_saved_byte);
  b_more_frames = false;

  unsigned char* p = reinterpret_cast<unsigned char*>(p_buf);
  if (n_bytes == 0 || p[0] == 0x88) {
    ws_version = 0;
    send_close_reply();
    return -8;
  }
  if (p[0] & 0x70) return -1;
  const uint32_t opcode = p[0] & 0x0F;
  if (opcode > 2) return 0;
  const bool fin = (p[0] & 0x80) != 0;
  if (opcode == 0) {
    if (!b_fragment) return -2;
  } else {
    b_fragment = !fin;
  }

  if (n_bytes < 2) {
    b_need_more = true;
    return need_more_result(n_bytes);
  }
  const uint32_t code = p[1] & 0x7F;
  unsigned long header = 2;
  uint64_t length = code;
  if (code == 126) {
    header = 4;
    if (n_bytes < header) {
      b_need_more = true;
      return need_more_result(n_bytes);
    }
    length = (uint64_t{p[2]} << 8) | p[3];
  } else if (code == 127) {
    header = 10;
    if (n_bytes < header) {
      b_need_more = true;
      return need_more_result(n_bytes);
    }
    length = 0;
    for (int i = 0; i < 8; i++) length = (length << 8) | p[2 + i];
  }
  unsigned char key[4] = {0, 0, 0, 0};
  const bool masked = (p[1] & 0x80) != 0;
  if (masked) {
    if (n_bytes - header < 4) {
      b_need_more = true;
      return need_more_result(n_bytes);
    }
    memcpy(key, p + header, 4);
    header += 4;
  }
  // Compared against what is held, never added up: a 64-bit length must
  // not wrap into a frame that looks complete.
  if (length > n_bytes - header) {
    b_need_more = true;
    return need_more_result(n_bytes);
  }

  unsigned char* payload = p + header;
  if (masked) unmask(payload, length, key);
  const unsigned long after = header + static_cast<unsigned long>(length);
  if (after < n_bytes) {
    b_more_frames = true;
    c_saved_byte = p[after];
  }
  p[after] = 0;  // into the spare byte when the payload ends what is held
  p_payload = reinterpret_cast<char*>(payload);
  return static_cast<int64_t>(length);
}

int64_t WEBSOCKET_SRV::decrypt_old(char* p_buf, unsigned long n_bytes, char*& p_payload) {
  b_more_frames = false;
  const unsigned long n_given = n_bytes;
  unsigned char* p = reinterpret_cast<unsigned char*>(p_buf);
  if (b_old_skip) {
    // The previous message's terminator, now its zero: not part of this frame.
    if (n_bytes <= 1) {
      b_need_more = true;
      return need_more_result(n_given);
    }
    p++;
    n_bytes--;
  } else if (n_bytes == 0) {
    ws_version = 0;
    return -8;
  }
  if (p[0] != 0x00) return -1;
  if (n_bytes < 2) {
    // Only the start byte so far: a message split right after it.
    b_need_more = true;
    return need_more_result(n_given);
  }
  if (p[1] == 0xFF) {
    ws_version = 0;
    return -8;
  }
  unsigned char* terminator = static_cast<unsigned char*>(memchr(p + 2, 0xFF, n_bytes - 2));
  p_payload = reinterpret_cast<char*>(p + 1);
  if (terminator == nullptr) {
    b_need_more = true;
    return need_more_result(n_given);
  }
  *terminator = 0;
  const unsigned long end = static_cast<unsigned long>(terminator - p);
  b_more_frames = end + 1 < n_bytes;
  b_old_skip = b_more_frames;
  return static_cast<int64_t>(end - 1);
}
