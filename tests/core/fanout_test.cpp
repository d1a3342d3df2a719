// The fan-out ring: the fall-behind policy as a table, and the ring's own
// behaviour (joining, wrapping, cutting) driven from one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/fanout.h"
#include "runtime/deadline.h"

namespace {

constexpr uint64_t kBound = 1000;

struct policy_case {
    const char* name;
    uint64_t upto;
    G_FANOUT_SEEN seen;
    bool com_writer;
    G_FANOUT_ACT_E want;
};

G_FANOUT_SEEN seen_at(uint64_t pos, bool stalled = false, bool writing = false, bool alone = false,
                      bool passive = false) {
    G_FANOUT_SEEN s;
    s.passive = passive;
    s.pos = pos;
    s.stalled = stalled;
    s.writing = writing;
    s.alone = alone;
    return s;
}

class FanoutPolicy : public ::testing::TestWithParam<policy_case> {};

TEST_P(FanoutPolicy, Decides) {
    G_FANOUT_LIMITS limits;
    limits.bound = kBound;
    const policy_case& c = GetParam();
    EXPECT_EQ(fanout_policy(limits, c.upto, c.seen, c.com_writer), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Ring, FanoutPolicy,
    ::testing::Values(policy_case{"within_the_bound", 1500, seen_at(600, true), true, FAN_GO},
                      policy_case{"stream_shorter_than_the_bound", 800, seen_at(0, true), true, FAN_GO},
                      // However long it seems to stand still to a writer: only its
                      // owner's proof counts.
                      policy_case{"at_the_bound_without_a_proof_is_waited_for", 1500, seen_at(400), true, FAN_WAIT},
                      policy_case{"a_proved_stall_is_cut", 1500, seen_at(400, true), true, FAN_CUT},
                      policy_case{"a_proved_stall_is_cut_by_a_forwarder_too", 1500, seen_at(400, true), false, FAN_CUT},
                      policy_case{"only_reader_is_never_cut", 1500, seen_at(400, true, false, true), true, FAN_WAIT},
                      policy_case{"forwarder_waiting_to_append_holds_the_com_writer", 1500, seen_at(400, true, true),
                                  true, FAN_WAIT},
                      policy_case{"forwarder_waiting_to_append_is_passed_by_a_forwarder", 1500,
                                  seen_at(400, true, true), false, FAN_GO},
                      policy_case{"session_log_at_the_bound_is_cut_at_once", 1500,
                                  seen_at(400, false, false, false, true), true, FAN_CUT},
                      policy_case{"session_log_within_the_bound_goes_on", 1500, seen_at(600, false, false, false, true),
                                  true, FAN_GO}),
    [](const auto& info) { return std::string(info.param.name); });

// One ring with two readers, written and read in this thread.
class FanoutRing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(fan.init(64 * 1024, 4096), 0);
        fan.readers[0] = &a;
        fan.readers[1] = &b;
        a.fd_wake = -1;
        b.fd_wake = -1;
    }
    // Appends one record of n bytes of `c`; false when nothing was reserved.
    bool put(uint32_t n, char c) {
        fan.lock();
        char* p = fan.reserve(n, true, stop, nullptr);
        if (p != nullptr) {
            memset(p, c, n);
            fan.commit(n, 0);
        }
        fan.unlock();
        return p != nullptr;
    }
    // Writes until reader b is cut (a keeps up); the longest write in ms,
    // or -1 when a write got nothing.
    int64_t fill_past_bound() {
        int64_t longest = 0;
        for (int i = 0; i < 40 && !b.lapped.load(); ++i) {
            const int64_t t0 = monotonic_ms();
            if (!put(4000, 'f')) return -1;
            const int64_t took = monotonic_ms() - t0;
            if (took > longest) longest = took;
            catch_up(a);
        }
        return longest;
    }
    // Moves a reader to the end.
    void catch_up(G_FANOUT_READER& r) {
        for (;;) {
            G_FANOUT_RECORD rec = fan.record(r.pos.load());
            if (rec.p == nullptr) {
                fan.advance(r, rec.next);
                return;
            }
            fan.advance(r, rec.next);
        }
    }
    G_FANOUT fan;
    G_FANOUT_READER a, b;
    std::atomic<bool> stop{false};
};

TEST_F(FanoutRing, AReaderJoinsAtTheFastestAndTheLastOneLeftsPlace) {
    fan.attach(a);
    ASSERT_TRUE(put(100, 'x'));
    ASSERT_TRUE(put(100, 'y'));
    catch_up(a);
    fan.attach(b);
    EXPECT_EQ(b.pos.load(), a.pos.load());
    // Nobody attached: the next one starts where the last one left.
    fan.detach(a);
    const uint64_t left = b.pos.load();
    fan.detach(b);
    fan.attach(a);
    EXPECT_EQ(a.pos.load(), left);
}

TEST_F(FanoutRing, RecordsWrapAndReadBackWhole) {
    fan.attach(a);
    // Far more than the ring holds, in records that do not divide it.
    for (int i = 0; i < 200; ++i) {
        const char c = char('a' + i % 26);
        ASSERT_TRUE(put(3000, c)) << i;
        G_FANOUT_RECORD rec = fan.record(a.pos.load());
        ASSERT_NE(rec.p, nullptr) << i;
        ASSERT_EQ(rec.n, 3000u) << i;
        EXPECT_EQ(std::string(rec.p, rec.n), std::string(3000, c)) << i;
        fan.advance(a, rec.next);
    }
    EXPECT_GT(a.pos.load(), 2 * fan.size);
}

TEST_F(FanoutRing, AStillReaderHoldsTheWriterUntilItsOwnerProvesTheStall) {
    fan.attach(a);
    fan.attach(b);
    // Its owner proves the stall a while after it stopped.
    static constexpr int kProofMs = 300;
    std::thread owner([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kProofMs));
        b.stall_pos.store(b.pos.load() + 1);
    });
    const int64_t waited = fill_past_bound();
    owner.join();
    ASSERT_GE(waited, 0);
    EXPECT_TRUE(b.lapped.load());
    // Not cut before there was a proof.
    EXPECT_GE(waited, kProofMs - 50);
    EXPECT_TRUE(a.attached.load());
    EXPECT_FALSE(a.lapped.load());
}

TEST_F(FanoutRing, AReaderProvedToTakeNothingIsCutAtTheBound) {
    fan.attach(a);
    fan.attach(b);
    b.stall_pos.store(b.pos.load() + 1);
    // Cut by the first write past the bound: no write waits for it.
    int writes = 0;
    while (writes < 40 && !b.lapped.load()) {
        ASSERT_TRUE(put(4000, 'f'));
        catch_up(a);
        ++writes;
    }
    EXPECT_TRUE(b.lapped.load());
    EXPECT_LE(uint64_t(writes), fan.limits.bound / 4000 + 2);
}

// A reader that moves, however rarely (its thread may get the processor
// seldom on a busy machine), is waited for and never cut. Its owner's
// proofs name places it has left: they never count.
class FanoutMover : public ::testing::TestWithParam<int> {};

TEST_P(FanoutMover, AReaderThatMovesIsNeverCut) {
    const int period_ms = GetParam();
    G_FANOUT fan;
    G_FANOUT_READER a, b;
    std::atomic<bool> stop{false};
    ASSERT_EQ(fan.init(64 * 1024, 4096), 0);
    fan.readers[0] = &a;
    fan.readers[1] = &b;
    fan.attach(a);
    fan.attach(b);
    std::atomic<bool> quit{false};
    std::atomic<int> moves{0};
    std::thread slow([&] {
        while (!quit.load()) {
            G_FANOUT_RECORD rec = fan.record(b.pos.load());
            if (rec.p != nullptr) {
                // Marked after the move, as an owner marks only where it
                // stands: a writer reading the old place, then this mark,
                // sees the reader moved in between.
                const uint64_t left = b.pos.load();
                fan.advance(b, rec.next);
                b.stall_pos.store(left + 1);
                moves.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        }
    });
    // Long enough for several moves at the bound.
    const int64_t until = monotonic_ms() + 2000 + 4 * period_ms;
    uint64_t written = 0;
    while (monotonic_ms() < until && !b.lapped.load()) {
        fan.lock();
        char* p = fan.reserve(1000, true, stop, nullptr);
        if (p != nullptr) {
            memset(p, 'm', 1000);
            fan.commit(1000, 0);
        }
        fan.unlock();
        ASSERT_NE(p, nullptr);
        written += 1000;
        for (;;) {
            G_FANOUT_RECORD rec = fan.record(a.pos.load());
            fan.advance(a, rec.next);
            if (rec.p == nullptr) break;
        }
    }
    quit.store(true);
    slow.join();
    EXPECT_FALSE(b.lapped.load());
    EXPECT_GT(written, fan.limits.bound);
    EXPECT_GE(moves.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Ring, FanoutMover, ::testing::Values(1, 700),
                         [](const auto& info) { return "every_" + std::to_string(info.param) + "ms"; });

TEST_F(FanoutRing, TheOnlyReaderIsNeverCutItHoldsTheWriter) {
    fan.attach(b);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        stop.store(true);
    });
    bool reserved_all = true;
    for (int i = 0; i < 40 && reserved_all; ++i) reserved_all = put(4000, 'z');
    stopper.join();
    EXPECT_FALSE(reserved_all);  // held until the stop
    EXPECT_FALSE(b.lapped.load());
    EXPECT_TRUE(b.attached.load());
}

// A ring with a history: records of 1000 bytes, each of its own letter.
class FanoutHistory : public ::testing::Test {
protected:
    static constexpr uint64_t kHistory = 10500;
    void SetUp() override {
        ASSERT_EQ(fan.init(64 * 1024, 4096, kHistory), 0);
        fan.readers[0] = &a;
        fan.readers[1] = &b;
        fan.readers[G_FANOUT::LOG_READER] = &log;
        log.b_passive = true;
    }
    bool put(uint32_t n, char c, uint32_t source = 0) {
        fan.lock();
        char* p = fan.reserve(n, false, stop, nullptr);
        if (p != nullptr) {
            memset(p, c, n);
            fan.commit(n, source);
        }
        fan.unlock();
        return p != nullptr;
    }
    // What a client reads from its position to the end.
    std::string drain(G_FANOUT_READER& r) {
        std::string got;
        for (;;) {
            G_FANOUT_RECORD rec = fan.record(r.pos.load());
            if (rec.p == nullptr) {
                if (rec.next != r.pos.load()) fan.advance(r, rec.next);
                return got;
            }
            got.append(rec.p, rec.n);
            fan.advance(r, rec.next);
        }
    }
    G_FANOUT fan;
    G_FANOUT_READER a, b, log;
    std::atomic<bool> stop{false};
};

TEST_F(FanoutHistory, ANewReaderGetsTheLastBytesFromInsideARecordThenTheLiveOnes) {
    // 100 records written for nobody, far more than the history.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(put(1000, char('A' + i % 50))) << i;
    fan.attach(a);
    // 10500 bytes: ten records and the last 500 bytes of the one before.
    std::string want;
    for (int i = 89; i < 100; ++i) want += std::string(1000, char('A' + i % 50));
    EXPECT_EQ(a.hist_skip, 500u);
    EXPECT_EQ(drain(a), want);
    ASSERT_TRUE(put(600, 'z'));
    EXPECT_EQ(drain(a), std::string(600, 'z'));
    // A second reader joining later gets the window moved on by the new
    // record: from 100 bytes into the next one.
    fan.attach(b);
    EXPECT_EQ(b.hist_skip, 100u);
    EXPECT_EQ(drain(b), want.substr(1000) + std::string(600, 'z'));
}

// Records larger than what is left of the history: it begins inside the
// oldest one, never at the next boundary (which could leave nothing).
TEST_F(FanoutHistory, TheHistoryBeginsInsideItsOldestRecord) {
    ASSERT_TRUE(put(4000, 'x'));
    ASSERT_TRUE(put(3000, 'y'));
    ASSERT_TRUE(put(4000, 'w'));
    fan.attach(a);
    EXPECT_EQ(a.hist_skip, 500u);
    EXPECT_EQ(drain(a).substr(a.hist_skip), std::string(3500, 'x') + std::string(3000, 'y') + std::string(4000, 'w'));
}

TEST_F(FanoutHistory, OnlyComOutputCountsAndForwardedBytesRideAlong) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(put(1000, 'c'));
    ASSERT_TRUE(put(500, 'k', 5));  // a client's forwarded bytes
    ASSERT_TRUE(put(1000, 'd'));
    fan.attach(a);
    const std::string got = drain(a);
    // 10500 COM bytes (the end of a 'c', nine more, a 'd') and the
    // forwarded ones between.
    EXPECT_EQ(a.hist_skip, 500u);
    EXPECT_EQ(got.substr(a.hist_skip), std::string(9500, 'c') + std::string(500, 'k') + std::string(1000, 'd'));
}

TEST_F(FanoutHistory, HistoryGivenAtTheJoinIsNotFallingBehind) {
    // A bound well below the history: the reader starts further behind
    // than the bound allows, and is still waited for, not cut.
    fan.limits.bound = 4000;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(put(1000, 'h'));
    fan.attach(a);
    fan.attach(b);
    EXPECT_LE(fan.lag(a), 0u);
    // b keeps up; a stands still in its history: cut only once the live
    // stream passes the bound, after the grace, as any reader.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(put(1000, 'l'));
        drain(b);
    }
    EXPECT_FALSE(a.lapped.load());
    EXPECT_TRUE(a.attached.load());
}

TEST_F(FanoutHistory, RecordsForTheLogAreInvisibleToClientsAndNeverHoldThemBack) {
    fan.attach(a);
    fan.attach_end(log);
    drain(a);
    ASSERT_TRUE(put(100, 'c'));
    ASSERT_TRUE(put(50, 'i', 3 | G_FANOUT_LOG_ONLY));
    EXPECT_EQ(drain(a), std::string(100, 'c'));
    // Only log records ahead: the client moves past them before it sleeps.
    ASSERT_TRUE(put(50, 'j', 3 | G_FANOUT_LOG_ONLY));
    EXPECT_TRUE(fan.prepare_sleep(a));
    EXPECT_EQ(a.pos.load(), fan.end());
    a.sleeping.store(false);
    // The log reads all of them, with their tags.
    std::string seen;
    for (uint64_t pos = log.pos.load();;) {
        G_FANOUT_RECORD rec = fan.record_all(pos);
        if (rec.p == nullptr) break;
        seen += std::string(1, rec.p[0]) + std::to_string(rec.source & G_FANOUT_TAG_MASK) +
                ((rec.source & G_FANOUT_LOG_ONLY) ? "L" : "") + " ";
        pos = rec.next;
    }
    EXPECT_EQ(seen, "c0 i3L j3L ");
    drain(a);
    // A busy client that has not slept since: the log's records ahead are
    // no lag of its own (a forwarder checks its lag before it appends).
    ASSERT_TRUE(put(60, 'k', 3 | G_FANOUT_LOG_ONLY));
    EXPECT_EQ(fan.lag(a), 0u);
    EXPECT_GT(fan.lag(log), 0u);
    // The log does not count as a client: not for flow, not for forwarding.
    EXPECT_EQ(fan.count_attached(nullptr), 1u);
    EXPECT_EQ(fan.client_tag(a, 3, true), 3u | G_FANOUT_LOG_ONLY);
    EXPECT_EQ(fan.client_tag(a, 3, false), 3u | G_FANOUT_LOG_ONLY);
    fan.attach(b);
    EXPECT_EQ(fan.client_tag(a, 3, true), 3u);
    fan.detach(log);
    EXPECT_EQ(fan.client_tag(a, 3, false), 0u);
}

TEST_F(FanoutHistory, TheLogIsCutAtTheBoundWithoutHoldingTheWriter) {
    fan.limits.bound = 4000;
    fan.attach(a);
    fan.attach_end(log);
    // Held by the log, a write would return only with the stop.
    std::atomic<bool> quit{false};
    std::thread stopper([&] {
        for (int i = 0; i < 1000 && !quit.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.store(true);
    });
    bool all = true;
    for (int i = 0; i < 10 && all; ++i) {
        all = put(1000, 'w');
        drain(a);
    }
    quit.store(true);
    stopper.join();
    EXPECT_TRUE(all) << "the writer was held";
    EXPECT_TRUE(log.lapped.load());
    EXPECT_FALSE(a.lapped.load());
}

}  // namespace
