// A WEBSOCKET_SRV whose transport is the plain end of a socketpair, and the
// peer end as a test client: real sockets, no TLS needed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "websocket/websocket.h"

namespace ws_test {

class ws_pair {
 public:
  WEBSOCKET_SRV ws;
  int peer = -1;  // the client's end

  ws_pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    ws.tls.new_client_raw(sv[0]);
    peer = sv[1];
    // Nothing in these tests may hang: every wait ends after seconds.
    timeval tv{5, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  ~ws_pair() {
    if (peer >= 0) close(peer);
  }
  ws_pair(const ws_pair&) = delete;
  ws_pair& operator=(const ws_pair&) = delete;

  bool peer_send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or what came before the peer closed or 5 s passed.
  std::string peer_recv(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
      const ssize_t got = ::recv(peer, buf, want, 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // Whatever is queued for the peer after the sender's call has returned.
  std::string peer_pending() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // Frame state as right after a handshake of this protocol version.
  void connect_as(uint32_t version) {
    ws.ws_version = version;
    ws.b_connected = true;
    ws.frame_opcode = 1;
    ws.utf8_pending = 3;
    ws.b_utf8_start = 1;
  }
};

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A client frame: first byte, payload, masked with `key` unless unmasked;
// length_code 0 picks the shortest length form, 126 or 127 force one.
inline std::string client_frame(uint8_t first, const std::string& payload, bool masked = true,
                                uint32_t key = 0x37FA213D, int length_code = 0) {
  std::string f;
  f += static_cast<char>(first);
  const uint64_t n = payload.size();
  const uint8_t mask_bit = masked ? 0x80 : 0;
  if (length_code == 0) length_code = n <= 125 ? static_cast<int>(n) : (n <= 65535 ? 126 : 127);
  if (length_code <= 125) {
    f += static_cast<char>(mask_bit | n);
  } else if (length_code == 126) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>(n >> (8 * i));
  }
  const unsigned char k[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                              static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
  if (masked) f.append(reinterpret_cast<const char*>(k), 4);
  for (size_t i = 0; i < payload.size(); i++)
    f += masked ? static_cast<char>(payload[i] ^ k[i % 4]) : payload[i];
  return f;
}

}  // namespace ws_test
