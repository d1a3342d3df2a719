// The per-connection half of g_tls_t: TLS detection, the handshakes, and
// the non-blocking data phase. The library reads ciphertext from a memory
// BIO that this file fills from the socket, and writes through a BIO of
// this file's own that sends straight from the library's record buffer:
// what the socket does not take stays there (w_left), and the record that
// was accepted is completed by repeating its write (w_retry), so no
// connection holds a second copy of its ciphertext. One thread owns the
// object.
#include "tls/tls.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Plaintext handed to one SSL_write: one full record. Its ciphertext goes
// to the socket, while still in cache, before the next is encrypted.
constexpr size_t WRITE_CHUNK = g_tls_t::RECORD_MAX;
// One record's ciphertext (header, nonce, tag, MAC, CBC padding) is what a
// connection holds unsent at most.
static_assert(WRITE_CHUNK + 512 <= g_tls_t::PENDING_MAX);

constexpr int64_t NS_PER_S = 1000000000;

int clamp_int(size_t size) { return size > (size_t)INT_MAX ? INT_MAX : (int)size; }

void set_nonblocking(int so) {
    int flags = fcntl(so, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(so, F_SETFL, flags | O_NONBLOCK);
}

// 0 when the socket shows `events` (or an error or hang-up, which the next
// call reports) before the deadline; -ECANCELED once stop_fd is readable;
// -ETIMEDOUT or -errno otherwise.
int wait_until(int so, short events, const timespec& deadline, int stop_fd) {
    for (;;) {
        struct pollfd p[2] = {{so, events, 0}, {stop_fd, POLLIN, 0}};
        int r = poll(p, 2, g_tls_t::ms_until(deadline));
        if (r > 0 && p[1].revents != 0) return -ECANCELED;
        if (r > 0) return 0;
        if (r == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -errno;
    }
}

// Peeks up to n bytes, waiting until n are there (the caller sets
// SO_RCVLOWAT for more than one), the peer ends, or the deadline: the
// bytes seen, 0 at an end, -1 when nothing came.
ssize_t peek_until(int so, unsigned char* buf, size_t n, const timespec& deadline, int stop_fd) {
    bool waited = false;
    for (;;) {
        ssize_t r = ::recv(so, buf, n, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // After a wake-up the answer is final: readable means n bytes, or an
        // end that leaves fewer.
        if (r == (ssize_t)n || r == 0 || waited) return r;
        if (wait_until(so, POLLIN, deadline, stop_fd) != 0) return r;
        waited = true;
    }
}

long bio_ctrl(BIO*, int cmd, long, void*) {
    // The library flushes after each handshake flight: what the socket did
    // not take shows as a retry of the write itself.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

}  // namespace

// Sends what the library wrote; the rest stays in its buffer until the
// socket has room (a retry), so partial sends are normal.
int g_tls_t::bio_send(BIO* b, const char* p, int n) {
    g_tls_t* t = static_cast<g_tls_t*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (t == nullptr || n <= 0) return 0;
    for (;;) {
        ssize_t r = ::send(t->so, p, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            t->w_left = (size_t)(n - r);
            return (int)r;
        }
        if (r < 0 && errno == EINTR) continue;
        t->w_left = (size_t)n;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            BIO_set_retry_write(b);
            return -1;
        }
        t->err_send = r < 0 ? errno : EPIPE;
        return -1;
    }
}

timespec g_tls_t::deadline_in(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (ms < 0) ms = 0;
    int64_t ns = t.tv_nsec + (int64_t)(ms % 1000) * 1000000;
    t.tv_sec += ms / 1000 + ns / NS_PER_S;
    t.tv_nsec = (long)(ns % NS_PER_S);
    return t;
}

int g_tls_t::ms_until(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (int64_t)(deadline.tv_sec - now.tv_sec) * NS_PER_S + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    int64_t ms = (ns + 999999) / 1000000;  // round up: never wake before it
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

g_tls_t::~g_tls_t() {
    end_session();
    free(p_scratch);
}

// ---- handshake phase ----

namespace {

// Keeps the alert a failed handshake sent, for the console line.
void note_alert(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_WRITE_ALERT) != SSL_CB_WRITE_ALERT) return;
    g_tls_t* t = static_cast<g_tls_t*>(SSL_get_ex_data(ssl, 0));
    if (t != nullptr) t->alert_sent = value & 0xFF;
}

}  // namespace

const char* g_tls_t::alert_text() const {
    if (alert_sent < 0) return nullptr;
    // TLS 1.3's own alerts, which this OpenSSL calls "unknown".
    switch (alert_sent) {
    case 109: return "missing extension";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return SSL_alert_desc_string_long(alert_sent);
    }
}

int g_tls_t::new_session(int s, G_TLS_MODE_E mode) {
    alert_sent = -1;
    bool client = mode == G_TLS_MODE_CLIENT;
    if (!(client ? client_valid : server_valid) || s == -1) return -1;
    if (p_scratch == nullptr) p_scratch = (char*)malloc(RECORD_MAX);
    if (p_scratch == nullptr) return -1;
    SSL* ssl = SSL_new(client ? ctx_client : ctx_server);
    BIO* bio_r = ssl != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvelin socket send");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_send);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    BIO* bio_w = bio_r != nullptr && method != nullptr ? BIO_new(method) : nullptr;
    if (bio_w == nullptr) {
        BIO_free(bio_r);
        SSL_free(ssl);
        ERR_clear_error();
        return -1;
    }
    BIO_set_data(bio_w, this);
    SSL_set_bio(ssl, bio_r, bio_w);
    // A record's write is completed by repeating it; the plaintext it came
    // from is not read again and need not stay where it was.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_ex_data(ssl, 0, this);
    SSL_set_info_callback(ssl, note_alert);
    if (client)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    p_ssl = ssl;
    p_bio_r = bio_r;
    p_bio_w = bio_w;
    w_left = w_retry = 0;
    return 0;
}

// Pushes pending ciphertext out, waiting for the socket until the
// deadline: 0 when all went, else -ETIMEDOUT or -errno.
int g_tls_t::flush_until(const timespec& deadline, int until_stop) {
    for (;;) {
        int64_t left = flush();
        if (left <= 0) return (int)left;
        int w = wait_until(so, POLLOUT, deadline, until_stop);
        if (w != 0) return w;
    }
}

void g_tls_t::drop_session() {
    if (p_ssl != nullptr) {
        SSL_free(p_ssl);
        ERR_clear_error();
    }
    p_ssl = nullptr;
    p_bio_r = nullptr;
    p_bio_w = nullptr;
    w_left = w_retry = 0;
}

// Moves a session between slots: the alert hook must then report to the
// slot that holds it, not to the one that classified it.
void g_tls_t::swap(g_tls_t& o) {
    auto x = [](auto& a, auto& b) {
        auto t = a;
        a = b;
        b = t;
    };
    x(so, o.so);
    x(tls_error, o.tls_error);
    x(err_recv, o.err_recv);
    x(err_send, o.err_send);
    x(p_ssl, o.p_ssl);
    x(p_bio_r, o.p_bio_r);
    x(p_bio_w, o.p_bio_w);
    x(w_left, o.w_left);
    x(w_retry, o.w_retry);
    x(p_scratch, o.p_scratch);
    x(alert_sent, o.alert_sent);
    if (p_ssl != nullptr) {
        SSL_set_ex_data(p_ssl, 0, this);
        BIO_set_data(p_bio_w, this);
    }
    if (o.p_ssl != nullptr) {
        SSL_set_ex_data(o.p_ssl, 0, &o);
        BIO_set_data(o.p_bio_w, &o);
    }
}

// Starts a connection on `s`. A connection still attached is ended, unless
// it is this very socket (the caller may have stored it in `so` already).
void g_tls_t::take_socket(int s) {
    if (so != s) end_session();
    drop_session();
    so = s;
    tls_error = err_recv = err_send = 0;
}

// Runs the handshake over the non-blocking socket. Every flight, and the
// alert of a refusal, goes out before this returns.
int g_tls_t::handshake(const timespec& deadline) {
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(p_ssl);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(p_ssl, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_WRITE) {
            // The flight waits in the library for room in the socket.
            if (wait_until(so, POLLOUT, deadline, stop_fd) != 0) return -1;
            continue;
        }
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
            tls_error = e;
            return -1;
        }
        if (r == 1) {
            // The handshake's scratch memory is free now: its pages go back
            // instead of staying resident beside every session.
            malloc_trim(0);
            return 0;
        }
        ssize_t got;
        for (;;) {
            got = ::recv(so, p_scratch, RECORD_MAX, MSG_DONTWAIT);
            if (got > 0) break;
            if (got == 0) return -1;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                err_recv = errno;
                return -1;
            }
            if (wait_until(so, POLLIN, deadline, stop_fd) != 0) return -1;
        }
        if (BIO_write(p_bio_r, p_scratch, (int)got) != (int)got) return -1;
    }
}

int g_tls_t::new_server_detect(int s, const timespec& deadline) {
    take_socket(s);
    if (s == -1) return -1;
    set_nonblocking(s);
    // A silent client gets a short while to speak; one that speaks first is
    // classified by its first byte at once.
    timespec first = deadline_in(DETECT_FIRST_BYTE_MS);
    if (ms_until(deadline) < ms_until(first)) first = deadline;
    unsigned char head[6];
    if (peek_until(s, head, 1, first, stop_fd) != 1 || head[0] != 0x16) return -2;
    // A record header and the handshake type: a ClientHello. The rest of
    // the header comes in one go from a TLS client; a byte stream that
    // happens to begin with 0x16 is not held up for the whole deadline.
    timespec header = deadline_in(DETECT_HEADER_MS);
    if (ms_until(deadline) < ms_until(header)) header = deadline;
    int lowat = sizeof head;
    setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    ssize_t r = peek_until(s, head, sizeof head, header, stop_fd);
    lowat = 1;
    setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    if (r != (ssize_t)sizeof head || head[5] != 1) return -2;
    if (new_session(s, G_TLS_MODE_SERVER) != 0) return -1;
    if (handshake(deadline) == 0) return 0;
    drop_session();  // the socket stays with us until end_session
    return -1;
}

int g_tls_t::new_server_async(int s) {
    take_socket(s);
    if (s == -1) return -1;
    set_nonblocking(s);
    return new_session(s, G_TLS_MODE_SERVER);
}

int g_tls_t::handshake_step() {
    if (p_ssl == nullptr) return -1;
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(p_ssl);
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(p_ssl, r);
        ERR_clear_error();
        // The flight waits in the library for room in the socket: pending()
        // says so, and flush() or the next step goes on with it.
        if (e == SSL_ERROR_WANT_WRITE) return 0;
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
            tls_error = e;
            return -1;
        }
        if (r == 1) return 1;
        ssize_t got = ::recv(so, p_scratch, RECORD_MAX, MSG_DONTWAIT);
        if (got == 0) return -1;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            err_recv = errno;
            return -1;
        }
        if (BIO_write(p_bio_r, p_scratch, (int)got) != (int)got) return -1;
    }
}

int g_tls_t::new_server_hello(const char* p, size_t n, const timespec& deadline) {
    if (so == -1 || p_ssl != nullptr) return -1;
    if (new_session(so, G_TLS_MODE_SERVER) != 0) return -1;
    if (BIO_write(p_bio_r, p, (int)n) == (int)n && handshake(deadline) == 0) return 0;
    ERR_clear_error();
    drop_session();
    return -1;
}

int g_tls_t::new_client(int s, const timespec& deadline) {
    take_socket(s);
    if (new_session(s, G_TLS_MODE_CLIENT) != 0) return -1;
    set_nonblocking(s);
    // The certificate has to name the address we actually reached.
    struct sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    char address[INET6_ADDRSTRLEN];
    const void* raw = nullptr;
    if (getpeername(s, (struct sockaddr*)&peer, &length) == 0) {
        if (peer.ss_family == AF_INET) raw = &((const sockaddr_in*)&peer)->sin_addr;
        if (peer.ss_family == AF_INET6) raw = &((const sockaddr_in6*)&peer)->sin6_addr;
    }
    if (raw == nullptr || inet_ntop(peer.ss_family, raw, address, sizeof address) == nullptr ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(p_ssl), address) != 1) {
        drop_session();
        return -1;
    }
    if (handshake(deadline) == 0) return 0;
    long verdict = SSL_get_verify_result(p_ssl);
    if (verdict != X509_V_OK)
        wprintf(L"!! g_tls_t::connect()  server certificate rejected: %s\n", X509_verify_cert_error_string(verdict));
    drop_session();
    return -1;
}

int g_tls_t::new_client_raw(int s) {
    take_socket(s);
    if (s == -1) return -1;
    set_nonblocking(s);
    return 0;
}

// ---- data phase ----

int64_t g_tls_t::read_socket(char* buf, size_t size) {
    for (;;) {
        ssize_t r = ::recv(so, buf, size, MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
        err_recv = errno;
        return -err_recv;
    }
}

int64_t g_tls_t::recv(char* buf, size_t size) {
    if (so == -1) return -ENOTCONN;
    if (size == 0) return -EINVAL;  // 0 would read as an end
    if (p_ssl == nullptr) return read_socket(buf, size);
    int limit = clamp_int(size);
    int got = 0;
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(p_ssl, buf + got, limit - got);
        if (n > 0) {
            got += n;
            if (got == limit) return got;
            continue;
        }
        int e = SSL_get_error(p_ssl, n);
        ERR_clear_error();
        // The buffer holds plaintext now: no room for ciphertext; an end or a
        // failure shows again on the next call.
        if (got > 0) return got;
        // Output of its own (an alert) waits for the socket: pending() says so.
        if (e == SSL_ERROR_WANT_WRITE) return -EAGAIN;
        if (e != SSL_ERROR_WANT_READ) {
            tls_error = e;
            return e == SSL_ERROR_ZERO_RETURN ? 0 : -EPROTO;
        }
        int64_t r = read_socket(buf, (size_t)limit);
        if (r <= 0) return r;  // FIN without close_notify is an end as well
        if (BIO_write(p_bio_r, buf, (int)r) != (int)r) {
            ERR_clear_error();
            return -ENOMEM;
        }
    }
}

bool g_tls_t::pending() const { return p_ssl != nullptr && (w_left > 0 || w_retry > 0); }

bool g_tls_t::buffered() const { return p_ssl != nullptr && (SSL_pending(p_ssl) > 0 || BIO_ctrl_pending(p_bio_r) > 0); }

int64_t g_tls_t::flush() {
    if (p_ssl == nullptr || !pending()) return 0;
    ERR_clear_error();
    int r = 1;
    if (SSL_in_init(p_ssl)) {
        // A key update or ticket was on its way when the socket filled.
        r = SSL_do_handshake(p_ssl);
    } else if (w_retry > 0) {
        // The accepted record: its ciphertext is still in the library.
        r = SSL_write(p_ssl, p_scratch, (int)w_retry);
        if (r > 0) w_retry = 0;
    } else {
        // Output of a read (an alert) that no write completes: the session
        // ends with it.
        w_left = 0;
        return 0;
    }
    if (r > 0) {
        w_left = 0;
        return w_retry > 0 ? flush() : 0;
    }
    int e = SSL_get_error(p_ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_WRITE) return (int64_t)(w_left > 0 ? w_left : 1);
    if (err_send != 0) return -err_send;
    tls_error = e;
    return -EPROTO;
}

// Encrypts one record of n bytes and sends it: 0 when all of it went, 1
// when it is accepted but some ciphertext waits (w_retry), 2 when the
// library's own output before it fills the socket and n was not taken;
// -errno or -EPROTO on failure.
int g_tls_t::write_records(const char* p, size_t n) {
    ERR_clear_error();
    int r = SSL_write(p_ssl, p, (int)n);
    if (r == (int)n) return 0;
    int e = SSL_get_error(p_ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_WRITE) {
        if (SSL_in_init(p_ssl)) return 2;
        w_retry = n;
        return 1;
    }
    if (err_send != 0) return -err_send;
    tls_error = e;
    return -EPROTO;
}

int64_t g_tls_t::send_plain(const char* p, size_t n) {
    for (;;) {
        ssize_t r = ::send(so, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
        err_send = errno;
        return -err_send;
    }
}

int64_t g_tls_t::sendv_plain(const iovec* iov, int count) {
    struct msghdr m = {};
    m.msg_iov = const_cast<iovec*>(iov);
    m.msg_iovlen = (size_t)count;
    for (;;) {
        ssize_t r = ::sendmsg(so, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
        err_send = errno;
        return -err_send;
    }
}

int64_t g_tls_t::send(const char* p, size_t n) {
    if (so == -1) return -ENOTCONN;
    if (p_ssl == nullptr) return send_plain(p, n);
    iovec one = {const_cast<char*>(p), n};
    return sendv(&one, 1);
}

// Pieces large enough become records of their own straight from the
// caller's memory; smaller ones (a frame header, a tail) are gathered with
// what follows into one scratch record. A record is encrypted only when
// the socket took all ciphertext before it, so a connection holds at most
// one record unsent: the kernel's socket buffer holds what is in flight.
// Gathered bytes not yet encrypted when the socket fills are not taken.
int64_t g_tls_t::sendv(const iovec* iov, int count) {
    if (so == -1) return -ENOTCONN;
    if (p_ssl == nullptr) return sendv_plain(iov, count);
    int64_t left = flush();
    if (left < 0) return left;
    size_t wanted = 0;
    for (int i = 0; i < count; i++) wanted += iov[i].iov_len;
    if (wanted == 0) return 0;
    size_t accepted = 0;
    size_t gathered = 0;  // bytes in p_scratch
    bool full = left > 0;
    // The record's result: accepted or not, and whether the socket is full.
    auto wrote = [&](int r, size_t n) {
        if (r < 0) return false;
        if (r != 2) accepted += n;
        full = r != 0;
        return true;
    };
    for (int i = 0; i < count && !full; i++) {
        const char* base = (const char*)iov[i].iov_base;
        size_t size = iov[i].iov_len;
        size_t at = 0;
        bool last = i == count - 1;
        while (at < size && !full) {
            size_t rest = size - at;
            if (gathered == 0 && (rest >= RECORD_MAX || last)) {
                size_t n = rest < WRITE_CHUNK ? rest : WRITE_CHUNK;
                if (!last) n -= n % RECORD_MAX;  // the tail joins the next piece
                int r = write_records(base + at, n);
                if (!wrote(r, n)) return r;
                at += n;
            } else {
                size_t n = RECORD_MAX - gathered < rest ? RECORD_MAX - gathered : rest;
                memcpy(p_scratch + gathered, base + at, n);
                gathered += n;
                at += n;
                if (gathered < RECORD_MAX) continue;
                int r = write_records(p_scratch, gathered);
                if (!wrote(r, gathered)) return r;
                gathered = 0;
            }
        }
    }
    if (gathered > 0 && !full) {
        int r = write_records(p_scratch, gathered);
        if (!wrote(r, gathered)) return r;
    }
    return accepted > 0 ? (int64_t)accepted : -EAGAIN;
}

void g_tls_t::close_notify(int timeout_ms) {
    if (p_ssl == nullptr || so == -1) return;
    // The goodbye of a stop too: it has its own bound, not the stop's.
    const timespec deadline = deadline_in(timeout_ms);
    // The stream first: an alert cannot pass a record that waits.
    if (flush_until(deadline, -1) != 0) return;
    for (;;) {
        ERR_clear_error();
        int r = SSL_shutdown(p_ssl);
        int e = r >= 0 ? SSL_ERROR_NONE : SSL_get_error(p_ssl, r);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_WRITE || wait_until(so, POLLOUT, deadline, -1) != 0) return;
    }
}

int g_tls_t::get_status() const { return p_ssl != nullptr ? 0 : -2; }

int g_tls_t::peer_common_name(char* out, size_t room) const {
    if (room == 0) return -1;
    out[0] = 0;
    if (p_ssl == nullptr || SSL_get_verify_result(p_ssl) != X509_V_OK) return -1;
    X509* cert = SSL_get0_peer_certificate(p_ssl);
    if (cert == nullptr) return -1;
    X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return -1;
    // Two CNs name two people: which one is meant is not ours to guess.
    if (X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) return -1;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* text = nullptr;
    const int n = ASN1_STRING_to_UTF8(&text, value);
    if (n < 0) return -1;
    int result = n > 0 && size_t(n) < room ? n : -1;
    for (int i = 0; result > 0 && i < n; ++i) {
        if (text[i] < 0x20 || text[i] == 0x7F) result = -1;
    }
    if (result > 0) {
        memcpy(out, text, size_t(n));
        out[n] = 0;
    }
    OPENSSL_free(text);
    return result;
}

void g_tls_t::end_session() {
    drop_session();
    if (so != -1) {
        shutdown(so, SHUT_RDWR);
        close(so);
        so = -1;
    }
}
