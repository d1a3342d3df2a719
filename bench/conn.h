#pragma once
// One network client of the generator: plain TCP, TLS, WebSocket with
// binary frames, or telnet in binary mode, always over 127.0.0.1.

#include <openssl/ssl.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class NetKind { tcp, tls, ws, telnet };

// Unwraps the server's frames in place: what is left in the buffer is the
// payload of data frames, in order. Control frames are skipped.
class WsDecoder {
public:
    bool closed = false;  // a close frame arrived

    // Decodes n received bytes in buf; returns the payload bytes now at its start.
    std::size_t decode(char* buf, std::size_t n);

private:
    unsigned char hdr[14]{};      // header bytes gathered so far
    std::size_t hdr_len = 0;      // how many of them
    std::uint64_t remaining = 0;  // payload bytes of the current frame still to come
    bool skip = false;            // the current frame is a control frame
};

// Strips telnet commands and subnegotiations from what the server sends and
// undoubles its 0xFF bytes, in place. Answers the server's option requests
// as a binary client with COM-PORT-OPTION does (yes to BINARY, SGA and
// COM-PORT-OPTION, no to the rest, once per option), into replies.
class TelnetDecoder {
public:
    std::string replies;         // to be sent to the server before the next read
    bool server_binary = false;  // the server said WILL BINARY: no CR NUL on its side

    std::size_t decode(char* buf, std::size_t n);
    // Our opening offer; marks the options as asked.
    std::string offer();

private:
    enum class St { data, iac, opt, sb, sb_iac, cr };
    St st = St::data;
    void step(unsigned char c, char* buf, std::size_t& out);
    unsigned char cmd = 0;  // WILL, WONT, DO or DONT waiting for its option
    bool said_do[256]{}, said_will[256]{}, refused_do[256]{}, refused_will[256]{};
};

class Conn {
public:
    int fd = -1;          // blocking socket with send and receive time-outs
    SSL* ssl = nullptr;   // TLS session, or null
    bool ws = false;      // frames are decoded and hello is sent framed
    bool telnet = false;  // commands are stripped and 0xFF is doubled on send
    WsDecoder dec;
    TelnetDecoder tel;
    std::string error;
    bool na = false;  // the server does not speak the kind asked for: not a fault of the run

    ~Conn() { close(); }
    // Connects and runs the TLS and WebSocket handshakes. 0 on success.
    int open(int port, NetKind kind, SSL_CTX* client_ctx, int timeout_ms);
    // Application payload: up to cap bytes into buf; 0 at end, -1 on failure.
    std::int64_t recv(char* buf, std::size_t cap);
    // Sends n bytes as they are (plain or TLS stream).
    int send_all(char const* p, std::size_t n);
    // Sends n bytes as a client does: masked binary frames of at most
    // ws_frame_max payload bytes each on WebSocket, 0xFF doubled on telnet,
    // else the bytes as they are. Not to be called while another thread
    // reads a telnet connection (the reader sends the option replies).
    int send_msg(char const* p, std::size_t n);
    static constexpr std::size_t ws_frame_max = 32768;
    void close();

private:
    std::int64_t recv_raw(char* buf, std::size_t cap);
    std::string pending;               // bytes read behind the WebSocket handshake answer
    std::vector<unsigned char> frame;  // one masked frame being sent
    std::uint32_t frames_sent = 0;     // varies the mask from frame to frame
};

// Context for the generator's TLS clients: no verification, a test certificate.
SSL_CTX* make_client_ctx();
// Context for the generator's own TLS server (the no-bridge limit).
SSL_CTX* make_server_ctx(std::string const& pem);
// Makes a self-signed EC certificate with its key in one PEM file. 0 on success.
int write_test_pem(std::string const& path);
