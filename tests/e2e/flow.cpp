/*
 * Pushes long streams whose bytes follow from their offset through the program under test, and
 * checks at the far end that each offset holds the byte it should. One side writes the pattern to
 * a descriptor, optionally paced. The other reads it in a thread, which the test steers through
 * atomics and whose fault text it reads after the join. Further helpers pace arbitrary data,
 * collect replies up to a condition, and read slot numbers and warnings out of the program's
 * console text. Loops work against a steady-clock deadline cut into short waits.
 */
#include "e2e/flow.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/pattern.h"

namespace tarvelin_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a deadline 0.9 ms away already counts as passed. The clamp
// at 0 keeps out negative time-outs, which poll-style calls take as endless.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The peer has ended a plain connection; nothing is taken from it.
bool peer_ended(int fd) {
    char c;
    long r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0 is an orderly end, while EAGAIN means open but idle. Unread data makes r 1, so a close
    // queued behind it is not reported yet.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace

// Expects a non-blocking `fd`: both limits are checked between writes, and a blocking write could
// sit past them.
uint64_t write_pattern(int fd, uint64_t from, uint64_t to, int timeout_ms, int idle_ms, uint64_t rate) {
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    auto last_progress = start;
    std::vector<char> buf(64 * KiB);
    // buf[0] holds the byte of offset filled_from, and the bytes up to filled_to are valid.
    // Starting both at `from` makes that window empty, so the first pass fills it.
    uint64_t at = from, filled_from = from, filled_to = from;
    while (at < to && clock_type::now() < deadline) {
        uint64_t allowed = to;
        if (rate > 0) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count();
            // The budget grows from the start time, plus 16 KiB so that the first pass can write
            // at once. At 1000000 bytes a second, 10 ms in, it is from + 10000 + 16384.
            allowed = from + rate * uint64_t(us) / 1000000 + 16 * KiB;
            if (allowed > to) allowed = to;
            if (allowed <= at) {
                sleep_ms(2);
                continue;
            }
        }
        // Refilled once the window is used up; after a partial write the rest goes out from the
        // same buffer. With 100000 bytes to go, the windows are 65536 and then 34464.
        if (at >= filled_to) {
            filled_from = at;
            filled_to = at + (to - at < buf.size() ? to - at : buf.size());
            pattern_fill(filled_from, buf.data(), size_t(filled_to - filled_from));
        }
        // Both bounds lie above `at` here, so the write is never empty.
        uint64_t end = filled_to < allowed ? filled_to : allowed;
        long w = ::write(fd, buf.data() + (at - filled_from), size_t(end - at));
        if (w > 0) {
            at += uint64_t(w);
            last_progress = clock_type::now();
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        // Idle time runs from the last accepted byte, so a reader that is slow but still moving
        // does not trip it.
        if (clock_type::now() - last_progress > std::chrono::milliseconds(idle_ms)) break;
        pollfd p{fd, POLLOUT, 0};
        // Capped at 50 ms, so that both limits are looked at again even if the reader takes
        // nothing more.
        poll(&p, 1, 50);
    }
    return at;
}

// ---- pattern_reader ----

void pattern_reader::start(ws_client& c, bool framed, int timeout_ms, size_t chunk, int pause_ms) {
    // The thread keeps a pointer to `c`, which must outlive it. An object serves one run: nothing
    // resets quit_, done_ or got_, and assigning over a joinable std::thread terminates the
    // process.
    thread_ = std::thread(&pattern_reader::run, this, &c, framed, timeout_ms, chunk, pause_ms);
}

// Advances got_ by whole blocks that matched. With got_ at 1000 and a block whose first 200 bytes
// match, the fault names byte 1200 and got_ stays 1000.
bool pattern_reader::take(const char* p, size_t n) {
    size_t ok = pattern_match(got_, p, n);
    if (ok < n) {
        fault_ = "byte " + std::to_string(got_ + ok) + " is not the stream's";
        return false;
    }
    got_ += n;
    return true;
}

void pattern_reader::run(ws_client* c, bool framed, int timeout_ms, size_t chunk, int pause_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<char> buf(chunk);
    // target_ is read afresh each turn, so stop_at takes effect while the thread runs.
    while (!quit_ && got_ < target_) {
        // Comes before the hold check, so a reader held too long times out as well.
        if (ms_left(deadline) == 0) {
            fault_ = "timed out after " + std::to_string(got_) + " bytes";
            break;
        }
        if (held_) {
            sleep_ms(2);
            continue;
        }
        if (framed) {
            uint8_t first = 0;
            std::string payload;
            // Short waits, so that a stop is seen soon.
            if (!c->recv_frame(first, payload, 100)) {
                // A false result does not tell a quiet connection from an ended one; peeking at
                // the socket does.
                if (peer_ended(c->s.fd())) {
                    fault_ = "connection ended after " + std::to_string(got_) + " bytes";
                    break;
                }
                continue;
            }
            // The low four bits are the WebSocket opcode: 0 to 2 carry data, 8 and up are control.
            // 0x82 gives 2 and passes, 0x88 (close) gives 8 and ends the run.
            if ((first & 0x0F) > 2) {
                fault_ = "a control frame after " + std::to_string(got_) + " bytes";
                break;
            }
            if (!take(payload.data(), payload.size())) break;
        } else {
            uint64_t want = target_ - got_;
            // Asks for no more than the target still lacks: with 900 of 1000 bytes in, it requests
            // 100 whatever the chunk. The 50 ms wait keeps quit_ and hold responsive.
            long r = c->s.recv_some(buf.data(), want < chunk ? size_t(want) : chunk, 50);
            if (r == -2) continue;
            if (r <= 0) {
                fault_ = "connection ended after " + std::to_string(got_) + " bytes";
                break;
            }
            if (!take(buf.data(), size_t(r))) break;
        }
        if (pause_ms > 0) sleep_ms(pause_ms);
    }
    // Set on every way out of the loop, so wait_for gives up early instead of sitting out its
    // time-out.
    done_ = true;
}

bool pattern_reader::wait_for(uint64_t n, int timeout_ms) const {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (got_ < n && !done_ && ms_left(deadline) > 0) sleep_ms(2);
    // Judged by the count alone: a reader that failed after passing `n` still gives true.
    return got_ >= n;
}

std::string pattern_reader::finish(uint64_t n, int timeout_ms) {
    stop_at(n);
    // The result can be ignored, because the checks after the join tell a shortfall from a fault.
    wait_for(n, timeout_ms);
    // Joining first makes fault_, a plain string written by the thread, readable without a lock.
    stop();
    if (!fault_.empty()) return fault_;
    // Catches too many bytes as well as too few: a frame that carries the count to 1030 yields
    // "1030 bytes of 1000".
    if (got_ != n) return std::to_string(got_) + " bytes of " + std::to_string(n);
    return std::string();
}

void pattern_reader::stop() {
    // Must precede the join, which would otherwise last until the target or the deadline. The
    // joinable test lets the destructor repeat the call or run on a reader that was not started.
    quit_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string drain_pattern(ws_client& c, bool framed, uint64_t offset, int timeout_ms, uint64_t* total) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<char> buf(256 * KiB);
    uint64_t at = offset;
    std::string why;
    for (;;) {
        const char* p = nullptr;
        size_t n = 0;
        std::string payload;
        if (framed) {
            uint8_t first = 0;
            // What cannot be parsed as a whole frame is the cut's tail.
            if (!c.recv_frame(first, payload, ms_left(deadline))) {
                // Unparsable data is acceptable only if the connection then closes within the same
                // deadline.
                if (!c.s.wait_closed(ms_left(deadline))) why = "the connection did not end";
                break;
            }
            if ((first & 0x0F) > 2) continue;  // a close frame may end it
            p = payload.data();
            n = payload.size();
        } else {
            long r = c.s.recv_some(buf.data(), buf.size(), ms_left(deadline));
            if (r == -2) why = "the connection did not end";
            // An end or a receive error leaves `why` empty; a time-out has just set it.
            if (r <= 0) break;
            p = buf.data();
            n = size_t(r);
        }
        size_t ok = pattern_match(at, p, n);
        if (ok < n) {
            why = "byte " + std::to_string(at + ok) + " is not the stream's: a gap or a foreign byte";
            break;
        }
        at += n;
    }
    // An absolute offset, not a count: starting at 5000 with 300 good bytes gives 5300. A block
    // with a mismatch is left out.
    if (total) *total = at;
    return why;
}

bool connect_with_buffer(stream& s, int port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Before connect: the window scale is settled in the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Until adopt hands it to `s`, the descriptor belongs to this function and has to be
        // closed here.
        close(fd);
        return false;
    }
    s.adopt(fd);
    return true;
}

namespace {

// Sleeps until `done` bytes are due at `rate` bytes a second since `start`.
void pace(clock_type::time_point start, uint64_t rate, uint64_t done) {
    // Also keeps the division below from dividing by zero.
    if (rate == 0) return;
    // Due times count from the start, so one late wake-up does not delay the later pieces. 32768
    // bytes at 65536 a second are due after 500 ms.
    auto due = start + std::chrono::microseconds(done * 1000000 / rate);
    if (due > clock_type::now()) std::this_thread::sleep_until(due);
}

}  // namespace

bool send_paced(stream& s, const std::string& data, uint64_t rate, int timeout_ms) {
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    for (size_t at = 0; at < data.size(); at += 16 * KiB) {
        // Waits for the bytes before this piece, so the first goes out at once. The sleep ignores
        // the deadline; a late piece gets a time-out of 0.
        pace(start, rate, at);
        size_t n = data.size() - at < 16 * KiB ? data.size() - at : 16 * KiB;
        if (!s.send_all(data.data() + at, n, ms_left(deadline))) return false;
    }
    return true;
}

bool write_paced(int fd, const std::string& data, uint64_t rate, int timeout_ms) {
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    for (size_t at = 0; at < data.size(); at += 16 * KiB) {
        pace(start, rate, at);
        size_t n = data.size() - at < 16 * KiB ? data.size() - at : 16 * KiB;
        // Success is 0 here, unlike the true of send_all above.
        if (write_all_fd(fd, data.data() + at, n, ms_left(deadline)) != 0) return false;
    }
    return true;
}

bool recv_until(stream& s, std::string& in, const std::function<bool(const std::string&)>& done, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<char> buf(256 * KiB);
    // Tested before the first receive, so text left in `in` by an earlier call can satisfy it
    // without reading. Bytes past the match stay in `in`.
    while (!done(in)) {
        long r = s.recv_some(buf.data(), buf.size(), ms_left(deadline));
        if (r <= 0) return false;
        in.append(buf.data(), size_t(r));
    }
    return true;
}

int slot_of(process& proc, const stream& s) {
    // The client's local port is the peer port the program prints. The blanks after it keep port
    // 5000 from matching 50001, and the text ends right where the slot's digits begin.
    const std::string head = "SYN from 127.0.0.1:" + std::to_string(local_port(s.fd())) + "  :: server_";
    if (!proc.wait_out(head, kWait)) return -1;
    const std::string out = proc.out();
    size_t at = out.find(head) + head.size();
    // Wants both digits, so a line caught half written gives -1. "07" becomes 0 * 10 + 7.
    if (at + 2 > out.size() || !isdigit(uint8_t(out[at])) || !isdigit(uint8_t(out[at + 1]))) return -1;
    return (out[at] - '0') * 10 + (out[at + 1] - '0');
}

std::string slot_name(int slot) {
    char name[16];
    // Pads to two digits, as slot_of reads them: 7 gives "server_07".
    snprintf(name, sizeof name, "server_%02d", slot);
    return name;
}

std::vector<std::string> warning_lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find_first_of("\r\n", at);
        if (end == std::string::npos) end = out.size();
        if (out.compare(at, 3, "!! ") == 0) lines.push_back(out.substr(at, end - at));
        // Steps over one separator, so "\r\n" yields an empty line that matches nothing. An
        // unfinished last line still counts.
        at = end + 1;
    }
    return lines;
}

::testing::AssertionResult told_cut(process& proc, int slot, size_t before, int timeout_ms) {
    const std::string name = slot_name(slot);
    const std::string fin = ":: " + name + ".fin  active ";
    // Neither wait's result is used; the checks below work on one snapshot of the output and
    // explain what is absent.
    proc.wait_out("fell behind", timeout_ms);
    proc.wait_out(fin, timeout_ms);
    const std::string out = proc.out();
    std::vector<std::string> lines = warning_lines(out);
    // `before` is the number of warnings counted before the cut: with 2 then, exactly 3 must be
    // there now.
    if (lines.size() != before + 1) {
        auto r = ::testing::AssertionFailure() << lines.size() - before << " new \"!! \" lines, wanted 1:";
        for (size_t i = before; i < lines.size(); ++i) r << "\n  " << lines[i];
        return r << "\n" << proc.describe();
    }
    const std::string& line = lines.back();
    if (line.find(name) == std::string::npos || line.find("fell behind") == std::string::npos)
        return ::testing::AssertionFailure() << "the line does not say " << name << " fell behind: " << line;
    size_t told = out.find(line);
    // Searching from the warning onwards makes the order part of the check.
    if (out.find(fin, told) == std::string::npos)
        return ::testing::AssertionFailure() << "no \"" << fin << "\" after the line\n" << proc.describe();
    return ::testing::AssertionSuccess();
}

// `p` is captured by reference and must outlive the sampling. peak_ is not reset, so a second run
// after stop keeps the earlier maximum.
void rss_watch::start(const process& p) {
    quit_ = false;
    thread_ = std::thread([this, &p] {
        while (!quit_) {
            long kib = p.rss_kib();
            // A separate load and store suffice, as the sampling thread is the sole writer.
            if (kib > peak_) peak_ = kib;
            sleep_ms(20);
        }
    });
}

long rss_watch::stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    // Still -1 when no sample was taken.
    return peak_;
}

}  // namespace tarvelin_test
