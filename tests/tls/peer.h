// What the TLS tests meet g_tls_t with: a real loopback TCP connection, an
// OpenSSL peer on its other end, and a way to read what the code printed.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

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

// Forwards between a connected socket and a new connection to
// 127.0.0.1:port, holding every byte for delay_ms in each direction. The
// upstream connection itself is made only after the delay, as a distant
// client's connection would arrive together with its first bytes.
class delay_relay {
public:
    ~delay_relay() { stop(); }
    // Takes over `downstream`.
    void start(int downstream, int port, int delay_ms);
    void stop();

private:
    void run();
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int down_ = -1;
    int port_ = 0;
    int delay_ms_ = 0;
};

// A TCP listener on 127.0.0.1 with a free port; -1 on failure.
int listen_any(int* port);
// A blocking connection to 127.0.0.1:port; -1 on failure.
int connect_port(int port);

// A private directory made with mkdtemp, removed (when empty) at the end.
std::string temp_dir();

// Deterministic bytes for transfer checks.
std::string pattern(size_t n, unsigned seed);

}  // namespace tls_test
