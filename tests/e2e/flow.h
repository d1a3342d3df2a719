// Helpers of the tests that stream a lot through the bridge: the offset
// pattern written to the COM side and checked by readers in threads of
// their own, the slot a client got, and the program's warning lines.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace tarvelin_test {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Writes the pattern (support/pattern.h) from `from` to `to` into `fd` as
// fast as the reader takes it, or paced to `rate` bytes a second (0: no
// pace). Stops early when nothing could be written for `idle_ms`, or at
// `timeout_ms`. Returns the offset reached.
uint64_t write_pattern(int fd, uint64_t from, uint64_t to, int timeout_ms, int idle_ms = 10000, uint64_t rate = 0);

// Reads the pattern from one client in a thread of its own and checks
// every byte; a WebSocket client's payloads when `framed`.
class pattern_reader {
public:
    pattern_reader() = default;
    ~pattern_reader() { stop(); }
    pattern_reader(const pattern_reader&) = delete;
    pattern_reader& operator=(const pattern_reader&) = delete;

    // `chunk` bytes at most per receive, `pause_ms` of sleep after each
    // (a slow reader). Reads until stopped or until `timeout_ms`.
    void start(ws_client& c, bool framed, int timeout_ms, size_t chunk = 256 * KiB, int pause_ms = 0);
    // A held reader takes nothing until released.
    void hold(bool on) { held_ = on; }
    // Stops reading once `n` bytes are in (a frame may overshoot).
    void stop_at(uint64_t n) { target_ = n; }
    // Waits up to `timeout_ms` for `n` bytes; true when they came.
    bool wait_for(uint64_t n, int timeout_ms) const;
    // stop_at(n), waits up to `timeout_ms`, then stops the thread. The
    // empty text when exactly `n` bytes came and all were right.
    std::string finish(uint64_t n, int timeout_ms);
    void stop();

    uint64_t received() const { return got_; }
    // What went wrong (after stop); empty when nothing did.
    const std::string& fault() const { return fault_; }

private:
    void run(ws_client* c, bool framed, int timeout_ms, size_t chunk, int pause_ms);
    bool take(const char* p, size_t n);

    std::atomic<uint64_t> got_{0};
    std::atomic<uint64_t> target_{~uint64_t(0)};
    std::atomic<bool> held_{false};
    std::atomic<bool> quit_{false};
    std::atomic<bool> done_{false};
    std::string fault_;
    std::thread thread_;
};

// After a client was cut off: reads what is left until the connection
// ends and checks that it goes on with the pattern from `offset`. The
// empty text when it does and the connection ended within `timeout_ms`.
std::string drain_pattern(ws_client& c, bool framed, uint64_t offset, int timeout_ms, uint64_t* total = nullptr);

// A plain connection with a receive buffer of `rcvbuf` bytes: a small one
// makes a client that stops reading stop the flow to it soon, a large one
// lets a reader ride out a moment without the processor.
bool connect_with_buffer(stream& s, int port, int rcvbuf);

// Sends `data` paced to `rate` bytes a second (0: no pace) on a plain
// connection, or writes it so to a descriptor. False when not all of it
// went within `timeout_ms`.
bool send_paced(stream& s, const std::string& data, uint64_t rate, int timeout_ms);
bool write_paced(int fd, const std::string& data, uint64_t rate, int timeout_ms);

// Receives into `in` until `done(in)` holds. False on close, error or
// time-out.
bool recv_until(stream& s, std::string& in, const std::function<bool(const std::string&)>& done, int timeout_ms);

// The slot number the program gave the client on `s`, from its SYN line;
// -1 when the line did not come.
int slot_of(process& proc, const stream& s);

// "server_NN".
std::string slot_name(int slot);

// The program's "!! " lines in `out`, one per entry.
std::vector<std::string> warning_lines(const std::string& out);

// The console told that `slot` fell behind, in exactly one new "!! " line
// (after the `before` ones) naming it, and then showed its fin line.
::testing::AssertionResult told_cut(process& proc, int slot, size_t before, int timeout_ms = kWait);

// Highest resident size of a program while a test streams, sampled.
class rss_watch {
public:
    ~rss_watch() { stop(); }
    void start(const process& p);
    // Stops sampling; the highest size seen in KiB.
    long stop();

private:
    std::atomic<bool> quit_{false};
    std::atomic<long> peak_{-1};
    std::thread thread_;
};

}  // namespace tarvelin_test
