#include "report.h"

#include <algorithm>
#include <cwchar>
#include <functional>
#include <string>

namespace {

double med(std::vector<Result> const& ok, std::function<double(Result const&)> f)
{
    std::vector<double> v;
    for (auto const& r : ok) v.push_back(f(r));
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Row const* find(std::vector<Row> const& rows, std::string const& id)
{
    for (auto const& r : rows) {
        if (r.c.id == id) return &r;
    }
    return nullptr;
}

RawRow const* find_raw(std::vector<RawRow> const& raw, std::string const& id)
{
    for (auto const& r : raw) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

std::string fmt(char const* f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The headline value of a case, as text.
std::string value_text(Case const& c, Result const& m)
{
    if (!m.ok) return "FAIL";
    switch (c.flow) {
    case Flow::round_trip: return fmt("%.0f", m.rtt_med_us) + "/" + fmt("%.0f us", m.rtt_p99_us);
    case Flow::memory:
        return fmt("%.1f", m.rss_idle_mib) + "/" + fmt("%.1f", m.rss_clients_mib) + "/" + fmt("%.1f MiB", m.rss_end_mib) +
            fmt(" (%+.0f KiB)", (m.rss_end_mib - m.rss_warm_mib) * 1024);
    case Flow::one_then_all:
        return fmt("%.0f", m.mbps) + "/" + fmt("%.1f MB/s", m.slow_mbps) + fmt(", 1 client %.0f", m.base_mbps) +
            fmt(" (%.2fx)", m.ratio);
    case Flow::stall:
        return fmt("%.0f", m.mbps) + "/" + fmt("%.1f MB/s", m.slow_mbps) + fmt(", alone %.0f", m.base_mbps) +
            fmt(" (%.2fx)", m.ratio) +
            (m.cut ? fmt("; stalled cut after %.1f MiB", m.stalled_mib) + fmt(" at %.0f ms", m.cut_ms) : std::string("; stalled kept"));
    default:
        if (c.allocs) return fmt("%.2f allocs/MiB", m.allocs_per_mib);
        if (c.rss_headline) return fmt("%.1f MiB", m.hwm_mib) + fmt(" (%.0f", m.mbps) + fmt("/%.1f MB/s)", m.slow_mbps);
        if (c.clients > 1) return fmt("%.0f", m.mbps) + "/" + fmt("%.1f MB/s", m.slow_mbps);
        return fmt("%.0f MB/s", m.mbps);
    }
}

// tarvelin / peer of the headline value.
std::string ratio_text(Case const& c, Result const& t, Result const& p)
{
    if (!t.ok || !p.ok) return "-";
    switch (c.flow) {
    case Flow::round_trip: return fmt("%.2f", t.rtt_med_us / p.rtt_med_us) + "/" + fmt("%.2f", t.rtt_p99_us / p.rtt_p99_us);
    case Flow::memory: return fmt("%.2f", t.rss_clients_mib / p.rss_clients_mib);
    default:
        if (c.allocs) return "-";
        return fmt("%.2f", t.mbps / p.mbps);
    }
}

void line(std::wstring const& s) { std::wprintf(L"%ls\n", s.c_str()); }

std::wstring w(std::string const& s) { return std::wstring(s.begin(), s.end()); }

} // namespace

std::string brief(Result const& r, bool rtt)
{
    if (rtt) return fmt("%.1f", r.rtt_med_us) + "/" + fmt("%.1f us", r.rtt_p99_us);
    std::string s = fmt("%.0f MB/s", r.mbps);
    if (r.slow_mbps > 0 && r.slow_mbps < r.mbps * 0.999) s += fmt(" (slowest %.1f)", r.slow_mbps);
    if (r.cpu_s_per_gib > 0) s += fmt("  cpu %.2f s/GiB", r.cpu_s_per_gib);
    if (r.hwm_mib > 0) s += fmt("  hwm %.1f MiB", r.hwm_mib);
    if (r.rss_clients_mib > 0) s += fmt("  rss %.1f", r.rss_idle_mib) + fmt("/%.1f", r.rss_clients_mib) + fmt("/%.1f", r.rss_warm_mib) + fmt("/%.1f MiB", r.rss_end_mib);
    if (r.allocs_per_mib >= 0) s += fmt("  allocs %.2f/MiB", r.allocs_per_mib);
    if (!r.cipher.empty()) s += "  " + r.cipher;
    if (r.base_mbps > 0) s += fmt("  reference %.0f MB/s", r.base_mbps) + fmt(" (%.2fx)", r.ratio);
    if (r.timed_out) s += "  timed out";
    if (r.stalled_mib > 0 || r.cut) s += fmt("  stalled got %.1f MiB", r.stalled_mib) + (r.cut ? ", cut" : ", kept") + (r.cut_line ? " (said so)" : "");
    if (r.cut_ms >= 0) s += fmt(" at %.0f ms", r.cut_ms);
    return s;
}

Result median_of(std::vector<Result> const& runs)
{
    std::vector<Result> ok;
    for (auto const& r : runs) {
        if (r.ok) ok.push_back(r);
    }
    Result m;
    if (ok.empty()) {
        m.error = runs.empty() ? "not run" : runs.front().error;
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
    // The ratio of each run, not the ratio of the medians: both rates of a
    // ratio come from the same moment of a noisy machine.
    m.base_mbps = med(ok, [](Result const& r) { return r.base_mbps; });
    m.ratio = med(ok, [](Result const& r) { return r.ratio; });
    m.stalled_mib = med(ok, [](Result const& r) { return r.stalled_mib; });
    m.cut_ms = med(ok, [](Result const& r) { return r.cut_ms; });
    m.cut = med(ok, [](Result const& r) { return r.cut ? 1.0 : 0.0; }) > 0.5;
    m.cut_line = med(ok, [](Result const& r) { return r.cut_line ? 1.0 : 0.0; }) > 0.5;
    m.timed_out = med(ok, [](Result const& r) { return r.timed_out ? 1.0 : 0.0; }) > 0.5;
    return m;
}

void print_report(std::vector<RawRow> const& raw, std::vector<Row> const& rows)
{
    line(L"");
    line(L"| no bridge | median |");
    line(L"|---|---|");
    for (auto const& r : raw) {
        Result m = median_of(r.runs);
        std::string v = !m.ok ? "FAIL" : r.kind == Raw::rtt ? fmt("%.0f", m.rtt_med_us) + "/" + fmt("%.0f us", m.rtt_p99_us) : fmt("%.0f MB/s", m.mbps);
        line(L"| " + w(r.id) + L" | " + w(v) + L" |");
    }
    line(L"");
    line(L"| case | tarvelin | peer | peer value | tarvelin/peer | CPU s/GiB t / p | peak RSS MiB t / p |");
    line(L"|---|---|---|---|---|---|---|");
    for (auto const& row : rows) {
        Result t = median_of(row.runs[0]);
        std::string cpu_t = t.ok && row.c.flow != Flow::round_trip ? fmt("%.2f", t.cpu_s_per_gib) : "-";
        std::string rss_t = t.ok ? fmt("%.1f", t.hwm_mib) : "-";
        if (row.bridges.size() == 1) {
            line(L"| " + w(row.c.id) + L" | " + w(value_text(row.c, t)) + L" | - | - | - | " + w(cpu_t) + L" / - | " + w(rss_t) + L" / - |");
        }
        for (std::size_t i = 1; i < row.bridges.size(); i++) {
            Result p = median_of(row.runs[i]);
            Case pc = row.c;
            std::string cpu_p = p.ok && row.c.flow != Flow::round_trip ? fmt("%.2f", p.cpu_s_per_gib) : "-";
            std::string rss_p = p.ok ? fmt("%.1f", p.hwm_mib) : "-";
            line(L"| " + w(row.c.id) + L" | " + w(value_text(row.c, t)) + L" | " + w(bridge_name(row.bridges[i])) + L" | " +
                w(value_text(pc, p)) + L" | " + w(ratio_text(row.c, t, p)) + L" | " + w(cpu_t) + L" / " + w(cpu_p) + L" | " +
                w(rss_t) + L" / " + w(rss_p) + L" |");
        }
    }
    line(L"");
    line(L"Values: MB/s = 10^6 bytes/s; fan-out rows show aggregate/slowest client; round trips median/p99;");
    line(L"M shows RSS idle/with the clients/after the transfer (growth from 16 MiB in to the end);");
    line(L"S2-8 tls/ws add the lone client's rate of the same run (before and after), S7 the 7 readers' rate without the stalled client.");

    // Targets: each is checked against values of this same run.
    struct Verdict {
        std::string what, got;
        int met; // 1 met, 0 missed, -1 not measured
    };
    std::vector<Verdict> v;
    auto tp = [&](std::string const& id, Bridge peer, Result& t, Result& p) {
        Row const* r = find(rows, id);
        if (!r) return false;
        t = median_of(r->runs[0]);
        for (std::size_t i = 1; i < r->bridges.size(); i++) {
            if (r->bridges[i] == peer) p = median_of(r->runs[i]);
        }
        return t.ok;
    };
    Result raw_fifo = find_raw(raw, "FIFO writer -> reader") ? median_of(find_raw(raw, "FIFO writer -> reader")->runs) : Result{};
    for (char const* id : {"S1", "S3"}) {
        Result t, p;
        bool have = tp(id, Bridge::socat, t, p);
        v.push_back({std::string(id) + " >= 1.0x socat", have && p.ok ? fmt("%.2fx", t.mbps / p.mbps) : "-",
            have && p.ok ? (t.mbps >= p.mbps) : -1});
        v.push_back({std::string(id) + " >= 85% of raw FIFO", have && raw_fifo.ok ? fmt("%.0f%%", 100 * t.mbps / raw_fifo.mbps) : "-",
            have && raw_fifo.ok ? (t.mbps >= 0.85 * raw_fifo.mbps) : -1});
        v.push_back({std::string(id) + " CPU s/GiB <= socat", have && p.ok ? fmt("%.2f", t.cpu_s_per_gib) + " vs " + fmt("%.2f", p.cpu_s_per_gib) : "-",
            have && p.ok ? (t.cpu_s_per_gib <= p.cpu_s_per_gib) : -1});
    }
    {
        Result t, p;
        bool have = tp("S2-30 pty", Bridge::ser2net, t, p);
        v.push_back({"S2 30 clients aggregate >= 8x ser2net (pty)", have && p.ok ? fmt("%.1fx", t.mbps / p.mbps) : "-",
            have && p.ok ? (t.mbps >= 8 * p.mbps) : -1});
        for (auto [many, one] : {std::pair{"S2-30", "S1"}, std::pair{"S2-30 pty", "S1 pty"}}) {
            Result m, s, dummy;
            bool h1 = tp(many, Bridge::ser2net, m, dummy);
            bool h2 = tp(one, Bridge::ser2net, s, dummy);
            v.push_back({std::string("slowest of 30 >= 1/40 of one client (") + many + ")",
                h1 && h2 ? fmt("1/%.1f", s.mbps / m.slow_mbps) : "-", h1 && h2 ? (m.slow_mbps * 40 >= s.mbps) : -1});
        }
    }
    {
        Result t, p;
        bool have = tp("S4", Bridge::socat, t, p);
        v.push_back({"S4 median and p99 <= socat", have && p.ok ? fmt("%.0f", t.rtt_med_us) + "/" + fmt("%.0f", t.rtt_p99_us) + " vs " + fmt("%.0f", p.rtt_med_us) + "/" + fmt("%.0f us", p.rtt_p99_us) : "-",
            have && p.ok ? (t.rtt_med_us <= p.rtt_med_us && t.rtt_p99_us <= p.rtt_p99_us) : -1});
    }
    for (char const* id : {"S2-8 tls", "S2-8 ws"}) {
        Result t, p;
        bool have = tp(id, Bridge::socat, t, p);
        v.push_back({std::string(id) + ": aggregate >= 4x one client", have ? fmt("%.2fx", t.ratio) : "-", have ? (t.ratio >= 4) : -1});
    }
    {
        Result t, p;
        bool have = tp("S7", Bridge::socat, t, p);
        v.push_back({"S7: 7 readers beside a stalled client >= 90% of their rate alone", have ? fmt("%.0f%%", 100 * t.ratio) : "-",
            have ? (t.ratio >= 0.9) : -1});
        v.push_back({"S7: the stalled client is cut, with a clean prefix and its line", have ? (t.cut ? fmt("cut after %.1f MiB", t.stalled_mib) + (t.cut_line ? ", line" : ", no line") : std::string("kept")) : "-",
            have ? (t.cut && t.cut_line) : -1});
    }
    for (auto [id, peer, what] : {std::tuple{"S5", Bridge::socat, "S5 >= 1.0x socat over TLS"},
             std::tuple{"S5 aes", Bridge::socat, "S5 >= 1.0x socat, both on AES-256-GCM"}, std::tuple{"S6", Bridge::websockify, "S6 >= 1.0x websockify"},
             std::tuple{"S3 ws", Bridge::websockify, "S3 ws >= 1.0x websockify"}}) {
        Result t, p;
        bool have = tp(id, peer, t, p);
        v.push_back({what, have && p.ok ? fmt("%.2fx", t.mbps / p.mbps) : "-", have && p.ok ? (t.mbps >= p.mbps) : -1});
    }
    {
        Result t, p;
        bool have = tp("M", Bridge::socat, t, p);
        v.push_back({"RSS <= 16 MiB with 31 clients, every buffer touched", have ? fmt("%.1f MiB", t.rss_clients_mib) : "-", have ? (t.rss_clients_mib <= 16) : -1});
        double growth = (t.rss_end_mib - t.rss_warm_mib) * 1024;
        // A page or two of noise is not growth; a buffer per packet would be far more.
        v.push_back({"no RSS growth over the long transfer", have ? fmt("%+.0f KiB", growth) : "-", have ? (growth <= 64) : -1});
    }
    {
        Result t, p;
        bool have = tp("M load", Bridge::socat, t, p);
        v.push_back({"peak RSS <= 16 MiB with 31 clients at full load", have ? fmt("%.1f MiB", t.hwm_mib) : "-", have ? (t.hwm_mib <= 16) : -1});
        have = tp("M load tls", Bridge::socat, t, p);
        v.push_back({"the same with 31 TLS clients", have ? fmt("%.1f MiB", t.hwm_mib) : "-", have ? (t.hwm_mib <= 16) : -1});
    }
    for (char const* id : {"A S1", "A S3", "A S6", "A S3 ws"}) {
        Result t, p;
        bool have = tp(id, Bridge::socat, t, p);
        v.push_back({std::string(id) + ": zero heap allocations per MiB", have ? fmt("%.2f", t.allocs_per_mib) : "-",
            have ? (t.allocs_per_mib == 0) : -1});
    }
    line(L"");
    line(L"| target | tarvelin | met |");
    line(L"|---|---|---|");
    for (auto const& x : v) {
        line(L"| " + w(x.what) + L" | " + w(x.got) + L" | " + (x.met == 1 ? L"yes" : x.met == 0 ? L"**no**" : L"not measured") + L" |");
    }
    // Why a case failed, once per bridge.
    bool head = false;
    for (auto const& row : rows) {
        for (std::size_t i = 0; i < row.bridges.size(); i++) {
            int bad = 0;
            std::string why;
            for (auto const& r : row.runs[i]) {
                if (!r.ok) {
                    bad++;
                    if (why.empty()) why = r.error;
                }
            }
            if (!bad) continue;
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
                break;
            }
        }
    }
}
