// The transport against OpenSSL peers in other threads on real loopback
// sockets: detection and its timing, both handshakes (also across a slow
// link), the non-blocking data phase with back-pressure, records made by
// sendv, endings, and the client's check of its server.
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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

using steady = std::chrono::steady_clock;

int64_t ms_since(steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

// Drives a transport the way its owner does: polls the socket, reads
// until -EAGAIN, sends `out` in pieces (through sendv as a 2-byte header
// beside a payload when `gather`), flushes while pending. Ends when all of
// `out` is on the wire and `in` holds want_in bytes; false on a failure,
// an early end or after the time limit.
bool drive(g_tls_t& t, const std::string& out, std::string& in, size_t want_in, bool gather = false,
           int timeout_ms = 30000) {
    std::vector<char> buf(65536);
    size_t sent = 0;
    auto start = steady::now();
    while (sent < out.size() || t.pending() || in.size() < want_in) {
        if (ms_since(start) > timeout_ms) return false;
        bool quiet = true;
        while (in.size() < want_in) {
            int64_t r = t.recv(buf.data(), buf.size());
            if (r == -EAGAIN) break;
            if (r <= 0) return false;
            in.append(buf.data(), (size_t)r);
            quiet = false;
        }
        if (sent < out.size()) {
            size_t n = out.size() - sent < 200000 ? out.size() - sent : 200000;
            int64_t r;
            if (gather && n > 2) {
                iovec v[2] = {{const_cast<char*>(out.data() + sent), 2},
                              {const_cast<char*>(out.data() + sent + 2), n - 2}};
                r = t.sendv(v, 2);
            } else {
                r = t.send(out.data() + sent, n);
            }
            if (r > 0) {
                sent += (size_t)r;
                quiet = false;
            } else if (r != -EAGAIN) {
                return false;
            }
        } else if (t.pending() && t.flush() < 0) {
            return false;
        }
        if (!quiet || t.buffered()) continue;
        short events = in.size() < want_in ? POLLIN : 0;
        if (sent < out.size() || t.pending()) events |= POLLOUT;
        struct pollfd p = {t.so, events, 0};
        poll(&p, 1, 100);
    }
    return true;
}

class TlsSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A peer that we closed on must see EPIPE, as in the program.
        signal(SIGPIPE, SIG_IGN);
        dir_ = tls_test::temp_dir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(tarvelin_test::make_cert_set(dir_, &certs_));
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
    // An established session on `tls` with an OpenSSL peer on the other end
    // (a client when we serve), its handshake run in `t`.
    static void establish(g_tls_t& tls, peer& p, std::thread& t, bool we_are_client, int version = 0, int buffers = 0) {
        int ours, theirs;
        ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
        // Our end of the pair is `ours` when we serve, `theirs` when we connect.
        int mine = we_are_client ? theirs : ours;
        int other = we_are_client ? ours : theirs;
        if (buffers > 0) {
            setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
            setsockopt(other, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
        }
        if (we_are_client)
            ASSERT_TRUE(p.server(other, version, certs_.server));
        else
            ASSERT_TRUE(p.client(other, version, certs_.ca));
        std::atomic<bool> shook{false};
        t = std::thread([&p, &shook] { shook = p.handshake(); });
        timespec deadline = g_tls_t::deadline_in(10000);
        int r = we_are_client ? tls.new_client(mine, deadline) : tls.new_server_detect(mine, deadline);
        t.join();
        ASSERT_EQ(r, 0) << "tls_error " << tls.tls_error;
        ASSERT_TRUE(shook);
        ASSERT_EQ(tls.get_status(), 0);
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
    std::string first;  // sent at once after connecting
    std::string later;  // sent 100 ms later
    bool fin;           // then the client closes its side
    int deadline_ms;
    int result;
    int min_ms, max_ms;  // how long detection may take
    // Decided at once: before a silent connection's detection that began
    // first ends (its half second), whatever the load.
    bool at_once;
};

// Timing bounds are generous for loaded machines and sanitizers; what
// matters is on which side of the 0.5 s wait each case falls. The lower
// bounds are the wait's own; a case decided at once is shown so by the
// order against a silent connection, not by a clock.
const detect_case detect_cases[] = {
    {"byte_first_plain_at_once", "GET / HTTP/1.1\r\n", "", false, 10000, -2, 0, 9000, true},
    {"one_plain_byte_at_once", "x", "", false, 10000, -2, 0, 9000, true},
    {"silent_waits_half_a_second", "", "", false, 10000, -2, 450, 9000, false},
    {"silent_with_short_deadline", "", "", false, 200, -2, 150, 2000, false},
    {"closed_without_data", "", "", true, 10000, -2, 0, 9000, true},
    {"sixth_byte_not_client_hello", std::string("\x16\x03\x01\x00\x50\x02", 6), "", false, 10000, -2, 0, 9000, true},
    // The head of a record split over two segments is still read whole;
    // the bytes after it are no real ClientHello, so the handshake fails.
    {"split_head_then_garbage", std::string("\x16\x03\x01", 3), std::string("\x00\x05\x01zzzzz", 8), false, 10000, -1,
     90, 3000, false},
    {"record_byte_then_close", std::string("\x16\x03", 2), "", true, 10000, -2, 0, 9000, true},
    // The rest of a record header gets half a second, not the deadline.
    {"record_byte_then_silence", std::string("\x16", 1), "", false, 10000, -2, 450, 9000, false},
    {"record_head_cut_after_two", std::string("\x16\x03", 2), "", false, 10000, -2, 450, 9000, false},
    {"record_byte_short_deadline", std::string("\x16", 1), "", false, 200, -2, 150, 2000, false},
};

TEST_F(TlsSession, DetectionTable) {
    for (const detect_case& c : detect_cases) {
        SCOPED_TRACE(c.name);
        g_tls_t tls;
        int ours, theirs;
        ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
        if (!c.first.empty()) {
            ASSERT_EQ(::send(theirs, c.first.data(), c.first.size(), 0), (ssize_t)c.first.size());
        }
        if (c.later.empty() && c.fin) shutdown(theirs, SHUT_WR);
        // A silent connection's detection, begun first, for the order.
        int silent_ours = -1, silent_theirs = -1;
        std::atomic<bool> silent_done{false};
        std::thread silent;
        if (c.at_once) {
            ASSERT_TRUE(tls_test::tcp_pair(&silent_ours, &silent_theirs));
            std::atomic<bool> silent_started{false};
            silent = std::thread([&] {
                g_tls_t quiet;
                silent_started = true;
                quiet.new_server_detect(silent_ours, g_tls_t::deadline_in(10000));
                silent_done = true;
                quiet.end_session();
            });
            while (!silent_started) std::this_thread::yield();
            // Into its wait before this one starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Timed from before the late sender starts: a slow machine may run
        // its sleep before this thread reads the clock.
        auto start = steady::now();
        std::thread late;
        if (!c.later.empty())
            late = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ::send(theirs, c.later.data(), c.later.size(), 0);
            });
        int r = tls.new_server_detect(ours, g_tls_t::deadline_in(c.deadline_ms));
        int64_t took = ms_since(start);
        const bool before_silent = !silent_done;
        if (late.joinable()) late.join();
        if (silent.joinable()) {
            silent.join();
            close(silent_theirs);
            EXPECT_TRUE(before_silent) << "waited as long as a silent connection";
        }
        EXPECT_EQ(r, c.result);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        EXPECT_EQ(tls.so, ours);  // owned whatever the outcome
        EXPECT_EQ(tls.get_status(), -2);
        if (r == -2) {
            // Nothing was consumed: the plain path hands over every byte.
            std::string in;
            char buf[64];
            int64_t n;
            while ((n = tls.recv(buf, sizeof buf)) > 0) in.append(buf, (size_t)n);
            EXPECT_EQ(in, c.first);
            EXPECT_EQ(n, c.fin ? 0 : -EAGAIN);
        }
        tls.end_session();
        EXPECT_EQ(tls.so, -1);
        close(theirs);
    }
}

TEST_F(TlsSession, ClientHelloDetectedWithAndWithoutCertificate) {
    for (bool with_cert : {true, false}) {
        SCOPED_TRACE(with_cert ? "certificate" : "no certificate");
        start_contexts(certs_.ca, with_cert);
        g_tls_t tls;
        int ours, theirs;
        ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
        peer p;
        ASSERT_TRUE(p.client(theirs, 0, certs_.ca));
        std::string got;
        std::atomic<bool> ok{false};
        std::thread t([&] { ok = p.handshake() && p.write_all("ping", 4) && p.read_exact(got, 4); });
        int r = tls.new_server_detect(ours, g_tls_t::deadline_in(10000));
        EXPECT_EQ(r, with_cert ? 0 : -1);
        EXPECT_EQ(tls.get_status(), with_cert ? 0 : -2);
        if (r == 0) {
            std::string in;
            EXPECT_TRUE(drive(tls, "pong", in, 4));
            EXPECT_EQ(in, "ping");
        }
        tls.end_session();  // also ends a refused peer's wait
        t.join();
        EXPECT_EQ(ok.load(), with_cert);
        if (with_cert) {
            EXPECT_EQ(got, "pong");
        }
    }
}

TEST_F(TlsSession, NoSocketAndLifecycle) {
    g_tls_t tls;
    EXPECT_EQ(tls.get_status(), -2);
    EXPECT_EQ(tls.new_server_detect(-1, g_tls_t::deadline_in(1000)), -1);
    EXPECT_EQ(tls.new_client(-1, g_tls_t::deadline_in(1000)), -1);
    EXPECT_EQ(tls.new_client_raw(-1), -1);
    char buf[4];
    EXPECT_EQ(tls.recv(buf, sizeof buf), -ENOTCONN);
    EXPECT_EQ(tls.send("x", 1), -ENOTCONN);
    EXPECT_FALSE(tls.pending());
    EXPECT_EQ(tls.flush(), 0);
    tls.close_notify(100);
    tls.end_session();
    tls.end_session();

    int ours, theirs;
    ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
    // The client setup may store its socket before handing it in.
    tls.so = ours;
    EXPECT_EQ(tls.new_client_raw(ours), 0);
    EXPECT_EQ(tls.so, ours);
    EXPECT_NE(fcntl(ours, F_GETFL), -1);  // still open
    EXPECT_EQ(tls.get_status(), -2);
    EXPECT_NE(fcntl(ours, F_GETFL) & O_NONBLOCK, 0);  // data phase from the start
    EXPECT_EQ(tls.recv(buf, sizeof buf), -EAGAIN);
    tls.end_session();
    EXPECT_EQ(tls.so, -1);
    EXPECT_EQ(::recv(theirs, buf, sizeof buf, 0), 0);  // closed
    close(theirs);
}

// ---- slow link ----

TEST_F(TlsSession, HandshakeAcrossDelayedLinkBothRoles) {
    for (bool we_are_client : {false, true}) {
        SCOPED_TRACE(we_are_client ? "client" : "server");
        int port;
        int listener = tls_test::listen_any(&port);
        ASSERT_GE(listener, 0);
        int near, far;  // near: the relay's downstream end; far: the peer's or ours
        ASSERT_TRUE(tls_test::tcp_pair(&near, &far));
        tls_test::delay_relay relay;
        relay.start(near, port, 700);
        g_tls_t tls;
        peer p;
        std::string got;
        std::atomic<bool> ok{false};
        std::thread t;
        auto run_peer = [&] { ok = p.handshake() && p.read_exact(got, 5) && p.write_all("world", 5); };
        // A distant client speaks at once; its hello arrives with the connection.
        if (!we_are_client) {
            ASSERT_TRUE(p.client(far, 0, certs_.ca));
            t = std::thread(run_peer);
        }
        int upstream = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(upstream, 0);
        if (we_are_client) {
            ASSERT_TRUE(p.server(upstream, 0, certs_.server));
            t = std::thread(run_peer);
        }
        auto start = steady::now();
        timespec deadline = g_tls_t::deadline_in(10000);
        int r = we_are_client ? tls.new_client(far, deadline) : tls.new_server_detect(upstream, deadline);
        EXPECT_EQ(r, 0) << "tls_error " << tls.tls_error;
        EXPECT_GE(ms_since(start), 1000);  // the delays were real
        std::string in;
        if (r == 0) {
            EXPECT_TRUE(drive(tls, "hello", in, 5));
        }
        t.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, "hello");
        EXPECT_EQ(in, "world");
        tls.close_notify(100);
        tls.end_session();
        relay.stop();
    }
}

// ---- data phase ----

struct transfer_case {
    const char* name;
    bool tls;
    bool we_are_client;
    int version;
    bool gather;
};

const transfer_case transfer_cases[] = {
    {"plain", false, false, 0, false},
    {"plain_sendv", false, false, 0, true},
    {"server_tls12", true, false, TLS1_2_VERSION, false},
    {"server_tls13_sendv", true, false, TLS1_3_VERSION, true},
    {"client_tls12_sendv", true, true, TLS1_2_VERSION, true},
    {"client_tls13", true, true, TLS1_3_VERSION, false},
};

// Both directions at once, several MiB each, byte-checked.
TEST_F(TlsSession, RoundTripTable) {
    const std::string ours_out = pattern(5u << 20, 1);
    const std::string theirs_out = pattern(3u << 20, 2);
    for (const transfer_case& c : transfer_cases) {
        SCOPED_TRACE(c.name);
        g_tls_t tls;
        peer p;
        std::thread t;
        int plain_peer = -1;
        if (c.tls) {
            establish(tls, p, t, c.we_are_client, c.version);
            if (HasFatalFailure()) return;
        } else {
            int ours;
            ASSERT_TRUE(tls_test::tcp_pair(&ours, &plain_peer));
            ASSERT_EQ(tls.new_client_raw(ours), 0);
        }
        std::string got;
        std::atomic<bool> ok{false};
        // The peer writes all first, then reads: our side must read while it
        // sends, or both would wait on full buffers.
        t = std::thread([&] {
            if (c.tls) {
                ok = p.write_all(theirs_out.data(), theirs_out.size()) && p.read_exact(got, ours_out.size());
                return;
            }
            size_t at = 0;
            while (at < theirs_out.size()) {
                ssize_t n = ::send(plain_peer, theirs_out.data() + at, theirs_out.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return;
                at += (size_t)n;
            }
            std::vector<char> buf(65536);
            while (got.size() < ours_out.size()) {
                ssize_t n = ::recv(plain_peer, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                got.append(buf.data(), (size_t)n);
            }
            ok = true;
        });
        std::string in;
        EXPECT_TRUE(drive(tls, ours_out, in, theirs_out.size(), c.gather));
        t.join();
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == ours_out) << "peer got " << got.size() << " bytes";
        EXPECT_TRUE(in == theirs_out) << "we got " << in.size() << " bytes";
        tls.end_session();
        if (plain_peer != -1) close(plain_peer);
    }
}

// A peer that stops reading: sends take what fits and then say -EAGAIN,
// never block, keep a bounded backlog, and resume with nothing lost.
TEST_F(TlsSession, BackPressureThenResume) {
    const std::string data = pattern(8u << 20, 3);
    for (const transfer_case& c : transfer_cases) {
        if (c.gather) continue;
        SCOPED_TRACE(c.name);
        g_tls_t tls;
        peer p;
        std::thread t;
        int plain_peer = -1;
        const int buffers = 32768;
        if (c.tls) {
            establish(tls, p, t, c.we_are_client, c.version, buffers);
            if (HasFatalFailure()) return;
        } else {
            int ours;
            ASSERT_TRUE(tls_test::tcp_pair(&ours, &plain_peer));
            setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
            setsockopt(plain_peer, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
            ASSERT_EQ(tls.new_client_raw(ours), 0);
        }
        // Nobody reads yet.
        size_t accepted = 0;
        int64_t r = 0;
        bool short_count = false;
        auto start = steady::now();
        for (int i = 0; i < 1000; i++) {
            r = tls.send(data.data() + accepted, data.size() - accepted);
            if (r == -EAGAIN) break;
            ASSERT_GT(r, 0);
            if ((size_t)r < data.size() - accepted) short_count = true;
            accepted += (size_t)r;
        }
        EXPECT_LT(ms_since(start), 2000);  // never waited for the peer
        EXPECT_EQ(r, -EAGAIN);
        EXPECT_TRUE(short_count);
        EXPECT_GT(accepted, 0u);
        // Kernel buffers (doubled by the kernel, plus loopback slack) and our
        // bound on ciphertext, nothing more.
        EXPECT_LT(accepted, g_tls_t::PENDING_MAX + (2u << 20));
        if (c.tls) {
            EXPECT_TRUE(tls.pending());
            // What the socket did not take stays small: no plaintext was
            // encrypted behind ciphertext still waiting.
            const int64_t unsent = tls.flush();
            EXPECT_GT(unsent, 0);
            EXPECT_LE(unsent, (int64_t)g_tls_t::PENDING_MAX);
        }
        // Now the peer reads everything; we send the rest.
        std::string got;
        std::atomic<bool> ok{false};
        t = std::thread([&] {
            if (c.tls) {
                ok = p.read_exact(got, data.size());
                return;
            }
            std::vector<char> buf(65536);
            while (got.size() < data.size()) {
                ssize_t n = ::recv(plain_peer, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                got.append(buf.data(), (size_t)n);
            }
            ok = true;
        });
        std::string none;
        EXPECT_TRUE(drive(tls, data.substr(accepted), none, 0));
        t.join();
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == data) << "peer got " << got.size() << " of " << data.size();
        tls.end_session();
        if (plain_peer != -1) close(plain_peer);
    }
}

// Counts the KeyUpdate messages the peer receives.
void count_key_updates(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len >= 1 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

// The peer asks for a key update while our socket is full: the answer
// waits behind the record that waits, both go out in order once the peer
// reads, and the stream arrives whole under the new keys.
TEST_F(TlsSession, KeyUpdateAskedWhileTheSocketIsFull) {
    const std::string data = pattern(4u << 20, 5);
    for (bool we_are_client : {false, true}) {
        SCOPED_TRACE(we_are_client ? "client" : "server");
        g_tls_t tls;
        peer p;
        std::thread t;
        establish(tls, p, t, we_are_client, TLS1_3_VERSION, 32768);
        if (HasFatalFailure()) return;
        size_t accepted = 0;
        int64_t r = 0;
        for (int i = 0; i < 1000 && (r = tls.send(data.data() + accepted, data.size() - accepted)) > 0; i++)
            accepted += (size_t)r;
        ASSERT_EQ(r, -EAGAIN);
        ASSERT_TRUE(tls.pending());
        std::atomic<int> updates{0};
        SSL_set_msg_callback(p.ssl, count_key_updates);
        SSL_set_msg_callback_arg(p.ssl, &updates);
        ASSERT_EQ(SSL_key_update(p.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_TRUE(p.write_all("k", 1));
        char c = 0;
        auto start = steady::now();
        while ((r = tls.recv(&c, 1)) == -EAGAIN && ms_since(start) < 10000) {
            struct pollfd w = {tls.so, POLLIN, 0};
            poll(&w, 1, 100);
        }
        ASSERT_EQ(r, 1);
        EXPECT_EQ(c, 'k');
        std::string got;
        std::atomic<bool> ok{false};
        t = std::thread([&] { ok = p.read_exact(got, data.size()); });
        std::string none;
        EXPECT_TRUE(drive(tls, data.substr(accepted), none, 0));
        t.join();
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == data) << "peer got " << got.size() << " of " << data.size();
        EXPECT_EQ(updates.load(), 1);
        tls.end_session();
    }
}

// Counts the application-data records the peer receives.
void count_records(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    if (write_p == 0 && content_type == SSL3_RT_HEADER && len >= 1 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

// A frame header beside its payload shares a record with it; large
// payloads still go out in full records.
TEST_F(TlsSession, SendvGathersSmallPiecesIntoRecords) {
    g_tls_t tls;
    peer p;
    std::thread t;
    // Our client role: no session tickets from us mix into the count.
    establish(tls, p, t, true, TLS1_3_VERSION);
    if (HasFatalFailure()) return;
    std::atomic<int> records{0};
    SSL_set_msg_callback(p.ssl, count_records);
    SSL_set_msg_callback_arg(p.ssl, &records);
    struct {
        std::vector<size_t> pieces;
        int records;
    } cases[] = {
        {{2, 100}, 1},
        {{10, 100, 10}, 1},
        {{10, 65536}, 5},           // 65546 bytes: ceil(/16384)
        {{2, 16382}, 1},            // exactly one record
        {{2, 40000, 2, 40000}, 5},  // 80004 bytes
    };
    for (auto& c : cases) {
        size_t total = 0;
        for (size_t n : c.pieces) total += n;
        SCOPED_TRACE(total);
        std::string all = pattern(total, (unsigned)total);
        std::vector<iovec> v;
        size_t at = 0;
        for (size_t n : c.pieces) {
            v.push_back({all.data() + at, n});
            at += n;
        }
        records = 0;
        EXPECT_EQ(tls.sendv(v.data(), (int)v.size()), (int64_t)total);
        EXPECT_EQ(tls.flush(), 0);
        std::string got;
        EXPECT_TRUE(p.read_exact(got, total));
        EXPECT_TRUE(got == all);
        EXPECT_EQ(records.load(), c.records);
    }
    tls.end_session();
}

// ---- endings ----

TEST_F(TlsSession, EndingsTable) {
    struct {
        const char* name;
        bool we_end;        // we send close_notify, else the peer ends
        bool close_notify;  // the peer's end carries close_notify
        int tls_error;      // ours after recv saw the end
    } cases[] = {
        {"we_send_close_notify", true, true, 0},
        {"peer_close_notify", false, true, SSL_ERROR_ZERO_RETURN},
        {"peer_fin_without_close_notify", false, false, 0},
    };
    for (auto& c : cases) {
        for (bool we_are_client : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (we_are_client ? " client" : " server"));
            g_tls_t tls;
            peer p;
            std::thread t;
            establish(tls, p, t, we_are_client);
            if (HasFatalFailure()) return;
            char buf[256];
            if (c.we_end) {
                // Data still pending goes out before the close_notify.
                ASSERT_EQ(tls.send("last", 4), 4);
                tls.close_notify(1000);
                EXPECT_FALSE(tls.pending());
                std::string got;
                EXPECT_TRUE(p.read_exact(got, 4));
                EXPECT_EQ(got, "last");
                int n = p.read_some(buf, sizeof buf);
                EXPECT_EQ(n, 0);
                EXPECT_EQ(SSL_get_error(p.ssl, n), SSL_ERROR_ZERO_RETURN);
            } else {
                // The peer takes in what we sent (session tickets too), so its
                // close is not a reset for unread data.
                ASSERT_EQ(tls.send("k", 1), 1);
                std::string k;
                ASSERT_TRUE(p.read_exact(k, 1));
                ASSERT_TRUE(p.write_all("bye", 3));
                if (c.close_notify) p.close_notify();
                p.close_tcp();
                std::string in;
                int64_t r;
                auto start = steady::now();
                while ((r = tls.recv(buf, sizeof buf)) != 0 && ms_since(start) < 5000) {
                    if (r > 0)
                        in.append(buf, (size_t)r);
                    else if (r == -EAGAIN)
                        poll(nullptr, 0, 5);
                    else
                        break;
                }
                EXPECT_EQ(in, "bye");  // data before the end is never lost
                EXPECT_EQ(r, 0);
                EXPECT_EQ(tls.tls_error, c.tls_error);
            }
            tls.end_session();
            EXPECT_EQ(tls.get_status(), -2);
            EXPECT_EQ(tls.recv(buf, sizeof buf), -ENOTCONN);
        }
    }
}

TEST_F(TlsSession, BrokenRecordIsProtocolError) {
    g_tls_t tls;
    peer p;
    std::thread t;
    establish(tls, p, t, false, TLS1_3_VERSION);
    if (HasFatalFailure()) return;
    // An application-data record with a body that cannot authenticate.
    std::string junk("\x17\x03\x03\x00\x20", 5);
    junk += std::string(32, 'j');
    ASSERT_EQ(::send(p.fd, junk.data(), junk.size(), 0), (ssize_t)junk.size());
    char buf[256];
    int64_t r;
    auto start = steady::now();
    while ((r = tls.recv(buf, sizeof buf)) == -EAGAIN && ms_since(start) < 5000) poll(nullptr, 0, 5);
    EXPECT_EQ(r, -EPROTO);
    EXPECT_EQ(tls.tls_error, SSL_ERROR_SSL);
    // The alert that the library wrote went to the socket at once: nothing
    // waits, and the peer reads it as the end of the session.
    EXPECT_FALSE(tls.pending());
    EXPECT_EQ(tls.flush(), 0);
    tls_test::set_recv_timeout(p.fd, 10000);
    int got = p.read_some(buf, sizeof buf);
    EXPECT_LE(got, 0);
    EXPECT_EQ(SSL_get_error(p.ssl, got), SSL_ERROR_SSL);  // the alert, not a time-out
    tls.end_session();
}

// ---- the client's check of its server ----

struct verify_case {
    const char* name;
    std::string tarvelin_test::cert_set::*server_pem;
    bool trust_ca;
    long verify;
};

const verify_case verify_cases[] = {
    {"trusted_for_our_address", &tarvelin_test::cert_set::server, true, X509_V_OK},
    {"self_signed_unknown", &tarvelin_test::cert_set::self_signed, true, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    {"trusted_other_address", &tarvelin_test::cert_set::other_ip, true, X509_V_ERR_IP_ADDRESS_MISMATCH},
    {"trusted_but_expired", &tarvelin_test::cert_set::expired, true, X509_V_ERR_CERT_HAS_EXPIRED},
    // The chain carries its root, which nobody trusts here.
    {"unknown_root", &tarvelin_test::cert_set::server, false, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
};

TEST_F(TlsSession, ClientVerifiesServerTable) {
    for (const verify_case& c : verify_cases) {
        SCOPED_TRACE(c.name);
        start_contexts(c.trust_ca ? certs_.ca : dir_ + "/absent.pem", false);
        g_tls_t tls;
        int ours, theirs;
        ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
        peer p;
        ASSERT_TRUE(p.server(ours, 0, certs_.*c.server_pem));
        std::atomic<bool> shook{false};
        std::atomic<int> reason{0};
        std::thread t([&] {
            shook = p.handshake();
            if (!shook) reason = ERR_GET_REASON(ERR_peek_last_error());
            ERR_clear_error();
        });
        capture out(&stdout);
        out.start();
        int r = tls.new_client(theirs, g_tls_t::deadline_in(10000));
        std::string printed = out.stop();
        tls.end_session();  // as the client setup does; ends the peer's wait
        t.join();
        // A refusal reaches the server as an alert, not as a bare close.
        EXPECT_EQ(reason.load() >= SSL_AD_REASON_OFFSET, c.verify != X509_V_OK) << "reason " << reason.load();
        if (c.verify == X509_V_OK) {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(shook);
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(tls.tls_error, SSL_ERROR_SSL);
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

    g_tls_t tls;
    int ours, theirs;
    ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
    peer p;
    ASSERT_TRUE(p.server(ours, 0, certs_.self_signed));
    std::string got;
    std::thread t([&] {
        if (p.handshake()) p.read_exact(got, 2);
    });
    EXPECT_EQ(tls.new_client(theirs, g_tls_t::deadline_in(10000)), 0);
    std::string none;
    EXPECT_TRUE(drive(tls, "hi", none, 0));
    t.join();
    EXPECT_EQ(got, "hi");
    tls.end_session();
}

TEST_F(TlsSession, ClientWithoutContextRefusesAtOnce) {
    g_tls_t::free_ctx();
    g_tls_t tls;
    int ours, theirs;
    ASSERT_TRUE(tls_test::tcp_pair(&ours, &theirs));
    EXPECT_EQ(tls.new_client(theirs, g_tls_t::deadline_in(10000)), -1);
    EXPECT_EQ(tls.get_status(), -2);
    EXPECT_EQ(tls.so, theirs);
    tls.end_session();
    // Nothing was sent: the other end only sees the close.
    char c;
    EXPECT_EQ(::recv(ours, &c, 1, 0), 0);
    close(ours);
}

}  // namespace
