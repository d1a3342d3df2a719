/*
 * Opens, drives and tears down real sockets for the tests. A stream gets its descriptor from
 * connect or adopt, may then gain a TLS session through start_tls or accept_tls, and from there on
 * each transfer chooses its path by whether ssl_ is set. Longer operations fix one deadline at
 * their start and pass only the remaining milliseconds to nested calls, so retries share a single
 * limit. recv_some and its result codes carry recv_exact, wait_closed, stays_silent and the
 * WebSocket client. That client must finish its handshake before it reads frames, because the
 * handshake leaves early frame bytes in buf_, where recv_frame starts parsing.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <vector>

namespace tarvelin_test {

namespace {

// A peer that vanishes mid-write must fail the test, not kill it.
struct ignore_sigpipe_at_load {
    // Runs during static initialisation and holds for the whole process. Plain sends also pass
    // MSG_NOSIGNAL, but the writes OpenSSL makes on the socket do not, so TLS sends depend on
    // this.
    ignore_sigpipe_at_load() { ::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe_now;

using clock_type = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall clock neither stretches nor cuts a limit.
clock_type::time_point deadline_in(int ms) { return clock_type::now() + std::chrono::milliseconds(ms); }

int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}

void sleep_ms(int ms) {
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// With port 0 a bind lets the kernel choose the port, which local_port can then read back.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Bindable on every local address, as the program binds its server.
bool port_free(int type, int port) {
    // SO_REUSEADDR is left off, so a port still held by old connections in TIME_WAIT counts as
    // taken too.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// First port of the range that the system hands out for outgoing
// connections.
int ephemeral_low() {
    int low = 32768, high = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // fscanf may have stored one number before failing, so the default is put back. high is
        // read only to check that the line has both numbers.
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    return low;
}

// Ports are picked below the range of outgoing connections, so that no
// client socket of a test running in parallel takes one between the pick
// and the program's bind; randomly, so that parallel tests rarely meet.
int pick_ports(int type, int n) {
    // The generator is shared by all callers and is not thread-safe, so the lock covers each use
    // of it.
    static std::mutex mu;
    // Multiplying by an odd number keeps different PIDs different modulo 2^32, so processes
    // started in the same second still get different seeds.
    static std::mt19937 gen(unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr)));
    std::lock_guard<std::mutex> lock(mu);
    // Leaves room for the whole run: with a range starting at 32768 and n = 3, first is at most
    // 32765 and the last port 32767.
    int high = ephemeral_low() - n;
    int low = 10000;
    // The outgoing range starts too low to leave room between 10000 and it, so any unprivileged
    // port has to do.
    if (high <= low) {
        low = 1024;
        high = 65535 - n;
    }
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int first = pick(gen);
        bool all = true;
        // The run ends at the first port that is taken; a new random start is then tried, up to
        // 1000 times before giving up with -1.
        for (int i = 0; i < n && all; ++i) all = port_free(type, first + i);
        if (all) return first;
    }
    return -1;
}

// Bounds every blocking call on the socket, so that a TLS library call
// cannot wait for ever.
void set_socket_timeouts(int fd, int ms) {
    // A zero timeval would switch the time-out off, so an expired limit becomes 1 ms instead.
    if (ms < 1) ms = 1;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

SSL_CTX* client_ctx() {
    // A test client checks bytes, not the server: no verification.
    static SSL_CTX* ctx = [] {
        // Built once, on first use, and shared by every client session. If creation fails the null
        // is kept, and start_tls returns false from then on.
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

std::string b64(const unsigned char* p, size_t n) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 16
    // bytes need 24 + 1. The returned length leaves out the NUL.
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(out.data(), p, int(n));
    return std::string(reinterpret_cast<char*>(out.data()), size_t(len));
}

std::string ws_accept_for(const std::string& key) {
    // RFC 6455 hashes the key in its Base64 text form, not the 16 raw bytes, followed by this
    // fixed GUID. The 20-byte SHA-1 digest gives 28 characters.
    std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(s.data(), s.size(), md, &md_len, EVP_sha1(), nullptr);
    return b64(md, md_len);
}

}  // namespace

int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

int free_tcp_port() { return pick_ports(SOCK_STREAM, 1); }
int free_udp_port() { return pick_ports(SOCK_DGRAM, 1); }
int free_tcp_port_range(int n) { return pick_ports(SOCK_STREAM, n); }

// ---- stream ----

stream::~stream() { close(); }

// Ownership moves with the two members; the source is emptied so that its destructor does not
// close the same descriptor or free the same session.
stream::stream(stream&& o) noexcept : fd_(o.fd_), ssl_(o.ssl_) {
    o.fd_ = -1;
    o.ssl_ = nullptr;
}

stream& stream::operator=(stream&& o) noexcept {
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        ssl_ = o.ssl_;
        o.fd_ = -1;
        o.ssl_ = nullptr;
    }
    return *this;
}

bool stream::connect(int port, int timeout_ms) {
    close();
    auto deadline = deadline_in(timeout_ms);
    for (;;) {
        // Each attempt gets a fresh socket, non-blocking so that poll can bound the wait for the
        // connection.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        sockaddr_in a = loopback(port);
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            // A full accept queue holds the SYN; wait within the limit.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, ms_left(deadline)) == 1) {
                // POLLOUT is also reported for a failed attempt; SO_ERROR holds the real outcome,
                // 0 on success.
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            } else {
                err = ETIMEDOUT;
            }
        }
        if (err == 0) {
            // Back to blocking mode, in which the TLS calls rely on the socket time-outs.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        // A refusal means that nobody listens yet, so a server still starting up gets more tries.
        // Any other error, a time-out included, ends the attempt at once.
        if (err != ECONNREFUSED || ms_left(deadline) == 0) return false;
        sleep_ms(20);
    }
}

// The stream owns fd from here on and closes it later. An earlier connection is dropped first, so
// the new one starts out plain.
void stream::adopt(int fd) {
    close();
    fd_ = fd;
}

bool stream::start_tls(int timeout_ms, int max_version) {
    // Needs an open connection without a session. A failed handshake leaves ssl_ set, so another
    // try needs a new connection.
    if (fd_ < 0 || ssl_ || !client_ctx()) return false;
    set_socket_timeouts(fd_, timeout_ms);
    ssl_ = SSL_new(client_ctx());
    if (!ssl_) return false;
    if (max_version != 0) SSL_set_max_proto_version(ssl_, max_version);
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1;
    // The OpenSSL error queue belongs to the thread; an entry left behind could make SSL_get_error
    // misjudge a later call, even one on another stream.
    ERR_clear_error();
    return ok;
}

bool stream::accept_tls(const std::string& pem_path, int timeout_ms) {
    if (fd_ < 0 || ssl_) return false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return false;
    bool ok = SSL_CTX_use_certificate_chain_file(ctx, pem_path.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, pem_path.c_str(), SSL_FILETYPE_PEM) == 1;
    if (ok) ssl_ = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session keeps its own reference
    // Covers an unusable PEM file as well as a failed SSL_new. ssl_ is still null here, so the
    // connection stays open and plain.
    if (!ok || !ssl_) {
        ERR_clear_error();
        return false;
    }
    set_socket_timeouts(fd_, timeout_ms);
    SSL_set_fd(ssl_, fd_);
    ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
}

bool stream::wait_fd(short events, int timeout_ms) {
    pollfd p{fd_, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // Also true for POLLHUP and POLLERR; the send or recv that follows then brings out the actual
    // error or end.
    return r == 1;
}

// False can mean that part of the data has already gone out. An empty buffer succeeds at once on
// an open stream.
bool stream::send_all(const void* data, size_t n, int timeout_ms) {
    if (fd_ < 0) return false;
    auto deadline = deadline_in(timeout_ms);
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        long r;
        if (ssl_) {
            set_socket_timeouts(fd_, ms_left(deadline));
            // Sending in pieces of at most 64 KiB lets the deadline be checked, and the socket
            // time-out shortened, between them.
            size_t chunk = n > 65536 ? 65536 : n;
            r = SSL_write(ssl_, p, int(chunk));
            if (r <= 0) {
                ERR_clear_error();
                return false;
            }
        } else {
            if (!wait_fd(POLLOUT, ms_left(deadline))) return false;
            // MSG_DONTWAIT makes send take just what fits now; a blocking send could hang until
            // all n bytes were queued, past the deadline.
            r = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return false;
            }
        }
        p += r;
        n -= size_t(r);
        // Checked only while bytes remain, so data fully sent at the last moment still counts as
        // success.
        if (n > 0 && ms_left(deadline) == 0) return false;
    }
    return true;
}

long stream::recv_some(void* buf, size_t n, int timeout_ms) {
    if (fd_ < 0) return -1;
    auto deadline = deadline_in(timeout_ms);
    if (!ssl_) {
        for (;;) {
            if (!wait_fd(POLLIN, ms_left(deadline))) return -2;
            long r = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (r >= 0) return r;
            if (errno != EAGAIN && errno != EINTR) return -1;
            if (ms_left(deadline) == 0) return -2;
        }
    }
    for (;;) {
        // Bytes already decrypted inside the session are invisible to poll, so waiting on the
        // socket while they are pending could time out with data at hand.
        if (SSL_pending(ssl_) == 0 && !wait_fd(POLLIN, ms_left(deadline))) return -2;
        // poll shows only that some bytes came. SSL_read may still block for the rest of the
        // record, and this bounds that wait.
        set_socket_timeouts(fd_, ms_left(deadline) + 1);
        int r = SSL_read(ssl_, buf, int(n > 1 << 30 ? 1 << 30 : n));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ) {
            // Post-handshake messages carry no data; a socket time-out lands
            // here too.
            if (ms_left(deadline) == 0) return -2;
            continue;
        }
        if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
        if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;  // TCP end without close_notify
        return -1;
    }
}

bool stream::recv_exact(std::string& out, size_t n, int timeout_ms) {
    auto deadline = deadline_in(timeout_ms);
    std::vector<char> buf(65536);
    while (n > 0) {
        // Never asks for more than is still missing, so later bytes stay in the connection for the
        // next call. On failure, out keeps what did arrive.
        long r = recv_some(buf.data(), n < buf.size() ? n : buf.size(), ms_left(deadline));
        if (r <= 0) return false;
        out.append(buf.data(), size_t(r));
        n -= size_t(r);
    }
    return true;
}

bool stream::exchange(const std::string& out, std::string& in, const std::function<bool(const std::string&)>& done,
                      int timeout_ms) {
    if (fd_ < 0) return false;
    auto deadline = deadline_in(timeout_ms);
    int flags = fcntl(fd_, F_GETFL);
    // Non-blocking mode makes the TLS calls report WANT_READ or WANT_WRITE instead of waiting, so
    // one direction cannot hold up the other. From here on the loop is left by break only, so that
    // the old flags are restored at the end.
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    std::vector<char> buf(65536);
    size_t sent = 0;
    bool ok = false;
    for (;;) {
        // Tested before the deadline, so an exchange completed in the last round still succeeds.
        // done is not called until all of out has gone.
        if (sent == out.size() && done(in)) {
            ok = true;
            break;
        }
        if (ms_left(deadline) == 0) break;
        bool moved = false, failed = false;
        // Everything that can be read now.
        for (;;) {
            long r;
            bool would_block = false;
            if (ssl_) {
                r = SSL_read(ssl_, buf.data(), int(buf.size()));
                if (r <= 0) {
                    int e = SSL_get_error(ssl_, int(r));
                    ERR_clear_error();
                    would_block = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
                }
            } else {
                r = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                would_block = r < 0 && (errno == EAGAIN || errno == EINTR);
            }
            if (r > 0) {
                in.append(buf.data(), size_t(r));
                moved = true;
                continue;
            }
            // A peer's close gives r == 0 with would_block false, so it ends the exchange just as
            // an error does.
            failed = !would_block;
            break;
        }
        if (failed) break;
        // One piece of what is left to send; a refused TLS write is retried
        // with the same piece, as the library requires.
        if (sent < out.size()) {
            // sent moves only after a successful write, so a retry computes the same address and
            // length again.
            size_t chunk = out.size() - sent < 16384 ? out.size() - sent : 16384;
            long w;
            if (ssl_) {
                w = SSL_write(ssl_, out.data() + sent, int(chunk));
                if (w <= 0) {
                    int e = SSL_get_error(ssl_, int(w));
                    ERR_clear_error();
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
                }
            } else {
                w = ::send(fd_, out.data() + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN && errno != EINTR) break;
            }
            // After one piece the loop goes back to reading. A peer that stops reading until its
            // own output is taken therefore cannot deadlock the exchange.
            if (w > 0) {
                sent += size_t(w);
                moved = true;
            }
        }
        if (!moved) {
            // POLLOUT is asked for only while something is left to send; a socket is writable most
            // of the time, and the loop would otherwise spin.
            pollfd p{fd_, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
            int left = ms_left(deadline);
            // Sleeps only when neither direction moved, and for at most 100 ms, so both are tried
            // again even if the awaited event is not among those polled.
            poll(&p, 1, left < 100 ? left : 100);
        }
    }
    fcntl(fd_, F_SETFL, flags);
    return ok;
}

bool stream::wait_closed(int timeout_ms, std::string* got) {
    auto deadline = deadline_in(timeout_ms);
    char buf[65536];
    for (;;) {
        long r = recv_some(buf, sizeof buf, ms_left(deadline));
        // A reset or another receive error counts as the end of the connection, as does a stream
        // that was never opened.
        if (r == 0 || r == -1) return true;
        if (r == -2) return false;
        if (got) got->append(buf, size_t(r));
    }
}

bool stream::stays_silent(int quiet_ms) {
    char c;
    // A byte that does arrive is consumed, so after a false result it is missing from later reads.
    return recv_some(&c, 1, quiet_ms) == -2;
}

void stream::shutdown_write() {
    // Acts on the TCP connection alone: on a TLS stream no close_notify is sent first.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void stream::close() {
    if (ssl_) {
        // The session goes first, while its descriptor is still open. SSL_set_fd leaves the
        // descriptor to us, so it is closed separately below. Both members are cleared, which
        // makes repeated calls harmless.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void stream::reset() {
    if (fd_ >= 0) {
        // Linger switched on with zero seconds makes the coming close discard unsent data and send
        // RST instead of FIN, so it must be set before close().
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close();
}

// ---- WebSocket client ----

std::string ws_frame(uint8_t first_byte, const std::string& payload, bool masked) {
    std::string f;
    f.push_back(char(first_byte));
    uint8_t mask_bit = masked ? 0x80 : 0;
    size_t n = payload.size();
    // The length takes the shortest form: in the second byte up to 125, or marked there by 126 for
    // two more bytes or 127 for eight, high byte first. A masked payload of 300 bytes (0x012C)
    // gives FE 01 2C.
    if (n <= 125) {
        f.push_back(char(mask_bit | n));
    } else if (n <= 0xFFFF) {
        f.push_back(char(mask_bit | 126));
        f.push_back(char(n >> 8));
        f.push_back(char(n));
    } else {
        f.push_back(char(mask_bit | 127));
        for (int i = 7; i >= 0; --i) f.push_back(char(uint64_t(n) >> (8 * i)));
    }
    if (!masked) return f + payload;
    unsigned char key[4];
    RAND_bytes(key, 4);
    f.append(reinterpret_cast<char*>(key), 4);
    size_t at = f.size();
    f += payload;
    // The key stands in clear before the payload, and byte i is XORed with key byte i % 4. Doing
    // the same again unmasks it.
    for (size_t i = 0; i < n; ++i) f[at + i] = char(f[at + i] ^ key[i % 4]);
    return f;
}

// True also when the last frame is incomplete: pos then stays at its start, so the caller can
// append more to wire and call again. For 82 02 61 62 82 it appends "ab", moves pos on by 4 and
// leaves the lone 82.
bool ws_take_payloads(const std::string& wire, size_t& pos, std::string& payload) {
    for (;;) {
        size_t left = wire.size() - pos;
        if (left < 2) return true;
        auto b = [&](size_t i) { return uint8_t(wire[pos + i]); };
        uint8_t op = b(0) & 0x0F;
        // Rejects control frames as well, from the two header bytes alone; pos stays at the
        // offending frame.
        if ((b(1) & 0x80) || (op != 0 && op != 1 && op != 2)) return false;
        uint64_t len = b(1) & 0x7F;
        size_t head = 2;
        if (len == 126) {
            if (left < 4) return true;
            len = uint64_t(b(2)) << 8 | b(3);
            head = 4;
        } else if (len == 127) {
            if (left < 10) return true;
            len = 0;
            for (size_t i = 2; i < 10; ++i) len = len << 8 | b(i);
            head = 10;
        }
        // Compared by subtraction, since head + len could overflow with a 64-bit length. left >=
        // head is certain here from the checks above.
        if (len > left - head) return true;
        payload.append(wire, pos + head, size_t(len));
        pos += head + size_t(len);
    }
}

// Each line in extra_headers must bring its own CRLF, since only the blank line is added after it.
bool ws_client::handshake(int timeout_ms, const std::string& extra_headers) {
    auto deadline = deadline_in(timeout_ms);
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    std::string key = b64(raw, sizeof raw);
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: " +
        key + "\r\nSec-WebSocket-Version: 13\r\n" + extra_headers + "\r\n";
    // The whole request in one write: the server takes it from one receive.
    if (!s.send_all(req, ms_left(deadline))) return false;
    buf_.clear();
    response.clear();
    char tmp[4096];
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        long r = s.recv_some(tmp, sizeof tmp, ms_left(deadline));
        if (r <= 0) return false;
        buf_.append(tmp, size_t(r));
    }
    response = buf_.substr(0, end + 4);
    // Frames may arrive in the same receive as the answer; what follows the blank line stays in
    // buf_ for recv_frame or take_buffered.
    buf_.erase(0, end + 4);
    // rfind from position 0 is a prefix test. The accept header is matched exactly, letter case
    // and single space included.
    return response.rfind("HTTP/1.1 101", 0) == 0 &&
           response.find("Sec-WebSocket-Accept: " + ws_accept_for(key) + "\r\n") != std::string::npos;
}

// Makes buf_ hold at least n bytes; it may read beyond them, into later frames. Bytes received
// before a failure are kept.
bool ws_client::fill(size_t n, int timeout_ms) {
    auto deadline = deadline_in(timeout_ms);
    char tmp[65536];
    while (buf_.size() < n) {
        long r = s.recv_some(tmp, sizeof tmp, ms_left(deadline));
        if (r <= 0) return false;
        buf_.append(tmp, size_t(r));
    }
    return true;
}

bool ws_client::recv_frame(uint8_t& first_byte, std::string& payload, int timeout_ms) {
    auto deadline = deadline_in(timeout_ms);
    // Nothing is taken out of buf_ until the whole frame is there, so after a time-out the next
    // call parses the same frame from its start.
    if (!fill(2, ms_left(deadline))) return false;
    // Indexes buf_ afresh on each call, because fill can reallocate the string between uses.
    auto b = [&](size_t i) { return uint8_t(buf_[i]); };
    if (b(1) & 0x80) return false;
    uint64_t len = b(1) & 0x7F;
    size_t head = 2;
    if (len == 126) {
        if (!fill(4, ms_left(deadline))) return false;
        len = uint64_t(b(2)) << 8 | b(3);
        head = 4;
    } else if (len == 127) {
        if (!fill(10, ms_left(deadline))) return false;
        len = 0;
        for (size_t i = 2; i < 10; ++i) len = len << 8 | b(i);
        head = 10;
    }
    // Refuses payloads above 64 MiB before waiting for them; this also keeps head + len from
    // overflowing.
    if (len > (64u << 20)) return false;
    if (!fill(head + len, ms_left(deadline))) return false;
    first_byte = b(0);
    payload = buf_.substr(head, len);
    buf_.erase(0, head + len);
    return true;
}

bool ws_client::recv_payload(std::string& out, size_t n, int timeout_ms) {
    auto deadline = deadline_in(timeout_ms);
    size_t want = out.size() + n;
    while (out.size() < want) {
        uint8_t first;
        std::string p;
        if (!recv_frame(first, p, ms_left(deadline))) return false;
        uint8_t op = first & 0x0F;
        if (op != 1 && op != 2 && op != 0) return false;
        out += p;
    }
    // Whole frames are appended, so the total can overshoot: with n = 10, frames of 6 and 5 bytes
    // give 11 and the result is false. A control frame fails the call too.
    return out.size() == want;
}

// ---- UDP ----

udp_peer::~udp_peer() {
    if (fd_ >= 0) close(fd_);
}

bool udp_peer::open(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a = loopback(port);
    // If the bind fails, fd_ stays set and the destructor closes it.
    return bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int udp_peer::port() const { return local_port(fd_); }

bool udp_peer::send_to(int port, const std::string& data) {
    sockaddr_in a = loopback(port);
    return sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           long(data.size());
}

bool udp_peer::recv(std::string& out, int timeout_ms, int* from_port) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut.
    std::vector<char> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    long r = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram gives r == 0 and is a success with an empty out.
    if (r < 0) return false;
    out.assign(buf.data(), size_t(r));
    if (from_port) *from_port = ntohs(from.sin_port);
    return true;
}

// ---- TCP listener ----

listener::~listener() { close(); }

bool listener::open(int port, int backlog) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    // Allows the bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    return bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, backlog) == 0;
}

int listener::port() const { return local_port(fd_); }

bool listener::accept(stream& out, int timeout_ms, int* peer_port) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (peer_port) *peer_port = ntohs(a.sin_port);
    // Whatever connection out held is closed only now, after the accept worked; on failure out is
    // untouched.
    out.adopt(fd);
    return true;
}

void listener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tarvelin_test
