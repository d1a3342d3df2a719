// One client that stops reading costs the others nothing: the COM side and
// every healthy client keep going, and the stalled one is cut off once it
// is more than the backlog bound behind, after a clean prefix of the
// stream. Within the bound nobody loses a byte.

#include <algorithm>
#include <mutex>

#include "e2e/flow.h"
#include "support/cpu_hog.h"

namespace tarvelin_test {
namespace {

const std::vector<std::string> kSmallBacklog = {"--backlog", "262144"};
constexpr int kStallRcvbuf = 32 * 1024;

constexpr int kHealthyRcvbuf = 4 * 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The pace of the streams: far beyond any serial line, and yet slow enough
// that a reader which checks every byte keeps up on a loaded machine. (At
// full FIFO speed the bound is a few milliseconds of stream, and a healthy
// reader that misses that much processor time is rightly cut.)
constexpr uint64_t kRate = (kSanitized ? 32 : 64) * MiB;
// A healthy reader that checks every byte is not cut however slow it is:
// it sets the pace, and a sanitized one is slow. Its deadlines grow with it.
constexpr int kSlowdown = kSanitized ? 3 : 1;

// A plain reader with a large receive buffer, served and ready.
::testing::AssertionResult open_reader(bridge& b, stream& s, const std::string& hello) {
    if (!connect_with_buffer(s, b.port, kHealthyRcvbuf)) return ::testing::AssertionFailure() << "no connection";
    size_t seen = count_of(b.com.data(), hello);
    if (!s.send_all(hello, kWait) || !b.com.wait_for(hello, kWait, seen + 1))
        return ::testing::AssertionFailure() << "the greeting did not reach the COM side\n" << b.describe();
    return ::testing::AssertionSuccess();
}

enum class kind { raw, tls, ws };

// A client of `k` with a small receive buffer, served and ready: its
// greeting reached the COM side.
::testing::AssertionResult open_client(bridge& b, ws_client& c, kind k, const std::string& hello) {
    if (!connect_with_buffer(c.s, b.port, kStallRcvbuf)) return ::testing::AssertionFailure() << "no connection";
    if (k == kind::tls && !c.s.start_tls(kWait)) return ::testing::AssertionFailure() << "no TLS\n" << b.describe();
    if (k == kind::ws && !c.handshake(kWait)) return ::testing::AssertionFailure() << "no upgrade\n" << b.describe();
    size_t seen = count_of(b.com.data(), hello);
    bool sent = k == kind::ws ? c.send_binary(hello, kWait) : c.s.send_all(hello, kWait);
    if (!sent || !b.com.wait_for(hello, kWait, seen + 1))
        return ::testing::AssertionFailure() << "the greeting did not reach the COM side\n" << b.describe();
    return ::testing::AssertionSuccess();
}

struct stall_case {
    const char* name;
    std::vector<std::string> args;
    kind stalled;
    uint64_t stall_after;  // bytes the stalled client reads before it stops
    uint64_t total;        // the COM stream
};

class E2EStalledClient : public ::testing::TestWithParam<stall_case> {};

TEST_P(E2EStalledClient, IsCutAfterACleanPrefixAndTheOthersGetEverything) {
    const stall_case& c = GetParam();
    bridge b;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-E", "-N"});
    if (c.stalled == kind::tls) b.install_cert();
    if (c.stalled == kind::ws) args.push_back("-w");
    ASSERT_TRUE(b.start_server(args)) << b.describe();
    std::vector<ws_client> readers(3);
    for (size_t i = 0; i < readers.size(); ++i)
        ASSERT_TRUE(open_reader(b, readers[i].s, "reader-" + std::to_string(i)));
    ws_client stalled;
    ASSERT_TRUE(open_client(b, stalled, c.stalled, "stalled-one"));
    const int slot = slot_of(b.proc, stalled.s);
    ASSERT_GE(slot, 0) << b.describe();
    const size_t warnings = warning_lines(b.proc.out()).size();
    const long rss_before = b.proc.rss_kib();

    std::vector<pattern_reader> healthy(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) healthy[i].start(readers[i], false, 6 * kSlowdown * kWait);
    pattern_reader stalling;
    stalling.stop_at(c.stall_after);
    stalling.start(stalled, c.stalled == kind::ws, 6 * kWait);
    rss_watch rss;
    rss.start(b.proc);
    const uint64_t written = write_pattern(b.com.fifo.write_fd(), 0, c.total, 3 * kSlowdown * kWait, 10000, kRate);
    const long rss_peak = rss.stop();
    for (size_t i = 0; i < healthy.size(); ++i) EXPECT_EQ(healthy[i].finish(written, kWait), "") << "reader " << i;
    ASSERT_EQ(written, c.total) << "the COM writer was held after " << written << " bytes\n" << b.describe();

    EXPECT_TRUE(told_cut(b.proc, slot, warnings));
    stalling.stop();
    ASSERT_EQ(stalling.fault(), "");
    ASSERT_GE(stalling.received(), c.stall_after);
    uint64_t prefix = 0;
    EXPECT_EQ(drain_pattern(stalled, c.stalled == kind::ws, stalling.received(), kWait, &prefix), "");
    EXPECT_LT(prefix, written) << "the stalled client got everything: it was never behind";

    EXPECT_LT(rss_peak - rss_before, 48 * 1024) << "KiB of growth; before " << rss_before;
    if (!kSanitized) {
        EXPECT_LT(rss_peak, 64 * 1024) << "KiB";
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, E2EStalledClient,
    ::testing::Values(stall_case{"never_reads", kSmallBacklog, kind::raw, 0, 48 * MiB},
                      stall_case{"stops_mid_stream", kSmallBacklog, kind::raw, 1 * MiB, 48 * MiB},
                      stall_case{"tls_stops_mid_stream", kSmallBacklog, kind::tls, 1 * MiB, 48 * MiB},
                      stall_case{"ws_stops_mid_stream", kSmallBacklog, kind::ws, 1 * MiB, 48 * MiB},
                      stall_case{"default_backlog", {}, kind::raw, 0, 96 * MiB}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients that stay within the bound, next to one that reads at full speed.
class E2EWithinTheBound : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& backlog) {
        std::vector<std::string> args = backlog;
        args.insert(args.end(), {"-E", "-N"});
        ASSERT_TRUE(b.start_server(args)) << b.describe();
        ASSERT_TRUE(open_reader(b, fast.s, "fast"));
        ASSERT_TRUE(connect_with_buffer(other.s, b.port, kStallRcvbuf));
        ASSERT_TRUE(other.s.send_all("other", kWait));
        ASSERT_TRUE(b.com.wait_for("other")) << b.describe();
        warnings = warning_lines(b.proc.out()).size();
    }
    void expect_nobody_cut() {
        EXPECT_EQ(warning_lines(b.proc.out()).size(), warnings) << b.describe();
        EXPECT_EQ(b.proc.count_out(".fin  active"), 0u) << b.describe();
    }
    bridge b;
    ws_client fast, other;
    size_t warnings = 0;
};

TEST_F(E2EWithinTheBound, SlowSteadyReaderKeepsEveryByte) {
    start(kSmallBacklog);
    pattern_reader r_fast, r_slow;
    r_fast.start(fast, false, 3 * kWait);
    r_slow.start(other, false, 3 * kWait, 16 * KiB, 4);  // about 4 MB/s at best
    const uint64_t total = 6 * MiB;
    ASSERT_EQ(write_pattern(b.com.fifo.write_fd(), 0, total, 2 * kWait, 10000, 2 * MiB), total);
    EXPECT_EQ(r_fast.finish(total, kWait), "");
    EXPECT_EQ(r_slow.finish(total, kWait), "");
    expect_nobody_cut();
}

// A slow but steady reader beside a fast one, on a machine whose every
// core is busy: it sets the pace, the COM side is read as it reads, and
// nobody is cut. Its window closes often (it reads less than the stream
// brings), but never for several of the kernel's probes in a row.
struct steady_case {
    const char* name;
    kind k;
    int pause_ms;    // after each 8 KiB read
    uint64_t total;  // the COM stream
};

class E2ESteadyReaderUnderLoad : public E2EWithinTheBound, public ::testing::WithParamInterface<steady_case> {};

TEST_P(E2ESteadyReaderUnderLoad, SetsThePaceAndKeepsEveryByte) {
    const steady_case& c = GetParam();
    std::vector<std::string> args = kSmallBacklog;
    args.insert(args.end(), {"-E", "-N"});
    if (c.k == kind::tls) b.install_cert();
    if (c.k == kind::ws) args.push_back("-w");
    ASSERT_TRUE(b.start_server(args)) << b.describe();
    ASSERT_TRUE(open_reader(b, fast.s, "fast"));
    ASSERT_TRUE(open_client(b, other, c.k, "steady"));
    warnings = warning_lines(b.proc.out()).size();
    cpu_hog hog;
    ASSERT_GT(hog.start(0, 120), 0);
    pattern_reader r_fast, r_slow;
    r_fast.start(fast, false, 6 * kWait);
    r_slow.start(other, c.k == kind::ws, 6 * kWait, 8 * KiB, c.pause_ms);
    const uint64_t written = write_pattern(b.com.fifo.write_fd(), 0, c.total, 5 * kWait);
    hog.stop();
    EXPECT_EQ(written, c.total) << b.describe();
    EXPECT_EQ(r_fast.finish(written, kWait), "");
    EXPECT_EQ(r_slow.finish(written, 2 * kWait), "") << b.describe();
    expect_nobody_cut();
}

INSTANTIATE_TEST_SUITE_P(E2E, E2ESteadyReaderUnderLoad,
                         ::testing::Values(steady_case{"raw_2MBps", kind::raw, 4, 8 * MiB},
                                           steady_case{"tls_2MBps", kind::tls, 4, 8 * MiB},
                                           steady_case{"ws_2MBps", kind::ws, 4, 8 * MiB},
                                           steady_case{"raw_100kBps", kind::raw, 80, 2 * MiB}),
                         [](const auto& info) { return std::string(info.param.name); });

struct resume_case {
    const char* name;
    std::vector<std::string> args;
    uint64_t lag;  // how far the stalled client falls behind, below the bound
};

class E2EStallAndResume : public E2EWithinTheBound, public ::testing::WithParamInterface<resume_case> {};

TEST_P(E2EStallAndResume, ClientThatResumesBeforeTheBoundKeepsEveryByte) {
    const resume_case& c = GetParam();
    start(c.args);
    pattern_reader r_fast, r_other;
    r_fast.start(fast, false, 3 * kWait);
    r_other.hold(true);
    r_other.start(other, false, 3 * kWait);
    for (uint64_t round = 1; round <= 3; ++round) {
        const uint64_t to = round * c.lag;
        ASSERT_EQ(write_pattern(b.com.fifo.write_fd(), to - c.lag, to, kWait), to);
        ASSERT_TRUE(r_fast.wait_for(to, kWait)) << r_fast.fault();
        // Long enough for a wrong cut to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r_other.hold(false);
        ASSERT_TRUE(r_other.wait_for(to, kWait)) << r_other.fault() << "\n" << b.describe();
        r_other.hold(true);
    }
    EXPECT_EQ(r_fast.finish(3 * c.lag, kWait), "");
    EXPECT_EQ(r_other.finish(3 * c.lag, kWait), "");
    expect_nobody_cut();
}

INSTANTIATE_TEST_SUITE_P(E2E, E2EStallAndResume,
                         ::testing::Values(resume_case{"default_backlog", {}, 2 * MiB},
                                           resume_case{"small_backlog", kSmallBacklog, 128 * KiB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2ELoneSlowClient, HoldsTheComWriterAndLosesNothing) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--backlog", "262144", "-E"})) << b.describe();
    ws_client slow;
    ASSERT_TRUE(connect_with_buffer(slow.s, b.port, 64 * 1024));
    ASSERT_TRUE(slow.s.send_all("slow", kWait));
    ASSERT_TRUE(b.com.wait_for("slow")) << b.describe();
    pattern_reader r;
    r.start(slow, false, 3 * kWait, 64 * KiB, 10);  // about 6 MB/s at best
    const uint64_t total = 16 * MiB;
    ASSERT_EQ(write_pattern(b.com.fifo.write_fd(), 0, total, 2 * kWait), total);
    // Held: the writer got through only as the client read. What the
    // kernel buffers and the backlog hold is far below 8 MiB.
    EXPECT_GT(r.received() + 8 * MiB, total) << "the COM side was read ahead of the client";
    EXPECT_EQ(r.finish(total, kWait), "");
    EXPECT_EQ(warning_lines(b.proc.out()).size(), 0u) << b.describe();
}

// COM, forwarding and a stalled receiver at once: the sender is never
// held, and the COM side and the healthy receiver get every byte.
TEST(E2EForwardingStall, SenderIsNotHeldAndTheOthersGetEverything) {
    constexpr int kSender = 1, kCom = 31, kHelloId = 10;
    const size_t n = 8 * MiB;
    bridge b;
    ASSERT_TRUE(b.start_server({"--backlog", "262144", "-E"})) << b.describe();
    stream sender, healthy, stalled;
    stream* order[] = {&sender, &healthy, &stalled};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connect_with_buffer(*order[i], b.port, i == 2 ? kStallRcvbuf : kHealthyRcvbuf));
        ASSERT_TRUE(order[i]->send_all(tagged_bytes(kHelloId + i, 8), kWait));
        ASSERT_TRUE(b.com.wait_size(8 * size_t(i + 1))) << b.describe();
    }
    const int slot = slot_of(b.proc, stalled);
    ASSERT_GE(slot, 0) << b.describe();
    const size_t warnings = warning_lines(b.proc.out()).size();

    std::vector<size_t> want_sender(32, 0), want_healthy(32, 0);
    want_sender[kCom] = n;
    want_sender[kHelloId + 1] = want_sender[kHelloId + 2] = kAnyCount;
    want_healthy[kCom] = want_healthy[kSender] = n;
    want_healthy[kHelloId + 2] = kAnyCount;
    auto has_all = [](const std::vector<size_t>& want) {
        return [want, seen = std::vector<size_t>(32, 0), counted = size_t(0)](const std::string& in) mutable {
            for (; counted < in.size(); ++counted) ++seen[uint8_t(in[counted]) >> 3];
            for (size_t id = 0; id < 32; ++id)
                if (want[id] != kAnyCount && seen[id] < want[id]) return false;
            return true;
        };
    };
    std::string got_sender, got_healthy;
    bool sent = false, ok_sender = false, ok_healthy = false;
    const int deadline = 2 * kSlowdown * kWait;
    std::thread t_send([&] { sent = send_paced(sender, tagged_bytes(kSender, n), kRate, deadline); });
    std::thread t_sender([&] { ok_sender = recv_until(sender, got_sender, has_all(want_sender), deadline); });
    std::thread t_healthy([&] { ok_healthy = recv_until(healthy, got_healthy, has_all(want_healthy), deadline); });
    const bool com_written = write_paced(b.com.fifo.write_fd(), tagged_bytes(kCom, n), kRate, deadline);
    t_send.join();
    t_sender.join();
    t_healthy.join();
    EXPECT_TRUE(com_written) << "the COM writer was held";
    EXPECT_TRUE(sent) << "the sender was held\n" << b.describe();
    EXPECT_TRUE(ok_sender) << "the sender got " << got_sender.size() << " bytes";
    EXPECT_TRUE(ok_healthy) << "the healthy receiver got " << got_healthy.size() << " bytes";
    EXPECT_EQ(check_tagged_counts(got_sender, want_sender), "");
    EXPECT_EQ(check_tagged_counts(got_healthy, want_healthy), "");
    std::vector<size_t> want_com(32, 0);
    want_com[kSender] = n;
    for (int i = 0; i < 3; ++i) want_com[kHelloId + i] = 8;
    ASSERT_TRUE(b.com.wait_size(24 + n, kWait)) << b.describe();
    EXPECT_EQ(check_tagged_counts(b.com.data(), want_com), "");

    EXPECT_TRUE(told_cut(b.proc, slot, warnings));
    // Each source's bytes came to the stalled one in order, up to the cut.
    std::string got_stalled;
    EXPECT_TRUE(stalled.wait_closed(kWait, &got_stalled));
    std::vector<size_t> any(32, 0);
    any[kCom] = any[kSender] = any[kHelloId + 1] = any[kHelloId + 2] = kAnyCount;
    EXPECT_EQ(check_tagged_counts(got_stalled, any), "");
    EXPECT_LT(got_stalled.size(), 2 * n);
}

// A WebSocket client that reconnects and never reads: each of its
// connections fills its socket, and the kernel's probes of its closed
// window prove that it takes nothing while it is still within the bound;
// at the bound it is cut at once. The readers beside it get every byte and
// are never stopped for the proof's time: the bound is more stream than
// the proof takes, so no writer waits for the connection that is being
// cut. (What it costs their rate is a bench row, S7 churn: on a shared
// machine a rate tells of the load more than of the bridge.)
TEST(E2EReconnectingNonReader, IsCutEachTimeAndTheOthersGetEverything) {
    constexpr int kConnections = 6;
    // Three probes of a closed window on loopback, each twice as late as
    // the last from the 200 ms floor of the retransmission timeout.
    constexpr int kProofMs = 1400;
    // The bound is two seconds of the stream and more (a loaded machine
    // makes the stream slower, the probes are the kernel's timers).
    constexpr uint64_t kChurnRate = (kSanitized ? 16 : 32) * MiB;
    // Under a sanitizer the stream may crawl far below its rate: a bound of
    // two seconds of it would take longer than the test waits for each cut,
    // and the readers' stops would measure the sanitizer. There the bound is
    // small and only the cuts and the bytes are checked.
    const uint64_t backlog = kSanitized ? 4 * MiB : 64 * MiB;
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "-E", "-N", "--backlog", std::to_string(backlog)})) << b.describe();
    ws_client readers[3];
    pattern_reader checks[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(open_reader(b, readers[i].s, "reader-" + std::to_string(i)));
        checks[i].start(readers[i], false, 30 * kWait);
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> written{0};
    std::thread com([&] {
        while (!done.load()) {
            const uint64_t at = written.load();
            const uint64_t to = write_pattern(b.com.fifo.write_fd(), at, at + MiB, kWait, 10000, kChurnRate);
            written.store(to);
            if (to != at + MiB) return;
        }
    });
    auto received = [&] {
        uint64_t n = 0;
        for (auto& c : checks) n += c.received();
        return n;
    };
    // The readers' stops of 50 ms and more. A writer that waits at the
    // bound for the proof makes one per connection; a loaded machine makes
    // one now and then.
    std::mutex stops_lock;
    std::vector<int64_t> stops;
    std::thread watch([&] {
        uint64_t last = received();
        auto since = std::chrono::steady_clock::now();
        for (;;) {
            const bool end = done.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t at = received();
            const auto now = std::chrono::steady_clock::now();
            if (at != last || end) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
                if (ms >= 50) {
                    std::lock_guard<std::mutex> g(stops_lock);
                    stops.push_back(ms);
                }
                last = at;
                since = now;
            }
            if (end) return;
        }
    });
    auto cuts = [&] { return b.proc.count_out("fell behind"); };
    int cut = 0;
    for (int i = 0; i < kConnections; ++i) {
        ws_client pest;
        ASSERT_TRUE(connect_with_buffer(pest.s, b.port, kStallRcvbuf));
        ASSERT_TRUE(pest.handshake(kWait)) << b.describe();
        // Its FIN waits behind the bytes it never read: the console is the
        // witness of the cut. The proof takes a second or two on loopback.
        if (!b.proc.wait_out("fell behind", 2 * kWait, size_t(i + 1))) break;
        ++cut;
        pest.s.close();
    }
    done.store(true);
    com.join();
    watch.join();
    EXPECT_EQ(cut, kConnections) << "a connection that never reads was kept\n" << b.describe();
    EXPECT_EQ(cuts(), size_t(cut)) << b.describe();
    for (auto& c : checks) EXPECT_EQ(c.finish(written.load(), kWait), "");
    b.proc.wait_out(".fin  active", kWait, size_t(cut));
    EXPECT_EQ(b.proc.count_out(".fin  active"), size_t(cut)) << "a reader was cut\n" << b.describe();
    EXPECT_GT(written.load(), 0u);
    if (kSanitized) return;
    std::lock_guard<std::mutex> g(stops_lock);
    const auto held = std::count_if(stops.begin(), stops.end(), [&](int64_t ms) { return ms >= kProofMs / 2; });
    std::string list;
    for (int64_t ms : stops) list += " " + std::to_string(ms);
    EXPECT_LT(held, kConnections / 2) << "the readers were stopped for the proof; their stops in ms:" << list;
}

}  // namespace
}  // namespace tarvelin_test
