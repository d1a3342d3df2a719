// The opening handshakes: RFC 6455 (Sec-WebSocket-Key, SHA-1 and base64)
// and the older draft one (Key1/Key2 and eight body bytes, MD5). The request
// is parsed in place; nothing outside the given bytes is read.
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "websocket/websocket.h"

namespace {

constexpr char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr unsigned long WS_GUID_LENGTH = sizeof(WS_GUID) - 1;
constexpr unsigned long ACCEPT_LENGTH = 28;  // base64 of a 20-byte SHA-1
constexpr char PROTOCOL_LINE[] = "Sec-WebSocket-Protocol: ";
constexpr unsigned long PROTOCOL_LINE_LENGTH = sizeof(PROTOCOL_LINE) - 1;

// The first byte after "name" (colon included) that is at least '!' as a
// signed char, so blanks, line breaks and bytes 0x80-0xFF are passed over;
// end when the value is empty; null when the header is missing.
const char* header_value(const char* request, const char* end, const char* name) {
  const char* p = strstr(request, name);
  if (p == nullptr) return nullptr;
  p += strlen(name);
  while (p < end && static_cast<signed char>(*p) < 0x21) p++;
  return p;
}

// Origin and Host: up to the CR, kept with inner blanks. False when the
// value does not fit its room (with the terminating zero).
bool copy_line_value(const char* p, const char* end, char* out, unsigned long room) {
  unsigned long n = 0;
  while (p < end && *p != '\r') {
    if (n + 1 >= room) return false;
    out[n++] = *p++;
  }
  out[n] = 0;
  return true;
}

// Key1/Key2: the digits and the number of blanks up to the CR. False when
// the digits do not fit their room or there is no blank to divide by.
bool key_number(const char* p, const char* end, uint64_t& quotient) {
  char digits[WEBSOCKET_SRV::OLD_VALUE_SIZE];
  unsigned long n_digits = 0;
  uint64_t spaces = 0;
  for (; p < end && *p != '\r'; p++) {
    if (*p == ' ') {
      spaces++;
    } else if (*p >= '0' && *p <= '9') {
      if (n_digits + 1 >= sizeof(digits)) return false;
      digits[n_digits++] = *p;
    }
  }
  if (spaces == 0) return false;
  // Saturating: a client's long digit string must not wrap into a small key.
  uint64_t value = 0;
  for (unsigned long i = 0; i < n_digits; i++) {
    const uint64_t d = static_cast<uint64_t>(digits[i] - '0');
    if (value > (UINT64_MAX - d) / 10) {
      value = UINT64_MAX;
      break;
    }
    value = value * 10 + d;
  }
  quotient = value / spaces;
  return true;
}

void put_be32(unsigned char* out, uint64_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

}  // namespace

char WEBSOCKET_SRV::b64_table(uint32_t v) {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return ALPHABET[v & 63];
}

long WEBSOCKET_SRV::b64_encode(const unsigned char* p_in, long n_bytes, char* out) {
  long o = 0;
  long i = 0;
  for (; i + 3 <= n_bytes; i += 3) {
    const uint32_t v = (uint32_t{p_in[i]} << 16) | (uint32_t{p_in[i + 1]} << 8) | p_in[i + 2];
    out[o++] = b64_table(v >> 18);
    out[o++] = b64_table(v >> 12);
    out[o++] = b64_table(v >> 6);
    out[o++] = b64_table(v);
  }
  if (i < n_bytes) {
    const bool two = i + 1 < n_bytes;
    const uint32_t v = (uint32_t{p_in[i]} << 16) | (two ? uint32_t{p_in[i + 1]} << 8 : 0);
    out[o++] = b64_table(v >> 18);
    out[o++] = b64_table(v >> 12);
    out[o++] = two ? b64_table(v >> 6) : '=';
    out[o++] = '=';
  }
  out[o] = 0;
  return o;
}

unsigned long WEBSOCKET_SRV::calc_web_socket_key(const char* key, unsigned long length, char* out) {
  crypto.init(1, 3);
  if (!crypto.b_initialized) return 0;
  const bool ok = crypto.hash_data(0, key, length) == 0 && crypto.hash_data(0, WS_GUID, WS_GUID_LENGTH) == 0 &&
                  crypto.update_txt_hashes() == 0;
  unsigned long n = 0;
  if (ok) n = static_cast<unsigned long>(b64_encode(crypto.txt_hashes[0], crypto.hash_length, out));
  crypto.free_context();
  return n;
}

int64_t WEBSOCKET_SRV::calc_web_socket_header(char* request, unsigned long length, char* out,
                                              unsigned long out_size) {
  if (request == nullptr || out == nullptr) return 0;
  const char* end = request + length;
  const char* key = header_value(request, end, "Sec-WebSocket-Key:");
  if (key == nullptr) return calc_web_socket_header_old(request, length, out, out_size);

  const char* key_end = key;
  while (key_end < end && static_cast<signed char>(*key_end) > 0x20) key_end++;

  char accept[ACCEPT_LENGTH + 1];
  if (calc_web_socket_key(key, static_cast<unsigned long>(key_end - key), accept) != ACCEPT_LENGTH) return 0;

  const int printed = snprintf(out, out_size,
                               "HTTP/1.1 101 Switching Protocols\r\n"
                               "Upgrade: WebSocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: %s\r\n\r\n",
                               accept);
  // A response cut short by a small buffer must not be sent.
  if (printed <= 0 || static_cast<unsigned long>(printed) >= out_size) return 0;
  const unsigned long n = static_cast<unsigned long>(printed);
  ws_version = 13;

  const char* protocol = header_value(request, end, "Sec-WebSocket-Protocol:");
  if (protocol == nullptr) return static_cast<int64_t>(n);
  const char* protocol_end = protocol;
  while (protocol_end < end && static_cast<signed char>(*protocol_end) >= 0x21 && *protocol_end != ',')
    protocol_end++;
  const unsigned long length_protocol = static_cast<unsigned long>(protocol_end - protocol);
  // Only the first offered protocol is echoed, and only when it fits.
  if (length_protocol == 0 || length_protocol >= out_size || n + length_protocol + 27 >= out_size)
    return static_cast<int64_t>(n);
  char* p = out + n - 2;
  memcpy(p, PROTOCOL_LINE, PROTOCOL_LINE_LENGTH);
  p += PROTOCOL_LINE_LENGTH;
  memcpy(p, protocol, length_protocol);
  p += length_protocol;
  memcpy(p, "\r\n\r\n", 5);
  return static_cast<int64_t>(n + length_protocol + 26);
}

int64_t WEBSOCKET_SRV::calc_web_socket_header_old(char* request, unsigned long length, char* out,
                                                  unsigned long out_size) {
  if (request == nullptr || out == nullptr) return 0;
  const char* end = request + length;
  const char* key1 = header_value(request, end, "Sec-WebSocket-Key1:");
  const char* key2 = header_value(request, end, "Sec-WebSocket-Key2:");
  const char* origin_value = header_value(request, end, "Origin:");
  const char* host_value = header_value(request, end, "Host:");
  if (key1 == nullptr || key2 == nullptr || origin_value == nullptr || host_value == nullptr) return 0;
  // The challenge takes the last eight bytes of the request.
  if (length < 8) return 0;

  char origin[OLD_VALUE_SIZE];
  char host[OLD_VALUE_SIZE];
  uint64_t number1 = 0;
  uint64_t number2 = 0;
  if (!copy_line_value(origin_value, end, origin, sizeof(origin)) ||
      !copy_line_value(host_value, end, host, sizeof(host)) || !key_number(key1, end, number1) ||
      !key_number(key2, end, number2))
    return 0;

  unsigned char challenge[16];
  put_be32(challenge, number1);
  put_be32(challenge + 4, number2);
  memcpy(challenge + 8, end - 8, 8);

  unsigned char answer[16];
  crypto.init(1, 2);
  if (!crypto.b_initialized) return 0;
  const bool ok = crypto.hash_data(0, challenge, sizeof(challenge)) == 0 && crypto.update_txt_hashes() == 0;
  if (ok) memcpy(answer, crypto.txt_hashes[0], sizeof(answer));
  crypto.free_context();
  if (!ok) return 0;

  const int printed = snprintf(out, out_size,
                               "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                               "Upgrade: WebSocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Origin: %s\r\n"
                               "Sec-WebSocket-Location: ws://%s/\r\n"
                               "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n",
                               origin, host);
  if (printed <= 0) return 0;
  const unsigned long n = static_cast<unsigned long>(printed);
  // Text, the 16 answer bytes and a zero must all fit.
  if (n + sizeof(answer) >= out_size) return 0;
  memcpy(out + n, answer, sizeof(answer));
  out[n + sizeof(answer)] = 0;
  ws_version = 8;
  return static_cast<int64_t>(n + sizeof(answer));
}

int32_t WEBSOCKET_SRV::client_handshake(char* pRAM, unsigned long size) {
  if (pRAM == nullptr || size < 256) return -1;
  if (tls.get_status() == -2) {
    // Only a peek: a plain client that is not a WebSocket client keeps
    // every byte for the pump.
    char first[4];
    const ssize_t n = ::recv(tls.so, first, sizeof(first), MSG_PEEK);
    if (n != 4 || memcmp(first, "GET ", 4) != 0) return -1;
  }
  b_need_more = false;
  b_more_frames = false;
  b_fragment = false;
  b_old_skip = false;
  char c_header_server[HEADER_SERVER_SIZE];
  memset(c_header_server, 0, sizeof(c_header_server));

  const int64_t n = tls.recv(pRAM, size - 1);
  if (n <= 0) return -1;
  pRAM[n] = 0;

  const int64_t c_header_server_size =
      calc_web_socket_header(pRAM, static_cast<unsigned long>(n), c_header_server, sizeof(c_header_server));
  if (c_header_server_size <= 0) {
    wprintf(L"\n\tInvalid or unsupported WebSocket handshake from the client!\n");
    return -1;
  }
  errno = 0;
  if (tls.send(c_header_server, static_cast<size_t>(c_header_server_size)) != c_header_server_size) {
    const int err = errno != 0 ? errno : tls.err_send;
    wprintf(L"[%i] tls.send(c_header_server, c_header_server_size)\n", err);
    return -1;
  }
  // Under the send lock: a sender still busy with this slot's previous
  // connection must not see the detector half reset.
  const bool locked = e_send.wait() == 0;
  frame_opcode = 1;
  utf8_pending = 3;
  b_utf8_start = 1;
  b_connected = true;
  if (locked) e_send.signal();
  return 0;
}
