// Loopback peers for the end-to-end tests: TCP and UDP sockets on
// 127.0.0.1, an optional TLS layer, and a small RFC 6455 client. Every call
// that waits takes a time limit in milliseconds.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tarvelin_test {

// A port that was free a moment ago on every local address (TCP or UDP),
// outside the range the system gives to outgoing connections.
int free_tcp_port();
int free_udp_port();
// The first of `n` consecutive TCP ports that were all free a moment ago.
int free_tcp_port_range(int n);

// The port a socket is bound to, -1 on failure.
int local_port(int fd);

// One TCP connection, plain or TLS (client role).
class stream {
public:
    stream() = default;
    ~stream();
    stream(stream&& o) noexcept;
    stream& operator=(stream&& o) noexcept;
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

    // Connects to 127.0.0.1:port, retrying refusals until `timeout_ms`.
    bool connect(int port, int timeout_ms);
    // Takes over an accepted socket.
    void adopt(int fd);
    // Runs the client TLS handshake on the connection; max_version (e.g.
    // TLS1_2_VERSION) caps the protocol, 0 leaves it open.
    bool start_tls(int timeout_ms, int max_version = 0);
    // Runs the server TLS handshake with the PEM file (certificate + key).
    bool accept_tls(const std::string& pem_path, int timeout_ms);

    bool is_open() const { return fd_ >= 0; }
    bool is_tls() const { return ssl_ != nullptr; }
    // The peer ended its TLS session in order (close_notify came).
    bool close_notify_received() const { return ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN); }
    int fd() const { return fd_; }

    bool send_all(const void* data, size_t n, int timeout_ms);
    bool send_all(const std::string& s, int timeout_ms) { return send_all(s.data(), s.size(), timeout_ms); }
    // One receive: more than 0 bytes, 0 when the peer closed, -1 on an
    // error (a reset, a TLS failure), -2 when nothing came within the time.
    long recv_some(void* buf, size_t n, int timeout_ms);
    // Exactly `n` bytes appended to `out`; false on close, error or time-out.
    bool recv_exact(std::string& out, size_t n, int timeout_ms);
    // True when the peer ends the connection (close or reset) within the
    // time; bytes received meanwhile are appended to `got` when given.
    bool wait_closed(int timeout_ms, std::string* got = nullptr);
    // True when nothing arrives within `quiet_ms` and the connection stays.
    bool stays_silent(int quiet_ms);

    // Sends `out` while receiving into `in`, both ways at once in this one
    // thread (a TLS session must not be used by two threads), until all of
    // `out` went and `done(in)` holds. False on error, close or time-out.
    bool exchange(const std::string& out, std::string& in, const std::function<bool(const std::string&)>& done,
                  int timeout_ms);

    // Half close of our sending side.
    void shutdown_write();
    // Orderly close.
    void close();
    // Close with a TCP reset (SO_LINGER 0).
    void reset();

private:
    bool wait_fd(short events, int timeout_ms);
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// One masked WebSocket frame as a client sends it.
std::string ws_frame(uint8_t first_byte, const std::string& payload, bool masked = true);

// Takes the complete server frames of `wire` from `pos` on: appends the
// payloads of data frames to `payload` and moves `pos` past them. False
// when a frame is not a data frame or is masked.
bool ws_take_payloads(const std::string& wire, size_t& pos, std::string& payload);

// A WebSocket client over a stream (plain or TLS).
class ws_client {
public:
    stream s;

    // Sends the RFC 6455 upgrade request and checks the 101 answer and
    // its accept value. `extra_headers` is put in front of the blank line.
    bool handshake(int timeout_ms, const std::string& extra_headers = std::string());
    // The server's answer to the handshake.
    std::string response;
    // Bytes received after the answer and not yet parsed; taken out.
    std::string take_buffered() {
        std::string b;
        b.swap(buf_);
        return b;
    }

    bool send_text(const std::string& payload, int timeout_ms) {
        return s.send_all(ws_frame(0x81, payload), timeout_ms);
    }
    bool send_binary(const std::string& payload, int timeout_ms) {
        return s.send_all(ws_frame(0x82, payload), timeout_ms);
    }

    // One frame from the server: its first byte and its payload. The server
    // never masks; a masked frame counts as a failure.
    bool recv_frame(uint8_t& first_byte, std::string& payload, int timeout_ms);
    // Payloads of data frames appended until `out` grew by `n` bytes.
    bool recv_payload(std::string& out, size_t n, int timeout_ms);

private:
    bool fill(size_t n, int timeout_ms);
    std::string buf_;  // received, not yet parsed
};

// A UDP socket bound to 127.0.0.1 (port 0: any).
class udp_peer {
public:
    udp_peer() = default;
    ~udp_peer();
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    bool open(int port = 0);
    int port() const;
    bool send_to(int port, const std::string& data);
    // One datagram; false on time-out. The sender's port goes to `from_port`.
    bool recv(std::string& out, int timeout_ms, int* from_port = nullptr);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A TCP listener on 127.0.0.1 for the client-role tests.
class listener {
public:
    listener() = default;
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    bool open(int port = 0, int backlog = 16);
    int port() const;
    int fd() const { return fd_; }
    // One accepted connection; the peer's port goes to `peer_port`.
    bool accept(stream& out, int timeout_ms, int* peer_port = nullptr);
    void close();

private:
    int fd_ = -1;
};

}  // namespace tarvelin_test
