/*
 * Spawns the program under test, plays the device on its COM side and checks that it ends as
 * expected. Starting a bridge runs the program in a temporary directory, opens the FIFO pair it
 * makes there, waits for a ready text and then lets a thread collect the COM output. That thread
 * and the test share the collected bytes under one mutex, with a condition variable waking the
 * waits. Finishing closes the COM input and judges the exit status. The remaining helpers make
 * test data and describe mismatches in words.
 */
#include "e2e/harness.h"

#include <errno.h>
#include <ftw.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "support/certs.h"

namespace tarvelin_test {

const char* bridge_exe() { return TARVELIN_EXE; }

// ---- temp_dir ----

temp_dir::temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarvelin-e2e-XXXXXX";
    // mkdtemp writes the generated name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // On failure path_ stays empty, which the destructor takes as nothing to remove.
    if (mkdtemp(buf.data())) path_ = buf.data();
}

temp_dir::~temp_dir() {
    if (path_.empty()) return;
    // FTW_DEPTH visits contents before their directory, since remove fails on one that is not
    // empty. FTW_PHYS removes symbolic links themselves instead of following them.
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// ---- com_side ----

com_side::~com_side() {
    {
        // The lock must be released before the join: collect takes the same mutex to read stop_,
        // and holding it here would deadlock.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
}

int com_side::open(const std::string& path, int timeout_ms) { return fifo.open_existing(path, timeout_ms); }

void com_side::start_collect() {
    // A repeated call leaves the running collector alone.
    if (!reader_.joinable()) reader_ = std::thread(&com_side::collect, this);
}

void com_side::collect() {
    std::vector<char> buf(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) return;
        }
        int fd = fifo.read_fd();
        if (fd < 0) return;
        // Short polls, so that the destructor is never kept waiting.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = read(fd, buf.data(), buf.size());
        // Nothing to read after all, or a signal; neither means the stream has ended.
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) return;  // the program closed its end
        // Taken after the read, so tests can look at the data while this thread waits for input.
        std::lock_guard<std::mutex> lock(mu_);
        got_.append(buf.data(), size_t(r));
        cv_.notify_all();
    }
}

std::string com_side::data() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, because the collector may append as soon as the lock is gone.
    return got_;
}

size_t com_side::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
}

bool com_side::wait_for(const std::string& text, int timeout_ms, size_t times) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts from the beginning of all collected bytes, so text that came before the call
    // satisfies it. To wait for a new occurrence, pass the earlier count plus one.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_of(got_, text) >= times; });
}

bool com_side::wait_size(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
}

// ---- bridge ----

void bridge::install_cert() {
    // The set lands in the working directory, "brantlow.pem" among it.
    ASSERT_TRUE(make_cert_set(dir.path(), &certs));
}

bool bridge::start(const std::vector<std::string>& args, const std::string& ready) {
    std::vector<std::string> all = args;
    // Remembered for finish, which has to pick the matching kind of connection to wake the
    // program.
    for (const auto& a : args) udp = udp || a == "-u" || a == "--udp";
    all.push_back("-I");
    all.push_back(dir.file("com"));
    if (!wrapper.empty()) {
        // wrapper[0] is the command; its other entries come first among the arguments, then the
        // program's path, then the program's own arguments.
        std::vector<std::string> wrapped(wrapper.begin() + 1, wrapper.end());
        wrapped.push_back(bridge_exe());
        wrapped.insert(wrapped.end(), all.begin(), all.end());
        if (proc.start(wrapper[0], wrapped, dir.path()) != 0) return false;
    } else if (proc.start(bridge_exe(), all, dir.path()) != 0) {
        return false;
    }
    // Possible only after the spawn, since the program creates the pair.
    if (com.open(dir.file("com"), kWait) != 0) return false;
    if (!ready.empty() && !proc.wait_out(ready, kWait)) return false;
    // Last, because the program must have opened its write end by then.
    if (collect) com.start_collect();
    return true;
}

bool bridge::start_server(const std::vector<std::string>& extra) {
    port = free_tcp_port();
    std::vector<std::string> args = extra;
    args.push_back("-lp");
    args.push_back(std::to_string(port));
    // The blank line at the end is part of the match, so this returns once the whole banner is
    // out.
    return start(args, ":: waiting for client connection...\n\n");
}

void bridge::finish() {
    // Makes a second call harmless, such as the destructor's after an explicit finish, and skips a
    // bridge that was not spawned.
    if (finished_ || proc.pid() <= 0) return;
    finished_ = true;
    com.close_write();
    int st = 0;
    // Allows 100 ms for an end without help, and makes the visit only when there is a port to
    // connect to.
    if (proc.running() && !proc.wait_exit(100, &st) && port > 0) {
        // The COM thread reads only while some connection is served; one
        // short visit wakes it to find the end of file.
        if (udp) {
            udp_peer p;
            if (p.open()) p.send_to(port, "!");
        } else {
            stream s;
            if (s.connect(port, 2000)) s.send_all("!", 1000);
        }
    }
    bool ended = proc.wait_exit(kWait, &st);
    // An EXPECT, as this also runs in the destructor: it records the failure and carries on. `st`
    // is looked at only if the program ended.
    EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == end_status)
        << "the program did not end with status " << end_status << " (status " << st << ")\n"
        << describe();
}

bool bridge::connect_ready(stream& s, const std::string& hello) {
    // Counted before connecting, so that an equal greeting from an earlier client is not taken for
    // this one.
    size_t seen = count_of(com.data(), hello);
    return s.connect(port, kWait) && s.send_all(hello, kWait) && com.wait_for(hello, kWait, seen + 1);
}

// ---- data ----

std::string tagged_bytes(int id, size_t n) {
    std::string s(n, '\0');
    // Five bits of sender, three of position: byte 10 of client 5 is (5 << 3) | 2 = 42. An id of
    // 32 would no longer fit in the byte.
    for (size_t i = 0; i < n; ++i) s[i] = char((id << 3) | int(i & 7));
    return s;
}

std::string check_tagged_counts(const std::string& mixed, const std::vector<size_t>& want) {
    // A byte shifted right by 3 is at most 31, so 32 counters cover every possible id.
    std::vector<size_t> seen(32, 0);
    for (size_t at = 0; at < mixed.size(); ++at) {
        int b = uint8_t(mixed[at]);
        size_t id = size_t(b >> 3);
        if (id >= want.size() || want[id] == 0)
            return "byte " + std::to_string(at) + " names no sender: " + std::to_string(b);
        size_t& k = seen[id];
        // k is how many bytes this sender has had so far, and its low three bits must equal the
        // byte's. After 10 bytes from sender 5, the next must be 42. A gap of exactly 8 keeps the
        // bits in step and shows only in the totals below.
        if (int(k & 7) != (b & 7))
            return "sender " + std::to_string(id) + ": byte " + std::to_string(k) + " out of order (at " +
                   std::to_string(at) + ")";
        ++k;
    }
    for (size_t id = 0; id < want.size(); ++id) {
        if (want[id] != kAnyCount && seen[id] != want[id])
            return "sender " + std::to_string(id) + ": " + std::to_string(seen[id]) + " bytes of " +
                   std::to_string(want[id]);
    }
    return std::string();
}

std::string check_tagged(const std::string& mixed, int clients, size_t n) {
    // Up to 32 clients, the number of ids the tag can hold.
    return check_tagged_counts(mixed, std::vector<size_t>(size_t(clients), n));
}

std::string random_bytes(size_t n, unsigned seed) {
    // The C++ standard fixes this generator's output, so a seed gives the same bytes on each
    // platform.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(gen() & 0xFF);
    return s;
}

std::string first_difference(const std::string& want, const std::string& got) {
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    // If one string is a prefix of the other, i is the shorter length: "abc" against "ab" reports
    // 2.
    if (i == want.size() && i == got.size()) return "equal";
    return "sizes " + std::to_string(want.size()) + " wanted, " + std::to_string(got.size()) +
           " got; first difference at " + std::to_string(i);
}

std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Passes both memory BIOs to `ssl`, so SSL_free releases them and no BIO_free is needed.
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants to read: the ClientHello is in `out`
    std::string hello;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) hello.append(buf, size_t(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

}  // namespace tarvelin_test

namespace tarvelin_test {

::testing::AssertionResult next_bytes(stream& s, const std::string& want, int timeout_ms) {
    std::string got;
    // Too few bytes and wrong bytes fail with different messages; this one shows what did arrive.
    if (!s.recv_exact(got, want.size(), timeout_ms))
        return ::testing::AssertionFailure() << "wanted \"" << want << "\", got only \"" << got << "\"";
    if (got != want) return ::testing::AssertionFailure() << "wanted \"" << want << "\", got \"" << got << "\"";
    return ::testing::AssertionSuccess();
}

}  // namespace tarvelin_test
