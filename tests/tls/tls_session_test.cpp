// Sessions against real OpenSSL peers on real loopback sockets: detection,
// both handshakes, data both ways, endings, several threads on one session,
// and the client's check of its server.
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "support/certs.h"

using tls_test::capture;
using tls_test::pattern;
using tls_test::peer;

namespace {

constexpr size_t PAGE = 65536;

// Counts how often a marked session is freed.
int free_index = -1;
void count_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr) static_cast<std::atomic<int>*>(ptr)->fetch_add(1);
}

// Waits for a condition that another thread brings about; false after the
// time limit (generous: loaded machines and sanitizers are slow).
template <class F>
bool eventually(F done, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One slot's transport with its receive page, as the bridge sets it up.
struct slot {
  std::vector<char> page = std::vector<char>(PAGE);
  g_tls_t tls;
  slot() {
    tls.p_recv = page.data();
    tls.p_recv_size = page.size();
  }
  // Receives exactly n application bytes (appended); false on an end.
  bool recv_exact(std::string& out, size_t n) {
    std::vector<char> buf(PAGE);
    while (n > 0) {
      int64_t r = tls.recv(buf.data(), n < buf.size() ? n : buf.size());
      if (r <= 0) return false;
      out.append(buf.data(), (size_t)r);
      n -= (size_t)r;
    }
    return true;
  }
};

// Ends the session and joins the threads on every way out of a test, so a
// failed assertion does not leave a thread blocked or unjoined.
struct joiner {
  g_tls_t& tls;
  std::vector<std::thread*> threads;
  ~joiner() {
    tls.end_session();
    for (std::thread* t : threads)
      if (t->joinable()) t->join();
  }
};

class TlsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The peers write through plain sockets; a peer that we closed on
    // must see EPIPE, as the program itself ignores SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    dir_ = tls_test::temp_dir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(tarvelin_test::make_cert_set(dir_, &certs_));
    free_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
  }
  static void TearDownTestSuite() { tarvelin_test::remove_cert_set(certs_); }
  void SetUp() override { start_contexts(certs_.ca, true); }
  void TearDown() override {
    g_tls_t::free_ctx();
    g_tls_t::client_trust_file = "brantlow.pem";
  }
  // Both contexts; the client trusts `trust`, the server loads its
  // certificate when asked.
  static void start_contexts(const std::string& trust, bool server_cert) {
    g_tls_t::free_ctx();
    trust_ = trust;
    g_tls_t::client_trust_file = trust_.c_str();
    capture quiet(&stdout);
    quiet.start();
    ASSERT_EQ(g_tls_t::init_ctx((G_TLS_MODE_E)(G_TLS_MODE_SERVER | G_TLS_MODE_CLIENT)), 0);
    if (server_cert) {
      ASSERT_EQ(g_tls_t::load_cer(certs_.server.c_str(), certs_.server.c_str(), G_TLS_MODE_SERVER), 0);
    }
    quiet.stop();
  }
  // An established server-role session on `s` with an OpenSSL client on
  // the other end; the client's handshake runs in `t`.
  static void serve_tls(slot& s, peer& p, std::thread& t, int version = 0, int buffers = 0) {
    int ours, theirs;
    ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
    if (buffers > 0) {
      setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
      setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
    }
    ASSERT_TRUE(p.client(theirs, version, certs_.ca));
    std::atomic<bool> shook{false};
    t = std::thread([&p, &shook] { shook = p.handshake(); });
    tls_test::set_recv_timeout(ours, 500);
    int r = s.tls.new_server_detect(ours);
    t.join();
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(shook);
    tls_test::set_recv_timeout(ours, 0);
  }
  static std::string dir_;
  static std::string trust_;
  static tarvelin_test::cert_set certs_;
};
std::string TlsSession::dir_;
std::string TlsSession::trust_;
tarvelin_test::cert_set TlsSession::certs_;

// ---- detection ----

struct detect_case {
  const char* name;
  bool client_hello;   // a real OpenSSL client opens, else `bytes` are sent
  std::string bytes;
  bool server_cert;    // the server context holds a certificate
  int result;
};

const detect_case detect_cases[] = {
    {"client_hello", true, "", true, 0},
    {"client_hello_without_certificate", true, "", false, -1},
    {"fewer_than_six_bytes", false, std::string("\x16\x03\x01", 3), true, -2},
    {"sixth_byte_not_client_hello", false, std::string("\x16\x03\x01\x00\x50\x02", 6), true, -2},
    {"http_get", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, -2},
    {"closed_without_data", false, "", true, -2},
};

TEST_F(TlsSession, DetectionTable) {
  for (const detect_case& c : detect_cases) {
    SCOPED_TRACE(c.name);
    start_contexts(certs_.ca, c.server_cert);
    slot s;
    EXPECT_EQ(s.tls.get_status(), -2);
    int ours, theirs;
    ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
    tls_test::set_recv_timeout(ours, 500);
    if (c.client_hello) {
      peer p;
      ASSERT_TRUE(p.client(theirs, 0, certs_.ca));
      std::string got;
      std::atomic<bool> ok{false};
      std::thread t([&] {
        if (!p.handshake()) return;
        ok = p.write_all("ping", 4) && p.read_exact(got, 4);
      });
      int r = s.tls.new_server_detect(ours);
      EXPECT_EQ(r, c.result);
      if (r == 0) {
        EXPECT_EQ(s.tls.get_status(), 0);
        std::string in;
        EXPECT_TRUE(s.recv_exact(in, 4));
        EXPECT_EQ(in, "ping");
        EXPECT_EQ(s.tls.send("pong", 4), 4);
      } else {
        EXPECT_EQ(s.tls.get_status(), -2);  // a failed session leaves nothing
      }
      s.tls.end_session();  // also ends a refused peer's wait
      t.join();
      EXPECT_EQ(ok.load(), c.result == 0);
      if (c.result == 0) {
        EXPECT_EQ(got, "pong");
      }
    } else {
      if (!c.bytes.empty()) ASSERT_EQ(::send(theirs, c.bytes.data(), c.bytes.size(), 0), (ssize_t)c.bytes.size());
      else shutdown(theirs, SHUT_WR);
      EXPECT_EQ(s.tls.new_server_detect(ours), c.result);
      EXPECT_EQ(s.tls.get_status(), -2);
      // Nothing was consumed: plain recv hands over every byte.
      std::string in(c.bytes.size() + 16, '\0');
      ssize_t n = ::recv(ours, in.data(), in.size(), MSG_DONTWAIT);
      in.resize(n > 0 ? (size_t)n : 0);
      EXPECT_EQ(in, c.bytes);
      if (!c.bytes.empty()) {
        // And the plain path moves bytes both ways unchanged.
        EXPECT_EQ(s.tls.send("plain", 5), 5);
        char buf[8] = {};
        EXPECT_EQ(::recv(theirs, buf, sizeof buf, 0), 5);
        EXPECT_EQ(std::string(buf, 5), "plain");
      }
      s.tls.end_session();
      close(theirs);
    }
    EXPECT_EQ(s.tls.so, -1);
  }
}

TEST_F(TlsSession, StatusAcrossTheLifecycle) {
  slot s;
  EXPECT_EQ(s.tls.get_status(), -2);
  EXPECT_EQ(s.tls.new_server_detect(-1), -1);
  EXPECT_EQ(s.tls.new_client_raw(-1), -1);
  EXPECT_EQ(s.tls.new_client(-1), -1);
  int ours, theirs;
  ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
  EXPECT_EQ(s.tls.new_client_raw(ours), 0);
  EXPECT_EQ(s.tls.so, ours);
  EXPECT_EQ(s.tls.get_status(), -2);
  s.tls.end_session();
  EXPECT_EQ(s.tls.get_status(), -2);
  EXPECT_EQ(s.tls.so, -1);
  close(theirs);

  peer p;
  std::thread t;
  serve_tls(s, p, t);
  EXPECT_EQ(s.tls.get_status(), 0);
  s.tls.end_session();
  EXPECT_EQ(s.tls.get_status(), -2);
}

TEST_F(TlsSession, HandshakeWithoutScratchBuffer) {
  struct {
    const char* name;
    bool client;
  } cases[] = {{"accept", false}, {"connect", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_tls_t tls;
    int ours, theirs;
    ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
    ASSERT_EQ(tls.new_session(ours, c.client ? G_TLS_MODE_CLIENT : G_TLS_MODE_SERVER), 0);
    capture out(&stdout);
    out.start();
    int r = c.client ? tls.connect() : tls.accept();
    EXPECT_EQ(out.stop(), "p_recv or p_recv_size not set\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(tls.tls_error, -1);
    tls.end_session();
    close(theirs);
  }
}

// ---- handshakes and data ----

struct role_version {
  bool we_are_client;
  int version;
};

class TlsTransfer : public TlsSession, public ::testing::WithParamInterface<role_version> {};

TEST_P(TlsTransfer, DataBothWaysIntact) {
  const role_version rv = GetParam();
  slot s;
  int ours, theirs;
  ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
  peer p;
  if (rv.we_are_client)
    ASSERT_TRUE(p.server(ours, rv.version, certs_.server));
  else
    ASSERT_TRUE(p.client(theirs, rv.version, certs_.ca));

  // At the write limit, one past it, and a multi-MiB block, each checked
  // whole by the peer; then the peer answers with a multi-MiB block.
  const std::vector<size_t> sizes = {g_tls_t::SSL_WRITE_MAX, g_tls_t::SSL_WRITE_MAX + 1, 5u << 20};
  const std::string answer = pattern(3u << 20, 99);
  std::atomic<bool> shook{false};
  std::atomic<int> version{0};
  std::atomic<bool> received_all{false};
  std::thread t([&] {
    if (!p.handshake()) return;
    shook = true;
    version = SSL_version(p.ssl);
    bool ok = true;
    for (size_t i = 0; i < sizes.size() && ok; i++) {
      std::string got;
      ok = p.read_exact(got, sizes[i]) && got == pattern(sizes[i], (unsigned)i);
    }
    received_all = ok;
    p.write_all(answer.data(), answer.size());
  });
  int r;
  if (rv.we_are_client) {
    r = s.tls.new_client(theirs);
  } else {
    tls_test::set_recv_timeout(ours, 500);
    r = s.tls.new_server_detect(ours);
    tls_test::set_recv_timeout(ours, 0);
  }
  ASSERT_EQ(r, 0) << "tls_error " << s.tls.tls_error;
  EXPECT_EQ(s.tls.get_status(), 0);
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string data = pattern(sizes[i], (unsigned)i);
    EXPECT_EQ(s.tls.send(data.data(), data.size()), (int64_t)data.size());
  }
  std::string got;
  EXPECT_TRUE(s.recv_exact(got, answer.size()));
  t.join();
  EXPECT_TRUE(shook);
  EXPECT_EQ(version.load(), rv.version);
  EXPECT_TRUE(received_all);
  EXPECT_TRUE(got == answer);
  s.tls.end_session();
}

INSTANTIATE_TEST_SUITE_P(RolesAndVersions, TlsTransfer,
                         ::testing::Values(role_version{false, TLS1_2_VERSION}, role_version{false, TLS1_3_VERSION},
                                           role_version{true, TLS1_2_VERSION}, role_version{true, TLS1_3_VERSION}),
                         [](const ::testing::TestParamInfo<role_version>& info) {
                           return std::string(info.param.we_are_client ? "client" : "server") +
                                  (info.param.version == TLS1_2_VERSION ? "_tls12" : "_tls13");
                         });

// ---- endings ----

TEST_F(TlsSession, PeerEndingsTable) {
  struct {
    const char* name;
    bool close_notify;
    bool positive_zero;  // recv returns exactly 0 (else less than 0)
    int tls_error;
  } cases[] = {
      {"close_notify", true, true, SSL_ERROR_ZERO_RETURN},
      {"tcp_close_without_close_notify", false, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot s;
    peer p;
    std::thread t;
    serve_tls(s, p, t);
    if (c.close_notify) p.close_notify();
    p.close_tcp();
    char buf[256];
    int64_t r = s.tls.recv(buf, sizeof buf);
    if (c.positive_zero)
      EXPECT_EQ(r, 0);
    else
      EXPECT_LT(r, 0);
    EXPECT_EQ(s.tls.tls_error, c.tls_error);
    s.tls.end_session();
  }
}

TEST_F(TlsSession, AfterEndSessionEverythingFailsAtOnce) {
  slot s;
  peer p;
  std::thread t;
  serve_tls(s, p, t);
  s.tls.end_session();
  s.tls.end_session();  // nothing left to do
  EXPECT_EQ(s.tls.get_status(), -2);
  EXPECT_EQ(s.tls.so, -1);
  char buf[16];
  EXPECT_EQ(s.tls.recv(buf, sizeof buf), -1);
  EXPECT_EQ(s.tls.send("x", 1), -1);
  EXPECT_EQ(s.tls.accept(), -1);
  EXPECT_EQ(s.tls.connect(), -1);
  // The peer sees the connection close, without close_notify.
  char c;
  EXPECT_LE(p.read_some(&c, 1), 0);
  EXPECT_NE(SSL_get_error(p.ssl, 0), SSL_ERROR_ZERO_RETURN);
}

// ---- several threads on one session ----

// A message: thread (1 byte), sequence (4), length (3), then the payload.
std::string message(int thread, uint32_t seq, size_t length) {
  std::string m(8, '\0');
  m[0] = (char)thread;
  memcpy(&m[1], &seq, 4);
  m[5] = (char)(length & 0xff);
  m[6] = (char)((length >> 8) & 0xff);
  m[7] = (char)((length >> 16) & 0xff);
  return m + pattern(length, thread * 100000 + seq);
}

size_t message_length(uint32_t seq) {
  if (seq % 40 == 39) return g_tls_t::SSL_WRITE_MAX + 5000;  // crosses the write limit
  return (seq * 7919u) % 20000u + 1;
}

TEST_F(TlsSession, ConcurrentSendersReaderAndEnd) {
  constexpr int SENDERS = 3;
  constexpr uint32_t PER_SENDER = 120;
  constexpr int PEER_MESSAGES = 40;
  constexpr size_t PEER_MESSAGE = 1000;

  slot s;
  peer p;
  std::thread t;
  serve_tls(s, p, t, TLS1_3_VERSION);
  std::atomic<int> freed{0};
  ASSERT_EQ(SSL_set_ex_data(s.tls.p_ssl, free_index, &freed), 1);

  // The peer reads everything; meanwhile it sends its own messages and asks
  // for key updates, so our reader's SSL_read writes a KeyUpdate into the
  // write BIO while senders have records in flight.
  std::string stream;
  std::atomic<bool> peer_sent_all{false};
  std::atomic<size_t> read_total{0};
  std::string read_data;
  int64_t read_end = 1;
  std::vector<std::thread> senders;
  std::atomic<int> send_failures{0};
  std::thread far, reader, ender;
  joiner done{s.tls, {&far, &reader, &ender}};
  far = std::thread([&] {
    char buf[16384];
    int sent = 0;
    for (;;) {
      int n = p.read_some(buf, sizeof buf);
      if (n <= 0) break;
      stream.append(buf, (size_t)n);
      if (sent < PEER_MESSAGES) {
        if (sent % 4 == 0) SSL_key_update(p.ssl, SSL_KEY_UPDATE_REQUESTED);
        std::string m = pattern(PEER_MESSAGE, 5000 + sent);
        if (!p.write_all(m.data(), m.size())) break;
        if (++sent == PEER_MESSAGES) peer_sent_all = true;
      }
    }
  });

  reader = std::thread([&] {
    std::vector<char> buf(PAGE);
    for (;;) {
      int64_t r = s.tls.recv(buf.data(), buf.size());
      if (r <= 0) {
        read_end = r;
        break;
      }
      read_data.append(buf.data(), (size_t)r);
      read_total += (size_t)r;
    }
  });

  for (int i = 0; i < SENDERS; i++) {
    senders.emplace_back([&, i] {
      for (uint32_t seq = 0; seq < PER_SENDER; seq++) {
        std::string m = message(i, seq, message_length(seq));
        if (s.tls.send(m.data(), m.size()) != (int64_t)m.size()) send_failures++;
      }
    });
  }
  for (std::thread& x : senders) x.join();
  EXPECT_EQ(send_failures.load(), 0);
  ASSERT_TRUE(eventually([&] { return read_total.load() == PEER_MESSAGES * PEER_MESSAGE; }));

  // Ends the session while the reader is blocked in recv.
  ender = std::thread([&] { s.tls.end_session(); });
  ender.join();
  reader.join();
  far.join();
  EXPECT_LT(read_end, 0);
  EXPECT_EQ(freed.load(), 1);
  EXPECT_TRUE(peer_sent_all);

  std::string expect_read;
  for (int i = 0; i < PEER_MESSAGES; i++) expect_read += pattern(PEER_MESSAGE, 5000 + i);
  EXPECT_TRUE(read_data == expect_read);

  // Every message whole, each sender's in order.
  uint32_t next[SENDERS] = {};
  size_t at = 0;
  bool whole = true;
  while (at + 8 <= stream.size() && whole) {
    int thread = (unsigned char)stream[at];
    uint32_t seq;
    memcpy(&seq, &stream[at + 1], 4);
    size_t length = (unsigned char)stream[at + 5] | ((unsigned char)stream[at + 6] << 8) |
                    ((size_t)(unsigned char)stream[at + 7] << 16);
    if (thread >= SENDERS || seq != next[thread] || length != message_length(seq) ||
        at + 8 + length > stream.size() || stream.compare(at, 8 + length, message(thread, seq, length)) != 0) {
      whole = false;
      break;
    }
    next[thread]++;
    at += 8 + length;
  }
  EXPECT_TRUE(whole) << "broken at byte " << at;
  EXPECT_EQ(at, stream.size());
  for (int i = 0; i < SENDERS; i++) EXPECT_EQ(next[i], PER_SENDER) << "sender " << i;
}

TEST_F(TlsSession, EndWhileSenderBlockedThenReuse) {
  slot s;
  std::atomic<int> freed{0};
  {
    peer p;  // handshakes, then never reads: the sender blocks in the socket
    std::thread t;
    serve_tls(s, p, t);
    ASSERT_EQ(SSL_set_ex_data(s.tls.p_ssl, free_index, &freed), 1);
    int fd = s.tls.so;
    std::string big = pattern(16u << 20, 7);
    int64_t sent = 1;
    std::thread sender;
    joiner done{s.tls, {&sender}};
    sender = std::thread([&] { sent = s.tls.send(big.data(), big.size()); });
    ASSERT_TRUE(eventually([&] {
      int queued = 0;
      return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 65536;
    }));
    s.tls.end_session();
    sender.join();
    EXPECT_LE(sent, 0);
    EXPECT_EQ(freed.load(), 1);  // by whichever thread left last, once
  }
  // The same object serves the next connection.
  peer p2;
  std::thread t2;
  serve_tls(s, p2, t2);
  std::string got;
  std::thread far([&] { p2.read_exact(got, 5); });
  EXPECT_EQ(s.tls.send("again", 5), 5);
  far.join();
  EXPECT_EQ(got, "again");
  s.tls.end_session();
}

// Bytes that the reader's SSL_read writes while a send is in flight: a
// TLS 1.2 renegotiation attempt makes our server answer with a warning
// alert. It must neither disturb the bytes being sent nor get lost; it
// goes out, in order, with the next send.
TEST_F(TlsSession, ReaderOutputDuringSendInFlight) {
  slot s;
  peer p;
  std::thread t;
  // Small socket buffers: one SSL_write's records cannot fit, so the send
  // stays in flight until the peer reads.
  serve_tls(s, p, t, TLS1_2_VERSION, 8192);
  int fd = s.tls.so;
  const std::string big = pattern(g_tls_t::SSL_WRITE_MAX, 11);
  int64_t sent = 0;
  std::atomic<int64_t> read_end{1};
  std::string got;
  bool first_whole = false;
  unsigned long then = 0;
  std::thread sender, reader, far;
  joiner done{s.tls, {&sender, &reader, &far}};
  sender = std::thread([&] { sent = s.tls.send(big.data(), big.size()); });
  // The peer does not read yet, so the sender blocks with records in flight.
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 4096;
  }));

  reader = std::thread([&] {
    char buf[256];
    read_end = s.tls.recv(buf, sizeof buf);
  });
  // The peer asks for renegotiation. Its handshake runs on memory BIOs
  // for this one step, so it does not stumble over the application data
  // already waiting in its socket; the ClientHello is forwarded by hand.
  ASSERT_EQ(SSL_renegotiate(p.ssl), 1);
  BIO* hello = BIO_new(BIO_s_mem());
  BIO* nothing = BIO_new(BIO_s_mem());
  SSL_set_bio(p.ssl, nothing, hello);
  int hs = SSL_do_handshake(p.ssl);
  ASSERT_EQ(SSL_get_error(p.ssl, hs), SSL_ERROR_WANT_READ);
  char* bytes = nullptr;
  long n = BIO_get_mem_data(hello, &bytes);
  ASSERT_GT(n, 0);
  ASSERT_EQ(::send(p.fd, bytes, (size_t)n, 0), n);
  ASSERT_EQ(SSL_set_fd(p.ssl, p.fd), 1);  // frees the memory BIOs
  // Wait until our reader has answered it into the write BIO.
  ASSERT_TRUE(eventually([&] {
    if (s.tls.e_ssl.wait() != 0) return false;
    size_t pending = s.tls.p_ssl ? BIO_ctrl_pending(SSL_get_wbio(s.tls.p_ssl)) : 0;
    s.tls.e_ssl.signal();
    return pending > 0;
  }));

  far = std::thread([&] {
    first_whole = p.read_exact(got, big.size()) && got == big;
    char c;
    ERR_clear_error();
    if (p.read_some(&c, 1) <= 0) then = ERR_GET_REASON(ERR_peek_error());
  });
  sender.join();
  EXPECT_EQ(sent, (int64_t)big.size());
  EXPECT_EQ(s.tls.send("tail", 4), 4);
  far.join();
  EXPECT_TRUE(first_whole);
  // The alert arrived after the block and before "tail".
  EXPECT_EQ(then, (unsigned long)SSL_R_NO_RENEGOTIATION);
  s.tls.end_session();
  reader.join();
  EXPECT_LE(read_end.load(), 0);  // the peer gave up on its renegotiation
}

// ---- the client checks its server ----

struct verify_case {
  const char* name;
  std::string tarvelin_test::cert_set::*server_pem;
  bool trust_ca;  // else the client trusts only the system store
  long verify;    // X509_V_OK: the handshake succeeds
};

const verify_case verify_cases[] = {
    {"trusted_chain_right_address", &tarvelin_test::cert_set::server, true, X509_V_OK},
    {"untrusted_self_signed", &tarvelin_test::cert_set::self_signed, true, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    {"trusted_other_address", &tarvelin_test::cert_set::other_ip, true, X509_V_ERR_IP_ADDRESS_MISMATCH},
    {"trusted_but_expired", &tarvelin_test::cert_set::expired, true, X509_V_ERR_CERT_HAS_EXPIRED},
    // The chain carries its root, which nobody trusts here.
    {"unknown_root", &tarvelin_test::cert_set::server, false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
};

TEST_F(TlsSession, ClientVerifiesServerTable) {
  for (const verify_case& c : verify_cases) {
    SCOPED_TRACE(c.name);
    start_contexts(c.trust_ca ? certs_.ca : dir_ + "/absent.pem", false);
    slot s;
    int ours, theirs;
    ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
    peer p;
    ASSERT_TRUE(p.server(ours, 0, certs_.*c.server_pem));
    std::thread t([&] { p.handshake(); });
    capture out(&stdout);
    out.start();
    errno = EAGAIN;
    int r = s.tls.new_client(theirs);
    int e = errno;
    std::string printed = out.stop();
    s.tls.end_session();  // as the client setup does; ends the peer's wait
    t.join();
    if (c.verify == X509_V_OK) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(e, 0);  // so the caller reports the TLS failure, not errno
      EXPECT_EQ(s.tls.tls_error, SSL_ERROR_SSL);
      EXPECT_EQ(printed, std::string("!! g_tls_t::connect()  server certificate rejected: ") +
                             X509_verify_cert_error_string(c.verify) + "\n");
    }
  }
}

TEST_F(TlsSession, ClientTrustsFileInWorkingDirectory) {
  // The user put the server's self-signed certificate next to the program.
  std::string work = tls_test::temp_dir();
  ASSERT_FALSE(work.empty());
  {
    std::ifstream in(certs_.self_signed);
    std::ofstream out(work + "/brantlow.pem");
    out << in.rdbuf();
  }
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(work.c_str()), 0);
  g_tls_t::free_ctx();
  g_tls_t::client_trust_file = "brantlow.pem";
  capture quiet(&stdout);
  quiet.start();
  int made = g_tls_t::init_ctx(G_TLS_MODE_CLIENT);
  quiet.stop();
  ASSERT_EQ(chdir(saved), 0);
  unlink((work + "/brantlow.pem").c_str());
  rmdir(work.c_str());
  ASSERT_EQ(made, 0);

  slot s;
  int ours, theirs;
  ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
  peer p;
  ASSERT_TRUE(p.server(ours, 0, certs_.self_signed));
  std::string got;
  std::thread t([&] {
    if (p.handshake()) p.read_exact(got, 2);
  });
  EXPECT_EQ(s.tls.new_client(theirs), 0);
  EXPECT_EQ(s.tls.send("hi", 2), 2);
  t.join();
  EXPECT_EQ(got, "hi");
  s.tls.end_session();
}

TEST_F(TlsSession, ClientWithoutContextRefusesAtOnce) {
  g_tls_t::free_ctx();
  slot s;
  int ours, theirs;
  ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
  EXPECT_EQ(s.tls.new_client(theirs), -1);
  EXPECT_EQ(s.tls.get_status(), -2);
  s.tls.end_session();
  // Nothing was sent: the other end only sees the close.
  char c;
  EXPECT_EQ(::recv(ours, &c, 1, 0), 0);
  close(ours);
}

}  // namespace
