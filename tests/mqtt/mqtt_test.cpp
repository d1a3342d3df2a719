// The MQTT front-end against a real mosquitto on a free loopback port:
// bytes both ways, the retained status and its will, the roles, a broker
// that goes away while the COM side streams, and refused input.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "support/pattern.h"

namespace tarvelin_test {
namespace {

bool have_tools() {
    return !find_on_path("mosquitto").empty() && !find_on_path("mosquitto_sub").empty() &&
           !find_on_path("mosquitto_pub").empty();
}

#define NEED_TOOLS()                                                                            \
    do {                                                                                        \
        if (!have_tools()) GTEST_SKIP() << "mosquitto, mosquitto_sub or mosquitto_pub missing"; \
    } while (0)

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A mosquitto of the test's own, on 127.0.0.1, ended by PID.
class broker {
public:
    temp_dir dir;
    process proc;
    int port = 0;

    // extra: more lines for its configuration.
    bool start(const std::string& extra = "", int at = 0) {
        if (port == 0) port = at != 0 ? at : free_tcp_port();
        const std::string conf = dir.file("broker.conf");
        write_file(conf, "listener " + std::to_string(port) +
                             " 127.0.0.1\npersistence false\nlog_dest stderr\nlog_type all\n" +
                             (extra.empty() ? "allow_anonymous true\n" : extra));
        if (proc.start(find_on_path("mosquitto"), {"-c", conf}, dir.path()) != 0) return false;
        return proc.wait_err(" running", kWait);
    }
    void stop() { proc.kill_and_reap(); }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
};

// mosquitto_sub on the given topics, each message a line "TOPIC HEX".
class subscriber {
public:
    process proc;
    int port = 0;
    bool start(int broker_port, const std::vector<std::string>& topics) {
        port = broker_port;
        std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-F", "%t %x"};
        for (const auto& t : topics) {
            args.push_back("-t");
            args.push_back(t);
        }
        return proc.start(find_on_path("mosquitto_sub"), args) == 0;
    }
    // The payloads on `topic` so far, concatenated, as bytes.
    std::string bytes(const std::string& topic) const {
        std::string out;
        const std::string all = proc.out();
        const std::string head = topic + " ";
        size_t at = 0;
        for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = all.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, head.size(), head) != 0) continue;
            for (size_t i = head.size(); i + 1 < line.size(); i += 2) {
                out.push_back(char(strtol(line.substr(i, 2).c_str(), nullptr, 16)));
            }
        }
        return out;
    }
    bool wait_bytes(const std::string& topic, size_t n, int timeout_ms = kWait) {
        const int64_t until = now_ms() + timeout_ms;
        while (bytes(topic).size() < n) {
            if (now_ms() > until) return false;
            usleep(20000);
        }
        return true;
    }
    static int64_t now_ms() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
};

// One message from a file, as mosquitto_pub sends it; true when it exited 0.
bool publish(int port, const std::string& topic, const std::string& file, const std::string& dir) {
    process p;
    if (p.start(find_on_path("mosquitto_pub"), {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-f", file},
                dir) != 0)
        return false;
    return p.exited_zero(kWait);
}

// The same over TLS, with a client certificate (the broker may not ask for it).
bool publish_tls(int port, const std::string& ca, const std::string& cert, const std::string& file,
                 const std::string& dir) {
    process p;
    if (p.start(find_on_path("mosquitto_pub"),
                {"-h", "127.0.0.1", "-p", std::to_string(port), "--cafile", ca, "--cert", cert, "--key", cert, "-t",
                 "t/tx", "-f", file},
                dir) != 0)
        return false;
    return p.exited_zero(kWait);
}

const char kSubscribed[] = ":: mqtt: subscribed to t/tx and t/line/set\n";

std::vector<std::string> mqtt_args(const broker& b, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-lp", std::to_string(free_tcp_port()), "-E", "--mqtt", b.url(), "--mqtt-topic", "t"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

TEST(Mqtt, EveryByteValueBothWays) {
    NEED_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/rx", "t/status"}));
    bridge b;
    ASSERT_TRUE(b.start(mqtt_args(mq, {"--mqtt-role", "rw"}), kSubscribed)) << b.describe();
    // The subscriber is in once it has the retained status.
    ASSERT_TRUE(sub.proc.wait_out("t/status ", kWait)) << sub.proc.describe();
    std::string all;
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 256; ++i) all.push_back(char(i));
    ASSERT_EQ(b.com.write(all), 0);
    ASSERT_TRUE(sub.wait_bytes("t/rx", all.size())) << sub.proc.describe();
    EXPECT_EQ(sub.bytes("t/rx"), all) << first_difference(all, sub.bytes("t/rx"));

    const std::string file = b.dir.file("all.bin");
    write_file(file, all);
    ASSERT_TRUE(publish(mq.port, "t/tx", file, b.dir.path()));
    ASSERT_TRUE(b.com.wait_size(all.size())) << b.describe();
    EXPECT_EQ(b.com.data(), all) << first_difference(all, b.com.data());
}

// The text encodings as a subscriber reads them.
TEST(Mqtt, PayloadEncodings) {
    NEED_TOOLS();
    struct row {
        const char* encoding;
        std::string want;  // '#' any digit
    } const rows[] = {
        {"hex", "00ff0a"},
        {"base64", "AP8K"},
        {"json", "{\"t\":\"####-##-##T##:##:##.###Z\",\"data\":\"AP8K\"}"},
    };
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    for (const row& r : rows) {
        SCOPED_TRACE(r.encoding);
        subscriber sub;
        ASSERT_TRUE(sub.start(mq.port, {"t/rx", "t/status"}));
        bridge b;
        ASSERT_TRUE(b.start(mqtt_args(mq, {"--mqtt-payload", r.encoding}), kSubscribed)) << b.describe();
        ASSERT_TRUE(sub.proc.wait_out("t/status ", kWait)) << sub.proc.describe();
        ASSERT_EQ(b.com.write(std::string("\x00\xff\n", 3)), 0);
        ASSERT_TRUE(sub.wait_bytes("t/rx", r.want.size())) << sub.proc.describe();
        const std::string got = sub.bytes("t/rx");
        ASSERT_EQ(got.size(), r.want.size()) << got;
        for (size_t i = 0; i < got.size(); ++i) {
            if (r.want[i] == '#') {
                EXPECT_TRUE(isdigit(static_cast<unsigned char>(got[i]))) << got;
            } else {
                EXPECT_EQ(got[i], r.want[i]) << got;
            }
        }
        b.finish();
    }
}

TEST(Mqtt, RetainedStatusAndLineAndTheWillAfterKill) {
    NEED_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    bridge b;
    ASSERT_TRUE(b.start(mqtt_args(mq), kSubscribed)) << b.describe();
    // A late subscriber gets both retained.
    subscriber late;
    ASSERT_TRUE(late.start(mq.port, {"t/status", "t/line"}));
    ASSERT_TRUE(late.wait_bytes("t/line", 10)) << late.proc.describe();
    ASSERT_TRUE(late.wait_bytes("t/status", 10)) << late.proc.describe();
    EXPECT_EQ(late.bytes("t/status"), "{\"state\":\"online\",\"device\":\"present\"}");
    const std::string line = late.bytes("t/line");
    EXPECT_EQ(line.rfind("{\"type\":\"line\",\"serial\":false,", 0), 0u) << line;
    EXPECT_NE(line.find("\"speed\":115200"), std::string::npos) << line;
    EXPECT_NE(line.find("\"cts\":false"), std::string::npos) << line;
    // ro under the default --control all: the line is not the broker's to change.
    EXPECT_NE(line.find("\"control\":\"no\""), std::string::npos) << line;

    const size_t before = late.bytes("t/status").size();
    b.proc.kill_and_reap();
    b.abandon();
    ASSERT_TRUE(late.wait_bytes("t/status", before + 1)) << late.proc.describe();
    EXPECT_EQ(late.bytes("t/status").substr(before), "{\"state\":\"offline\"}");
    // And it stays, retained, for whoever comes next.
    subscriber next;
    ASSERT_TRUE(next.start(mq.port, {"t/status"}));
    ASSERT_TRUE(next.wait_bytes("t/status", 5)) << next.proc.describe();
    EXPECT_EQ(next.bytes("t/status"), "{\"state\":\"offline\"}");
}

// Input from the broker that must not reach the device: each refusal has
// its line, and the COM side gets nothing.
TEST(Mqtt, RefusedInputHasItsLine) {
    NEED_TOOLS();
    struct row {
        std::vector<std::string> args;
        std::string topic;
        std::string payload;
        std::string line;
    } const rows[] = {
        {{}, "t/tx", "never", "!! mqtt: t/tx is read-only here: its messages do not reach the COM port\n"},
        {{"--mqtt-role", "rw", "--write", "none"},
         "t/tx",
         "never",
         "!! mqtt: t/tx is read-only here: its messages do not reach the COM port\n"},
        {{"--mqtt-role", "rw", "--control", "none"},
         "t/line/set",
         "{\"type\":\"dtr\",\"on\":false}",
         "!! mqtt: t/line/set refused: line control is not allowed here\n"},
        {{},
         "t/line/set",
         "{\"type\":\"dtr\",\"on\":false}",
         "!! mqtt: t/line/set refused: line control is not allowed here\n"},
        {{"--mqtt-role", "rw"}, "t/line/set", "{\"type\":", "!! mqtt: t/line/set refused: "},
        {{"--mqtt-role", "rw"},
         "t/tx",
         std::string((1 << 20) + 1, 'x'),
         "!! mqtt: a message of 1048577 bytes on t/tx is over 1 MiB: dropped\n"},
    };
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    for (const row& r : rows) {
        SCOPED_TRACE(r.topic + " " + (r.args.empty() ? "" : r.args.back()));
        bridge b;
        ASSERT_TRUE(b.start(mqtt_args(mq, r.args), kSubscribed)) << b.describe();
        const std::string file = b.dir.file("msg");
        write_file(file, r.payload);
        ASSERT_TRUE(publish(mq.port, r.topic, file, b.dir.path()));
        EXPECT_TRUE(b.proc.wait_out(r.line, kWait)) << b.describe();
        // A message that did get through would have been written before the
        // line was: it went nowhere.
        EXPECT_EQ(b.com.size(), 0u);
        b.finish();
    }
}

TEST(Mqtt, LineSetChangesTheLineAndItIsPublished) {
    NEED_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/line"}));
    bridge b;
    ASSERT_TRUE(b.start(mqtt_args(mq, {"--mqtt-role", "rw"}), kSubscribed)) << b.describe();
    ASSERT_TRUE(sub.wait_bytes("t/line", 10)) << sub.proc.describe();
    const size_t first = sub.bytes("t/line").size();
    const std::string file = b.dir.file("set");
    write_file(file, "{\"type\":\"set\",\"speed\":9600,\"parity\":\"even\"}");
    ASSERT_TRUE(publish(mq.port, "t/line/set", file, b.dir.path()));
    ASSERT_TRUE(sub.wait_bytes("t/line", first + 10)) << sub.proc.describe();
    const std::string now = sub.bytes("t/line").substr(first);
    EXPECT_NE(now.find("\"speed\":9600"), std::string::npos) << now;
    EXPECT_NE(now.find("\"parity\":\"even\""), std::string::npos) << now;
}

// The broker stopped for 5 s while COM streams: the TCP client loses
// nothing, the outage has its lines and count, and publishing resumes.
TEST(Mqtt, BrokerAwayWhileComStreams) {
    NEED_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    bridge b;
    // A small bound: what libmosquitto holds counts against it, and must
    // be let go as it goes out.
    ASSERT_TRUE(b.start_server({"-E", "--backlog", "65536", "--mqtt", mq.url(), "--mqtt-topic", "t"})) << b.describe();
    ASSERT_TRUE(b.proc.wait_out(kSubscribed, kWait)) << b.describe();
    subscriber before;
    ASSERT_TRUE(before.start(mq.port, {"t/rx", "t/status"}));
    ASSERT_TRUE(before.proc.wait_out("t/status ", kWait)) << before.proc.describe();
    stream client;
    ASSERT_TRUE(b.connect_ready(client, "hello"));

    std::atomic<bool> streaming{true};
    std::atomic<uint64_t> sent{0};
    std::thread writer([&] {
        const std::string chunk = random_bytes(16384, 7);
        while (streaming.load()) {
            if (b.com.write(chunk) != 0) break;
            sent += chunk.size();
        }
    });
    // What the client receives, counted and checked against the stream.
    std::atomic<uint64_t> got{0};
    std::atomic<bool> reading{true};
    std::string mismatch;
    std::thread reader([&] {
        const std::string chunk = random_bytes(16384, 7);
        char buf[65536];
        while (reading.load() || got.load() < sent.load()) {
            const int64_t n = client.recv_some(buf, sizeof(buf), 2000);
            if (n <= 0) {
                if (!reading.load()) break;
                continue;
            }
            for (int64_t i = 0; i < n && mismatch.empty(); ++i) {
                if (buf[i] != chunk[(got.load() + uint64_t(i)) % chunk.size()])
                    mismatch = "at byte " + std::to_string(got.load() + uint64_t(i));
            }
            got += uint64_t(n);
        }
    });
    // Published while the broker is there, many times the bound.
    EXPECT_TRUE(before.wait_bytes("t/rx", 1 << 20)) << before.bytes("t/rx").size();
    mq.stop();
    EXPECT_TRUE(b.proc.wait_out("!! mqtt: lost mqtt://127.0.0.1:" + std::to_string(mq.port), kWait)) << b.describe();
    const uint64_t at_loss = sent.load();
    sleep(5);
    const uint64_t during = sent.load() - at_loss;
    broker again;
    ASSERT_TRUE(again.start("", mq.port)) << again.proc.describe();
    ASSERT_TRUE(b.proc.wait_out(kSubscribed, kWait, 2)) << b.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(again.port, {"t/rx"}));
    ASSERT_TRUE(sub.wait_bytes("t/rx", 100000)) << sub.proc.describe();
    streaming = false;
    writer.join();
    reading = false;
    reader.join();
    EXPECT_TRUE(mismatch.empty()) << mismatch;
    EXPECT_EQ(got.load(), sent.load());
    // One drop line for the outage, with at least what COM sent while the
    // broker was away and never more than COM sent at all.
    const std::string out = b.proc.out();
    EXPECT_EQ(count_of(out, " bytes not published while the broker was away\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "!! mqtt: lost "), 1u) << out;
    const size_t at = out.find("!! mqtt: ");
    const size_t line = out.find(" bytes not published", at);
    ASSERT_NE(line, std::string::npos);
    const size_t start = out.rfind("!! mqtt: ", line) + 9;
    const uint64_t n = std::stoull(out.substr(start, line - start));
    // (what the FIFO and the ring held at either end may fall on either side)
    EXPECT_GE(n + 4 * 1048576, during);
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, sent.load());
    client.close();
}

// "state published not_published received refused" of /status, or what
// came instead.
std::string mqtt_status(int port) {
    return command_output("curl -s -m 10 http://127.0.0.1:" + std::to_string(port) +
                          "/status | /usr/bin/python3 -c 'import json,sys; m=json.load(sys.stdin)[\"mqtt\"]; "
                          "print(m[\"broker\"], m[\"state\"], m[\"published\"], m[\"not_published\"], "
                          "m[\"received\"], m[\"refused\"])' 2>&1");
}

// Asks again until the answer is `want` (counts land a little after the bytes).
std::string mqtt_status_until(int port, const std::string& want) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
        got = mqtt_status(port);
        if (got == want) break;
        usleep(100000);
    }
    return got;
}

TEST(Mqtt, StatusShowsTheBrokerItsStateAndTheCounts) {
    NEED_TOOLS();
    if (find_on_path("curl").empty()) GTEST_SKIP() << "curl missing";
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/rx", "t/status"}));
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "-E", "--mqtt", mq.url(), "--mqtt-topic", "t", "--mqtt-role", "rw"}))
        << b.describe();
    ASSERT_TRUE(b.proc.wait_out(kSubscribed, kWait)) << b.describe();
    ASSERT_TRUE(sub.proc.wait_out("t/status ", kWait)) << sub.proc.describe();
    const std::string name = mq.url();
    ASSERT_EQ(b.com.write(std::string(1000, 'a')), 0);
    ASSERT_TRUE(sub.wait_bytes("t/rx", 1000)) << sub.proc.describe();
    const std::string file = b.dir.file("m");
    write_file(file, std::string(300, 'b'));
    ASSERT_TRUE(publish(mq.port, "t/tx", file, b.dir.path()));
    write_file(file, std::string((1 << 20) + 1, 'c'));
    ASSERT_TRUE(publish(mq.port, "t/tx", file, b.dir.path()));
    ASSERT_TRUE(b.com.wait_size(300)) << b.describe();
    EXPECT_EQ(mqtt_status_until(b.port, name + " connected 1000 0 300 1048577\n"),
              name + " connected 1000 0 300 1048577\n");

    mq.stop();
    ASSERT_TRUE(b.proc.wait_out("!! mqtt: lost ", kWait)) << b.describe();
    ASSERT_EQ(b.com.write(std::string(2000, 'd')), 0);
    EXPECT_EQ(mqtt_status_until(b.port, name + " away 1000 2000 300 1048577\n"),
              name + " away 1000 2000 300 1048577\n");
}

// mqtts:// verified against --mqtt-ca, and a client certificate for a
// broker that asks for one; a broker the CA does not vouch for, or one
// that gets no certificate, never sees the bridge connected.
TEST(Mqtt, TlsWithACaAndAClientCertificate) {
    NEED_TOOLS();
    temp_dir keys;
    // A broker started as root reads its files as the user it drops to.
    chmod(keys.path().c_str(), 0755);
    cert_set certs;
    client_cert_set clients;
    ASSERT_TRUE(make_cert_set(keys.path(), &certs));
    ASSERT_TRUE(make_client_certs(keys.path(), &clients));
    for (const auto& f : certs.files) chmod(f.c_str(), 0644);
    for (const auto& f : clients.files) chmod(f.c_str(), 0644);
    struct row {
        std::string broker_conf;
        std::vector<std::string> args;
        bool connects;
    } const rows[] = {
        {"allow_anonymous true\n", {"--mqtt-ca", certs.ca}, true},
        {"allow_anonymous true\n", {"--mqtt-ca", clients.ca}, false},
        {"allow_anonymous true\nrequire_certificate true\ncafile " + clients.ca + "\n",
         {"--mqtt-ca", certs.ca, "--mqtt-cert", clients.alice},
         true},
        {"allow_anonymous true\nrequire_certificate true\ncafile " + clients.ca + "\n", {"--mqtt-ca", certs.ca}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.broker_conf + r.args.back());
        broker mq;
        ASSERT_TRUE(mq.start("certfile " + certs.server_cert + "\nkeyfile " + certs.server_key + "\n" + r.broker_conf))
            << mq.proc.describe();
        std::vector<std::string> args = {"-lp",
                                         std::to_string(free_tcp_port()),
                                         "-E",
                                         "--mqtt",
                                         "mqtts://127.0.0.1:" + std::to_string(mq.port),
                                         "--mqtt-topic",
                                         "t",
                                         "--mqtt-role",
                                         "rw"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        bridge b;
        ASSERT_TRUE(b.start(args, r.connects ? kSubscribed : "!! mqtt: ")) << b.describe();
        if (r.connects) {
            const std::string file = b.dir.file("m");
            write_file(file, "over tls\n");
            ASSERT_TRUE(publish_tls(mq.port, certs.ca, clients.alice, file, b.dir.path()));
            EXPECT_TRUE(b.com.wait_for("over tls\n")) << b.describe();
        } else {
            // Tried again after the backoff: still not in, and said once.
            ASSERT_TRUE(mq.proc.wait_err("New connection from", kWait, 2)) << mq.proc.describe();
            EXPECT_EQ(b.proc.count_out(":: mqtt: connected"), 0u) << b.describe();
            EXPECT_EQ(b.proc.count_out("!! mqtt: "), 1u) << b.describe();
        }
        b.finish();
    }
    remove_cert_set(certs);
}

TEST(Mqtt, BadInputIsRefused) {
    NEED_TOOLS();
    struct row {
        std::vector<std::string> args;
        std::string line;
    } const rows[] = {
        {{"--mqtt", "mqtt//127.0.0.1"}, "not mqtt://host[:port] or mqtts://host[:port]"},
        {{"--mqtt", "mqtt://127.0.0.1:99999"}, "not a port (1..65535)"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-qos", "2"}, "not 0 or 1"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-topic", "a/+/b"}, "no wildcards"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-auth", "open.txt"},
         "!! --mqtt-auth open.txt: the group or others may read it (chmod 600)\n"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-auth", "missing.txt"}, "open(--mqtt-auth)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.back());
        temp_dir dir;
        write_file(dir.file("open.txt"), "alice:pw\n", 0644);
        process p;
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"-lp", std::to_string(free_tcp_port()), "-I", dir.file("com")});
        ASSERT_EQ(p.start(bridge_exe(), args, dir.path()), 0);
        int st = 0;
        ASSERT_TRUE(p.wait_exit(kWait, &st)) << p.describe();
        // It ends without serving: the COM pair was never made.
        EXPECT_FALSE(file_exists(dir.file("com.r")));
        EXPECT_NE(p.out().find(r.line), std::string::npos) << p.describe();
    }
}

TEST(Mqtt, AWrongPasswordHasOneLineAndIsTriedAgain) {
    NEED_TOOLS();
    broker mq;
    const std::string pw = mq.dir.file("passwd");
    write_file(pw, "alice:right\n");
    ASSERT_EQ(system(("mosquitto_passwd -U " + pw + " >/dev/null 2>&1").c_str()), 0);
    // A broker started as root reads its files as the user it drops to.
    chmod(mq.dir.path().c_str(), 0755);
    chmod(pw.c_str(), 0644);
    ASSERT_TRUE(mq.start("allow_anonymous false\npassword_file " + pw + "\n")) << mq.proc.describe();
    bridge b;
    write_file(b.dir.file("login"), "alice:wrong\n");
    ASSERT_TRUE(b.start(mqtt_args(mq, {"--mqtt-auth", b.dir.file("login")}), "")) << b.describe();
    // Tried again after the backoff: the broker sees it three times, the
    // console has one line.
    ASSERT_TRUE(mq.proc.wait_err("not authorised", kWait, 3)) << mq.proc.describe();
    EXPECT_EQ(b.proc.count_out("refused the connection"), 1u) << b.describe();
    EXPECT_EQ(b.proc.count_out(":: mqtt: connected"), 0u) << b.describe();
    // The right one gets in.
    bridge ok;
    write_file(ok.dir.file("login"), "alice:right\n");
    ASSERT_TRUE(ok.start(mqtt_args(mq, {"--mqtt-auth", ok.dir.file("login")}), kSubscribed)) << ok.describe();
}

}  // namespace
}  // namespace tarvelin_test
