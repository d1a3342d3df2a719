// GET /status on a WebSocket server, fetched with curl while clients of
// different kinds are connected: every field and its value, read by
// Python's JSON parser (which also proves the answer is JSON).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// The answer flattened to "key=value" lines: the top level and com as
// they are, each client under its kind ("WS.bytes_in"), its since as its
// age in ms; "code" is the HTTP status, "clients" the count.
const char* const kFlatten = R"PY(
import datetime, json, sys
raw = sys.stdin.read()
body, _, code = raw.rpartition("\n")
print("code=" + code)
if code != "200":
    sys.exit(0)
s = json.loads(body)
for k in ("version", "uptime_s", "bytes_from_com", "bytes_to_com", "cut_behind"):
    print("%s=%s" % (k, s[k]))
for k in ("path", "kind", "state"):
    print("com.%s=%s" % (k, s["com"][k]))
for k, v in s["com"]["settings"].items():
    print("com.%s=%s" % (k, v))
print("clients=%d" % len(s["clients"]))
now = datetime.datetime.now(datetime.timezone.utc)
for c in s["clients"]:
    since = datetime.datetime.strptime(c["since"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    c["age_ms"] = int((now - since).total_seconds() * 1000)
    c["suspended"] = "yes" if c["suspended"] is True else "no" if c["suspended"] is False else "?"
    for k in ("slot", "peer", "role", "bytes_in", "bytes_out", "suspended", "age_ms"):
        print("%s.%s=%s" % (c["kind"], k, c[k]))
)PY";

class status_fetch {
public:
    std::string curl = find_on_path("curl");
    bool ready() const { return !curl.empty() && access("/usr/bin/python3", X_OK) == 0; }

    explicit status_fetch(const temp_dir& dir) : script_(dir.file("flatten.py")) { std::ofstream(script_) << kFlatten; }

    // One GET; `extra`: more curl arguments (headers, a login).
    std::map<std::string, std::string> get(int port, const std::string& extra = "") {
        const std::string cmd = curl + " -s -m 10 -w '\\n%{http_code}' " + extra +
                                " http://127.0.0.1:" + std::to_string(port) + "/status | /usr/bin/python3 " + script_ +
                                " 2>&1";
        last = command_output(cmd);
        std::map<std::string, std::string> m;
        size_t at = 0;
        while (at < last.size()) {
            size_t eol = last.find('\n', at);
            if (eol == std::string::npos) eol = last.size();
            const std::string line = last.substr(at, eol - at);
            const size_t eq = line.find('=');
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
            at = eol + 1;
        }
        return m;
    }
    // Asks again until the answer has `clients` clients (a connection
    // just ended may still be on its way out).
    std::map<std::string, std::string> get_count(int port, int clients, const std::string& extra = "") {
        std::map<std::string, std::string> m;
        for (int i = 0; i < 100; ++i) {
            m = get(port, extra);
            if (m["clients"] == std::to_string(clients)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return m;
    }
    std::string last;

private:
    std::string script_;
};

std::string peer_of(const stream& s) { return "127.0.0.1:" + std::to_string(local_port(s.fd())); }

// openssl s_client as a client that stays: it sends `line`, then holds
// the connection for `hold_s` seconds; what it receives is its output.
bool start_s_client(process& p, const std::string& openssl, int port, const std::string& line, int hold_s) {
    p.set_own_group(true);
    const std::string cmd = "(printf '" + line + "'; sleep " + std::to_string(hold_s) + ") | " + openssl +
                            " s_client -quiet -connect 127.0.0.1:" + std::to_string(port);
    return p.start("/bin/sh", {"-c", cmd}) == 0;
}

TEST(E2EStatus, ThreeKindsOfClientsWithTheirCountersAndTheCom) {
    const std::string openssl = find_on_path("openssl");
    bridge b;
    status_fetch fetch(b.dir);
    if (!fetch.ready() || openssl.empty()) GTEST_SKIP() << "needs curl, openssl and /usr/bin/python3";
    b.install_cert();
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();

    // Nobody yet.
    auto m = fetch.get(b.port);
    EXPECT_EQ(m["code"], "200") << fetch.last;
    EXPECT_EQ(m["clients"], "0") << fetch.last;

    stream raw;
    ASSERT_TRUE(b.connect_ready(raw, "raw;"));
    process tls;
    ASSERT_TRUE(start_s_client(tls, openssl, b.port, "tls-in;", 30));
    ASSERT_TRUE(b.com.wait_for("tls-in;")) << b.describe();
    ws_client ws;
    ASSERT_TRUE(ws.s.connect(b.port, kWait));
    ASSERT_TRUE(ws.handshake(kWait)) << ws.response;
    ASSERT_TRUE(ws.send_text("websocket-in;", kWait));
    ASSERT_TRUE(b.com.wait_for("websocket-in;")) << b.describe();
    ASSERT_EQ(b.com.write("from-com;"), 0);
    // Forwarding is on: each client gets what the later ones typed, then COM's.
    EXPECT_TRUE(next_bytes(raw, "tls-in;websocket-in;from-com;"));
    EXPECT_TRUE(tls.wait_out("websocket-in;from-com;", kWait)) << tls.describe();
    std::string got;
    EXPECT_TRUE(ws.recv_payload(got, 9, kWait));
    EXPECT_EQ(got, "from-com;");

    m = fetch.get(b.port);
    ASSERT_EQ(m["code"], "200") << fetch.last;
    EXPECT_EQ(m["version"], TARVELIN_VERSION);
    EXPECT_EQ(m["com.path"], b.dir.file("com"));
    EXPECT_EQ(m["com.kind"], "fifo");
    EXPECT_EQ(m["com.state"], "open");
    EXPECT_EQ(m["com.speed"], "115200");
    EXPECT_EQ(m["com.data"], "8");
    EXPECT_EQ(m["com.parity"], "none");
    EXPECT_EQ(m["com.stop"], "1");
    EXPECT_EQ(m["com.flow"], "none");
    EXPECT_LT(std::stoul(m["uptime_s"]), 120u);
    EXPECT_EQ(m["bytes_from_com"], "9");
    EXPECT_EQ(m["bytes_to_com"], std::to_string(4 + 7 + 13));
    EXPECT_EQ(m["cut_behind"], "0");
    // The curl connection itself is no client.
    ASSERT_EQ(m["clients"], "3") << fetch.last;
    struct want {
        const char* kind;
        std::string peer;  // empty: any port on 127.0.0.1
        size_t in, out;
    };
    const want table[] = {{"RAW", peer_of(raw), 4, 7 + 13 + 9}, {"TLS", "", 7, 13 + 9}, {"WS", peer_of(ws.s), 13, 9}};
    std::set<std::string> slots;
    for (const want& w : table) {
        const std::string k = w.kind;
        SCOPED_TRACE(k);
        if (w.peer.empty()) {
            EXPECT_EQ(m[k + ".peer"].rfind("127.0.0.1:", 0), 0u) << fetch.last;
        } else {
            EXPECT_EQ(m[k + ".peer"], w.peer);
        }
        EXPECT_EQ(m[k + ".role"], "rw");
        EXPECT_EQ(m[k + ".bytes_in"], std::to_string(w.in));
        EXPECT_EQ(m[k + ".bytes_out"], std::to_string(w.out));
        EXPECT_EQ(m[k + ".suspended"], "no");
        const long age = std::stol(m[k + ".age_ms"]);
        EXPECT_GT(age, -2000);
        EXPECT_LT(age, 60000);
        const int slot = std::stoi(m[k + ".slot"]);
        EXPECT_TRUE(slot >= 0 && slot < 31) << slot;
        slots.insert(m[k + ".slot"]);
    }
    EXPECT_EQ(slots.size(), 3u) << fetch.last;

    // A browser's request: its own page's origin gets the answer, another
    // site's gets nothing of the bridge.
    const std::string own = "http://127.0.0.1:" + std::to_string(b.port);
    EXPECT_EQ(fetch.get(b.port, "-H 'Origin: " + own + "'")["code"], "200") << fetch.last;
    EXPECT_EQ(fetch.get(b.port, "-H 'Origin: http://evil.example'")["code"], "403") << fetch.last;

    // A client that left is no longer listed.
    raw.close();
    m = fetch.get_count(b.port, 2);
    EXPECT_EQ(m["clients"], "2") << fetch.last;
    EXPECT_EQ(m.count("RAW.slot"), 0u) << fetch.last;
    EXPECT_EQ(m["WS.bytes_in"], "13") << fetch.last;
    tls.kill_and_reap();
}

// Telnet clients, plain and inside TLS, by their kinds; one that suspends
// the stream (FLOWCONTROL-SUSPEND) shows it until it resumes.
TEST(E2EStatus, TelnetKindsAndASuspendedClient) {
    bridge b;
    status_fetch fetch(b.dir);
    if (!fetch.ready()) GTEST_SKIP() << "needs curl and /usr/bin/python3";
    b.install_cert();
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    const std::string will_com = "\xFF\xFB\x2C";
    const std::string suspend = "\xFF\xFA\x2C\x08\xFF\xF0";
    const std::string resume = "\xFF\xFA\x2C\x09\xFF\xF0";
    stream tn, tns;
    ASSERT_TRUE(tn.connect(b.port, kWait));
    ASSERT_TRUE(tn.send_all(will_com + "tn;", kWait));
    ASSERT_TRUE(b.com.wait_for("tn;")) << b.describe();
    ASSERT_TRUE(tns.connect(b.port, kWait));
    ASSERT_TRUE(tns.start_tls(kWait));
    ASSERT_TRUE(tns.send_all(will_com + "tns;" + suspend, kWait));
    ASSERT_TRUE(b.com.wait_for("tns;")) << b.describe();

    std::map<std::string, std::string> m;
    for (int i = 0; i < 100 && m["TELNETS.suspended"] != "yes"; ++i) {
        m = fetch.get(b.port);
        if (m["TELNETS.suspended"] != "yes") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(m["clients"], "2") << fetch.last;
    EXPECT_EQ(m["TELNET.peer"], peer_of(tn));
    EXPECT_EQ(m["TELNET.bytes_in"], "3");
    EXPECT_EQ(m["TELNET.suspended"], "no");
    EXPECT_EQ(m["TELNETS.peer"], peer_of(tns));
    EXPECT_EQ(m["TELNETS.bytes_in"], "4");
    EXPECT_EQ(m["TELNETS.suspended"], "yes") << fetch.last;

    ASSERT_TRUE(tns.send_all(resume, kWait));
    for (int i = 0; i < 100 && m["TELNETS.suspended"] != "no"; ++i) {
        m = fetch.get(b.port);
        if (m["TELNETS.suspended"] != "no") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(m["TELNETS.suspended"], "no") << fetch.last;
}

// "secret" as `openssl passwd -6 -salt abcdefgh secret` prints it.
const char* const kHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Under --auth /status is the page's: a login or a 401. The roles shown are
// the ones the clients have: a plain client under --plain ro and an ro user
// are viewers, whose input counts as theirs but reaches neither COM nor
// the others, and goes into the session log as dropped. SIGHUP reads the
// users again.
TEST(E2EStatus, UnderAuthALoginTheRolesAndAViewersInput) {
    bridge b;
    status_fetch fetch(b.dir);
    if (!fetch.ready()) GTEST_SKIP() << "needs curl and /usr/bin/python3";
    const std::string users = b.dir.file("users");
    std::ofstream(users) << "alice:rw:" << kHash << "\nbob:ro:" << kHash << "\n";
    const std::string log = b.dir.file("session.log");
    ASSERT_TRUE(b.start_server({"-w", "-E", "--auth", users, "--plain", "ro", "--log", log})) << b.describe();

    EXPECT_EQ(fetch.get(b.port)["code"], "401") << fetch.last;
    EXPECT_EQ(fetch.get(b.port, "-u carol:secret")["code"], "401") << fetch.last;

    ws_client alice;
    ASSERT_TRUE(alice.s.connect(b.port, kWait));
    ASSERT_TRUE(alice.handshake(kWait, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n")) << alice.response;
    ASSERT_TRUE(alice.send_text("alice-typed;", kWait));
    ASSERT_TRUE(b.com.wait_for("alice-typed;")) << b.describe();
    stream viewer;
    ASSERT_TRUE(viewer.connect(b.port, kWait));
    ASSERT_TRUE(viewer.send_all("viewer-typed;", kWait));
    ASSERT_TRUE(b.proc.wait_out(" is a viewer: its input is dropped\n", kWait)) << b.describe();

    auto m = fetch.get_count(b.port, 2, "-u bob:secret");
    ASSERT_EQ(m["code"], "200") << fetch.last;
    ASSERT_EQ(m["clients"], "2") << fetch.last;
    EXPECT_EQ(m["WS.role"], "rw");
    EXPECT_EQ(m["WS.peer"], peer_of(alice.s));
    EXPECT_EQ(m["RAW.role"], "ro");
    EXPECT_EQ(m["RAW.peer"], peer_of(viewer));
    EXPECT_EQ(m["RAW.bytes_in"], "13");
    EXPECT_EQ(m["bytes_to_com"], "12");
    EXPECT_EQ(b.com.data(), "alice-typed;");

    // The log has it, named by its peer, as dropped.
    bool logged = false;
    for (int i = 0; i < 100 && !logged; ++i) {
        logged = read_file(log).find(" " + peer_of(viewer) + " dropped \"viewer-typed;\"") != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(logged) << read_file(log);

    // A user added to the file is in after SIGHUP.
    std::ofstream(users, std::ios::app) << "carol:ro:" << kHash << "\n";
    b.proc.signal(SIGHUP);
    ASSERT_TRUE(b.proc.wait_out(":: --auth " + users + " read again\n", kWait)) << b.describe();
    EXPECT_EQ(fetch.get(b.port, "-u carol:secret")["code"], "200") << fetch.last;
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

}  // namespace
}  // namespace tarvelin_test
