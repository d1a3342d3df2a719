#include "scenarios.h"

#include "io.h"
#include "pattern.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int io_timeout_ms = 15000;       // a stalled side fails the run
constexpr int start_timeout_ms = 10000;    // bridge start, FIFO meeting, hello
constexpr std::size_t com_chunk = 65536;   // COM writes: one pipe buffer
constexpr std::size_t net_chunk = 262144;  // socket writes of the generator
constexpr std::size_t recv_buf = 262144;
constexpr double MiB = 1024.0 * 1024.0;
constexpr double GiB = MiB * 1024.0;
// What each client sends first. The colon tells it from the start of an
// HTTP request line at once: a bridge need not hold it back as one.
char const hello_token[9] = "TVB:HELO";

// First error of a run; later ones are consequences.
class Errors {
public:
    void set(std::string const& e) {
        std::lock_guard<std::mutex> g(m);
        if (first.empty()) first = e;
        abort = true;
    }
    std::string get() {
        std::lock_guard<std::mutex> g(m);
        return first;
    }
    std::atomic<bool> abort{false};

private:
    std::mutex m;
    std::string first;
};

// The counters that the preloaded library keeps, mapped read-only.
class AllocCounter {
public:
    ~AllocCounter() {
        if (p) munmap(const_cast<std::uint64_t*>(p), 16);
    }
    bool map(std::string const& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        void* v = mmap(nullptr, 16, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (v == MAP_FAILED) return false;
        p = static_cast<std::uint64_t const*>(v);
        return true;
    }
    std::uint64_t calls() const { return p ? __atomic_load_n(&p[0], __ATOMIC_RELAXED) : 0; }

private:
    std::uint64_t const* p = nullptr;
};

// Connects n clients and has each send the hello; returns once the COM side
// has all n hellos, which proves that every connection is being served.
// -2 when the bridge does not speak the kind of client asked for.
int connect_clients(SSL_CTX* ctx, Launch& l, NetKind net, int n, std::vector<std::unique_ptr<Conn>>& conns,
                    std::string& err) {
    for (int i = 0; i < n; i++) {
        auto c = std::make_unique<Conn>();
        if (c->open(l.port, net, ctx, start_timeout_ms) != 0 || c->send_msg(hello_token, 8) != 0) {
            err = c->na ? c->error : "client " + std::to_string(i) + ": " + c->error;
            return c->na ? -2 : -1;
        }
        conns.push_back(std::move(c));
    }
    return 0;
}

int read_hellos(Launch& l, int n, std::string& err) {
    std::vector<char> got(static_cast<std::size_t>(8 * n));
    if (read_exact(l.com.rfd, got.data(), got.size(), start_timeout_ms) != 0) {
        err = std::string("hello did not reach the COM side: ") + strerror(errno);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        if (std::memcmp(got.data() + 8 * i, hello_token, 8) != 0) {
            err = "the COM side got something other than the hellos";
            return -1;
        }
    }
    return 0;
}

// Writes bytes of the pattern to fd; with a deadline (monotonic seconds,
// 0 for none) it stops there quietly, as far as it came.
void write_stream(int fd, std::uint64_t bytes, std::size_t chunk, Errors& errs, double deadline = 0,
                  Stream stream = Stream::plain) {
    Pattern const& pat = Pattern::get(stream);
    std::uint64_t pos = 0;
    while (pos < bytes && !errs.abort) {
        std::size_t k = bytes - pos < chunk ? static_cast<std::size_t>(bytes - pos) : chunk;
        int wait_ms = io_timeout_ms;
        if (deadline > 0) wait_ms = std::clamp(static_cast<int>((deadline - now_s()) * 1000), 1, io_timeout_ms);
        if (write_all(fd, pat.at(pos), k, wait_ms) != 0) {
            if (deadline > 0 && errno == ETIMEDOUT && now_s() >= deadline) return;
            errs.set(std::string("COM write: ") + strerror(errno));
            return;
        }
        pos += k;
    }
}

std::vector<Conn*> ptrs(std::vector<std::unique_ptr<Conn>> const& conns) {
    std::vector<Conn*> v;
    for (auto const& c : conns) v.push_back(c.get());
    return v;
}

struct Marks {
    std::uint64_t lo = 0, hi = 0;    // stream offsets where the steady state starts and ends
    std::uint64_t warm = 0;          // offset of the RSS sample before the long part
    AllocCounter* allocs = nullptr;  // read at lo and hi when set
    Launch const* launch = nullptr;  // the bridge, for the RSS sample
    Stream stream = Stream::plain;   // what the COM side sends
    std::uint64_t calls_lo = 0, calls_hi = 0;
    double rss_warm_kib = 0;
};

// One client's share of a COM -> clients transfer.
struct Reader {
    Conn* conn = nullptr;
    std::uint64_t got = 0;  // bytes checked
    double end = 0;         // when the last of them came
};

// Reads one client's stream and checks it; client 0 also takes the samples.
// Once stop is set, a failing read is the generator's own doing, not an error.
void read_client(Reader& rd, std::uint64_t bytes, Stream stream, Marks* marks, std::atomic<bool> const& stop,
                 std::atomic<int>& done, Errors& errs) {
    Conn& c = *rd.conn;
    std::vector<char> buf(recv_buf);
    Checker chk;
    chk.stream = stream;
    bool lo_done = false, hi_done = false, warm_done = false;
    while (chk.pos < bytes && !errs.abort) {
        std::size_t cap = bytes - chk.pos < buf.size() ? static_cast<std::size_t>(bytes - chk.pos) : buf.size();
        std::int64_t r = c.recv(buf.data(), cap);
        if (r <= 0) {
            if (!stop)
                errs.set("client read at " + std::to_string(chk.pos) + ": " + (r == 0 ? "end of stream" : c.error));
            break;
        }
        chk.feed(buf.data(), static_cast<std::size_t>(r));
        if (chk.bad) {
            errs.set("client got a wrong byte at offset " + std::to_string(chk.bad_at));
            break;
        }
        rd.got = chk.pos;
        rd.end = now_s();
        if (marks) {
            if (!warm_done && chk.pos >= marks->warm) {
                warm_done = true;
                marks->rss_warm_kib = sample_launch(*marks->launch).rss_kib;
            }
            if (marks->allocs && !lo_done && chk.pos >= marks->lo) {
                lo_done = true;
                marks->calls_lo = marks->allocs->calls();
            }
            if (marks->allocs && !hi_done && chk.pos >= marks->hi) {
                hi_done = true;
                marks->calls_hi = marks->allocs->calls();
            }
        }
    }
    done++;
}

// COM side -> every client; fills the rates of r and returns the bytes
// delivered. With limit_s the transfer is cut after that many seconds and
// measured as far as it came (r.timed_out); the clients' connections are
// shut down then, so they serve no further transfer.
std::uint64_t com_to_net(Launch& l, std::vector<Conn*> const& conns, std::uint64_t bytes, Marks& marks, Result& r,
                         Errors& errs, double limit_s = 0) {
    std::vector<Reader> rds(conns.size());
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    double t0 = now_s();
    double deadline = limit_s > 0 ? t0 + limit_s : 0;
    for (std::size_t i = 0; i < conns.size(); i++) {
        rds[i].conn = conns[i];
        threads.emplace_back(read_client, std::ref(rds[i]), bytes, marks.stream, i == 0 ? &marks : nullptr,
                             std::cref(stop), std::ref(done), std::ref(errs));
    }
    write_stream(l.com.wfd, bytes, com_chunk, errs, deadline, marks.stream);
    int const n = static_cast<int>(conns.size());
    while (deadline > 0 && done < n && now_s() < deadline && !errs.abort) {
        sleep_ms(2);
    }
    if (deadline > 0 && done < n) {
        stop = true;
        r.timed_out = !errs.abort;
        for (Conn* c : conns) shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
    if (errs.abort) return 0;
    double last = t0;
    std::uint64_t total = 0, least = bytes;
    for (auto const& rd : rds) {
        last = std::max(last, rd.end);
        total += rd.got;
        least = std::min(least, rd.got);
    }
    if (r.timed_out) last = deadline;
    if (last <= t0) last = t0 + 1e-6;
    r.mbps = static_cast<double>(total) / (last - t0) / 1e6;
    r.slow_mbps = static_cast<double>(least) / (last - t0) / 1e6;
    return total;
}

bool log_has(std::string const& path, char const* text) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s.find(text) != std::string::npos;
}

// Reads what the client that never read was given, for at most a few
// seconds: it must be a clean prefix of the stream. Fills r.cut and
// r.stalled_mib.
void drain_stalled(Conn& c, Result& r, Errors& errs) {
    timeval tv{0, 300000};  // no byte for this long: the bridge keeps it open
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buf(recv_buf);
    Checker chk;
    double end = now_s() + 5;
    while (now_s() < end) {
        errno = 0;
        std::int64_t n = c.recv(buf.data(), buf.size());
        if (n <= 0) {
            r.cut = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        chk.feed(buf.data(), static_cast<std::size_t>(n));
        if (chk.bad) {
            errs.set("the stalled client got a gap or a wrong byte at offset " + std::to_string(chk.bad_at));
            return;
        }
    }
    r.stalled_mib = static_cast<double>(chk.pos) / MiB;
}

// One client alone, then all c.clients, then the one alone again: the gain
// of serving several at once, all rates from the same bridge process. u0 is
// moved so that the CPU counted is that of the fan-out.
std::uint64_t one_then_all(SSL_CTX* ctx, Launch& l, Case const& c, std::vector<std::unique_ptr<Conn>>& conns,
                           Marks& marks, Result& r, Usage& u0, Errors& errs) {
    Result one;
    Marks none;
    none.launch = marks.launch;
    com_to_net(l, ptrs(conns), c.base_bytes, none, one, errs);
    std::string err;
    if (!errs.abort &&
        (connect_clients(ctx, l, c.net, c.clients - 1, conns, err) != 0 || read_hellos(l, c.clients - 1, err) != 0)) {
        errs.set(err);
    }
    if (errs.abort) return 0;
    u0 = sample_launch(l);
    std::uint64_t moved = com_to_net(l, ptrs(conns), c.bytes, marks, r, errs);
    Usage u1 = sample_launch(l);
    // The lone client once more, so that a drift of the machine's speed
    // during the run weighs on both sides of the ratio alike.
    conns.resize(1);
    Result again;
    if (!errs.abort) com_to_net(l, ptrs(conns), c.base_bytes, none, again, errs);
    u0.cpu_s += sample_launch(l).cpu_s - u1.cpu_s;  // CPU of the fan-out only
    r.base_mbps = (one.mbps + again.mbps) / 2;
    r.ratio = r.base_mbps > 0 ? r.mbps / r.base_mbps : 0;
    return moved;
}

// The readers alone, then the same readers beside a client that connected,
// was served (its hello reached the COM side) and never reads. The second
// transfer may take at most 2 s + 3 times the first: a bridge that lets the
// stalled client hold everyone shows a rate near zero instead of a hang.
std::uint64_t stall_beside(SSL_CTX* ctx, Launch& l, Case const& c, std::vector<std::unique_ptr<Conn>>& conns,
                           Marks& marks, Result& r, Usage& u0, Errors& errs) {
    Result alone;
    Marks none;
    none.launch = marks.launch;
    double t = now_s();
    com_to_net(l, ptrs(conns), c.bytes, none, alone, errs);
    double took = now_s() - t;
    std::vector<std::unique_ptr<Conn>> stalled;
    std::string err;
    if (!errs.abort && (connect_clients(ctx, l, c.net, 1, stalled, err) != 0 || read_hellos(l, 1, err) != 0))
        errs.set(err);
    if (errs.abort) return 0;
    u0 = sample_launch(l);
    double limit = 2 + 3 * took;
    // When the bridge said it cut the stalled client, from the start of the
    // transfer (its FIN waits behind the bytes it never read, so the log is
    // the only witness).
    double t0 = now_s();
    std::atomic<bool> over{false};
    std::thread watch([&] {
        while (!over && now_s() < t0 + limit) {
            if (log_has(l.log, "fell behind")) {
                r.cut_ms = (now_s() - t0) * 1000;
                return;
            }
            sleep_ms(5);
        }
    });
    std::uint64_t moved = com_to_net(l, ptrs(conns), c.bytes, marks, r, errs, limit);
    over = true;
    watch.join();
    r.base_mbps = alone.mbps;
    r.ratio = alone.mbps > 0 ? r.mbps / alone.mbps : 0;
    if (!errs.abort) drain_stalled(*stalled[0], r, errs);
    r.cut_line = log_has(l.log, "fell behind");
    return moved;
}

// The readers alone, beside a client that connects every 0.6 s, is served
// and never reads (each of its connections stands at the bound), and alone
// again, so that a drift of the machine's speed weighs on both sides of the
// ratio alike.
std::uint64_t churn_beside(SSL_CTX* ctx, Launch& l, Case const& c, std::vector<std::unique_ptr<Conn>>& conns,
                           Marks& marks, Result& r, Usage& u0, Errors& errs) {
    Result alone, again;
    Marks none;
    none.launch = marks.launch;
    double t = now_s();
    com_to_net(l, ptrs(conns), c.bytes, none, alone, errs);
    double took = now_s() - t;
    if (errs.abort) return 0;
    std::atomic<bool> over{false};
    std::atomic<int> made{0};
    std::thread pest([&] {
        while (!over) {
            Conn p;
            if (p.open(l.port, c.net, ctx, start_timeout_ms) == 0) made++;
            for (int i = 0; i < 30 && !over; i++) sleep_ms(20);
        }
    });
    u0 = sample_launch(l);
    std::uint64_t moved = com_to_net(l, ptrs(conns), c.bytes, marks, r, errs, 2 + 3 * took);
    over = true;
    pest.join();
    r.churned = made;
    if (!errs.abort) com_to_net(l, ptrs(conns), c.bytes, none, again, errs);
    r.base_mbps = (alone.mbps + again.mbps) / 2;
    r.ratio = r.base_mbps > 0 ? r.mbps / r.base_mbps : 0;
    return moved;
}

// Client 0 -> COM side (in masked frames on WebSocket, as a browser sends).
void net_to_com(Launch& l, Conn& c, std::uint64_t bytes, Marks& marks, Result& r, Errors& errs) {
    double t0 = now_s();
    std::thread writer([&] {
        Pattern const& pat = Pattern::get();
        std::uint64_t pos = 0;
        while (pos < bytes && !errs.abort) {
            std::size_t k = bytes - pos < net_chunk ? static_cast<std::size_t>(bytes - pos) : net_chunk;
            if (c.send_msg(pat.at(pos), k) != 0) {
                errs.set("client write: " + c.error);
                return;
            }
            pos += k;
        }
    });
    std::vector<char> buf(recv_buf);
    Checker chk;
    bool lo_done = false, hi_done = false;
    while (chk.pos < bytes && !errs.abort) {
        std::size_t cap = bytes - chk.pos < buf.size() ? static_cast<std::size_t>(bytes - chk.pos) : buf.size();
        std::int64_t n = read_some(l.com.rfd, buf.data(), cap, io_timeout_ms);
        if (n <= 0) {
            errs.set("COM read at " + std::to_string(chk.pos) + ": " + (n == 0 ? "end of stream" : strerror(errno)));
            break;
        }
        chk.feed(buf.data(), static_cast<std::size_t>(n));
        if (chk.bad) {
            errs.set("COM side got a wrong byte at offset " + std::to_string(chk.bad_at));
            break;
        }
        if (marks.allocs && !lo_done && chk.pos >= marks.lo) {
            lo_done = true;
            marks.calls_lo = marks.allocs->calls();
        }
        if (marks.allocs && !hi_done && chk.pos >= marks.hi) {
            hi_done = true;
            marks.calls_hi = marks.allocs->calls();
        }
    }
    double t1 = now_s();
    writer.join();
    if (errs.abort) return;
    r.mbps = static_cast<double>(bytes) / (t1 - t0) / 1e6;
    r.slow_mbps = r.mbps;
}

// One client sends a burst that the COM side reads and checks.
void touch_from_client(Launch& l, Conn& c, Errors& errs) {
    constexpr std::size_t burst = 256 * 1024;
    if (c.send_all(Pattern::get().at(0), burst) != 0) {
        errs.set("client write: " + c.error);
        return;
    }
    std::vector<char> buf(burst);
    if (read_exact(l.com.rfd, buf.data(), burst, io_timeout_ms) != 0) {
        errs.set(std::string("COM read of a client burst: ") + strerror(errno));
        return;
    }
    Checker chk;
    chk.feed(buf.data(), burst);
    if (chk.bad) errs.set("COM side got a wrong byte of a client burst at " + std::to_string(chk.bad_at));
}

// 16-byte messages from client 0, echoed back by the COM side.
void round_trip(Launch& l, Conn& c, int messages, Result& r, Errors& errs) {
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buf[4096];
        while (!stop && !errs.abort) {
            std::int64_t n = read_some(l.com.rfd, buf, sizeof buf, 200);
            if (n < 0 && errno == ETIMEDOUT) continue;
            if (n <= 0 || write_all(l.com.wfd, buf, static_cast<std::size_t>(n), io_timeout_ms) != 0) {
                if (!stop) errs.set("COM echo failed");
                return;
            }
        }
    });
    Pattern const& pat = Pattern::get();
    int const warmup = messages / 20;
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(messages));
    char back[16];
    for (int i = 0; i < messages + warmup && !errs.abort; i++) {
        char const* msg = pat.at(static_cast<std::uint64_t>(i) * 16);
        double t0 = now_s();
        if (c.send_msg(msg, 16) != 0) {
            errs.set("client write: " + c.error);
            break;
        }
        std::size_t got = 0;
        while (got < 16) {
            std::int64_t n = c.recv(back + got, 16 - got);
            if (n <= 0) {
                errs.set("client read: " + (n == 0 ? std::string("end of stream") : c.error));
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (errs.abort) break;
        if (std::memcmp(back, msg, 16) != 0) {
            errs.set("round trip " + std::to_string(i) + " came back changed");
            break;
        }
        if (i >= warmup) us.push_back((now_s() - t0) * 1e6);
    }
    stop = true;
    echo.join();
    if (errs.abort) return;
    std::sort(us.begin(), us.end());
    r.rtt_med_us = us[us.size() / 2];
    r.rtt_p99_us = us[us.size() * 99 / 100];
}

}  // namespace

namespace {

// tarvelin runs with its default bound and record size.
std::uint64_t ring_of(Bridge b) { return b == Bridge::tarvelin ? tarvelin_ring_bytes(4u << 20, 1u << 16) : 0; }

}  // namespace

Result run_case(Env& env, Bridge b, Case const& c) {
    Result r;
    double started = now_s();
    if (started > env.deadline) {
        r.error = "skipped: time budget used up";
        return r;
    }
    Launch l;
    if (launch(env, b, c.medium, c.net, c.forward, c.allocs, l) != 0) {
        r.error = l.error;
        return r;
    }
    Errors errs;
    SSL_CTX* ctx = c.aes_only ? env.client_ctx_aes : env.client_ctx;
    AllocCounter counter;
    if (c.allocs && !counter.map(l.alloc_file)) errs.set("cannot map the allocation counters");

    // The bridge may open its COM side before or after it listens, or only
    // once a client came (socat, ser2net, websockify): meet it on a thread.
    int com_rc = -1;
    std::thread opener([&] { com_rc = l.com.open(start_timeout_ms); });
    if (!errs.abort && !wait_listening(l.port, start_timeout_ms)) errs.set("the bridge did not listen");
    std::vector<std::unique_ptr<Conn>> conns;
    std::string err;
    Marks marks;
    marks.launch = &l;
    marks.stream = c.stream;
    if (c.allocs) marks.allocs = &counter;
    if (!errs.abort && c.flow == Flow::memory) {
        sleep_ms(200);  // let it settle: idle means after start-up
        r.rss_idle_mib = sample_launch(l).rss_kib / 1024.0;
        r.mem_idle = mem_parts(l.child.pid, ring_of(b));
    }
    int first = 1;
    if (c.flow == Flow::memory || c.flow == Flow::com_to_net) first = c.clients;
    if (c.flow == Flow::stall || c.flow == Flow::churn) first = c.clients - 1;
    if (!errs.abort) {
        int rc = connect_clients(ctx, l, c.net, first, conns, err);
        if (rc != 0) errs.set(err);
        r.na = rc == -2;
    }
    opener.join();
    if (!errs.abort && com_rc != 0) errs.set(l.com.error);
    if (!errs.abort && read_hellos(l, first, err) != 0) errs.set(err);

    if (!errs.abort && c.flow == Flow::memory) {
        // Every buffer the clients can make the bridge touch, touched: each
        // client sends a burst to the COM side, and the COM side one to all.
        Marks none;
        none.launch = &l;
        for (std::size_t i = 0; i < conns.size() && !errs.abort; i++) {
            touch_from_client(l, *conns[i], errs);
        }
        Result scratch;
        if (!errs.abort) com_to_net(l, ptrs(conns), 1 << 20, none, scratch, errs);
        r.rss_clients_mib = sample_launch(l).rss_kib / 1024.0;
        r.mem_clients = mem_parts(l.child.pid, ring_of(b));
        // The long transfer goes to one fresh client; a bridge that serves
        // only one connection in its life (socat) keeps the first.
        if (c.clients > 1) {
            conns.clear();
            if (connect_clients(ctx, l, c.net, 1, conns, err) != 0 || read_hellos(l, 1, err) != 0) errs.set(err);
        }
    }
    if (!conns.empty() && conns[0]->ssl) r.cipher = SSL_get_cipher_name(conns[0]->ssl);
    std::uint64_t moved = c.bytes * static_cast<std::uint64_t>(conns.size());
    Usage u0 = sample_launch(l);
    if (!errs.abort) {
        marks.lo = std::min<std::uint64_t>(64ull << 20, c.bytes / 8);
        marks.hi = c.bytes - marks.lo;
        marks.warm = std::min<std::uint64_t>(16ull << 20, c.bytes / 8);
        switch (c.flow) {
        case Flow::com_to_net:
        case Flow::memory: com_to_net(l, ptrs(conns), c.bytes, marks, r, errs); break;
        case Flow::one_then_all: moved = one_then_all(ctx, l, c, conns, marks, r, u0, errs); break;
        case Flow::stall: moved = stall_beside(ctx, l, c, conns, marks, r, u0, errs); break;
        case Flow::churn: moved = churn_beside(ctx, l, c, conns, marks, r, u0, errs); break;
        case Flow::net_to_com: net_to_com(l, *conns[0], c.bytes, marks, r, errs); break;
        case Flow::round_trip:
            round_trip(l, *conns[0], c.messages, r, errs);
            moved = static_cast<std::uint64_t>(c.messages) * 32;
            break;
        case Flow::mqtt: errs.set("the MQTT case runs in run_mqtt"); break;
        }
    }
    Usage u1 = sample_launch(l);
    if (!errs.abort) {
        if (moved > 0) r.cpu_s_per_gib = (u1.cpu_s - u0.cpu_s) / (static_cast<double>(moved) / GiB);
        r.hwm_mib = u1.hwm_kib / 1024.0;
        r.rss_end_mib = u1.rss_kib / 1024.0;
        r.rss_warm_mib = marks.rss_warm_kib / 1024.0;
        if (c.allocs && marks.calls_hi >= marks.calls_lo && marks.hi > marks.lo) {
            r.allocs_per_mib =
                static_cast<double>(marks.calls_hi - marks.calls_lo) / (static_cast<double>(marks.hi - marks.lo) / MiB);
        }
    }
    if (!errs.abort && (!l.child.alive() || (l.helper.pid > 0 && !l.helper.alive())))
        errs.set("the bridge ended during the run");
    conns.clear();
    l.child.stop();
    l.helper.stop();
    r.error = errs.get();
    if (r.na) {
        r.seconds = now_s() - started;
        return r;
    }
    // A reader that the bridge cut off as too slow is a healthy client lost.
    if (r.error.find("end of stream") != std::string::npos && log_has(l.log, "fell behind")) {
        r.error = "a reading client was cut off as fallen behind; " + r.error;
    }
    if (!r.error.empty()) r.error += "  [log: " + log_tail(l.log) + "]";
    r.ok = r.error.empty();
    r.seconds = now_s() - started;
    return r;
}

namespace {

int tcp_pair(int& a, int& b) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (ls >= 0) close(ls);
        return -1;
    }
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0 || connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(ls);
        return -1;
    }
    b = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    close(ls);
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{io_timeout_ms / 1000, 0};
    for (int s : {a, b}) {
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return b < 0 ? -1 : 0;
}

}  // namespace

Result run_raw(Env& env, Raw kind, std::uint64_t bytes, int messages) {
    if (kind == Raw::modbus_rtu || kind == Raw::modbus_gateway)
        return run_modbus(env, kind == Raw::modbus_gateway, messages);
    Result r;
    double started = now_s();
    if (started > env.deadline) {
        r.error = "skipped: time budget used up";
        return r;
    }
    Errors errs;
    Pattern const& pat = Pattern::get();
    if (kind == Raw::fifo || kind == Raw::pty) {
        int rd = -1, wr = -1;
        ComSide pty;
        if (kind == Raw::pty) {
            // The master writes, the raw slave reads: what a serial-path bridge gets at best.
            if (pty.prepare(ComKind::pty, "") != 0) {
                r.error = pty.error;
                return r;
            }
            wr = dup(pty.wfd);
            rd = open(pty.device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            set_nonblock(wr, true);
        } else {
            std::string path = env.work + "/raw" + std::to_string(++env.run_no);
            if (mkfifo(path.c_str(), 0600) != 0) {
                r.error = "mkfifo failed";
                return r;
            }
            rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            wr = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            unlink(path.c_str());
        }
        if (rd < 0 || wr < 0) {
            r.error = "FIFO open failed";
            return r;
        }
        double t0 = now_s();
        std::thread w([&] { write_stream(wr, bytes, com_chunk, errs); });
        std::vector<char> buf(recv_buf);
        Checker chk;
        while (chk.pos < bytes && !errs.abort) {
            std::int64_t n = read_some(rd, buf.data(), buf.size(), io_timeout_ms);
            if (n <= 0) {
                errs.set("FIFO read failed");
                break;
            }
            chk.feed(buf.data(), static_cast<std::size_t>(n));
        }
        double t1 = now_s();
        w.join();
        close(rd);
        close(wr);
        if (chk.bad) errs.set("FIFO bytes differ");
        r.mbps = static_cast<double>(bytes) / (t1 - t0) / 1e6;
    } else {
        int a = -1, b = -1;
        if (tcp_pair(a, b) != 0) {
            r.error = "loopback connection failed";
            return r;
        }
        Conn client, server;
        client.fd = a;
        server.fd = b;
        if (kind == Raw::tls) {
            server.ssl = SSL_new(env.server_ctx);
            client.ssl = SSL_new(env.client_ctx);
            SSL_set_fd(server.ssl, b);
            SSL_set_fd(client.ssl, a);
            int src = 0;
            std::thread hs([&] { src = SSL_accept(server.ssl); });
            int crc = SSL_connect(client.ssl);
            hs.join();
            if (src != 1 || crc != 1) errs.set("loopback TLS handshake failed");
        }
        double t0 = now_s();
        if (kind == Raw::rtt) {
            std::thread echo([&] {
                char buf[16];
                for (int i = 0; i < messages && !errs.abort; i++) {
                    std::size_t got = 0;
                    while (got < 16) {
                        std::int64_t n = server.recv(buf + got, 16 - got);
                        if (n <= 0) {
                            errs.set("echo read failed");
                            return;
                        }
                        got += static_cast<std::size_t>(n);
                    }
                    if (server.send_all(buf, 16) != 0) {
                        errs.set("echo write failed");
                        return;
                    }
                }
            });
            std::vector<double> us;
            char back[16];
            for (int i = 0; i < messages && !errs.abort; i++) {
                char const* msg = pat.at(static_cast<std::uint64_t>(i) * 16);
                double s = now_s();
                std::size_t got = 0;
                if (client.send_all(msg, 16) != 0) {
                    errs.set("client write failed");
                    break;
                }
                while (got < 16) {
                    std::int64_t n = client.recv(back + got, 16 - got);
                    if (n <= 0) {
                        errs.set("client read failed");
                        break;
                    }
                    got += static_cast<std::size_t>(n);
                }
                if (errs.abort) break;
                if (std::memcmp(back, msg, 16) != 0) errs.set("round trip came back changed");
                if (i >= messages / 20) us.push_back((now_s() - s) * 1e6);
            }
            echo.join();
            if (!errs.abort) {
                std::sort(us.begin(), us.end());
                r.rtt_med_us = us[us.size() / 2];
                r.rtt_p99_us = us[us.size() * 99 / 100];
            }
        } else if (!errs.abort) {
            std::thread w([&] {
                std::uint64_t pos = 0;
                while (pos < bytes && !errs.abort) {
                    std::size_t k = bytes - pos < com_chunk ? static_cast<std::size_t>(bytes - pos) : com_chunk;
                    if (server.send_all(pat.at(pos), k) != 0) {
                        errs.set("loopback write failed: " + server.error);
                        return;
                    }
                    pos += k;
                }
            });
            std::vector<char> buf(recv_buf);
            Checker chk;
            while (chk.pos < bytes && !errs.abort) {
                std::int64_t n = client.recv(buf.data(), buf.size());
                if (n <= 0) {
                    errs.set("loopback read failed: " + client.error);
                    break;
                }
                chk.feed(buf.data(), static_cast<std::size_t>(n));
            }
            double t1 = now_s();
            w.join();
            if (chk.bad) errs.set("loopback bytes differ");
            r.mbps = static_cast<double>(bytes) / (t1 - t0) / 1e6;
        }
    }
    r.error = errs.get();
    r.ok = r.error.empty();
    r.seconds = now_s() - started;
    return r;
}
