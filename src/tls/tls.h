// The TLS layer: process-wide server and client contexts with their
// certificate and cipher policy (static members, set up once on the main
// thread), and per connection a transport object that runs one TLS session
// through two memory BIOs, or passes plain bytes straight to the socket.
//
// One thread owns a transport: it runs the handshake, reads, writes and
// ends the connection. Nothing here is safe to share between threads.
//
// Two phases. The handshake (new_server_detect, new_client) blocks, bounded
// by an absolute CLOCK_MONOTONIC deadline and by `stop_fd`. Once it is over
// (at once for a plain connection) the socket is O_NONBLOCK and recv/send/sendv/flush never
// block: the owner polls the socket (POLLIN, and POLLOUT while pending()).
// Errors come back as negative errno values in the result.
#pragma once

#include <sys/uio.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

// The TLS role. init_ctx() reads it as a set of bits (3 = both roles).
enum G_TLS_MODE_E : int {
    G_TLS_MODE_SERVER = 1,
    G_TLS_MODE_CLIENT = 2,
};

// Key-exchange group policies, weakest first; index into MIN_BITS_EC_ARR.
// 256 is the default (X25519, P-256, P-384); the others keep only groups of
// at least that many bits.
enum G_TLS_MIN_BITS_EC_E : uint32_t {
    G_TLS_MIN_BITS_EC_256 = 0,
    G_TLS_MIN_BITS_EC_384 = 1,
    G_TLS_MIN_BITS_EC_448 = 2,
    G_TLS_MIN_BITS_EC_521 = 3,
};

// Why a certificate file did not load.
enum G_TLS_LOAD_E : int {
    G_TLS_LOAD_OK,
    G_TLS_LOAD_MISSING,  // no such file: TLS is simply not offered
    G_TLS_LOAD_UNREADABLE,
    G_TLS_LOAD_NOT_REGULAR,  // a FIFO, a device, a directory
    G_TLS_LOAD_TOO_LARGE,
    G_TLS_LOAD_BAD_CERT,   // empty, or no PEM certificate
    G_TLS_LOAD_WEAK_CERT,  // refused by the security level (e.g. RSA-1024)
    G_TLS_LOAD_BAD_KEY,
    G_TLS_LOAD_KEY_MISMATCH,
};

class g_tls_t {
public:
    // ---- process-wide half (tls_context.cpp) ----

    static bool server_valid;  // server context holds a matching certificate and key
    static bool client_valid;  // client context exists
    static bool cert_valid;    // server certificate had not expired when loaded
    static bool show_errors;   // print certificate/key loading failures
    // TLS 1.3 only (no TLS 1.2 at all) instead of TLS 1.2 and 1.3.
    static bool no_weak_ciphers;
    static G_TLS_MIN_BITS_EC_E min_bits_ec;  // group policy in force on both contexts
    static SSL_CTX* ctx_server;
    static SSL_CTX* ctx_client;
    static constexpr size_t NAME_SIZE = 65536;  // room for a file name and its NUL
    static char cer[NAME_SIZE];                 // certificate chain file (PEM)
    static char key[NAME_SIZE];                 // private key file (PEM)
    // Extra trust anchors for the client, read when the client context is
    // made, if the file exists; relative to the working directory.
    static const char* client_trust_file;
    static const char* const MIN_BITS_EC_ARR[4];  // sorted, for bisection
    static constexpr size_t MIN_BITS_EC_LENGTH = 4;

    static int init_ctx(G_TLS_MODE_E mode_bits);
    // The library's version line, as init_ctx prints it before a context.
    static void print_library_version();
    // Why the last load_cer failed (G_TLS_LOAD_OK after one that worked),
    // and its text for the console. The files must be regular files.
    static G_TLS_LOAD_E load_problem;
    static const wchar_t* load_problem_text(G_TLS_LOAD_E why);
    static constexpr size_t PEM_FILE_MAX = 1 << 20;
    // Null names keep the stored ones; then loads as load_cer(mode).
    static int load_cer(const char* cer_file, const char* key_file, G_TLS_MODE_E mode);
    static int load_cer(G_TLS_MODE_E mode);
    // Applies the protocol, cipher and group policy to every existing
    // context. Bit mask of the steps that failed: bit 0 minimum version,
    // bit 1 TLS 1.2 list, bit 2 TLS 1.3 suites, bit 3 groups on the server
    // context; bits 4-7 the same on the client context.
    static int set_ciphers(bool b_no_weak_ciphers);
    static int set_min_bits_ec(G_TLS_MIN_BITS_EC_E bits);
    static int set_min_bits_ec(const char* bits);
    static bool check_host(const char* name, size_t length);
    // Server role: every TLS client must present a certificate that chains
    // to the CA certificates in file, or its handshake fails with an alert.
    // 0, or -1 when the file gives no CA certificate.
    static int set_client_ca(const char* file);
    static void free_ctx();
    // True for the first caller only: a TLS client came to a server without
    // a usable certificate, and the caller tells the user once.
    static bool take_refusal_hint();

    // Deadlines for the handshakes: now + ms on CLOCK_MONOTONIC, and the
    // milliseconds left until one (0 once it passed).
    static timespec deadline_in(int ms);
    static int ms_until(const timespec& deadline);

    // ---- per-connection half (tls_session.cpp) ----

    // Bound on the ciphertext a connection holds unsent: send/sendv encrypt
    // no more while some of it waits for the socket (one record at most,
    // besides alerts and key updates a receive may add).
    static constexpr size_t PENDING_MAX = 32 * 1024;
    // Plaintext of one full record; sendv gathers small pieces up to this.
    static constexpr size_t RECORD_MAX = 16384;
    // How long detection waits for a silent client's first byte, and after a
    // first byte 0x16 for the rest of the record header.
    static constexpr int DETECT_FIRST_BYTE_MS = 500;
    static constexpr int DETECT_HEADER_MS = 500;

    int so = -1;          // the connection's socket, -1 none; owned from new_* until end_session
    int tls_error = 0;    // SSL_get_error code of the last TLS failure (6: close_notify received)
    int err_recv = 0;     // errno of the last failed socket receive (the result holds it too)
    int err_send = 0;     // errno of the last failed socket send (the result holds it too)
    int alert_sent = -1;  // description of the last alert this end sent in the session, -1 none
    // Once this descriptor is readable, detection and the handshakes give up
    // at once (-1: they run to their deadline): the owner's stop.
    int stop_fd = -1;

    g_tls_t() = default;
    ~g_tls_t();
    g_tls_t(const g_tls_t&) = delete;
    g_tls_t& operator=(const g_tls_t&) = delete;

    // Each new_* first ends a connection still attached (other than `so`
    // itself) and owns the socket it is given from then on, whatever the
    // result, until end_session.
    //
    // Takes an accepted socket and classifies it. Nothing is consumed from a
    // plain client. 0: TLS, server handshake done; -2: plain; -1: TLS but no
    // server certificate, or the handshake failed or ran out of time (a
    // refusal's alert has been sent).
    int new_server_detect(int so, const timespec& deadline);
    // The server handshake on the plain connection held (after
    // new_server_detect gave -2), whose first bytes p[0..n) were already
    // read off the socket and begin a ClientHello. 0 or -1 as above.
    int new_server_hello(const char* p, size_t n, const timespec& deadline);
    // The server handshake for an owner's own poll loop, which never waits
    // here: starts a session on an accepted socket whose ClientHello is still
    // unread (0 or -1), then each handshake_step does what can be done now:
    // 1 done, 0 more to come (poll POLLIN, and POLLOUT while pending()), -1
    // failed (a refusal's alert goes out at once; what the socket did not
    // take waits in pending(): flush() it).
    int new_server_async(int so);
    int handshake_step();
    // The last alert this end sent as OpenSSL names it ("certificate
    // required"); null when it sent none.
    const char* alert_text() const;
    // TLS client handshake on a connected socket; the server's certificate
    // must be trusted and name the peer's IP address. 0 or -1.
    int new_client(int so, const timespec& deadline);
    // A plain connection on a connected socket; -1 when so is -1, else 0.
    int new_client_raw(int so);

    // >0 plaintext bytes; 0 orderly end (FIN, or close_notify); -EAGAIN
    // nothing now; -errno socket failure; -EPROTO TLS failure (see
    // tls_error). `buf` also serves as scratch for ciphertext. A TLS read may
    // produce output of its own (key update, alert): check pending() after.
    // A size of 0 is -EINVAL (0 would read as an end).
    int64_t recv(char* buf, size_t size);
    // Bytes accepted (possibly fewer than n); -EAGAIN when none could be
    // taken now; -errno when the socket failed. Accepted TLS bytes may still
    // wait as ciphertext: see pending().
    int64_t send(const char* p, size_t n);
    // The same for gathered pieces (a frame header beside its payload); TLS
    // puts small pieces into one record with what follows.
    int64_t sendv(const iovec* iov, int count);
    // Ciphertext waits for the socket: poll POLLOUT and call flush().
    bool pending() const;
    // Bytes already taken from the socket wait in the session (the handshake
    // or a recv that filled its buffer read ahead): call recv() without
    // waiting for POLLIN.
    bool buffered() const;
    // Writes pending ciphertext without blocking: bytes still pending, or
    // -errno.
    int64_t flush();
    // TLS: sends close_notify, flushing for at most timeout_ms. Plain: nothing.
    void close_notify(int timeout_ms);
    // Frees the session and closes the socket; harmless when there is none.
    void end_session();
    int get_status() const;  // 0 TLS session, -2 plain or none
    // Exchanges the connections (socket, session, buffers) of two
    // transports: a connection classified on one thread is served on another.
    void swap(g_tls_t& other);
    // The subject CN of the peer's verified certificate into out (NUL
    // ended): its length, or -1 without a session, a verified certificate
    // or a CN, or when the CN does not fit or holds a NUL or control byte.
    int peer_common_name(char* out, size_t room) const;

private:
    SSL* p_ssl = nullptr;       // null when plain or ended
    BIO* p_bio_r = nullptr;     // socket -> library (owned by the session)
    BIO* p_bio_w = nullptr;     // library -> socket: sends from the library's own buffer (owned by the session)
    size_t w_left = 0;          // bytes of the record being written that the socket has not taken
    size_t w_retry = 0;         // plaintext length of the accepted record whose ciphertext waits, 0 none
    char* p_scratch = nullptr;  // RECORD_MAX bytes: handshake reads, gathered records

    int new_session(int so, G_TLS_MODE_E mode);
    void take_socket(int so);
    int handshake(const timespec& deadline);
    void drop_session();
    // Flushes until the deadline, or until until_stop (a descriptor, -1
    // none) turns readable.
    int flush_until(const timespec& deadline, int until_stop);
    int64_t read_socket(char* buf, size_t size);
    static int bio_send(BIO* b, const char* p, int n);
    int write_records(const char* p, size_t n);
    int64_t send_plain(const char* p, size_t n);
    int64_t sendv_plain(const iovec* iov, int count);
};
