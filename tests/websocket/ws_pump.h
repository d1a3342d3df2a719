// The bridge's receive pump reduced to its use of decrypt: a receive page
// with one spare byte, incomplete frames carried to its front, several
// frames per receive, the plausibility check. Used by the unit tests and
// by the fuzz target, so both hold decrypt to the contract in websocket.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/websocket.h"

namespace ws_test {

class ws_pump {
 public:
  std::vector<std::string> payloads;  // delivered, in order
  bool ended = false;                 // the pump would end the connection
  int64_t end_result = 1;             // decrypt's result that ended it (1: none)
  bool overrun = false;               // "returned size beyond msg_size_read"
  std::string fault;                  // a broken contract, empty when none

  ws_pump(WEBSOCKET_SRV& ws, size_t page_size) : ws_(ws), page_(page_size, '\x5A'), page_size_(page_size) {}

  // One receive of at most what fits; returns the bytes taken from `data`.
  // A full page gets a receive of 0 bytes, which ends the connection.
  size_t receive(const char* data, size_t n) {
    if (ended) return 0;
    const size_t room = page_size_ - carried_ - 1;
    const size_t got = n < room ? n : room;
    if (got == 0) {
      ended = true;
      return 0;
    }
    memcpy(page_.data() + carried_, data, got);
    // The byte behind the data is free: make it visible if decrypt
    // relies on anything there but its own zero.
    page_[carried_ + got] = '\x5A';
    run(carried_ + got);
    return got;
  }

  size_t receive(const std::string& s) { return receive(s.data(), s.size()); }

  std::string joined() const {
    std::string all;
    for (const std::string& p : payloads) all += p;
    return all;
  }

 private:
  void run(uint64_t msg_size_read) {
    char* p = page_.data();
    for (;;) {
      char* payload = nullptr;
      // Need-more leaves the bytes as they were, but for the saved first
      // byte of a following frame, which decrypt puts back first.
      std::string before(p, msg_size_read);
      if (ws_.b_more_frames && ws_.ws_version >= 13) before[0] = static_cast<char>(ws_.c_saved_byte);
      const int64_t r = ws_.decrypt(p, msg_size_read, payload);
      if (r <= 0) {
        ended = true;
        end_result = r;
        return;
      }
      if (ws_.b_need_more) {
        if (std::string(p, msg_size_read) != before) fault = "need-more changed the bytes held";
        if (p != page_.data()) memmove(page_.data(), p, msg_size_read);
        carried_ = msg_size_read;
        return;
      }
      if (2 + static_cast<uint64_t>(r) > msg_size_read) {
        overrun = true;
        ended = true;
        return;
      }
      if (payload < p || payload + r > p + msg_size_read) {
        fault = "payload outside the bytes held";
        ended = true;
        return;
      }
      if (payload[r] != 0) fault = "payload not followed by a zero";
      payloads.emplace_back(payload, static_cast<size_t>(r));
      if (!ws_.b_more_frames) {
        carried_ = 0;
        return;
      }
      char* next = payload + r;
      msg_size_read -= static_cast<uint64_t>(next - p);
      p = next;
      if (msg_size_read == 0) {
        fault = "more frames announced, none held";
        carried_ = 0;
        return;
      }
    }
  }

  WEBSOCKET_SRV& ws_;
  std::vector<char> page_;  // exactly page_size bytes, so a sanitizer sees any overrun
  size_t page_size_;
  uint64_t carried_ = 0;
};

}  // namespace ws_test
