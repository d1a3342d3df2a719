/*
 * Turns the runs of a benchmark into Markdown tables on standard output and into a JSON file. Both
 * begin with median_of, which folds the runs of one bridge into a single Result, and both take
 * their targets from verdicts; the ratios from bars go into the JSON alone. In a Row, bridges and
 * runs go in parallel: index 0 is treated as tarvelin and the peers follow. Results that failed or
 * are missing appear as words or a dash, so the code asks for ok before it compares or divides.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <functional>
#include <string>

namespace {

// Takes element size / 2 of the sorted values, so the result is a value that was really measured:
// 4, 1, 3 gives 3, and 1, 2, 3, 10 gives 3 as well, not 2.5. An empty list gives 0.
double med(std::vector<Result> const& ok, std::function<double(Result const&)> f) {
    std::vector<double> v;
    for (auto const& r : ok) v.push_back(f(r));
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The pointer leads into rows and holds only while that vector is unchanged. nullptr means that
// the case is not among the rows.
Row const* find(std::vector<Row> const& rows, std::string const& id) {
    for (auto const& r : rows) {
        if (r.c.id == id) return &r;
    }
    return nullptr;
}

RawRow const* find_raw(std::vector<RawRow> const& raw, std::string const& id) {
    for (auto const& r : raw) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// Text beyond 63 characters is cut.
std::string fmt(char const* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The headline value of a case, as text.
std::string value_text(Case const& c, Result const& m) {
    // Asked before ok, because a case that is not applicable is not ok either and would read as
    // FAIL.
    if (m.na) return "n/a";
    if (!m.ok) return "FAIL";
    switch (c.flow) {
    case Flow::round_trip: return fmt("%.0f", m.rtt_med_us) + "/" + fmt("%.0f us", m.rtt_p99_us);
    case Flow::memory:
        // Idle, with the clients, at the end, then the growth since the warm point: 12.00 MiB warm
        // and 12.25 MiB at the end show as +256 KiB.
        return fmt("%.1f", m.rss_idle_mib) + "/" + fmt("%.1f", m.rss_clients_mib) + "/" +
               fmt("%.1f MiB", m.rss_end_mib) + fmt(" (%+.0f KiB)", (m.rss_end_mib - m.rss_warm_mib) * 1024);
    case Flow::one_then_all:
        // The ratio is the median of the ratios of the runs, so it can differ a little from the
        // quotient of the two rates printed beside it.
        return fmt("%.0f", m.mbps) + "/" + fmt("%.1f MB/s", m.slow_mbps) + fmt(", 1 client %.0f", m.base_mbps) +
               fmt(" (%.2fx)", m.ratio);
    case Flow::stall:
        return fmt("%.0f", m.mbps) + "/" + fmt("%.1f MB/s", m.slow_mbps) + fmt(", alone %.0f", m.base_mbps) +
               fmt(" (%.2fx)", m.ratio) +
               (m.cut ? fmt("; stalled cut after %.1f MiB", m.stalled_mib) + fmt(" at %.0f ms", m.cut_ms)
                      : std::string("; stalled kept"));
    case Flow::churn:
        return fmt("%.0f", m.mbps) + "/" + fmt("%.1f MB/s", m.slow_mbps) + fmt(", alone %.0f", m.base_mbps) +
               fmt(" (%.2fx)", m.ratio) + fmt("; %d connections", m.churned);
    case Flow::mqtt:
        return fmt("%.0f", m.mbps) + "/" + fmt("%.2f MB/s", m.slow_mbps) + fmt(", %.0f%% delivered", 100 * m.delivered);
    default:
        // The order decides which figure leads: a case marked allocs or rss_headline shows that
        // one even when it has several clients, and the plain rate is what is left.
        if (c.allocs) return fmt("%.2f allocs/MiB", m.allocs_per_mib);
        if (c.rss_headline) return fmt("%.1f MiB", m.hwm_mib) + fmt(" (%.0f", m.mbps) + fmt("/%.1f MB/s)", m.slow_mbps);
        if (c.clients > 1) return fmt("%.0f", m.mbps) + "/" + fmt("%.1f MB/s", m.slow_mbps);
        return fmt("%.0f MB/s", m.mbps);
    }
}

// tarvelin / peer of the headline value.
std::string ratio_text(Case const& c, Result const& t, Result const& p) {
    // Keeps the zeros of a failed result out of the divisions below.
    if (!t.ok || !p.ok) return "-";
    // The quotient is not turned round here as it is in make_bar: for round trips and memory a
    // value below 1 is in tarvelin's favour, for rates a value above 1.
    switch (c.flow) {
    case Flow::round_trip:
        return fmt("%.2f", t.rtt_med_us / p.rtt_med_us) + "/" + fmt("%.2f", t.rtt_p99_us / p.rtt_p99_us);
    case Flow::memory: return fmt("%.2f", t.rss_clients_mib / p.rss_clients_mib);
    default:
        if (c.allocs) return "-";
        return fmt("%.2f", t.mbps / p.mbps);
    }
}

// The peer as the table names it: websockify reads a TCP source of the
// generator, not the FIFO, and the table says so.
std::string peer_label(Bridge b, Case const& c) {
    if (b == Bridge::ser2net && c.net == NetKind::telnet) return "ser2net telnet(rfc2217)";
    return b == Bridge::websockify ? "websockify (TCP source)" : bridge_name(b);
}

// The report goes out through wide output throughout. A C stream keeps the orientation of its
// first use, so a plain printf to stdout must not be mixed in.
void line(std::wstring const& s) { std::wprintf(L"%ls\n", s.c_str()); }

// Widens byte by byte and therefore expects ASCII; a letter of two bytes in UTF-8 would become two
// characters.
std::wstring w(std::string const& s) { return std::wstring(s.begin(), s.end()); }

// Targets: each is checked against values of this same run.
struct Verdict {
    // The target in words, and the measured value as text, "-" when there is none.
    std::string what, got;
    int met;  // 1 met, 0 missed, -1 not measured, -2 n/a: the bridge cannot do it yet
};

// The Markdown table asks for bold, the JSON for plain words.
std::string met_text(int met, bool bold) {
    switch (met) {
    case 1: return "yes";
    case 0: return bold ? "**no**" : "no";
    case -2: return "n/a";
    }
    return "not measured";
}

// A target is listed even when its case was not run; it then has the value "-" and met -1. So the
// list keeps its length and order from report to report. The comparisons turn into 1 or 0 through
// the conversion from bool to int.
std::vector<Verdict> verdicts(std::vector<RawRow> const& raw, std::vector<Row> const& rows) {
    std::vector<Verdict> v;
    // Fetches the medians of tarvelin and of one peer for a case. The return value speaks for
    // tarvelin only, and p is left as it was if the row has no such peer. A target that compares
    // with the peer must therefore test p.ok too.
    auto tp = [&](std::string const& id, Bridge peer, Result& t, Result& p) {
        Row const* r = find(rows, id);
        if (!r) return false;
        t = median_of(r->runs[0]);
        for (std::size_t i = 1; i < r->bridges.size(); i++) {
            if (r->bridges[i] == peer) p = median_of(r->runs[i]);
        }
        return t.ok;
    };
    // The row's tarvelin side cannot do it yet (telnet before it lands).
    auto na = [&](std::string const& id) {
        Row const* r = find(rows, id);
        return r && median_of(r->runs[0]).na;
    };
    // Without the raw row an empty Result is used, and the targets built on it count as not
    // measured.
    Result raw_fifo =
        find_raw(raw, "FIFO writer -> reader") ? median_of(find_raw(raw, "FIFO writer -> reader")->runs) : Result{};
    Result raw_pty =
        find_raw(raw, "pty master -> slave") ? median_of(find_raw(raw, "pty master -> slave")->runs) : Result{};
    for (char const* id : {"S1", "S3"}) {
        Result t, p;
        bool have = tp(id, Bridge::socat, t, p);
        v.push_back({std::string(id) + " >= 1.0x socat", have && p.ok ? fmt("%.2fx", t.mbps / p.mbps) : "-",
                     have && p.ok ? (t.mbps >= p.mbps) : -1});
        // Needs only tarvelin and the raw run, so it is still judged when socat failed.
        v.push_back({std::string(id) + " >= 85% of raw FIFO",
                     have && raw_fifo.ok ? fmt("%.0f%%", 100 * t.mbps / raw_fifo.mbps) : "-",
                     have && raw_fifo.ok ? (t.mbps >= 0.85 * raw_fifo.mbps) : -1});
        v.push_back({std::string(id) + " CPU s/GiB <= socat",
                     have && p.ok ? fmt("%.2f", t.cpu_s_per_gib) + " vs " + fmt("%.2f", p.cpu_s_per_gib) : "-",
                     have && p.ok ? (t.cpu_s_per_gib <= p.cpu_s_per_gib) : -1});
    }
    {
        Result t, p;
        bool have = tp("S2-30 pty", Bridge::ser2net, t, p);
        v.push_back({"S2 30 clients aggregate >= 8x ser2net (pty)", have && p.ok ? fmt("%.1fx", t.mbps / p.mbps) : "-",
                     have && p.ok ? (t.mbps >= 8 * p.mbps) : -1});
        // Compares tarvelin with itself, 30 clients against one. The peer is named only because tp
        // asks for one, and its result is dropped.
        for (auto [many, one] : {std::pair{"S2-30", "S1"}, std::pair{"S2-30 pty", "S1 pty"}}) {
            Result m, s, dummy;
            bool h1 = tp(many, Bridge::ser2net, m, dummy);
            bool h2 = tp(one, Bridge::ser2net, s, dummy);
            // With 800 MB/s for one client, the slowest of 30 must reach 20 MB/s, which shows as
            // 1/40.0. The test multiplies instead of dividing, so it holds for a slowest rate of 0
            // too.
            v.push_back({std::string("slowest of 30 >= 1/40 of one client (") + many + ")",
                         h1 && h2 ? fmt("1/%.1f", s.mbps / m.slow_mbps) : "-",
                         h1 && h2 ? (m.slow_mbps * 40 >= s.mbps) : -1});
        }
        // t is still the S2-30 pty result fetched at the top of this block.
        v.push_back({"S2-30 pty: slowest client >= 50% of the raw pty",
                     have && raw_pty.ok ? fmt("%.0f%%", 100 * t.slow_mbps / raw_pty.mbps) : "-",
                     have && raw_pty.ok ? (t.slow_mbps >= 0.5 * raw_pty.mbps) : -1});
    }
    {
        Result t, p;
        bool have = tp("S4", Bridge::socat, t, p);
        // Both figures must hold: a better median does not make up for a worse p99.
        v.push_back({"S4 median and p99 <= socat",
                     have && p.ok ? fmt("%.0f", t.rtt_med_us) + "/" + fmt("%.0f", t.rtt_p99_us) + " vs " +
                                        fmt("%.0f", p.rtt_med_us) + "/" + fmt("%.0f us", p.rtt_p99_us)
                                  : "-",
                     have && p.ok ? (t.rtt_med_us <= p.rtt_med_us && t.rtt_p99_us <= p.rtt_p99_us) : -1});
    }
    // ratio was formed within tarvelin's own runs, so the state of the peer does not matter here.
    for (char const* id : {"S2-8 tls", "S2-8 ws"}) {
        Result t, p;
        bool have = tp(id, Bridge::socat, t, p);
        v.push_back({std::string(id) + ": aggregate >= 4x one client", have ? fmt("%.2fx", t.ratio) : "-",
                     have ? (t.ratio >= 4) : -1});
    }
    {
        Result t, p;
        bool have = tp("S7", Bridge::socat, t, p);
        v.push_back({"S7: 7 readers beside a stalled client >= 95% of their rate alone",
                     have ? fmt("%.0f%%", 100 * t.ratio) : "-", have ? (t.ratio >= 0.95) : -1});
        // Met only when the client was cut and the line about it was found. The text tells the
        // cases apart, "kept" or "no line".
        v.push_back({"S7: the stalled client is cut, with a clean prefix and its line",
                     have ? (t.cut ? fmt("cut after %.1f MiB", t.stalled_mib) + (t.cut_line ? ", line" : ", no line")
                                   : std::string("kept"))
                          : "-",
                     have ? (t.cut && t.cut_line) : -1});
    }
    {
        Result t, p;
        bool have = tp("S7 churn", Bridge::socat, t, p);
        v.push_back({"S7 churn: 3 readers beside a reconnecting non-reader >= 90% of their rate alone",
                     have ? fmt("%.0f%%", 100 * t.ratio) : "-", have ? (t.ratio >= 0.9) : -1});
    }
    // Case, peer and wording of targets with one rule: at least the rate of the peer. A case may
    // stand here twice, against two peers, and each is judged alone.
    for (auto [id, peer, what] :
         {std::tuple{"S5", Bridge::socat, "S5 >= 1.0x socat over TLS"},
          std::tuple{"S5 aes", Bridge::socat, "S5 >= 1.0x socat, both on AES-256-GCM"},
          std::tuple{"S6", Bridge::socat_websockify, "S6 >= 1.0x FIFO -> socat -> TCP -> websockify"},
          std::tuple{"S6", Bridge::websockify, "S6 >= 1.0x websockify on a TCP source (another medium)"},
          std::tuple{"S3 ws", Bridge::socat_websockify, "S3 ws >= 1.0x websockify -> TCP -> socat -> FIFO"},
          std::tuple{"S3 ws", Bridge::websockify, "S3 ws >= 1.0x websockify"}}) {
        Result t, p;
        bool have = tp(id, peer, t, p);
        v.push_back({what, have && p.ok ? fmt("%.2fx", t.mbps / p.mbps) : "-", have && p.ok ? (t.mbps >= p.mbps) : -1});
    }
    {
        // Only t is used, against the raw FIFO; the peer serves to satisfy tp.
        Result t, p;
        bool have = tp("S6", Bridge::socat, t, p);
        v.push_back({"S6 >= 85% of raw FIFO", have && raw_fifo.ok ? fmt("%.0f%%", 100 * t.mbps / raw_fifo.mbps) : "-",
                     have && raw_fifo.ok ? (t.mbps >= 0.85 * raw_fifo.mbps) : -1});
    }
    {
        Result t, p, s1;
        bool have = tp("S1 telnet", Bridge::socat, t, p);
        // Overwrites p, which does no harm: the telnet target below sets tarvelin's telnet rate
        // against its own raw rate.
        bool raw_s1 = tp("S1", Bridge::socat, s1, p);
        // na is asked first, because a case that is not applicable also leaves have false and
        // would otherwise read as not measured.
        v.push_back({"S1 telnet (0xFF-rich stream) >= 0.9x raw S1",
                     na("S1 telnet")  ? "n/a"
                     : have && raw_s1 ? fmt("%.2fx", t.mbps / s1.mbps)
                                      : "-",
                     na("S1 telnet")  ? -2
                     : have && raw_s1 ? (t.mbps >= 0.9 * s1.mbps)
                                      : -1});
        have = tp("S1 pty telnet", Bridge::ser2net, t, p);
        v.push_back({"S1 pty telnet >= 2x ser2net telnet(rfc2217)",
                     na("S1 pty telnet") ? "n/a"
                     : have && p.ok      ? fmt("%.2fx", t.mbps / p.mbps)
                                         : "-",
                     na("S1 pty telnet") ? -2
                     : have && p.ok      ? (t.mbps >= 2 * p.mbps)
                                         : -1});
    }
    {
        Result t, p;
        bool have = tp("M", Bridge::socat, t, p);
        v.push_back({"RSS <= 16 MiB with 31 clients, every buffer touched",
                     have ? fmt("%.1f MiB", t.rss_clients_mib) : "-", have ? (t.rss_clients_mib <= 16) : -1});
        // In KiB: from 12.00 to 12.05 MiB is +51 and meets the target, from 12.00 to 12.07 MiB is
        // +72 and misses it. Shrinking gives a negative value, which passes.
        double growth = (t.rss_end_mib - t.rss_warm_mib) * 1024;
        // A page or two of noise is not growth; a buffer per packet would be far more.
        v.push_back({"no RSS growth over the long transfer", have ? fmt("%+.0f KiB", growth) : "-",
                     have ? (growth <= 64) : -1});
    }
    {
        Result t, p;
        bool have = tp("M load", Bridge::socat, t, p);
        // Uses the high-water mark, so a peak in the middle of the transfer counts even if the
        // memory was given back before the end.
        v.push_back({"peak RSS <= 16 MiB with 31 clients at full load", have ? fmt("%.1f MiB", t.hwm_mib) : "-",
                     have ? (t.hwm_mib <= 16) : -1});
        have = tp("M load tls", Bridge::socat, t, p);
        v.push_back(
            {"the same with 31 TLS clients", have ? fmt("%.1f MiB", t.hwm_mib) : "-", have ? (t.hwm_mib <= 16) : -1});
    }
    {
        Result t, p;
        bool have = tp("Q-100", Bridge::mqtt_chain, t, p);
        v.push_back({"Q-100: COM -> mosquitto -> 100 subscribers >= 5x socat into mosquitto_pub -l",
                     have && p.ok ? fmt("%.1fx", t.mbps / p.mbps) : "-", have && p.ok ? (t.mbps >= 5 * p.mbps) : -1});
    }
    for (char const* id : {"A S1", "A S3", "A S6", "A S3 ws", "A S1 telnet"}) {
        Result t, p;
        bool have = tp(id, Bridge::socat, t, p);
        // The test is for exactly zero: a median of 0.001 prints as 0.00 and still misses the
        // target.
        v.push_back({std::string(id) + ": zero heap allocations per MiB",
                     na(id) ? "n/a"
                     : have ? fmt("%.2f", t.allocs_per_mib)
                            : "-",
                     na(id) ? -2
                     : have ? (t.allocs_per_mib == 0)
                            : -1});
    }
    return v;
}

}  // namespace

// Appends a figure only when there is one. For most of them 0 means none, but allocs_per_mib and
// cut_ms use a negative value for that, since 0 is a real result there.
std::string brief(Result const& r, bool rtt) {
    if (rtt) return fmt("%.1f", r.rtt_med_us) + "/" + fmt("%.1f us", r.rtt_p99_us);
    std::string s = fmt("%.0f MB/s", r.mbps);
    // Hides a slowest rate that is practically the total: at 500 MB/s, 499.8 is left out and 400
    // is shown.
    if (r.slow_mbps > 0 && r.slow_mbps < r.mbps * 0.999) s += fmt(" (slowest %.1f)", r.slow_mbps);
    if (r.cpu_s_per_gib > 0) s += fmt("  cpu %.2f s/GiB", r.cpu_s_per_gib);
    if (r.hwm_mib > 0) s += fmt("  hwm %.1f MiB", r.hwm_mib);
    if (r.rss_clients_mib > 0)
        s += fmt("  rss %.1f", r.rss_idle_mib) + fmt("/%.1f", r.rss_clients_mib) + fmt("/%.1f", r.rss_warm_mib) +
             fmt("/%.1f MiB", r.rss_end_mib);
    if (r.allocs_per_mib >= 0) s += fmt("  allocs %.2f/MiB", r.allocs_per_mib);
    if (!r.cipher.empty()) s += "  " + r.cipher;
    if (r.base_mbps > 0) s += fmt("  reference %.0f MB/s", r.base_mbps) + fmt(" (%.2fx)", r.ratio);
    if (r.timed_out) s += "  timed out";
    if (r.stalled_mib > 0 || r.cut)
        s += fmt("  stalled got %.1f MiB", r.stalled_mib) + (r.cut ? ", cut" : ", kept") +
             (r.cut_line ? " (said so)" : "");
    if (r.cut_ms >= 0) s += fmt(" at %.0f ms", r.cut_ms);
    if (r.delivered > 0) s += fmt("  %.0f%% delivered", 100 * r.delivered);
    return s;
}

namespace {

// which picks one of the two memory breakdowns, so the same code serves both. Runs without a
// breakdown are left out, as they would otherwise pull the median towards 0. The median is taken
// part by part, so the parts need not add up to rss_kib.
MemParts median_parts(std::vector<Result> const& ok, MemParts Result::*which) {
    MemParts m;
    std::vector<Result> with;
    for (auto const& r : ok) {
        if ((r.*which).ok) with.push_back(r);
    }
    if (with.empty()) return m;
    m.ok = true;
    for (int i = 0; i < MemParts::count; i++) m.kib[i] = med(with, [&](Result const& r) { return (r.*which).kib[i]; });
    m.rss_kib = med(with, [&](Result const& r) { return (r.*which).rss_kib; });
    return m;
}

// Where the resident pages of each bridge are in a memory case: idle and
// with its clients, part by part (MiB).
void print_memory(Row const& row) {
    std::vector<Result> ms;
    for (std::size_t i = 0; i < row.bridges.size(); i++) ms.push_back(median_of(row.runs[i]));
    std::wstring head = L"| " + w(row.c.id) + L": resident MiB |", rule = L"|---|";
    for (std::size_t i = 0; i < ms.size(); i++) {
        std::string b = bridge_name(row.bridges[i]);
        // socat is shown with one client, whatever number the case has.
        int n = row.bridges[i] == Bridge::socat ? 1 : row.c.clients;
        head += L" " + w(b) + L" idle | " + w(b) + L" " + std::to_wstring(n) + (n == 1 ? L" client |" : L" clients |");
        rule += L"---|---|";
    }
    line(L"");
    line(head);
    line(rule);
    // Takes KiB and prints MiB; "-" marks a breakdown that could not be had.
    auto cell = [](MemParts const& p, double kib) { return p.ok ? fmt("%.2f", kib / 1024) : std::string("-"); };
    // Makes one turn more than there are parts: the last one prints the total from rss_kib.
    for (int part = 0; part <= MemParts::count; part++) {
        std::wstring l =
            L"| " + (part < MemParts::count ? w(mem_part_name(part)) : std::wstring(L"all (smaps_rollup)")) + L" |";
        for (auto const& m : ms) {
            // Idle first, then with clients, the order in which the heading names the two columns
            // of a bridge.
            for (MemParts const* p : {&m.mem_idle, &m.mem_clients}) {
                l += L" " + w(cell(*p, part < MemParts::count ? p->kib[part] : p->rss_kib)) + L" |";
            }
        }
        line(l);
    }
}

}  // namespace

// Only runs that are ok count: 90, 100 and one failure give 100, and the failure shows up in the
// list at the end of the report. The median is taken figure by figure, so the values of one result
// may stem from different runs.
Result median_of(std::vector<Result> const& runs) {
    std::vector<Result> ok;
    for (auto const& r : runs) {
        if (r.ok) ok.push_back(r);
    }
    Result m;
    // With no good run, the first one speaks for the rest: its error and its na are passed on.
    if (ok.empty()) {
        m.error = runs.empty() ? "not run" : runs.front().error;
        m.na = !runs.empty() && runs.front().na;
        return m;
    }
    m.ok = true;
    m.mbps = med(ok, [](Result const& r) { return r.mbps; });
    m.slow_mbps = med(ok, [](Result const& r) { return r.slow_mbps; });
    m.rtt_med_us = med(ok, [](Result const& r) { return r.rtt_med_us; });
    m.rtt_p99_us = med(ok, [](Result const& r) { return r.rtt_p99_us; });
    m.cpu_s_per_gib = med(ok, [](Result const& r) { return r.cpu_s_per_gib; });
    m.hwm_mib = med(ok, [](Result const& r) { return r.hwm_mib; });
    m.rss_idle_mib = med(ok, [](Result const& r) { return r.rss_idle_mib; });
    m.rss_clients_mib = med(ok, [](Result const& r) { return r.rss_clients_mib; });
    m.rss_warm_mib = med(ok, [](Result const& r) { return r.rss_warm_mib; });
    m.rss_end_mib = med(ok, [](Result const& r) { return r.rss_end_mib; });
    m.allocs_per_mib = med(ok, [](Result const& r) { return r.allocs_per_mib; });
    m.seconds = med(ok, [](Result const& r) { return r.seconds; });
    // The ratio of each run, not the ratio of the medians: both rates of a
    // ratio come from the same moment of a noisy machine.
    m.base_mbps = med(ok, [](Result const& r) { return r.base_mbps; });
    m.ratio = med(ok, [](Result const& r) { return r.ratio; });
    m.stalled_mib = med(ok, [](Result const& r) { return r.stalled_mib; });
    m.cut_ms = med(ok, [](Result const& r) { return r.cut_ms; });
    // The flags go by majority, as 1.0 and 0.0. One yes and one no give yes, because med takes the
    // upper of two middle values.
    m.cut = med(ok, [](Result const& r) { return r.cut ? 1.0 : 0.0; }) > 0.5;
    m.cut_line = med(ok, [](Result const& r) { return r.cut_line ? 1.0 : 0.0; }) > 0.5;
    m.timed_out = med(ok, [](Result const& r) { return r.timed_out ? 1.0 : 0.0; }) > 0.5;
    m.churned = static_cast<int>(med(ok, [](Result const& r) { return static_cast<double>(r.churned); }));
    m.delivered = med(ok, [](Result const& r) { return r.delivered; });
    m.mem_idle = median_parts(ok, &Result::mem_idle);
    m.mem_clients = median_parts(ok, &Result::mem_clients);
    return m;
}

void print_report(std::vector<RawRow> const& raw, std::vector<Row> const& rows) {
    line(L"");
    line(L"| no bridge | median |");
    line(L"|---|---|");
    for (auto const& r : raw) {
        Result m = median_of(r.runs);
        // These three kinds measure round trips and show median/p99; the others show a rate.
        std::string v = !m.ok ? "FAIL"
                        : r.kind == Raw::rtt || r.kind == Raw::modbus_rtu || r.kind == Raw::modbus_gateway
                            ? fmt("%.0f", m.rtt_med_us) + "/" + fmt("%.0f us", m.rtt_p99_us)
                            : fmt("%.0f MB/s", m.mbps);
        line(L"| " + w(r.id) + L" | " + w(v) + L" |");
    }
    line(L"");
    line(L"| case | tarvelin | peer | peer value | tarvelin/peer | CPU s/GiB t / p | peak RSS MiB t / p |");
    line(L"|---|---|---|---|---|---|---|");
    for (auto const& row : rows) {
        // Each row must have at least one entry in runs, since index 0 is read without a check.
        Result t = median_of(row.runs[0]);
        std::string cpu_t = t.ok && row.c.flow != Flow::round_trip ? fmt("%.2f", t.cpu_s_per_gib) : "-";
        std::string rss_t = t.ok ? fmt("%.1f", t.hwm_mib) : "-";
        // The loop below starts at 1 and prints nothing for a row without peers, so such a row
        // gets its line here.
        if (row.bridges.size() == 1) {
            line(L"| " + w(row.c.id) + L" | " + w(value_text(row.c, t)) + L" | - | - | - | " + w(cpu_t) + L" / - | " +
                 w(rss_t) + L" / - |");
        }
        // One table line per peer; the value of tarvelin is repeated in each, so a line can be
        // read alone.
        for (std::size_t i = 1; i < row.bridges.size(); i++) {
            Result p = median_of(row.runs[i]);
            Case pc = row.c;
            std::string cpu_p = p.ok && row.c.flow != Flow::round_trip ? fmt("%.2f", p.cpu_s_per_gib) : "-";
            std::string rss_p = p.ok ? fmt("%.1f", p.hwm_mib) : "-";
            line(L"| " + w(row.c.id) + L" | " + w(value_text(row.c, t)) + L" | " +
                 w(peer_label(row.bridges[i], row.c)) + L" | " + w(value_text(pc, p)) + L" | " +
                 w(ratio_text(row.c, t, p)) + L" | " + w(cpu_t) + L" / " + w(cpu_p) + L" | " + w(rss_t) + L" / " +
                 w(rss_p) + L" |");
        }
    }
    line(L"");
    line(L"Values: MB/s = 10^6 bytes/s; fan-out rows show aggregate/slowest client; round trips median/p99;");
    line(L"M shows RSS idle/with the clients/after the transfer (growth from 16 MiB in to the end);");
    line(
        L"S2-8 tls/ws add the lone client's rate of the same run (before and after), S7 the 7 readers' rate without "
        L"the stalled client,");
    line(L"S7 churn the 3 readers' rate without the reconnecting one (before and after);");
    line(
        L"fan-N: COM -> N clients, the points of the charts; n/a: the bridge cannot do the case yet (telnet: no answer "
        L"to the client's offer);");
    line(
        L"Q-100: COM -> one mosquitto -> 100 mosquitto_sub, aggregate/slowest subscriber and the slowest one's share "
        L"of the stream");
    line(
        L"(tarvelin drops what the broker does not take; CPU is the bridge's per GiB of COM input), beside fan-31: COM "
        L"-> 31 TCP clients.");

    for (auto const& row : rows) {
        if (row.c.flow == Flow::memory) print_memory(row);
    }

    std::vector<Verdict> v = verdicts(raw, rows);
    line(L"");
    line(L"| target | tarvelin | met |");
    line(L"|---|---|---|");
    for (auto const& x : v) {
        line(L"| " + w(x.what) + L" | " + w(x.got) + L" | " + w(met_text(x.met, true)) + L" |");
    }
    // Why a case failed, once per bridge.
    bool head = false;
    for (auto const& row : rows) {
        for (std::size_t i = 0; i < row.bridges.size(); i++) {
            int bad = 0;
            // Keeps the first error only, while bad counts the failures: 2/5 runs and one reason.
            std::string why;
            for (auto const& r : row.runs[i]) {
                if (!r.ok) {
                    bad++;
                    if (why.empty()) why = r.error;
                }
            }
            // front() is reached only with bad above 0, so there is at least one run. A case that
            // is not applicable is no failure and is not listed.
            if (!bad || row.runs[i].front().na) continue;
            if (!head) {
                line(L"");
                line(L"Failed runs:");
                head = true;
            }
            line(L"- " + w(row.c.id) + L" " + w(bridge_name(row.bridges[i])) + L": " + std::to_wstring(bad) + L"/" +
                 std::to_wstring(row.runs[i].size()) + L" runs: " + w(why));
        }
    }
    for (auto const& r : raw) {
        for (auto const& x : r.runs) {
            if (!x.ok) {
                line(L"- " + w(r.id) + L": " + w(x.error));
                // The first error of a raw row is enough.
                break;
            }
        }
    }
}

namespace {

// One bar of the ratio chart: tarvelin against one peer on one figure,
// turned so that above 1 is always tarvelin's way.
struct Bar {
    std::string id, peer, metric;
    bool higher_better = true;
    double advantage = 0;  // t/p when higher is better, else p/t
    // The raw figures, kept beside the quotient so that a reader of the JSON sees both.
    double t = 0, p = 0;   // the two figures
    std::string status;    // ok, fail, na
    // Set when the peer took its data from a TCP source, so that its bar is not read as a
    // like-for-like comparison.
    bool other_medium = false;
};

// t and p supply only the status; the figures to compare come in as tv and pv. A round trip of 40
// us against 50 us gives 50 / 40 = 1.25, a rate of 600 against 500 gives 1.2. With status na or
// fail the advantage stays 0, and a figure of 0 or less counts as fail, so nothing is divided by
// zero.
Bar make_bar(std::string id, std::string peer, std::string metric, bool higher, Result const& t, Result const& p,
             double tv, double pv) {
    Bar b{std::move(id), std::move(peer), std::move(metric), higher, 0, tv, pv, "ok", false};
    if (t.na || p.na)
        b.status = "na";
    else if (!t.ok || !p.ok || tv <= 0 || pv <= 0)
        b.status = "fail";
    else
        b.advantage = higher ? tv / pv : pv / tv;
    return b;
}

// One bar per peer, or two for a round trip. A row without peers adds none from the loop.
std::vector<Bar> bars(std::vector<Row> const& rows) {
    std::vector<Bar> out;
    for (auto const& row : rows) {
        if (row.c.allocs) continue;  // zero against a count has no ratio
        Result t = median_of(row.runs[0]);
        for (std::size_t i = 1; i < row.bridges.size(); i++) {
            Result p = median_of(row.runs[i]);
            std::string peer = peer_label(row.bridges[i], row.c);
            Bar b;
            switch (row.c.flow) {
            case Flow::round_trip:
                // The bar for the median is added at once; the one for p99 takes the common way
                // behind the switch.
                out.push_back(
                    make_bar(row.c.id + " median", peer, "round trip, us", false, t, p, t.rtt_med_us, p.rtt_med_us));
                b = make_bar(row.c.id + " p99", peer, "round trip, us", false, t, p, t.rtt_p99_us, p.rtt_p99_us);
                break;
            case Flow::memory:
                b = make_bar(row.c.id, peer,
                             row.bridges[i] == Bridge::socat
                                 ? "RSS, MiB: tarvelin with " + std::to_string(row.c.clients) + " clients, socat with 1"
                                 : "RSS with " + std::to_string(row.c.clients) + " clients, MiB",
                             false, t, p, t.rss_clients_mib, p.rss_clients_mib);
                break;
            default:
                b = make_bar(row.c.id, peer, row.c.clients > 1 ? "aggregate MB/s" : "MB/s", true, t, p, t.mbps, p.mbps);
                break;
            }
            b.other_medium = row.bridges[i] == Bridge::websockify;
            out.push_back(b);
        }
    }
    // Telnet against tarvelin's own raw S1: the cost of the escaping.
    Row const* tn = find(rows, "S1 telnet");
    Row const* s1 = find(rows, "S1");
    if (tn && s1) {
        Result t = median_of(tn->runs[0]), p = median_of(s1->runs[0]);
        out.push_back(make_bar("S1 telnet", "tarvelin raw S1", "MB/s", true, t, p, t.mbps, p.mbps));
    }
    return out;
}

// The words become part of the JSON, so a changed word changes the format for its readers. There
// is no default label, so a compiler can warn when a new Flow has no name here.
char const* flow_name(Flow f) {
    switch (f) {
    case Flow::com_to_net: return "com_to_net";
    case Flow::net_to_com: return "net_to_com";
    case Flow::round_trip: return "round_trip";
    case Flow::memory: return "memory";
    case Flow::one_then_all: return "one_then_all";
    case Flow::stall: return "stall";
    case Flow::churn: return "churn";
    case Flow::mqtt: return "mqtt";
    }
    return "?";
}

char const* net_name(NetKind n) {
    switch (n) {
    case NetKind::tcp: return "tcp";
    case NetKind::tls: return "tls";
    case NetKind::ws: return "ws";
    case NetKind::telnet: return "telnet";
    }
    return "?";
}

std::string js(std::string const& v) {
    std::string o = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

// JSON knows neither NaN nor infinity, so these become null. Six significant digits are kept:
// 1234567 is written as 1.23457e+06.
std::string jn(double v) { return std::isfinite(v) ? fmt("%.6g", v) : "null"; }

std::string status_of(Result const& m) { return m.ok ? "ok" : m.na ? "na" : "fail"; }

std::string result_json(Result const& m) {
    std::string o = "{\"status\": " + js(status_of(m));
    // A result that is not ok ends after its error and has no figures, so a reader must look at
    // status first.
    if (!m.ok) return o + ", \"error\": " + js(m.error) + "}";
    o += ", \"mbps\": " + jn(m.mbps) + ", \"slow_mbps\": " + jn(m.slow_mbps);
    o += ", \"rtt_med_us\": " + jn(m.rtt_med_us) + ", \"rtt_p99_us\": " + jn(m.rtt_p99_us);
    o += ", \"cpu_s_per_gib\": " + jn(m.cpu_s_per_gib) + ", \"hwm_mib\": " + jn(m.hwm_mib);
    o += ", \"rss_idle_mib\": " + jn(m.rss_idle_mib) + ", \"rss_clients_mib\": " + jn(m.rss_clients_mib);
    o += ", \"rss_warm_mib\": " + jn(m.rss_warm_mib) + ", \"rss_end_mib\": " + jn(m.rss_end_mib);
    o += ", \"allocs_per_mib\": " + jn(m.allocs_per_mib) + ", \"base_mbps\": " + jn(m.base_mbps) +
         ", \"ratio\": " + jn(m.ratio);
    o += ", \"delivered\": " + jn(m.delivered) + ", \"seconds\": " + jn(m.seconds);
    for (auto [name, p] : {std::pair{"mem_idle", &m.mem_idle}, std::pair{"mem_clients", &m.mem_clients}}) {
        // The breakdown is left out when it was not read, so its absence does not look like zero
        // KiB.
        if (!p->ok) continue;
        o += std::string(", \"") + name + "\": {\"rss_kib\": " + jn(p->rss_kib);
        for (int i = 0; i < MemParts::count; i++) o += ", " + js(mem_part_name(i)) + ": " + jn(p->kib[i]);
        o += "}";
    }
    return o + "}";
}

}  // namespace

// Builds the whole text in memory, writes it to a neighbouring file and renames that over path. A
// reader therefore finds the old results or the new ones, not half of a file. Gives 0 on success
// and -1 otherwise.
int write_results(std::string const& path, Meta const& meta, std::vector<RawRow> const& raw,
                  std::vector<Row> const& rows) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return -1;
    std::string o = "{\n  \"made\": " + js(meta.made) + ",\n  \"runs\": " + std::to_string(meta.runs) +
                    ", \"mib\": " + std::to_string(meta.mib) + ", \"quick\": " + (meta.quick ? "true" : "false") +
                    ", \"only\": " + js(meta.only) + ", \"seconds\": " + jn(meta.seconds) + ",\n  \"raw\": [";
    for (std::size_t i = 0; i < raw.size(); i++) {
        // The comma goes in front of each entry but the first, as JSON allows none behind the
        // last.
        o += std::string(i ? "," : "") + "\n    {\"id\": " + js(raw[i].id) +
             ", \"median\": " + result_json(median_of(raw[i].runs)) + "}";
    }
    o += "\n  ],\n  \"cases\": [";
    for (std::size_t r = 0; r < rows.size(); r++) {
        Case const& c = rows[r].c;
        o += std::string(r ? "," : "") + "\n    {\"id\": " + js(c.id) + ", \"flow\": " + js(flow_name(c.flow)) +
             ", \"medium\": " + js(c.medium == Medium::pty ? "pty" : "fifo") + ", \"net\": " + js(net_name(c.net)) +
             ", \"stream\": " + js(c.stream == Stream::ff_rich ? "ff_rich" : "plain") +
             ", \"clients\": " + std::to_string(c.clients) + ", \"bytes_per_client\": " + std::to_string(c.bytes) +
             ", \"series\": " + js(c.series) + ",\n     \"bridges\": [";
        for (std::size_t b = 0; b < rows[r].bridges.size(); b++) {
            o += std::string(b ? "," : "") + "\n      {\"name\": " + js(bridge_name(rows[r].bridges[b])) +
                 ", \"label\": " + js(peer_label(rows[r].bridges[b], c)) +
                 ", \"median\": " + result_json(median_of(rows[r].runs[b])) + ", \"runs\": [";
            // The single runs are stored beside their median, failed ones too, so the spread can
            // be seen later.
            auto const& rs = rows[r].runs[b];
            for (std::size_t k = 0; k < rs.size(); k++) o += std::string(k ? ", " : "") + result_json(rs[k]);
            o += "]}";
        }
        o += "]}";
    }
    o += "\n  ],\n  \"ratios\": [";
    std::vector<Bar> bs = bars(rows);
    for (std::size_t i = 0; i < bs.size(); i++) {
        Bar const& b = bs[i];
        o += std::string(i ? "," : "") + "\n    {\"case\": " + js(b.id) + ", \"peer\": " + js(b.peer) +
             ", \"metric\": " + js(b.metric) + ", \"higher_better\": " + (b.higher_better ? "true" : "false") +
             ", \"tarvelin\": " + jn(b.t) + ", \"peer_value\": " + jn(b.p) + ", \"advantage\": " + jn(b.advantage) +
             ", \"status\": " + js(b.status) + ", \"other_medium\": " + (b.other_medium ? "true" : "false") + "}";
    }
    o += "\n  ],\n  \"targets\": [";
    // Worked out again from the same runs, so the targets here agree with those of print_report.
    std::vector<Verdict> v = verdicts(raw, rows);
    for (std::size_t i = 0; i < v.size(); i++) {
        o += std::string(i ? "," : "") + "\n    {\"what\": " + js(v[i].what) + ", \"got\": " + js(v[i].got) +
             ", \"met\": " + js(met_text(v[i].met, false)) + "}";
    }
    o += "\n  ]\n}\n";
    bool ok = std::fwrite(o.data(), 1, o.size(), f) == o.size();
    // fclose stands first so that it runs even after a short write. Buffered data may reach the
    // file only now, so its result counts as well.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // Takes the partial file away; what stood at path before is untouched.
        std::remove(tmp.c_str());
        return -1;
    }
    return 0;
}
