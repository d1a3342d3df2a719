// The TLS layer: process-wide server and client contexts with their
// certificate and cipher policy (static members, set up once on the main
// thread), and per connection a transport object that runs one TLS session
// through two memory BIOs, or passes plain bytes straight to the socket.
//
// Every read and write of a connection goes through recv() and send(),
// whether TLS is in use or not. recv() is called by one reader thread;
// send() may be called by several threads at once; end_session() may come
// from any thread while the others are inside.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "runtime/event.h"

// The TLS role. init_ctx() reads it as a set of bits (3 = both roles).
enum G_TLS_MODE_E : int {
  G_TLS_MODE_SERVER = 1,
  G_TLS_MODE_CLIENT = 2,
};

// Key-exchange group policies, weakest first; index into MIN_BITS_EC_ARR.
enum G_TLS_MIN_BITS_EC_E : uint32_t {
  G_TLS_MIN_BITS_EC_256 = 0,
  G_TLS_MIN_BITS_EC_384 = 1,
  G_TLS_MIN_BITS_EC_448 = 2,
  G_TLS_MIN_BITS_EC_521 = 3,
};

class g_tls_t {
 public:
  // ---- process-wide half (tls_context.cpp) ----

  static bool server_valid;     // server context holds a matching certificate and key
  static bool client_valid;     // client context exists
  static bool cert_valid;       // server certificate had not expired when loaded
  static bool show_errors;      // print certificate/key loading failures
  static bool no_weak_ciphers;  // stricter TLS 1.2 cipher list
  static G_TLS_MIN_BITS_EC_E min_bits_ec;  // last group policy applied
  static SSL_CTX* ctx_server;
  static SSL_CTX* ctx_client;
  static constexpr size_t NAME_SIZE = 65536;  // room for a file name and its NUL
  static char cer[NAME_SIZE];  // certificate chain file (PEM)
  static char key[NAME_SIZE];  // private key file (PEM)
  // Extra trust anchors for the client, read when the client context is
  // made, if the file exists; relative to the working directory.
  static const char* client_trust_file;
  static const char* const MIN_BITS_EC_ARR[4];  // sorted, for bisection
  static constexpr size_t MIN_BITS_EC_LENGTH = 4;

  static int init_ctx(G_TLS_MODE_E mode_bits);
  // Null names keep the stored ones; then loads as load_cer(mode).
  static int load_cer(const char* cer_file, const char* key_file, G_TLS_MODE_E mode);
  static int load_cer(G_TLS_MODE_E mode);
  // Bit mask of the policy steps that failed (bits 0-2 server, 4-6 client).
  static int set_ciphers(bool b_no_weak_ciphers);
  static int set_min_bits_ec(G_TLS_MIN_BITS_EC_E bits);
  static int set_min_bits_ec(const char* bits);
  static bool check_host(const char* name, size_t length);
  static void free_ctx();

  // ---- per-connection half (tls_session.cpp) ----
  // Plain fields for the callers; inside the layer the ones that several
  // threads touch (p_ssl, the BIOs, so, the error codes) are accessed
  // through std::atomic_ref. Read the error codes on the thread whose call
  // just failed.

  SSL* p_ssl = nullptr;  // null when plain or ended
  // 1 held by the session from new_session to end_session, plus 1 per
  // operation in progress; whoever brings it to 0 frees the session.
  std::atomic<int64_t> ssl_ref_count{0};
  g_event_sem e_ssl;        // taken around every library call on the session
  BIO* p_bio_r = nullptr;   // socket -> library (owned by the session)
  BIO* p_bio_w = nullptr;   // library -> socket (owned by the session)
  int so = -1;              // the connection's socket, -1 when none
  int err_recv = 0;         // errno of the last failed receive or peek
  int err_send = 0;         // errno of the last failed send
  int tls_error = 0;        // last SSL_get_error code; 0 socket failure; -1 no session
  char* p_recv = nullptr;   // owner's receive buffer, handshake scratch
  uint64_t p_recv_size = 0; // its size in bytes

  g_tls_t();
  ~g_tls_t();
  g_tls_t(const g_tls_t&) = delete;
  g_tls_t& operator=(const g_tls_t&) = delete;

  // 0 TLS and handshake done; -2 plain (peeked bytes left unread);
  // -1 no socket, no server certificate, or handshake failed.
  int new_server_detect(int so);
  int new_session(int so, G_TLS_MODE_E mode);
  int accept();
  int connect();
  // Client session checked against the socket's peer address; 0 or -1.
  int new_client(int so);
  int new_client_raw(int so);
  int new_server(int so);
  // >0 application bytes, 0 orderly end, <0 failure. buf is also scratch.
  int64_t recv(char* buf, size_t size);
  // The whole length, or 0 or less on failure.
  int64_t send(const char* data, size_t length);
  // Whole length or a failure; completes short counts, retries EINTR.
  int64_t send_raw(const char* data, size_t length);
  int get_status() const;  // 0 session attached, -2 none
  void end_session();

  // Most plaintext handed to one SSL_write.
  static constexpr size_t SSL_WRITE_MAX = 0x30000;

 private:
  // Admits one sender from its SSL_write until its records are on the
  // socket, so records go out in the order they were made.
  g_event_sem e_send_one;
  // Empty buffer swapped into p_bio_w while a sender hands the old one to
  // the socket, so what the reader's SSL_read appends meanwhile neither
  // moves nor gets lost. Owned by the object; only the admitted sender
  // touches it.
  BUF_MEM* p_spare = nullptr;
  // Socket of an ended session that operations still use: closed by the
  // last of them, so its number cannot be reused under their feet.
  std::atomic<int> so_closing{-1};

  bool enter();
  void leave(SSL* captured);
  void free_session(SSL* captured);
  bool relock(SSL* captured);
  int64_t recv_socket(char* buf, size_t size);
  // The steps both handshakes share, on p_recv as scratch.
  SSL* enter_handshake();
  bool feed_handshake(SSL* ssl, int size);
  int drain_handshake(SSL* ssl, int size);
};
