/*
 * Measures how fast a bridge carries a FIFO stream into a mosquitto broker and on to many
 * subscribers. The broker, the bridge and a shell with the subscribers are started in that order,
 * and the first byte goes out only once the broker has logged the subscriptions. A writer thread
 * then feeds numbered lines into the COM side, while the calling thread polls one FIFO per
 * subscriber and gives the bytes to that subscriber's LineCheck. Rates and the delivered share
 * come from the checked lines, CPU time from samples before and after.
 */
#include "mqtt.h"

#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int start_timeout_ms = 20000;  // broker, bridge, 100 subscriptions
// Used twice: as the limit for a write into the COM side, and as the longest silence of all
// subscribers while the writer is still at work.
constexpr int io_timeout_ms = 15000;
constexpr int quiet_ms = 2000;  // no byte for this long after the last write: done
constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
char const topic[] = "bench/rx";

// The stream: lines of 64 bytes, the line's number in 16 hex digits, a
// blank, 46 letters that follow from the number, LF. The chain can carry
// only lines, and a subscriber can check any line it gets on its own.
constexpr std::size_t line_len = 64;

void make_line(std::uint64_t i, char* out) {
    static char const hex[] = "0123456789abcdef";
    for (int k = 0; k < 16; k++) out[k] = hex[(i >> (60 - 4 * k)) & 15];
    out[16] = ' ';
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t k = 17; k < line_len - 1; k++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[k] = static_cast<char>('a' + x % 26);
    }
    out[line_len - 1] = '\n';
}

// n excludes the LF, so a whole line has 63. The line is built again from the number read, so a
// damaged digit shows as well: the letters no longer fit it. When the result is false, i may hold
// a partial number.
bool parse_line(char const* p, std::size_t n, std::uint64_t& i) {
    if (n != line_len - 1) return false;
    i = 0;
    for (int k = 0; k < 16; k++) {
        char c = p[k];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        i = i << 4 | static_cast<std::uint64_t>(v);
    }
    char want[line_len];
    make_line(i, want);
    return std::memcmp(p, want, line_len - 1) == 0;
}

// One subscriber's output. A message the bridge dropped (it never waits
// for the broker) leaves a gap: the line broken there must be followed by
// a later one than the line before it. Anything else is a fault.
struct LineCheck {
    // Bytes behind the last LF, kept until a later read completes the line.
    std::string part;
    std::uint64_t good = 0;  // bytes of whole, right lines
    std::int64_t last = -1;  // number of the last right line
    bool broken = false;     // a broken line waits for the gap behind it
    std::uint64_t faults = 0;
    double end = 0;

    // Reads cut the stream anywhere: if the first brings 100 bytes, one line is checked and 36
    // bytes wait in part. The erase comes after the loop, so the remaining bytes are moved down
    // once per read.
    void feed(char const* p, std::size_t n, double now) {
        part.append(p, n);
        std::size_t at = 0;
        for (std::size_t e; (e = part.find('\n', at)) != std::string::npos; at = e + 1) one(part.data() + at, e - at);
        part.erase(0, at);
        end = now;
    }
    void one(char const* p, std::size_t n) {
        std::uint64_t i = 0;
        if (!parse_line(p, n, i)) {
            // One gap joins the head of one line to the tail of another and so leaves a single
            // broken line. A second one with no right line between them is a fault.
            if (broken) faults++;
            broken = true;
            return;
        }
        auto si = static_cast<std::int64_t>(i);
        if (si <= last || (broken && si == last + 1)) faults++;
        broken = false;
        // Moves even after a fault, so one jump back does not turn the lines that follow it into
        // faults.
        last = si;
        good += line_len;
    }
};

void write_file(std::string const& path, std::string const& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A file that cannot be opened gives an empty string, so a log that does not exist yet counts as
// no match.
std::string read_file(std::string const& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return s;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Matches do not overlap. text must not be empty, or the search would stay at the same place.
std::size_t count_in(std::string const& path, std::string const& text) {
    std::string const s = read_file(path);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
}

bool wait_for(std::string const& path, std::string const& text, std::size_t times, int timeout_ms) {
    double until = now_s() + timeout_ms / 1000.0;
    while (count_in(path, text) < times) {
        if (now_s() > until) return false;
        sleep_ms(20);
    }
    return true;
}

}  // namespace

Result run_mqtt(Env& env, MqttTools const& tools, Bridge b, Case const& c) {
    Result r;
    double started = now_s();
    if (started > env.deadline) {
        r.error = "skipped: time budget used up";
        return r;
    }
    // Only what this bridge needs is checked: the publisher client is not used with tarvelin.
    for (std::string const* p : {&tools.broker, &tools.sub, b == Bridge::tarvelin ? &env.tarvelin : &tools.pub}) {
        if (p->empty() || access(p->c_str(), X_OK) != 0) {
            r.error = "not there: " + (p->empty() ? std::string("mosquitto") : *p);
            return r;
        }
    }
    std::string const dir = env.work + "/run" + std::to_string(++env.run_no);
    // A broker started as root reads and writes as the user it drops to.
    if (mkdir(dir.c_str(), 0755) != 0) {
        r.error = "mkdir " + dir + ": " + strerror(errno);
        return r;
    }
    Child broker, bridge, subs;
    ComSide com;
    std::vector<int> fds;
    // The log tail is read before the processes are stopped, so their shutdown does not push the
    // cause out of it. The broker stops last, and stop() does nothing for a Child that was not
    // started.
    auto fail = [&](std::string const& e, std::string const& log) {
        r.error = e + (log.empty() ? "" : "  [log: " + log_tail(log) + "]");
        subs.stop();
        bridge.stop();
        broker.stop();
        for (int fd : fds) close(fd);
        r.seconds = now_s() - started;
        return r;
    };
    int const port = free_port();
    std::string const url = "mqtt://127.0.0.1:" + std::to_string(port);
    std::string const broker_log = dir + "/broker.log";
    // No limit on what the broker queues for a subscriber: a message it
    // dropped would count against the bridge.
    write_file(dir + "/broker.conf",
               "listener " + std::to_string(port) +
                   " 127.0.0.1\nallow_anonymous true\n"
                   "persistence false\nmax_queued_messages 0\nmax_inflight_messages 0\nlog_dest stderr\n"
                   "log_type error\nlog_type subscribe\n");
    if (broker.start({tools.broker, "-c", dir + "/broker.conf"}, dir, broker_log, {}) != 0)
        return fail(broker.error, "");
    if (!wait_listening(port, start_timeout_ms)) return fail("the broker did not listen", broker_log);

    std::string const log = dir + "/bridge.log";
    if (com.prepare(b == Bridge::tarvelin ? ComKind::fifo_bridge_makes : ComKind::fifo_we_make, dir + "/com") != 0)
        return fail(com.error, "");
    // Cuts the last three characters, so bench/rx becomes bench. The subscribers use the full
    // topic, so tarvelin has to publish below this base.
    std::string const topic_base(topic, std::strlen(topic) - 3);
    std::vector<std::string> argv;
    if (b == Bridge::tarvelin) {
        argv = {env.tarvelin, "-lp",       std::to_string(free_port()),
                "-s",         "127.0.0.1", "-I",
                com.base,     "-E",        "-q",
                "--mqtt",     url,         "--mqtt-topic",
                topic_base};
    } else {
        // The chain never writes to the device; the shell holds that FIFO open.
        argv = {"/bin/sh", "-c",
                "exec 3>'" + com.read_path + "'; " + env.socat + " -u -b65536 OPEN:'" + com.write_path +
                    "',rdonly STDOUT | " + tools.pub + " -h 127.0.0.1 -p " + std::to_string(port) + " -t " + topic +
                    " -l"};
    }
    if (bridge.start(argv, b == Bridge::tarvelin ? env.plain_dir : dir, log, {}) != 0) return fail(bridge.error, "");
    if (com.open(start_timeout_ms) != 0) return fail(com.error, log);
    // The chain needs no such wait, as early bytes stay in its FIFO and pipe. tarvelin does not
    // wait for the broker, so it must be connected before the first write.
    if (b == Bridge::tarvelin && !wait_for(log, ":: mqtt: subscribed", 1, start_timeout_ms))
        return fail("the bridge did not connect to the broker", log);

    // The subscribers, each into a FIFO of its own; tarvelin's messages are
    // read blocks, so they go out as they are (-N), the chain's are lines.
    std::string script;
    for (int i = 0; i < c.clients; i++) {
        std::string const fifo = dir + "/sub" + std::to_string(i);
        if (mkfifo(fifo.c_str(), 0600) != 0) return fail("mkfifo: " + std::string(strerror(errno)), "");
        // Opening the read end without blocking succeeds before there is a writer. The shell's
        // redirection then finds a reader and does not hang.
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail("open " + fifo + ": " + strerror(errno), "");
        fds.push_back(fd);
        script += tools.sub + " -h 127.0.0.1 -p " + std::to_string(port) + " -t " + topic +
                  (b == Bridge::tarvelin ? " -N" : "") + " > " + fifo + " &\n";
    }
    // Keeps the shell alive as leader of the group while the subscribers run in the background.
    script += "wait\n";
    if (subs.start({"/bin/sh", "-c", script}, dir, dir + "/subs.log", {}) != 0) return fail(subs.error, "");
    if (!wait_for(broker_log, std::string(" 0 ") + topic, static_cast<std::size_t>(c.clients), start_timeout_ms))
        return fail("the subscribers did not all subscribe", broker_log);

    // A rest below one line is not sent: 1000 bytes give 15 lines, 960 bytes.
    std::uint64_t const lines = c.bytes / line_len;
    std::vector<LineCheck> checks(fds.size());
    std::atomic<bool> written{false};
    std::atomic<bool> write_failed{false};
    // Taken after the set-up, so start-up CPU stays out of the figure. For the chain the root is
    // the shell, and socat and the publisher are found as its descendants.
    Usage u0 = sample_tree(bridge.pid);
    double const t0 = now_s();
    // A write can block while the COM side is full, so it must not share a thread with the loop
    // that drains the subscribers.
    std::thread writer([&] {
        std::vector<char> chunk(1024 * line_len);
        std::uint64_t next = 0;
        while (next < lines) {
            std::uint64_t n = std::min<std::uint64_t>(lines - next, 1024);
            for (std::uint64_t k = 0; k < n; k++) make_line(next + k, chunk.data() + k * line_len);
            if (write_all(com.wfd, chunk.data(), n * line_len, io_timeout_ms) != 0) {
                write_failed = true;
                break;
            }
            next += n;
        }
        // Set after a failed write too, so the reading loop need not sit out the longer silence
        // limit.
        written = true;
    });
    std::vector<pollfd> pf(fds.size());
    std::vector<char> buf(262144);
    double last_byte = now_s();
    std::size_t open_fds = fds.size();
    for (;;) {
        // An ended subscriber has fd -1 here; poll skips negative descriptors and sets their
        // revents to 0.
        for (std::size_t i = 0; i < fds.size(); i++) pf[i] = {fds[i], POLLIN, 0};
        int k = poll(pf.data(), pf.size(), 100);
        double now = now_s();
        if (k > 0) {
            for (std::size_t i = 0; i < fds.size(); i++) {
                if (!(pf[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = read(fds[i], buf.data(), buf.size());
                if (n > 0) {
                    checks[i].feed(buf.data(), static_cast<std::size_t>(n), now);
                    last_byte = now;
                } else if (n == 0 && fds[i] >= 0 && (pf[i].revents & POLLHUP)) {
                    // A subscriber that ended: its FIFO is left alone from here on.
                    close(fds[i]);
                    fds[i] = -1;
                    open_fds--;
                }
            }
        }
        bool all =
            std::all_of(checks.begin(), checks.end(), [&](LineCheck const& x) { return x.good >= lines * line_len; });
        // The quiet rule ends runs with dropped messages, where good does not reach the full
        // amount.
        if (written && (all || now - last_byte > quiet_ms / 1000.0 || open_fds == 0)) break;
        if (!written && now - last_byte > io_timeout_ms / 1000.0) break;
    }
    writer.join();
    // The bridge must still run here, since its /proc entries go away with it.
    Usage u1 = sample_tree(bridge.pid);
    if (write_failed) return fail("COM write stalled", log);
    std::uint64_t total = 0, least = ~std::uint64_t{0};
    double end = t0;
    for (std::size_t i = 0; i < checks.size(); i++) {
        if (checks[i].faults > 0)
            return fail("subscriber " + std::to_string(i) + ": " + std::to_string(checks[i].faults) +
                            " lines broken or out of order",
                        log);
        total += checks[i].good;
        least = std::min(least, checks[i].good);
        end = std::max(end, checks[i].end);
    }
    if (total == 0) return fail("no subscriber got anything", log);
    // Ends with the last byte received, so the quiet wait is not counted. The lower bound keeps
    // the divisions below finite.
    double const span = std::max(end - t0, 1e-6);
    r.mbps = static_cast<double>(total) / span / 1e6;
    r.slow_mbps = static_cast<double>(least) / span / 1e6;
    r.delivered = static_cast<double>(least) / static_cast<double>(lines * line_len);
    // Per GiB written to the COM side, whatever the number of subscribers.
    r.cpu_s_per_gib = (u1.cpu_s - u0.cpu_s) / (static_cast<double>(lines * line_len) / GiB);
    r.hwm_mib = u1.hwm_kib / 1024.0;
    if (!bridge.alive()) return fail("the bridge ended during the run", log);
    subs.stop();
    bridge.stop();
    broker.stop();
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    r.ok = true;
    r.seconds = now_s() - started;
    return r;
}
