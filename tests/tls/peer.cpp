/*
 * Supplies the loopback sockets, the OpenSSL endpoint, the output capture and the delaying relay
 * that tests build on. A connected socket goes to peer::client or peer::server, which takes it
 * over and only prepares the session; handshake then does the exchange, and the read and write
 * calls follow on the same blocking descriptor. capture swaps a stdio stream pointer and must be
 * stopped to give the text back. delay_relay moves bytes on its own thread, which works on the
 * relay's fields until stop joins it.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace tls_test {

// The port is left at 0, so bind picks a free one and getsockname writes it back into `a` for
// connect to use. Connecting before accept works on one thread because the listen backlog
// completes the TCP handshake in the kernel.
bool tcp_pair(int* ours, int* theirs) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, (sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (sockaddr*)&a, &len) != 0) {
        close(listener);
        return false;
    }
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, (sockaddr*)&a, sizeof a) != 0) {
        if (c >= 0) close(c);
        close(listener);
        return false;
    }
    int s = accept(listener, nullptr, nullptr);
    close(listener);
    if (s < 0) {
        close(c);
        return false;
    }
    *ours = s;
    *theirs = c;
    return true;
}

// The milliseconds are split for timeval: 1500 becomes 1 second and 500000 microseconds.
void set_recv_timeout(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// SSL_set_fd leaves the descriptor open when the SSL object is freed, so it is closed here. After
// close_tcp it is -1, which keeps a number that may have been reused from being closed again.
peer::~peer() {
    if (ssl) SSL_free(ssl);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd >= 0) close(fd);
}

static void limit_version(SSL_CTX* ctx, int version) {
    if (version == 0) return;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
}

// The socket belongs to this object from the first line on, even when a later step fails, so the
// caller must not close it.
bool peer::client(int s, int version, const std::string& ca_file) {
    fd = s;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    limit_version(ctx_, version);
    if (!ca_file.empty()) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) return false;
    }
    ssl = SSL_new(ctx_);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return false;
    if (!ca_file.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_connect_state(ssl);
    return true;
}

bool peer::server(int s, int version, const std::string& pem) {
    fd = s;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) return false;
    limit_version(ctx_, version);
    if (SSL_CTX_use_certificate_chain_file(ctx_, pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pem.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    ssl = SSL_new(ctx_);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return false;
    SSL_set_accept_state(ssl);
    return true;
}

bool peer::handshake() { return SSL_do_handshake(ssl) == 1; }

bool peer::write_all(const void* data, size_t n) {
    size_t written = 0;
    return n == 0 || (SSL_write_ex(ssl, data, n, &written) == 1 && written == n);
}

// Asking for at most the remaining count leaves later bytes in the session for the next read. On
// failure, what already arrived stays in `out`.
bool peer::read_exact(std::string& out, size_t n) {
    char buf[16384];
    while (n > 0) {
        int r = SSL_read(ssl, buf, (int)(n < sizeof buf ? n : sizeof buf));
        if (r <= 0) return false;
        out.append(buf, (size_t)r);
        n -= (size_t)r;
    }
    return true;
}

int peer::read_some(void* buf, int n) { return SSL_read(ssl, buf, n); }

void peer::close_notify() { SSL_shutdown(ssl); }

void peer::close_tcp() {
    if (fd >= 0) close(fd);
    fd = -1;
}

capture::~capture() {
    if (file_) stop();
}

// Replaces the FILE pointer, not the descriptor, so only output written through that stream
// variable is caught.
void capture::start() {
    fflush(*stream_);
    saved_ = *stream_;
    file_ = tmpfile();
    *stream_ = file_;
}

std::string capture::stop() {
    if (!file_) return std::string();
    fflush(file_);
    *stream_ = saved_;
    std::string text;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    fclose(file_);
    file_ = nullptr;
    return text;
}

void delay_relay::start(int downstream, int port, int delay_ms) {
    down_ = downstream;
    port_ = port;
    delay_ms_ = delay_ms;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

// The flag must be set before the join, or run would go on until both directions end. A second
// call finds nothing to join, so the destructor may follow an explicit stop.
void delay_relay::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

namespace {

using relay_clock = std::chrono::steady_clock;

// Bytes on their way in one direction; an empty chunk stands for the end.
struct held {
    relay_clock::time_point due;
    std::string data;
};

}  // namespace

int connect_port(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (s >= 0 && ::connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

// Direction 0 goes from the downstream socket to the upstream one, direction 1 back. Chunks wait
// in a queue per direction until due, and the end of a stream queues behind its data, so a
// half-close arrives after the last byte while the other direction keeps flowing.
void delay_relay::run() {
    const auto delay = std::chrono::milliseconds(delay_ms_);
    const auto connect_due = relay_clock::now() + delay;
    int up = -1;
    int fds[2] = {down_, -1};  // fds[d] reads direction d, fds[1 - d] receives it
    bool ended[2] = {false, false};
    bool delivered_end[2] = {false, false};
    std::deque<held> queue[2];
    char buf[65536];
    while (!stop_ && !(delivered_end[0] && delivered_end[1])) {
        auto now = relay_clock::now();
        if (up == -1 && now >= connect_due) {
            up = connect_port(port_);
            if (up == -1) break;
            fds[1] = up;
        }
        for (int d = 0; d < 2; d++) {
            int to = fds[1 - d];
            // Due times never decrease within a queue, so checking the front is enough.
            while (to != -1 && !queue[d].empty() && queue[d].front().due <= now) {
                held& h = queue[d].front();
                if (h.data.empty()) {
                    shutdown(to, SHUT_WR);
                    delivered_end[d] = true;
                } else if (::send(to, h.data.data(), h.data.size(), MSG_NOSIGNAL) != (ssize_t)h.data.size()) {
                    delivered_end[d] = true;
                }
                queue[d].pop_front();
            }
        }
        struct pollfd p[2];
        int n = 0;
        int dir_of[2];
        for (int d = 0; d < 2; d++) {
            if (fds[d] == -1 || ended[d]) continue;
            p[n] = {fds[d], POLLIN, 0};
            dir_of[n++] = d;
        }
        // The short wait lets queued chunks go out and stop_ be noticed while no socket has input;
        // with n at 0 it is a plain pause.
        if (poll(p, n, 10) <= 0) continue;
        for (int i = 0; i < n; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int d = dir_of[i];
            ssize_t r = ::recv(fds[d], buf, sizeof buf, 0);
            auto due = relay_clock::now() + delay;
            if (r > 0) {
                queue[d].push_back({due, std::string(buf, (size_t)r)});
            } else {
                ended[d] = true;
                queue[d].push_back({due, std::string()});
            }
        }
    }
    if (up != -1) close(up);
    close(down_);
    down_ = -1;
}

int listen_any(int* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 8) != 0 || getsockname(s, (sockaddr*)&a, &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

std::string temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/tarvelin-tls-XXXXXX";
    if (!mkdtemp(path.data())) return std::string();
    return path;
}

// Takes bits 16 to 23 of each step, because the low bits of such a generator repeat quickly. Seed
// 0 starts with x = 1, whose first step is 1103527590, giving the byte 198.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

}  // namespace tls_test
