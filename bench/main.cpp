// Load generator: runs every scenario on tarvelin and on the peers that can
// do it, alternating, and prints one table of medians. scripts/bench drives it.

#include "mqtt.h"
#include "report.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void usage() {
    std::wprintf(
        L"usage: tarvelin_bench --tarvelin PATH [--alloc-lib PATH] [--socat PATH] [--ser2net PATH]\n"
        L"         [--websockify PATH] [--mosquitto PATH] [--mosquitto-sub PATH] [--mosquitto-pub PATH] [--runs N] "
        L"[--mib N] [--budget SECONDS] [--only ID,ID...] [--keep]\n"
        L"         [--quick] [--results FILE]\n"
        L"  --mib: size of the long transfers (S1, S3, S5, S6, M, A; the others scale with it), default 512\n"
        L"  --only: case ids as in the table, e.g. S1,S4,raw (raw = the no-bridge limits); ID* takes every id\n"
        L"          that starts with ID, e.g. fan* for the client-count sweep\n"
        L"  --budget: no run starts after this many seconds, default 900\n"
        L"  --keep: keep the work directory with the bridges' logs\n"
        L"  --quick: a smoke run of every case, tiny (1 run, 8 MiB, few round trips): proves the cases work, measures "
        L"nothing\n"
        L"  --results: also write every median, per-run rate, ratio and target there as JSON (for the charts)\n");
}

bool usable(std::string const& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

bool wanted(std::string const& only, std::string const& id) {
    if (only.empty()) return true;
    std::size_t from = 0;
    while (from <= only.size()) {
        std::size_t to = only.find(',', from);
        if (to == std::string::npos) to = only.size();
        std::string e = only.substr(from, to - from);
        if (e == id) return true;
        if (!e.empty() && e.back() == '*' && id.compare(0, e.size() - 1, e, 0, e.size() - 1) == 0) return true;
        from = to + 1;
    }
    return false;
}

int remove_entry(char const* path, struct stat const*, int, FTW*) { return remove(path); }

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    signal(SIGPIPE, SIG_IGN);
    stop_children_on_signal();
    Env env;
    env.socat = "/usr/bin/socat";
    env.ser2net = "/usr/sbin/ser2net";
    env.websockify = "/usr/bin/websockify";
    MqttTools mq{"/usr/sbin/mosquitto", "/usr/bin/mosquitto_sub", "/usr/bin/mosquitto_pub"};
    int runs = 3;
    std::uint64_t mib = 512;
    double budget = 900;
    std::string only, results;
    bool keep = false;  // leave the work directory (logs, configs) for a look
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--keep") {
            keep = true;
            continue;
        }
        if (a == "--quick") {
            quick = true;
            continue;
        }
        char const* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            usage();
            return 2;
        }
        i++;
        if (a == "--tarvelin")
            env.tarvelin = v;
        else if (a == "--alloc-lib")
            env.alloc_lib = v;
        else if (a == "--socat")
            env.socat = v;
        else if (a == "--ser2net")
            env.ser2net = v;
        else if (a == "--websockify")
            env.websockify = v;
        else if (a == "--mosquitto")
            mq.broker = v;
        else if (a == "--mosquitto-sub")
            mq.sub = v;
        else if (a == "--mosquitto-pub")
            mq.pub = v;
        else if (a == "--runs")
            runs = std::atoi(v);
        else if (a == "--mib")
            mib = std::strtoull(v, nullptr, 10);
        else if (a == "--budget")
            budget = std::atof(v);
        else if (a == "--only")
            only = v;
        else if (a == "--results")
            results = v;
        else {
            usage();
            return 2;
        }
    }
    // Bridges run in directories of their own: every path must be absolute.
    for (std::string* p :
         {&env.tarvelin, &env.alloc_lib, &env.socat, &env.ser2net, &env.websockify, &mq.broker, &mq.sub, &mq.pub}) {
        char* abs = p->empty() ? nullptr : realpath(p->c_str(), nullptr);
        if (abs) {
            *p = abs;
            std::free(abs);
        }
    }
    if (quick) {
        runs = 1;
        mib = 8;
    }
    if (runs < 1 || mib < 8) {
        usage();
        return 2;
    }
    char tmpl[] = "/tmp/tarvelin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::wprintf(L"!! mkdtemp failed: %s\n", std::strerror(errno));
        return 1;
    }
    env.work = tmpl;
    env.plain_dir = env.work + "/plain";
    env.tls_dir = env.work + "/tls";
    env.pem = env.tls_dir + "/brantlow.pem";
    mkdir(env.plain_dir.c_str(), 0700);
    mkdir(env.tls_dir.c_str(), 0700);
    env.client_ctx = make_client_ctx();
    env.client_ctx_aes = make_client_ctx();
    if (env.client_ctx_aes) SSL_CTX_set_ciphersuites(env.client_ctx_aes, "TLS_AES_256_GCM_SHA384");
    if (write_test_pem(env.pem) != 0 || !env.client_ctx || !(env.server_ctx = make_server_ctx(env.pem))) {
        std::wprintf(L"!! cannot set up TLS for the benchmark\n");
        return 1;
    }
    env.deadline = now_s() + budget;

    std::uint64_t const big = mib << 20;
    std::vector<Bridge> with_socat{Bridge::tarvelin};
    if (usable(env.socat)) with_socat.push_back(Bridge::socat);
    std::vector<Bridge> with_ser2net{Bridge::tarvelin};
    if (usable(env.ser2net)) with_ser2net.push_back(Bridge::ser2net);
    std::vector<Bridge> with_ws{Bridge::tarvelin};
    // The chain a user would build for the same FIFO first; websockify in
    // front of a TCP source of the generator is another medium.
    if (usable(env.websockify) && usable(env.socat)) with_ws.push_back(Bridge::socat_websockify);
    if (usable(env.websockify)) with_ws.push_back(Bridge::websockify);
    bool const allocs = usable(env.alloc_lib);

    auto mk = [](std::string id, Flow f, Medium m, NetKind n, int clients, std::uint64_t bytes) {
        Case c;
        c.id = id;
        c.flow = f;
        c.medium = m;
        c.net = n;
        c.clients = clients;
        c.bytes = bytes;
        return c;
    };
    std::vector<Row> rows;
    auto add = [&](Case c, std::vector<Bridge> const& b) {
        if (wanted(only, c.id)) rows.push_back({c, b, std::vector<std::vector<Result>>(b.size())});
    };
    add(mk("S1", Flow::com_to_net, Medium::fifo, NetKind::tcp, 1, big), with_socat);
    add(mk("S1 pty", Flow::com_to_net, Medium::pty, NetKind::tcp, 1, big / 8), with_ser2net);
    // Forwarding off: each client's hello would otherwise reach the others
    // as stray bytes; it does not touch the COM -> clients path measured here.
    Case s2 = mk("S2-8", Flow::com_to_net, Medium::fifo, NetKind::tcp, 8, big / 8);
    s2.forward = false;
    add(s2, {Bridge::tarvelin});
    s2.id = "S2-30";
    s2.clients = 30;
    s2.bytes = big / 16;
    add(s2, {Bridge::tarvelin});
    // TLS and WebSocket: one client alone, then eight, in one bridge
    // process: the gain shows whether the framing and encryption of the
    // clients run side by side.
    Case f = mk("S2-8 tls", Flow::one_then_all, Medium::fifo, NetKind::tls, 8, big / 8);
    f.base_bytes = big / 2;
    f.forward = false;
    add(f, {Bridge::tarvelin});
    f.id = "S2-8 ws";
    f.net = NetKind::ws;
    add(f, {Bridge::tarvelin});
    s2.id = "S2-8 pty";
    s2.medium = Medium::pty;
    s2.clients = 8;
    s2.bytes = big / 32;
    add(s2, with_ser2net);
    s2.id = "S2-30 pty";
    s2.clients = 30;
    add(s2, with_ser2net);
    add(mk("S3", Flow::net_to_com, Medium::fifo, NetKind::tcp, 1, big), with_socat);
    add(mk("S3 ws", Flow::net_to_com, Medium::fifo, NetKind::ws, 1, big), with_ws);
    Case s4 = mk("S4", Flow::round_trip, Medium::fifo, NetKind::tcp, 1, 0);
    s4.messages = quick ? 1000 : 20000;
    add(s4, with_socat);
    add(mk("S5", Flow::com_to_net, Medium::fifo, NetKind::tls, 1, big), with_socat);
    // tarvelin prefers ChaCha20 by its policy; socat takes AES-GCM. With the
    // client offering AES-GCM only, both run the same suite.
    Case s5 = mk("S5 aes", Flow::com_to_net, Medium::fifo, NetKind::tls, 1, big);
    s5.aes_only = true;
    add(s5, with_socat);
    add(mk("S6", Flow::com_to_net, Medium::fifo, NetKind::ws, 1, big), with_ws);
    // Telnet: a quarter of the stream is 0xFF, which goes out doubled. A
    // bridge that does not answer the client's offer is n/a, not a fault.
    Case tn = mk("S1 telnet", Flow::com_to_net, Medium::fifo, NetKind::telnet, 1, big);
    tn.stream = Stream::ff_rich;
    add(tn, {Bridge::tarvelin});
    tn.id = "S1 pty telnet";  // ser2net as telnet(rfc2217)
    tn.medium = Medium::pty;
    tn.bytes = big / 8;
    add(tn, with_ser2net);
    // Long enough that a hold of a fraction of a second shows in proportion.
    Case st = mk("S7", Flow::stall, Medium::fifo, NetKind::tcp, 8, big * 2);
    st.forward = false;
    add(st, {Bridge::tarvelin});
    // WebSocket readers beside a client that reconnects every 0.6 s and
    // never reads: each of its connections is cut without holding them.
    Case ch = mk("S7 churn", Flow::churn, Medium::fifo, NetKind::ws, 4, big);
    ch.forward = false;
    add(ch, {Bridge::tarvelin});
    Case m = mk("M", Flow::memory, Medium::fifo, NetKind::tcp, 31, big);
    m.forward = false;
    add(m, with_socat);
    m.id = "M pty";
    m.medium = Medium::pty;
    m.bytes = big / 8;
    add(m, with_ser2net);
    Case ml = mk("M load", Flow::com_to_net, Medium::fifo, NetKind::tcp, 31, big / 16);
    ml.forward = false;
    ml.rss_headline = true;
    add(ml, {Bridge::tarvelin});
    ml.id = "M load tls";  // each TLS session has buffers of its own
    ml.net = NetKind::tls;
    add(ml, {Bridge::tarvelin});
    if (allocs) {
        Case a = mk("A S1", Flow::com_to_net, Medium::fifo, NetKind::tcp, 1, big);
        a.allocs = true;
        add(a, with_socat);
        a = mk("A S3", Flow::net_to_com, Medium::fifo, NetKind::tcp, 1, big);
        a.allocs = true;
        add(a, with_socat);
        a = mk("A S6", Flow::com_to_net, Medium::fifo, NetKind::ws, 1, big);
        a.allocs = true;
        add(a, with_ws);
        a = mk("A S3 ws", Flow::net_to_com, Medium::fifo, NetKind::ws, 1, big);
        a.allocs = true;
        add(a, with_ws);
        a = mk("A S1 telnet", Flow::com_to_net, Medium::fifo, NetKind::telnet, 1, big);
        a.allocs = true;
        a.stream = Stream::ff_rich;
        add(a, {Bridge::tarvelin});
    }
    // MQTT: the device to 100 subscribers through one local broker; the
    // chain without tarvelin sends one message a line, so it gets less.
    if (usable(mq.broker) && usable(mq.sub)) {
        std::vector<Bridge> with_chain{Bridge::tarvelin};
        if (usable(mq.pub) && usable(env.socat)) with_chain.push_back(Bridge::mqtt_chain);
        add(mk("Q-100", Flow::mqtt, Medium::fifo, NetKind::tcp, 100, big / 8), with_chain);
    }
    // The client-count sweep for the charts, in a fresh bridge process at
    // each point. The aggregate grows with the clients, so each client gets
    // 1/sqrt(n) of the one client's volume: the points take about as long,
    // and none is over before its rate settles.
    auto per_client = [](std::uint64_t one, int n) {
        auto b = static_cast<std::uint64_t>(static_cast<double>(one) / std::sqrt(static_cast<double>(n)));
        return std::max<std::uint64_t>(b & ~std::uint64_t{0xFFFF}, 1 << 16);
    };
    for (int n : {1, 2, 4, 8, 16, 31}) {
        std::string const id = "fan-" + std::to_string(n);
        Case fc = mk(id, Flow::com_to_net, Medium::fifo, NetKind::tcp, n, per_client(big, n));
        fc.forward = false;
        fc.series = "fifo";
        add(fc, {Bridge::tarvelin});
        fc.id = id + " tls";
        fc.net = NetKind::tls;
        fc.series = "tls";
        add(fc, {Bridge::tarvelin});
        fc.id = id + " ws";
        fc.net = NetKind::ws;
        fc.series = "ws";
        add(fc, {Bridge::tarvelin});
        fc.id = id + " pty";
        fc.net = NetKind::tcp;
        fc.medium = Medium::pty;
        fc.series = "pty";
        fc.bytes = per_client(big / 8, n);
        add(fc, with_ser2net);
    }

    std::vector<RawRow> raw;
    if (wanted(only, "raw")) {
        raw.push_back({"FIFO writer -> reader", Raw::fifo, big, 0, {}});
        raw.push_back({"pty master -> slave", Raw::pty, big / 8, 0, {}});
        raw.push_back({"loopback TCP", Raw::tcp, big, 0, {}});
        raw.push_back({"loopback TLS", Raw::tls, big, 0, {}});
        raw.push_back({"16-byte TCP round trip", Raw::rtt, 0, 20000, {}});
    }
    // The gateway's round trip against a master on the pty itself; the
    // difference is what it adds (its work and the 3.5 character gap).
    if (wanted(only, "modbus")) {
        raw.push_back({"Modbus RTU read 10, pty", Raw::modbus_rtu, 0, quick ? 100 : 2000, {}});
        raw.push_back({"Modbus TCP read 10, gateway", Raw::modbus_gateway, 0, quick ? 100 : 2000, {}});
    }

    double t_start = now_s();
    for (int run = 0; run < runs; run++) {
        for (auto& r : raw) {
            Result x = run_raw(env, r.kind, r.bytes, r.messages);
            std::wprintf(
                L":: run %d  %-24s %s\n", run + 1, r.id.c_str(),
                x.ok
                    ? brief(x, r.kind == Raw::rtt || r.kind == Raw::modbus_rtu || r.kind == Raw::modbus_gateway).c_str()
                    : x.error.c_str());
            std::fflush(stdout);
            r.runs.push_back(x);
        }
    }
    for (auto& row : rows) {
        for (int run = 0; run < runs; run++) {
            for (std::size_t b = 0; b < row.bridges.size(); b++) {
                // What a bridge cannot do, it cannot do in the next run either.
                if (!row.runs[b].empty() && row.runs[b].back().na) continue;
                Case c = row.c;
                // socat serves one client at a time (no fan-out without fork).
                if (row.bridges[b] == Bridge::socat && c.flow == Flow::memory) c.clients = 1;
                // The chain's one message a line is slow (about 20 kB/s to each of
                // 100 subscribers): a smaller stream takes about as long.
                if (row.bridges[b] == Bridge::mqtt_chain) c.bytes /= 64;
                Result x =
                    c.flow == Flow::mqtt ? run_mqtt(env, mq, row.bridges[b], c) : run_case(env, row.bridges[b], c);
                // The free port may have been taken by someone else between
                // our probe and the bridge's bind: one more try on another.
                if (x.error.rfind("the bridge did not listen", 0) == 0) x = run_case(env, row.bridges[b], c);
                std::wprintf(L":: run %d  %-13s %-16s %5.1f s  %s\n", run + 1, row.c.id.c_str(),
                             bridge_name(row.bridges[b]), x.seconds,
                             x.ok ? brief(x, c.flow == Flow::round_trip).c_str() : x.error.c_str());
                std::fflush(stdout);
                row.runs[b].push_back(x);
            }
        }
    }
    print_report(raw, rows);
    double took = now_s() - t_start;
    // The charts name their run by this stamp: a table and charts with the
    // same one come from the same run.
    char made[32];
    std::time_t now = std::time(nullptr);
    std::strftime(made, sizeof made, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::wprintf(L"\n:: %d runs of each, %.0f s in all; run of %s\n", runs, took, made);
    if (!results.empty()) {
        Meta meta;
        meta.made = made;
        meta.runs = runs;
        meta.mib = mib;
        meta.quick = quick;
        meta.only = only;
        meta.seconds = took;
        if (write_results(results, meta, raw, rows) != 0) {
            std::wprintf(L"!! cannot write %s\n", results.c_str());
        } else {
            std::wprintf(L":: results: %s\n", results.c_str());
        }
    }
    if (keep) std::wprintf(L":: work directory kept: %s\n", env.work.c_str());
    SSL_CTX_free(env.client_ctx);
    SSL_CTX_free(env.client_ctx_aes);
    SSL_CTX_free(env.server_ctx);
    if (!keep) nftw(env.work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
