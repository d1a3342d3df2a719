// The handshake builders on any request: exactly sized buffers, so a
// sanitizer sees any byte read or written outside them, and a response
// that claims to fit must fit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "websocket/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly the real response room; sometimes a tight one.
  unsigned long out_size = WEBSOCKET_SRV::HEADER_SERVER_SIZE;
  if (in.ConsumeIntegralInRange(0, 3) == 0) out_size = in.ConsumeIntegralInRange<unsigned long>(0, 400);
  const std::vector<char> bytes = in.ConsumeRemainingBytes<char>();

  // The request is zero-terminated right after its bytes, as the caller does.
  std::vector<char> request(bytes);
  request.push_back(0);
  std::vector<char> out(out_size);
  WEBSOCKET_SRV ws;
  const int64_t n = ws.calc_web_socket_header(request.data(), bytes.size(), out.data(), out_size);
  if (n > 0) {
    if (static_cast<uint64_t>(n) >= out_size) __builtin_trap();
    if (memcmp(out.data(), "HTTP/1.1 101 ", 13) != 0) __builtin_trap();
    const uint32_t version = ws.ws_version;
    if (version != 13 && version != 8) __builtin_trap();
  } else if (ws.ws_version != 0) {
    __builtin_trap();
  }
  if (ws.crypto.txt_hashes != nullptr) __builtin_trap();  // digest block left behind
  return 0;
}
