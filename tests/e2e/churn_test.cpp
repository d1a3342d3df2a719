// Hostile and careless clients: the bridge keeps serving the others and
// gives back every descriptor and thread it took for them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// A WebSocket client that has finished its handshake on `port`.
bool ws_open(ws_client& ws, int port) { return ws.s.connect(port, kWait) && ws.handshake(kWait); }

// Every header passed in must end in its own CRLF; the last "\r\n" here is the blank line that
// ends the request head.
std::string upgrade_with(const std::string& headers) { return "GET / HTTP/1.1\r\n" + headers + "\r\n"; }

// Client frame header with a 64-bit length and a zero mask.
std::string header64(uint8_t first, uint64_t len) {
    // The result is 14 bytes: two fixed, eight of length, four of mask. A zero mask leaves a
    // payload as it is under XOR, so filler sent after the header can be searched for literally on
    // the COM side.
    std::string h;
    h.push_back(char(first));
    // The high bit says a mask follows; 127 says the length is in the next eight bytes.
    h.push_back(char(0x80 | 127));
    // Most significant byte first: a length of 2^63 goes out as 0x80 and then seven zero bytes.
    for (int i = 7; i >= 0; --i) h.push_back(char(len >> (8 * i)));
    h.append(4, '\0');
    return h;
}

struct bad_client {
    // Also used as the keeper's tag after the case, so names have to differ from one another.
    const char* name;
    // Misbehaves against the server on `port`; returns false when the
    // server did something the client could see was wrong.
    std::function<bool(int port)> run;
};

const std::vector<bad_client>& bad_clients() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<bad_client> cases = {
        {"garbage",
         [](int port) {
             stream s;
             std::string junk = random_bytes(4096, 11);
             // With the first byte fixed, the random data can't open with 0x16, the type byte of a
             // TLS handshake record.
             junk[0] = 'x';
             return s.connect(port, kWait) && s.send_all(junk, kWait);
         }},
        {"client_hello_first_6_bytes_then_close",
         [](int port) {
             stream s;
             return s.connect(port, kWait) && s.send_all(client_hello().substr(0, 6), kWait);
         }},
        {"client_hello_cut_in_half_then_silent",
         [](int port) {
             // The server must give up on the handshake by itself.
             stream s;
             std::string h = client_hello();
             return s.connect(port, kWait) && s.send_all(h.substr(0, h.size() / 2), kWait) && s.wait_closed(kWait);
         }},
        {"client_hello_byte_by_byte",
         [](int port) {
             stream s;
             if (!s.connect(port, kWait)) return false;
             for (char c : client_hello()) {
                 // A server that hangs up partway is within its rights, so a failed send ends the
                 // case as a success; only a refused connection fails it.
                 if (!s.send_all(&c, 1, kWait)) return true;  // dropped: fine
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
             return true;
         }},
        {"tls_then_reset",
         [](int port) {
             stream s;
             // The outcome is stored before the reset, which has to happen whether or not the
             // steps before it worked.
             bool ok = s.connect(port, kWait) && s.start_tls(kWait) && s.send_all("t", kWait);
             s.reset();
             return ok;
         }},
        {"garbage_inside_tls",
         [](int port) {
             // Bytes that are no TLS record, written past the session.
             stream s;
             // The plain send() on the descriptor bypasses the client's TLS layer. Its count is
             // explicit because the literal contains a zero byte: five bytes of header and five of
             // "junk!" make 10. The server must then close the connection.
             return s.connect(port, kWait) && s.start_tls(kWait) &&
                    ::send(s.fd(), "\x17\x03\x03\x00\x05junk!", 10, MSG_NOSIGNAL) == 10 && s.wait_closed(kWait);
         }},
        {"wss_ping",
         [](int port) {
             // Answered with its pong; the connection stays.
             ws_client ws;
             uint8_t first = 0;
             std::string payload;
             // 0x89 is a final ping frame and 0x8A a final pong, which has to carry the ping's
             // payload back.
             return ws.s.connect(port, kWait) && ws.s.start_tls(kWait) && ws.handshake(kWait) &&
                    ws.s.send_all(ws_frame(0x89, "ping"), kWait) && ws.recv_frame(first, payload, kWait) &&
                    first == 0x8A && payload == "ping";
         }},
        {"oversized_upgrade_request",
         [](int port) {
             stream s;
             return s.connect(port, kWait) &&
                    s.send_all("GET / HTTP/1.1\r\nX-Pad: " + std::string(200000, 'a'), 2 * kWait);
         }},
        {"old_handshake_keys_without_spaces",
         [](int port) {
             stream s;
             // The old handshake divides the digits of each key by its number of spaces, so keys
             // without a space would mean a division by zero. The eight bytes after the blank line
             // are the body that handshake expects.
             return s.connect(port, kWait) &&
                    s.send_all(upgrade_with("Host: h\r\nOrigin: o\r\nSec-WebSocket-Key1: 123\r\n"
                                            "Sec-WebSocket-Key2: 456\r\n") +
                                   "12345678",
                               kWait);
         }},
        {"old_handshake_long_values",
         [](int port) {
             stream s;
             std::string digits(3000, '9');
             // The first key holds 3002 digits, 1 + 3000 + 1, far more than a 64-bit integer can
             // take, and the second adds a run of 2000 spaces. Success here means only that the
             // request could be sent; the keeper check that follows shows whether the server
             // survived it.
             return s.connect(port, kWait) &&
                    s.send_all(
                        upgrade_with("Host: " + std::string(5000, 'h') + "\r\nOrigin: " + std::string(5000, 'o') +
                                     "\r\nSec-WebSocket-Key1: 1 " + digits +
                                     " 2\r\nSec-WebSocket-Key2: " + std::string(2000, ' ') + "7 " + digits + "\r\n") +
                            "abcdefgh",
                        kWait);
         }},
        {"long_protocol_and_empty_key",
         [](int port) {
             stream s;
             return s.connect(port, kWait) && s.send_all(upgrade_with("Sec-WebSocket-Key:\r\nSec-WebSocket-Protocol: " +
                                                                      std::string(3000, 'p') + "\r\n"),
                                                         kWait);
         }},
        {"frame_with_reserved_bits",
         [](int port) {
             ws_client ws;
             // 0xF1 sets all three reserved bits on a final text frame. No extension gave them a
             // meaning, so the connection has to be closed.
             return ws_open(ws, port) && ws.s.send_all(ws_frame(0xF1, "rsv"), kWait) && ws.s.wait_closed(kWait);
         }},
        {"continuation_without_start",
         [](int port) {
             ws_client ws;
             // 0x80 is a final frame with opcode 0, a continuation, though no message is open.
             return ws_open(ws, port) && ws.s.send_all(ws_frame(0x80, "cont"), kWait) && ws.s.wait_closed(kWait);
         }},
        {"half_a_close_header",
         [](int port) {
             // An unfinished header waits for the rest; the client leaves.
             ws_client ws;
             return ws_open(ws, port) && ws.s.send_all("\x88", 1, kWait);
         }},
        {"frame_length_2_to_63",
         [](int port) {
             ws_client ws;
             // The length has its top bit set, so it would be negative as a signed 64-bit number.
             // The 70000 bytes sent after it must not keep the server waiting for the rest: it has
             // to close.
             return ws_open(ws, port) &&
                    ws.s.send_all(header64(0x82, uint64_t(1) << 63) + std::string(70000, 'H'), 2 * kWait) &&
                    ws.s.wait_closed(kWait);
         }},
        {"frame_length_that_wraps",
         [](int port) {
             // Header size plus this length overflows 64 bits to a small
             // number; nothing of the filler may count as a payload.
             ws_client ws;
             // The length is 2^64 - 6; adding the 14 header bytes wraps to 8, which would look
             // like a frame that has already arrived in full. The test body later searches the COM
             // data for the Z filler.
             return ws_open(ws, port) && ws.s.send_all(header64(0x82, ~uint64_t(0) - 5) + std::string(64, 'Z'), kWait);
         }},
    };
    return cases;
}

// Each test gets its own server, with one well-behaved client, the keeper, connected throughout.
// The keeper is therefore part of the baseline counts and must still be connected when they are
// compared.
class E2EChurn : public ::testing::Test {
protected:
    void SetUp() override {
        b.install_cert();
        ASSERT_TRUE(b.start_server({"-w", "-N"})) << b.describe();
        ASSERT_TRUE(b.connect_ready(keeper, "keeper-hello")) << b.describe();
        // Warm up what is made on first use (TLS, WebSocket), then take
        // the counts.
        {
            // The inner scope ends this client before the baseline is taken.
            ws_client ws;
            ASSERT_TRUE(ws.s.connect(b.port, kWait) && ws.s.start_tls(kWait) && ws.handshake(kWait)) << b.describe();
            ASSERT_TRUE(ws.send_text("warm", kWait));
            ASSERT_TRUE(b.com.wait_for("warm")) << b.describe();
        }
        // One active client means only the keeper is left. Counting before this line appears could
        // include the warm-up client's descriptor or thread, and the later comparison would never
        // match.
        ASSERT_TRUE(b.proc.wait_out(".fin  active 01/31\n", kWait)) << b.describe();
        fds0 = b.proc.fd_count();
        threads0 = b.proc.thread_count();
        ASSERT_GT(fds0, 0);
        ASSERT_GT(threads0, 0);
    }

    // The keeper is still served both ways.
    ::testing::AssertionResult keeper_served(const std::string& tag) {
        if (b.com.write("com-" + tag) != 0) return ::testing::AssertionFailure() << "COM write failed";
        auto r = next_bytes(keeper, "com-" + tag);
        if (!r) return r;
        if (!keeper.send_all("keeper-" + tag, kWait) || !b.com.wait_for("keeper-" + tag))
            return ::testing::AssertionFailure() << "keeper's bytes did not reach the COM side";
        return ::testing::AssertionSuccess();
    }

    // The counts come back to their level before the churn.
    ::testing::AssertionResult counts_back() {
        // Polls because the server may still be ending its last clients. Both counts must equal
        // the baseline in the same pass, so a count that falls below it fails too.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        int fds = -1, threads = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            fds = b.proc.fd_count();
            threads = b.proc.thread_count();
            if (fds == fds0 && threads == threads0) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ::testing::AssertionFailure() << "descriptors " << fds << " (at start " << fds0 << "), threads "
                                             << threads << " (at start " << threads0 << ")";
    }

    // Declared before the keeper, so it is destroyed after it.
    bridge b;
    stream keeper;
    int fds0 = -1, threads0 = -1;
};

TEST_F(E2EChurn, BadInputEndsOnlyTheOffender) {
    // All cases run against one server, so anything a case leaves behind is still there at the
    // final count. EXPECT rather than ASSERT lets the remaining cases run after a failure.
    for (const auto& c : bad_clients()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.run(b.port)) << b.describe();
        EXPECT_TRUE(keeper_served(c.name)) << b.describe();
    }
    // Any filler here would mean the wrapped length was taken for a small one.
    EXPECT_EQ(count_of(b.com.data(), "ZZZZ"), 0u);
    EXPECT_TRUE(counts_back()) << b.describe();
    // Everything ends cleanly afterwards.
    b.com.close_write();
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

TEST_F(E2EChurn, HundredsOfConnectCloseResetCycles) {
    // 320 connections in all, at most four open at a time on the client side.
    constexpr int kThreads = 4, kRounds = 80;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is copied because it changes while the workers run; the rest is
        // shared by reference and outlives them through the joins below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                stream s;
                if (!s.connect(b.port, kWait)) {
                    ++failures;
                    continue;
                }
                // Adding t shifts the threads against each other: in round 0 they take cases 0, 1,
                // 2 and 3, so different endings overlap. Each thread runs each case 20 times.
                switch ((i + t) % 4) {
                case 0: s.close(); break;  // silent, orderly
                case 1: s.reset(); break;  // silent, reset
                case 2:
                    s.send_all("c", kWait);
                    s.reset();
                    break;  // data, then reset
                case 3:
                    // Half-closes after the data, then waits for the server to close its side.
                    // Send and wait results are ignored here; only failed connects are counted.
                    s.send_all("d", kWait);
                    s.shutdown_write();
                    s.wait_closed(kWait);
                    break;
                }
            }
        });
    }
    // All workers must be done before the failures are read and the counts compared, as their own
    // connections would still be included.
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(keeper_served("after-churn")) << b.describe();
    EXPECT_TRUE(counts_back()) << b.describe();
    b.com.close_write();
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

}  // namespace
}  // namespace tarvelin_test
