// What the TLS tests meet g_tls_t with: a real loopback TCP connection, an
// OpenSSL peer on its other end, and a way to read what the code printed.
#pragma once

#include <openssl/ssl.h>

#include <cstdio>
#include <string>

namespace tls_test {

// A connected TCP pair on 127.0.0.1: `ours` was accepted, `theirs`
// connected. Both blocking. False on failure.
bool tcp_pair(int* ours, int* theirs);

// Sets a receive timeout on a socket (0: none).
void set_recv_timeout(int fd, int ms);

// The far end of a connection, driven by OpenSSL directly on the socket.
class peer {
 public:
  ~peer();
  // Client: trusts `ca_file` (empty: verifies nothing); 0 version = any.
  bool client(int fd, int version, const std::string& ca_file);
  // Server with one PEM file holding chain and key.
  bool server(int fd, int version, const std::string& pem);
  // Runs the handshake; true when done.
  bool handshake();
  bool write_all(const void* data, size_t n);
  // Reads exactly n bytes into out (appending); false on close or error.
  bool read_exact(std::string& out, size_t n);
  // One SSL_read; its result.
  int read_some(void* buf, int n);
  // Sends close_notify.
  void close_notify();
  // Closes the TCP connection without close_notify.
  void close_tcp();
  SSL* ssl = nullptr;
  int fd = -1;

 private:
  SSL_CTX* ctx_ = nullptr;
};

// Catches what is printed on stdout (or stderr) between start() and
// stop() by pointing the stream at a fresh file. The fresh stream has no
// orientation yet, so the code's wprintf works even though the test
// runner already printed narrow text. Single-threaded use only.
class capture {
 public:
  explicit capture(FILE** stream) : stream_(stream) {}
  ~capture();
  void start();
  std::string stop();

 private:
  FILE** stream_;
  FILE* saved_ = nullptr;
  FILE* file_ = nullptr;
};

// A private directory made with mkdtemp, removed (when empty) at the end.
std::string temp_dir();

// Deterministic bytes for transfer checks.
std::string pattern(size_t n, unsigned seed);

}  // namespace tls_test
