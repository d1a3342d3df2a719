// The MQTT front-end against a real mosquitto on a free loopback port:
// bytes both ways, the retained status and its will, the roles, a broker
// that goes away while the COM side streams, and refused input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "mqtt/mqtt_peers.h"
#include "pack/pack_cases.h"
#include "support/pattern.h"

namespace tarvelin_test {
namespace {

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The same over TLS, with a client certificate (the broker may not ask for it).
bool publish_tls(int port, const std::string& ca, const std::string& cert, const std::string& file,
                 const std::string& dir) {
    return mqtt_publish(port, "t/tx", file, dir, {"--cafile", ca, "--cert", cert, "--key", cert});
}

const char kSubscribed[] = ":: mqtt: subscribed to t/tx and t/line/set\n";

std::vector<std::string> mqtt_args(const broker& b, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-lp", std::to_string(free_tcp_port()), "-E", "--mqtt", b.url(), "--mqtt-topic", "t"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

TEST(Mqtt, EveryByteValueBothWays) {
    NEED_MQTT_TOOLS();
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
    ASSERT_TRUE(mqtt_publish(mq.port, "t/tx", file, b.dir.path()));
    ASSERT_TRUE(b.com.wait_size(all.size())) << b.describe();
    EXPECT_EQ(b.com.data(), all) << first_difference(all, b.com.data());
}

// With --pack each frame is one message on BASE/rx, whatever the reads were.
class MqttPack : public ::testing::TestWithParam<PACK_CASE> {};

TEST_P(MqttPack, OneMessagePerFrame) {
    NEED_MQTT_TOOLS();
    const PACK_CASE& c = GetParam();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/rx", "t/status"}));
    bridge b;
    ASSERT_TRUE(b.start(mqtt_args(mq, {"--pack", c.rules}), kSubscribed)) << b.describe();
    ASSERT_TRUE(sub.proc.wait_out("t/status ", kWait)) << sub.proc.describe();
    pack_write_all(b, c);
    ASSERT_TRUE(sub.wait_messages("t/rx", c.frames.size())) << sub.proc.describe();
    // Nothing more comes: the last frame was not cut again.
    usleep(300000);
    EXPECT_EQ(sub.messages("t/rx"), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Frames, MqttPack, ::testing::ValuesIn(pack_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The text encodings as a subscriber reads them.
TEST(Mqtt, PayloadEncodings) {
    NEED_MQTT_TOOLS();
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
    NEED_MQTT_TOOLS();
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
    NEED_MQTT_TOOLS();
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
        ASSERT_TRUE(mqtt_publish(mq.port, r.topic, file, b.dir.path()));
        EXPECT_TRUE(b.proc.wait_out(r.line, kWait)) << b.describe();
        // A message that did get through would have been written before the
        // line was: it went nowhere.
        EXPECT_EQ(b.com.size(), 0u);
        b.finish();
    }
}

// Under --write first the broker writes only while no client holds the right.
TEST(Mqtt, WriteFirstLeavesTheDeviceToTheClientThatHoldsIt) {
    NEED_MQTT_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    bridge b;
    ASSERT_TRUE(
        b.start_server({"-E", "--write", "first", "--mqtt", mq.url(), "--mqtt-topic", "t", "--mqtt-role", "rw"}))
        << b.describe();
    ASSERT_TRUE(b.proc.wait_out(kSubscribed, kWait)) << b.describe();
    stream client;
    ASSERT_TRUE(b.connect_ready(client, "mine"));
    const std::string file = b.dir.file("m");
    write_file(file, "held");
    ASSERT_TRUE(mqtt_publish(mq.port, "t/tx", file, b.dir.path()));
    EXPECT_TRUE(b.proc.wait_out("!! mqtt: t/tx refused: the write right is held by a client\n", kWait)) << b.describe();
    client.close();
    // Once the client is gone the broker's messages reach the device.
    write_file(file, "free");
    bool b_in = false;
    for (int i = 0; i < 50 && !b_in; ++i) {
        ASSERT_TRUE(mqtt_publish(mq.port, "t/tx", file, b.dir.path()));
        b_in = b.com.wait_for("free", 200);
    }
    EXPECT_TRUE(b_in) << b.describe();
    EXPECT_EQ(b.com.data().find("held"), std::string::npos) << b.com.data();
    EXPECT_EQ(b.proc.count_out("the write right is held"), 1u) << b.describe();
}

// BASE/line is the web console's /control line message with the members
// of its modem message behind, byte for byte, as the same bridge sends them.
TEST(Mqtt, LineIsInTheShapeOfControl) {
    NEED_MQTT_TOOLS();
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    static const char* const FIRST_TWO = R"(
import asyncio, sys, websockets
async def main():
    port = sys.argv[1]
    async with websockets.connect('ws://127.0.0.1:%s/control' % port, origin='http://127.0.0.1:%s' % port) as ws:
        seen = {}
        while 'line' not in seen or 'modem' not in seen:
            m = await asyncio.wait_for(ws.recv(), 10)
            for t in ('line', 'modem'):
                if m.startswith('{"type":"%s",' % t) and t not in seen:
                    seen[t] = m
        print(seen['line'])
        print(seen['modem'])
asyncio.run(main())
)";
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "-E", "--mqtt", mq.url(), "--mqtt-topic", "t", "--mqtt-role", "rw"}))
        << b.describe();
    ASSERT_TRUE(b.proc.wait_out(kSubscribed, kWait)) << b.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/line"}));
    ASSERT_TRUE(sub.wait_messages("t/line", 1)) << sub.proc.describe();
    process page;
    ASSERT_EQ(page.start("/usr/bin/python3", {"-c", FIRST_TWO, std::to_string(b.port)}), 0);
    ASSERT_TRUE(page.exited_zero(kWait)) << page.describe() << b.describe();
    const std::string out = page.out();
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    std::string line = out.substr(0, nl);
    std::string modem = out.substr(nl + 1);
    while (!modem.empty() && (modem.back() == '\n' || modem.back() == '\r')) modem.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string head = "{\"type\":\"modem\"";
    ASSERT_EQ(modem.compare(0, head.size(), head), 0) << modem;
    ASSERT_EQ(line.back(), '}') << line;
    EXPECT_EQ(sub.messages("t/line").front(), line.substr(0, line.size() - 1) + modem.substr(head.size()));
}

// Under --control first the broker changes the line only while no client
// holds line control: a web page that set the line holds it until it goes.
TEST(Mqtt, ControlFirstLeavesTheLineToTheClientThatHoldsIt) {
    NEED_MQTT_TOOLS();
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    static const char* const HOLDER = R"(
import asyncio, sys, websockets
async def main():
    port = sys.argv[1]
    async with websockets.connect('ws://127.0.0.1:%s/control' % port, origin='http://127.0.0.1:%s' % port) as ws:
        await ws.send('{"type":"set","speed":9600}')
        while '"speed":9600' not in await asyncio.wait_for(ws.recv(), 10):
            pass
        print('held', flush=True)
        await asyncio.sleep(float(sys.argv[2]))
asyncio.run(main())
)";
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/line"}));
    bridge b;
    ASSERT_TRUE(b.start_server(
        {"-w", "-E", "--control", "first", "--mqtt", mq.url(), "--mqtt-topic", "t", "--mqtt-role", "rw"}))
        << b.describe();
    ASSERT_TRUE(b.proc.wait_out(kSubscribed, kWait)) << b.describe();
    process page;
    ASSERT_EQ(page.start("/usr/bin/python3", {"-c", HOLDER, std::to_string(b.port), "3"}), 0);
    ASSERT_TRUE(page.wait_out("held\n", kWait)) << page.describe() << b.describe();
    const std::string file = b.dir.file("set");
    write_file(file, "{\"type\":\"set\",\"speed\":19200}");
    ASSERT_TRUE(mqtt_publish(mq.port, "t/line/set", file, b.dir.path()));
    EXPECT_TRUE(b.proc.wait_out("!! mqtt: t/line/set refused: line control is held by a client\n", kWait))
        << b.describe();
    EXPECT_TRUE(page.exited_zero(kWait)) << page.describe();
    // The page is gone: the broker's change is taken.
    bool b_set = false;
    for (int i = 0; i < 20 && !b_set; ++i) {
        ASSERT_TRUE(mqtt_publish(mq.port, "t/line/set", file, b.dir.path()));
        const int64_t until = mqtt_now_ms() + 500;
        while (!(b_set = sub.bytes("t/line").find("\"speed\":19200") != std::string::npos) && mqtt_now_ms() < until)
            usleep(20000);
    }
    EXPECT_TRUE(b_set) << sub.proc.describe() << b.describe();
}

TEST(Mqtt, LineSetChangesTheLineAndItIsPublished) {
    NEED_MQTT_TOOLS();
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
    ASSERT_TRUE(mqtt_publish(mq.port, "t/line/set", file, b.dir.path()));
    ASSERT_TRUE(sub.wait_bytes("t/line", first + 10)) << sub.proc.describe();
    const std::string now = sub.bytes("t/line").substr(first);
    EXPECT_NE(now.find("\"speed\":9600"), std::string::npos) << now;
    EXPECT_NE(now.find("\"parity\":\"even\""), std::string::npos) << now;
}

// --mqtt-qos 1: BASE/rx goes out at QoS 1, and BASE/tx is subscribed at it.
TEST(Mqtt, QosOneBothWays) {
    NEED_MQTT_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/rx", "t/status"}, 1));
    bridge b;
    ASSERT_TRUE(b.start(mqtt_args(mq, {"--mqtt-qos", "1", "--mqtt-role", "rw"}), kSubscribed)) << b.describe();
    ASSERT_TRUE(sub.proc.wait_out("t/status ", kWait)) << sub.proc.describe();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(b.com.write("m" + std::to_string(i)), 0);
        ASSERT_TRUE(sub.wait_bytes("t/rx", 2 * size_t(i + 1))) << sub.proc.describe();
    }
    EXPECT_EQ(sub.bytes("t/rx"), "m0m1m2");
    EXPECT_EQ(sub.qos_of("t/rx"), std::string(sub.messages("t/rx").size(), '1'));
    EXPECT_TRUE(mq.proc.wait_err("t/tx (QoS 1)", kWait)) << mq.proc.describe();
    const std::string file = b.dir.file("m");
    write_file(file, "at least once");
    ASSERT_TRUE(mqtt_publish(mq.port, "t/tx", file, b.dir.path(), {"-q", "1"}));
    EXPECT_TRUE(b.com.wait_for("at least once")) << b.describe();
}

// No broker at the start: the bridge serves at once, says so once, tries
// again with a growing pause (a peer that takes the connection and closes
// it sees a few tries, not a storm), and connects when a broker comes.
TEST(Mqtt, StartsWithoutTheBrokerAndTriesAgainWithBackoff) {
    NEED_MQTT_TOOLS();
    const int port = free_tcp_port();
    const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsn, 0);
    const int one = 1;
    setsockopt(lsn, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(lsn, 16), 0);
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    bridge b;
    ASSERT_TRUE(b.start_server({"-E", "--mqtt", url, "--mqtt-topic", "t"})) << b.describe();
    stream client;
    ASSERT_TRUE(b.connect_ready(client, "hello"));
    ASSERT_EQ(b.com.write("served"), 0);
    EXPECT_TRUE(next_bytes(client, "served"));
    // Every try taken and closed at once, for 4 s: 0.5 + 1 + 2 s between
    // the first four.
    int tries = 0;
    const int64_t until = mqtt_now_ms() + 4000;
    for (int64_t left; (left = until - mqtt_now_ms()) > 0;) {
        pollfd f = {lsn, POLLIN, 0};
        if (poll(&f, 1, int(left)) != 1) continue;
        const int c = accept(lsn, nullptr, nullptr);
        if (c >= 0) {
            ++tries;
            close(c);
        }
    }
    close(lsn);
    EXPECT_GE(tries, 2);
    EXPECT_LE(tries, 5);
    EXPECT_EQ(b.proc.count_out("!! mqtt: cannot reach " + url), 1u) << b.describe();
    EXPECT_EQ(b.proc.count_out("!! mqtt: "), 1u) << b.describe();
    broker mq;
    ASSERT_TRUE(mq.start("", port)) << mq.proc.describe();
    // The pause has grown to 4 s, then 8 s.
    EXPECT_TRUE(b.proc.wait_out(kSubscribed, kWait + 16000)) << b.describe();
}

// The retained status follows the device under --reopen, and an orderly
// end says offline itself.
TEST(Mqtt, StatusFollowsTheDevice) {
    NEED_MQTT_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/status"}));
    bridge b;
    ASSERT_TRUE(b.start(mqtt_args(mq, {"--reopen"}), kSubscribed)) << b.describe();
    const std::string present = "{\"state\":\"online\",\"device\":\"present\"}";
    const std::string gone = "{\"state\":\"online\",\"device\":\"gone\"}";
    ASSERT_TRUE(sub.wait_messages("t/status", 1)) << sub.proc.describe();
    b.com.close_write();
    const std::string name = b.dir.file("com");
    ASSERT_TRUE(sub.wait_messages("t/status", 2)) << sub.proc.describe() << b.describe();
    fifo_peer again;
    ASSERT_EQ(again.open_existing(name, kWait), 0) << b.describe();
    ASSERT_TRUE(sub.wait_messages("t/status", 3)) << sub.proc.describe() << b.describe();
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    b.abandon();
    ASSERT_TRUE(sub.wait_messages("t/status", 4)) << sub.proc.describe();
    const std::vector<std::string> want = {present, gone, present, "{\"state\":\"offline\"}"};
    EXPECT_EQ(sub.messages("t/status"), want);
}

// The broker stopped for 5 s while COM streams: the TCP client loses
// nothing, the outage has its lines and count, and publishing resumes.
TEST(Mqtt, BrokerAwayWhileComStreams) {
    NEED_MQTT_TOOLS();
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
    // One drop line after the loss, for the outage, with at least what COM
    // sent while the broker was away and never more than COM sent at all. A
    // broker that only fell behind before it went (a loaded machine) may
    // have had a line of its own before.
    const std::string out = b.proc.out();
    EXPECT_EQ(count_of(out, "!! mqtt: lost "), 1u) << out;
    const size_t at = out.find("!! mqtt: lost ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(count_of(out.substr(at), " bytes not published while the broker was away\n"), 1u) << out;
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

// A broker that takes nothing (stopped) while the device streams and no
// client is connected: the front-end is cut at the bound and joins again,
// and the COM side is read all the while; once the broker moves again,
// publishing goes on.
TEST(Mqtt, AStalledBrokerNeverHoldsTheComSide) {
    NEED_MQTT_TOOLS();
    broker mq;
    ASSERT_TRUE(mq.start()) << mq.proc.describe();
    subscriber sub;
    ASSERT_TRUE(sub.start(mq.port, {"t/rx", "t/status"}));
    bridge b;
    ASSERT_TRUE(b.start(mqtt_args(mq, {"--backlog", "65536"}), kSubscribed)) << b.describe();
    ASSERT_TRUE(sub.proc.wait_out("t/status ", kWait)) << sub.proc.describe();
    mq.proc.signal(SIGSTOP);
    // Many times the bound and what the sockets hold: a COM side that is
    // not read any more stalls this write.
    const std::string chunk = random_bytes(65536, 3);
    bool b_written = true;
    for (int i = 0; i < 64 && b_written; ++i) b_written = b.com.write(chunk) == 0;
    mq.proc.signal(SIGCONT);
    EXPECT_TRUE(b_written) << b.describe();
    // What comes while the broker catches up may be dropped as well: the
    // line is sent again until it is through.
    bool b_through = false;
    for (int i = 0; i < 40 && !b_through; ++i) {
        ASSERT_EQ(b.com.write("after the stall"), 0);
        const int64_t until = mqtt_now_ms() + 500;
        while (!(b_through = sub.bytes("t/rx").find("after the stall") != std::string::npos) && mqtt_now_ms() < until)
            usleep(20000);
    }
    EXPECT_TRUE(b_through) << b.describe();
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
    NEED_MQTT_TOOLS();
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
    ASSERT_TRUE(mqtt_publish(mq.port, "t/tx", file, b.dir.path()));
    write_file(file, std::string((1 << 20) + 1, 'c'));
    ASSERT_TRUE(mqtt_publish(mq.port, "t/tx", file, b.dir.path()));
    ASSERT_TRUE(b.com.wait_size(300)) << b.describe();
    EXPECT_EQ(mqtt_status_until(b.port, name + " connected 1000 0 300 1048577\n"),
              name + " connected 1000 0 300 1048577\n");

    mq.stop();
    ASSERT_TRUE(b.proc.wait_out("!! mqtt: lost ", kWait)) << b.describe();
    ASSERT_EQ(b.com.write(std::string(2000, 'd')), 0);
    EXPECT_EQ(mqtt_status_until(b.port, name + " away 1000 2000 300 1048577\n"),
              name + " away 1000 2000 300 1048577\n");
}

// mqtts:// verified against --mqtt-ca, else against the system's store
// (OpenSSL's default, here moved by SSL_CERT_FILE), and a client
// certificate for a broker that asks for one; a broker the CA does not
// vouch for, or one that gets no certificate, never sees the bridge connected.
TEST(Mqtt, TlsWithACaAndAClientCertificate) {
    NEED_MQTT_TOOLS();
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
        std::string system_store;  // SSL_CERT_FILE, when not empty
        bool connects;
    } const rows[] = {
        {"allow_anonymous true\n", {"--mqtt-ca", certs.ca}, "", true},
        {"allow_anonymous true\n", {"--mqtt-ca", clients.ca}, "", false},
        {"allow_anonymous true\n", {}, certs.ca, true},
        {"allow_anonymous true\n", {}, clients.ca, false},
        {"allow_anonymous true\nrequire_certificate true\ncafile " + clients.ca + "\n",
         {"--mqtt-ca", certs.ca, "--mqtt-cert", clients.alice},
         "",
         true},
        {"allow_anonymous true\nrequire_certificate true\ncafile " + clients.ca + "\n",
         {"--mqtt-cert", clients.alice},
         certs.ca,
         true},
        {"allow_anonymous true\nrequire_certificate true\ncafile " + clients.ca + "\n",
         {"--mqtt-ca", certs.ca},
         "",
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.broker_conf + (r.args.empty() ? "" : r.args.back()) + " store " + r.system_store);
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
        if (!r.system_store.empty()) b.proc.set_env("SSL_CERT_FILE=" + r.system_store);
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

// A TLS connection comes back after the broker restarts, whichever store
// vouched for it.
TEST(Mqtt, TlsComesBackAfterTheBrokerRestarts) {
    NEED_MQTT_TOOLS();
    temp_dir keys;
    chmod(keys.path().c_str(), 0755);
    cert_set certs;
    ASSERT_TRUE(make_cert_set(keys.path(), &certs));
    for (const auto& f : certs.files) chmod(f.c_str(), 0644);
    const std::string conf =
        "certfile " + certs.server_cert + "\nkeyfile " + certs.server_key + "\nallow_anonymous true\n";
    for (const bool b_store : {false, true}) {
        SCOPED_TRACE(b_store ? "system store" : "--mqtt-ca");
        broker mq;
        ASSERT_TRUE(mq.start(conf)) << mq.proc.describe();
        std::vector<std::string> args = {"-lp",
                                         std::to_string(free_tcp_port()),
                                         "-E",
                                         "--mqtt",
                                         "mqtts://127.0.0.1:" + std::to_string(mq.port),
                                         "--mqtt-topic",
                                         "t"};
        bridge b;
        if (b_store) {
            b.proc.set_env("SSL_CERT_FILE=" + certs.ca);
        } else {
            args.insert(args.end(), {"--mqtt-ca", certs.ca});
        }
        ASSERT_TRUE(b.start(args, kSubscribed)) << b.describe();
        mq.stop();
        ASSERT_TRUE(b.proc.wait_out("!! mqtt: lost ", kWait)) << b.describe();
        broker again;
        ASSERT_TRUE(again.start(conf, mq.port)) << again.proc.describe();
        EXPECT_TRUE(b.proc.wait_out(kSubscribed, kWait, 2)) << b.describe() << again.proc.describe();
        b.finish();
    }
    remove_cert_set(certs);
}

TEST(Mqtt, BadInputIsRefused) {
    NEED_MQTT_TOOLS();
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
    NEED_MQTT_TOOLS();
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
