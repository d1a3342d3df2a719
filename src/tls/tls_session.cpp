// The per-connection half of g_tls_t: TLS detection, the handshakes, and
// recv/send through a session whose network side is two memory BIOs. The
// library never touches the socket; this file moves the ciphertext.
//
// Threads: one reader (recv), any number of senders, and end_session from
// anywhere. e_ssl guards every library call on the session and is released
// while a thread blocks in the socket, so reading and sending never wait
// for each other's network. ssl_ref_count keeps a session alive for the
// operations inside it; the last one out frees it.
#include "tls/tls.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Fields that other threads read or clear while an operation runs (the
// session pointers, the socket, the last error codes) stay plain members
// for the callers; inside this file they are accessed atomically.
template <class T>
static T load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <class T>
static void store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <class T>
static T take(T& field, T value) {
  return std::atomic_ref<T>(field).exchange(value, std::memory_order_acq_rel);
}

static int clamp_int(size_t size) {
  return size > (size_t)INT_MAX ? INT_MAX : (int)size;
}

static void pause_briefly() {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

g_tls_t::g_tls_t() {
  e_ssl.init(false, true);
  e_send_one.init(false, true);
  p_spare = BUF_MEM_new();
}

g_tls_t::~g_tls_t() {
  e_ssl.close();
  end_session();
  e_send_one.close();
  BUF_MEM_free(p_spare);
}

bool g_tls_t::enter() {
  if (ssl_ref_count.fetch_add(1) <= 0) {
    // Count 0: the session is being freed; undo and stay out.
    ssl_ref_count.fetch_sub(1);
    store(tls_error, -1);
    return false;
  }
  return true;
}

void g_tls_t::leave(SSL* captured) {
  if (ssl_ref_count.fetch_sub(1) == 1) free_session(captured);
}

void g_tls_t::free_session(SSL* captured) {
  // The close_notify this writes into the write BIO is freed unsent.
  SSL_shutdown(captured);
  SSL_free(captured);
  ERR_clear_error();
  int deferred = so_closing.exchange(-1);
  if (deferred != -1) close(deferred);
}

// Takes e_ssl again after a socket call; fails when the session was ended
// meanwhile (or the lock closed), leaving the lock free.
bool g_tls_t::relock(SSL* captured) {
  if (e_ssl.wait() != 0) {
    store(tls_error, -1);
    return false;
  }
  if (load(p_ssl) != captured) {
    e_ssl.signal();
    store(tls_error, -1);
    return false;
  }
  return true;
}

int64_t g_tls_t::recv_socket(char* buf, size_t size) {
  for (;;) {
    ssize_t r = ::recv(load(so), buf, size, 0);
    if (r > 0) return r;
    store(err_recv, errno);
    // An orderly end (0) leaves errno as it was, so only a failed call
    // may be retried; a stale EINTR must not spin on a closed socket.
    if (r < 0 && errno == EINTR) {
      errno = 0;
      continue;
    }
    return r;
  }
}

int g_tls_t::new_server_detect(int s) {
  store(so, s);
  if (s == -1) return -1;
  unsigned char head[6];
  ssize_t r;
  // MSG_WAITALL: a ClientHello split over segments still shows all six
  // bytes; the accept loop's receive timeout bounds the wait.
  while ((r = ::recv(s, head, sizeof head, MSG_PEEK | MSG_WAITALL)) <= 0) {
    store(err_recv, errno);
    if (r < 0 && errno == EINTR) {
      errno = 0;
      continue;
    }
    break;
  }
  if (r != 6 || head[0] != 22 || head[5] != 1) return -2;
  if (new_session(s, G_TLS_MODE_SERVER) != 0) return -1;
  return accept() == 0 ? 0 : -1;
}

int g_tls_t::new_session(int s, G_TLS_MODE_E mode) {
  store(so, s);
  bool client = mode == G_TLS_MODE_CLIENT;
  if (!(client ? client_valid : server_valid) || s == -1) return -1;

  // A session still attached was never ended: drop our hold on it.
  SSL* old = take(p_ssl, (SSL*)nullptr);
  if (old != nullptr) {
    store(p_bio_r, (BIO*)nullptr);
    store(p_bio_w, (BIO*)nullptr);
    leave(old);
  }
  // Operations of the slot's previous session may still be leaving (their
  // socket is shut down, so they return at once). The counter, the spare
  // buffer and the deferred socket are per object: wait until they left.
  while (ssl_ref_count.load() > 0) pause_briefly();

  if (p_spare == nullptr) p_spare = BUF_MEM_new();
  if (p_spare == nullptr) return -1;

  SSL* ssl = SSL_new(client ? ctx_client : ctx_server);
  if (ssl == nullptr) {
    ERR_clear_error();
    return -1;
  }
  BIO* bio_r = BIO_new(BIO_s_mem());
  BIO* bio_w = bio_r != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
  if (bio_r == nullptr || bio_w == nullptr) {
    if (bio_r != nullptr) BIO_free(bio_r);
    SSL_free(ssl);
    ERR_clear_error();
    return -1;
  }
  SSL_set_bio(ssl, bio_r, bio_w);
  store(p_bio_r, bio_r);
  store(p_bio_w, bio_w);
  store(err_recv, 0);
  store(err_send, 0);
  store(tls_error, 0);
  store(p_ssl, ssl);
  // 0 -> 1 rather than a plain store: a stray enter() that briefly holds
  // the count must not have its undo wipe out the session's own hold.
  // The sequentially consistent exchange is the full fence that publishes
  // the session to the other threads.
  int64_t zero = 0;
  while (!ssl_ref_count.compare_exchange_strong(zero, 1, std::memory_order_seq_cst)) {
    zero = 0;
    pause_briefly();
  }
  return 0;
}

// Captures and enters the session for a handshake; null (with tls_error
// -1) when there is none or no scratch buffer was given.
SSL* g_tls_t::enter_handshake() {
  store(tls_error, -1);
  SSL* ssl = load(p_ssl);
  if (ssl == nullptr) return nullptr;
  if (!enter()) return nullptr;
  if (p_recv == nullptr || p_recv_size == 0) {
    wprintf(L"p_recv or p_recv_size not set\n");
    leave(ssl);
    return nullptr;
  }
  return ssl;
}

// Receives one block of the peer's flight into the read BIO; false (with
// tls_error set) when the handshake has to stop.
bool g_tls_t::feed_handshake(SSL* ssl, int size) {
  int64_t got = recv_socket(p_recv, size);
  if (got <= 0) {
    store(tls_error, 0);
    return false;
  }
  int written = BIO_write(SSL_get_rbio(ssl), p_recv, (int)got);
  if (written <= 0) {
    store(tls_error, SSL_get_error(ssl, written));
    return false;
  }
  return true;
}

// Sends what the library has written, once: 1 when bytes went out, 0 when
// there were none (tls_error then holds the BIO's SSL_get_error), -1 when
// the send failed (tls_error -1).
int g_tls_t::drain_handshake(SSL* ssl, int size) {
  int pending = BIO_read(SSL_get_wbio(ssl), p_recv, size);
  if (pending > 0) {
    if (send_raw(p_recv, pending) > 0) return 1;
    store(tls_error, -1);
    return -1;
  }
  store(tls_error, SSL_get_error(ssl, pending));
  return 0;
}

int g_tls_t::accept() {
  SSL* ssl = enter_handshake();
  if (ssl == nullptr) return -1;
  int size = clamp_int(p_recv_size);
  int last = 0;  // result of the last SSL_accept
  while (!SSL_is_init_finished(ssl)) {
    // The first pass takes in the ClientHello that detection only peeked.
    if (!feed_handshake(ssl, size)) break;
    store(tls_error, 0);
    ERR_clear_error();
    last = SSL_accept(ssl);
    if (last <= 0) {
      int e = SSL_get_error(ssl, last);
      store(tls_error, e);
      if (e != 0 && e != SSL_ERROR_WANT_READ) break;
    }
    if (drain_handshake(ssl, size) < 0) break;
    if (load(tls_error) != SSL_ERROR_WANT_READ) break;
  }
  ERR_clear_error();
  leave(ssl);
  return last == 1 ? 0 : -1;
}

int g_tls_t::connect() {
  SSL* ssl = enter_handshake();
  if (ssl == nullptr) return -1;
  if (SSL_is_init_finished(ssl)) {
    leave(ssl);
    return -1;
  }
  int size = clamp_int(p_recv_size);
  int last = 0;  // result of the last SSL_connect
  for (;;) {
    store(tls_error, 0);
    ERR_clear_error();
    last = SSL_connect(ssl);
    if (last <= 0) {
      int e = SSL_get_error(ssl, last);
      store(tls_error, e);
      if (e != 0 && e != SSL_ERROR_WANT_READ) break;
    }
    if (drain_handshake(ssl, size) < 0) break;
    int e = load(tls_error);
    if (e != 0 && e != SSL_ERROR_WANT_READ) break;
    if (last == 1) break;  // done, and the final flight is out
    if (!feed_handshake(ssl, size)) break;
    if (SSL_is_init_finished(ssl)) break;
  }
  if (last != 1) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      wprintf(L"!! g_tls_t::connect()  server certificate rejected: %s\n",
              X509_verify_cert_error_string(verdict));
      // No system call failed: the caller's "failed" line names tls_error.
      errno = 0;
    }
  }
  ERR_clear_error();
  leave(ssl);
  return last == 1 ? 0 : -1;
}

int g_tls_t::new_client(int s) {
  if (new_session(s, G_TLS_MODE_CLIENT) != 0) return -1;
  // The certificate has to name the address we actually reached.
  struct sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  char address[INET_ADDRSTRLEN];
  if (getpeername(s, (struct sockaddr*)&peer, &length) != 0 || peer.sin_family != AF_INET ||
      inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) == nullptr) {
    store(tls_error, -1);
    return -1;
  }
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(load(p_ssl)), address) != 1) {
    ERR_clear_error();
    store(tls_error, -1);
    errno = 0;
    return -1;
  }
  return connect();
}

int g_tls_t::new_client_raw(int s) {
  store(so, s);
  return s == -1 ? -1 : 0;
}

int g_tls_t::new_server(int s) {
  return new_session(s, G_TLS_MODE_SERVER);
}

int64_t g_tls_t::recv(char* buf, size_t size) {
  SSL* ssl = load(p_ssl);
  if (ssl == nullptr) return recv_socket(buf, size);
  if (!enter()) return -1;
  if (!relock(ssl)) {
    leave(ssl);
    return -1;
  }
  BIO* bio_r = SSL_get_rbio(ssl);
  int limit = clamp_int(size);
  bool held = true;
  int64_t result;
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl, buf, limit);
    if (n > 0) {
      result = n;
      break;
    }
    int e = SSL_get_error(ssl, n);
    store(tls_error, e);
    result = n;
    if (e != SSL_ERROR_WANT_READ) break;
    e_ssl.signal();
    held = false;
    // At most what one BIO_write can take, so no ciphertext is cut off.
    int64_t got = recv_socket(buf, (size_t)limit);
    if (got <= 0) {
      store(tls_error, 0);
      break;
    }
    if (!relock(ssl)) {
      result = -1;
      break;
    }
    held = true;
    int written = BIO_write(bio_r, buf, (int)got);
    if (written <= 0) {
      store(tls_error, SSL_get_error(ssl, written));
      break;
    }
  }
  if (held) e_ssl.signal();
  leave(ssl);
  return result;
}

int64_t g_tls_t::send(const char* data, size_t length) {
  SSL* ssl = load(p_ssl);
  if (ssl == nullptr) {
    // One sender at a time keeps whole blocks together on a plain stream.
    if (e_send_one.wait() != 0) return send_raw(data, length);
    int64_t r = send_raw(data, length);
    e_send_one.signal();
    return r;
  }
  if (!enter()) return -1;
  if (e_send_one.wait() != 0) {
    store(tls_error, -1);
    leave(ssl);
    return -1;
  }
  if (!relock(ssl)) {
    e_send_one.signal();
    leave(ssl);
    return -1;
  }
  BIO* bio_w = SSL_get_wbio(ssl);
  const char* p = data;
  size_t left = length;
  bool held = true;
  int64_t result;
  for (;;) {
    int chunk = (int)(left < SSL_WRITE_MAX ? left : SSL_WRITE_MAX);
    ERR_clear_error();
    int n = SSL_write(ssl, p, chunk);
    if (n <= 0) {
      store(tls_error, SSL_get_error(ssl, n));
      result = n;
      break;
    }
    BUF_MEM* out = nullptr;
    BIO_get_mem_ptr(bio_w, &out);
    if (out == nullptr) {
      store(tls_error, SSL_get_error(ssl, n));
      wprintf(L"tls.send::tls_bio_get_mem_ptr  %i\n", load(tls_error));
      result = n;
      break;
    }
    // Swap the empty spare in before letting go of e_ssl: the bytes in
    // flight stay put, and whatever the reader's SSL_read appends goes
    // into the spare and out with the next send. No copy, no reallocation.
    BIO_set_shutdown(bio_w, 0);
    BIO_set_mem_buf(bio_w, p_spare, BIO_CLOSE);
    p_spare = nullptr;
    e_ssl.signal();
    held = false;
    int64_t sent = out->length > 0 ? send_raw(out->data, out->length) : 1;
    out->length = 0;
    p_spare = out;  // only the one admitted sender touches the spare
    if (!relock(ssl)) {
      result = -1;
      break;
    }
    held = true;
    if (sent <= 0) {
      store(tls_error, 0);
      result = sent;
      break;
    }
    p += n;
    left -= (size_t)n;
    if (left == 0) {
      result = (int64_t)length;
      break;
    }
  }
  if (held) e_ssl.signal();
  e_send_one.signal();
  leave(ssl);
  return result;
}

int64_t g_tls_t::send_raw(const char* data, size_t length) {
  size_t done = 0;
  for (;;) {
    // Read once per pass: end_session may set so to -1 meanwhile, and a
    // poll on -1 with no time limit would never return.
    int s = load(so);
    ssize_t r = ::send(s, data + done, length - done, MSG_NOSIGNAL);
    if (r > 0) {
      // Complete short counts: a record or a block is never cut.
      done += (size_t)r;
      if (done >= length) return (int64_t)length;
      continue;
    }
    int e = errno;
    store(err_send, e);
    if (r < 0 && e == EINTR) {
      errno = 0;
      continue;
    }
    if (r == 0 || e != ENOBUFS) return r;
    // Out of buffers: wait until the socket can take more.
    struct pollfd waiting = {s, POLLOUT | POLLPRI, 0};
    if (poll(&waiting, 1, -1) <= 0) return r;
    errno = 0;
  }
}

int g_tls_t::get_status() const {
  return load(const_cast<SSL*&>(p_ssl)) != nullptr ? 0 : -2;
}

void g_tls_t::end_session() {
  SSL* ssl = take(p_ssl, (SSL*)nullptr);
  store(p_bio_r, (BIO*)nullptr);
  store(p_bio_w, (BIO*)nullptr);
  int s = take(so, -1);
  if (s != -1) shutdown(s, SHUT_RDWR);
  if (ssl == nullptr) {
    if (s != -1) close(s);
    return;
  }
  // Operations still inside hold the socket number; the last one out
  // closes it (and frees the session).
  if (s != -1) so_closing.store(s);
  leave(ssl);
}
