// --log: one line per record, both directions, whether or not the input
// is forwarded; SIGHUP reopens the file; a log that cannot keep up never
// holds the device back and says how much it missed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e/flow.h"

namespace tarvelin_test {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A log line: the time ("2026-12-18T21:49:03.512Z"), a space, then `rest`,
// in which '#' stands for any digit.
bool is_line(const std::string& line, const std::string& rest) {
    static const char kTime[] = "####-##-##T##:##:##.###Z ";
    const std::string want = kTime + rest;
    if (line.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == '#' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != want[i]) return false;
    }
    return true;
}

// The first whole line of `text` that is_line accepts, or -1.
long find_line(const std::string& text, const std::string& rest, std::string* found = nullptr) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (is_line(line, rest)) {
            if (found != nullptr) *found = line;
            return long(start);
        }
    }
    return -1;
}

// Waits until the file holds such a line; the file's text.
bool wait_line(const std::string& path, const std::string& rest, std::string* text, int timeout_ms = kWait) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        *text = read_file(path);
        if (find_line(*text, rest) >= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct log_case {
    const char* name;
    std::vector<std::string> args;
    int clients;
    std::string forwarded;  // what the first client gets from the second before the test's bytes
};

class E2ESessionLog : public ::testing::TestWithParam<log_case> {};

TEST_P(E2ESessionLog, LogsBothDirectionsEscaped) {
    const log_case& c = GetParam();
    bridge b;
    const std::string log = b.dir.file("session.log");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-E", "--log", log});
    ASSERT_TRUE(b.start_server(args)) << b.describe();
    std::vector<stream> s(c.clients);
    for (int i = 0; i < c.clients; ++i) ASSERT_TRUE(b.connect_ready(s[i], "hi" + std::to_string(i))) << b.describe();
    const int port = local_port(s[0].fd());
    ASSERT_TRUE(s[0].send_all(std::string("ls -l\r\n\t\\\"\x01\x7f", 12), kWait));
    ASSERT_TRUE(b.com.wait_for("ls -l")) << b.describe();
    if (!c.forwarded.empty()) {
        ASSERT_TRUE(next_bytes(s[0], c.forwarded));
    }
    ASSERT_EQ(b.com.write(std::string("boot: ok\r\n\xff\x00", 12)), 0);
    ASSERT_TRUE(next_bytes(s[0], std::string("boot: ok\r\n\xff\x00", 12)));

    std::string text;
    const std::string who = "server_## 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(wait_line(log, "COM \"boot: ok\\r\\n\\xff\\x00\"", &text)) << text;
    EXPECT_TRUE(wait_line(log, who + " \"ls -l\\r\\n\\t\\\\\\x22\\x01\\x7f\"", &text)) << text;
    EXPECT_TRUE(wait_line(log, who + " \"hi0\"", &text)) << text;
}

INSTANTIATE_TEST_SUITE_P(E2E, E2ESessionLog,
                         ::testing::Values(log_case{"one_client", {}, 1, ""},
                                           log_case{"forwarding_to_another", {}, 2, "hi1"},
                                           log_case{"no_forward", {"-N"}, 2, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device's output is logged as it comes, also with no client (and no
// history): the COM side is read for the log.
TEST(E2ESessionLogAlone, OutputWithNoClientIsLoggedAtOnce) {
    bridge b;
    const std::string log = b.dir.file("session.log");
    ASSERT_TRUE(b.start_server({"-E", "--log", log})) << b.describe();
    ASSERT_EQ(b.com.write("nobody listens\r\n"), 0);
    std::string text;
    EXPECT_TRUE(wait_line(log, "COM \"nobody listens\\r\\n\"", &text)) << text << b.describe();
    // A client that comes later still gets what nobody was sent yet.
    stream late;
    ASSERT_TRUE(late.connect(b.port, kWait));
    EXPECT_TRUE(next_bytes(late, "nobody listens\r\n"));
}

TEST(E2ESessionLogNoForward, TheOtherClientDoesNotGetTheInput) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-E", "-N", "--log", b.dir.file("l")})) << b.describe();
    stream a, other;
    ASSERT_TRUE(b.connect_ready(a, "a")) << b.describe();
    ASSERT_TRUE(b.connect_ready(other, "b")) << b.describe();
    ASSERT_TRUE(a.send_all("secret", kWait));
    ASSERT_TRUE(b.com.wait_for("secret"));
    ASSERT_EQ(b.com.write("com"), 0);
    EXPECT_TRUE(next_bytes(other, "com"));
    EXPECT_TRUE(next_bytes(a, "com"));
}

// Many small payloads in one receive, none forwarded: the log's records
// pile up ahead of the sender's own place in the stream without it ever
// sleeping in between; they must not count as its lag (which held it in a
// loop) nor against it at the bound.
TEST(E2ESessionLogNoForward, ManySmallFramesInOneReceiveGoThrough) {
    bridge b;
    const std::string log = b.dir.file("l");
    ASSERT_TRUE(b.start_server({"-w", "-E", "-N", "--backlog", "65536", "--log", log})) << b.describe();
    ws_client c;
    ASSERT_TRUE(c.s.connect(b.port, kWait));
    ASSERT_TRUE(c.handshake(kWait)) << b.describe();
    constexpr int kFrames = 20000;
    std::string wire;
    for (int i = 0; i < kFrames; ++i) wire += ws_frame(0x81, "a");
    ASSERT_TRUE(c.s.send_all(wire, kWait));
    EXPECT_TRUE(b.com.wait_size(kFrames, kWait)) << b.com.size() << " bytes reached COM; " << b.describe();
    ASSERT_EQ(b.com.write("com"), 0);
    std::string got;
    EXPECT_TRUE(c.recv_payload(got, 3, kWait)) << b.describe();
    EXPECT_EQ(got, "com");
}

TEST(E2ESessionLogFile, SighupReopensTheFile) {
    bridge b;
    const std::string log = b.dir.file("s.log");
    ASSERT_TRUE(b.start_server({"-E", "--log", log})) << b.describe();
    stream s;
    ASSERT_TRUE(b.connect_ready(s, "x")) << b.describe();
    ASSERT_EQ(b.com.write("before"), 0);
    ASSERT_TRUE(next_bytes(s, "before"));
    std::string text;
    ASSERT_TRUE(wait_line(log, "COM \"before\"", &text)) << text;
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    b.proc.signal(SIGHUP);
    // The reopen runs on the log's thread; a byte after it lands in the new file.
    for (int i = 0; i < 50 && access(log.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(access(log.c_str(), F_OK), 0) << "no new file after SIGHUP";
    ASSERT_EQ(b.com.write("after"), 0);
    ASSERT_TRUE(next_bytes(s, "after"));
    EXPECT_TRUE(wait_line(log, "COM \"after\"", &text)) << text;
    EXPECT_EQ(text.find("before"), std::string::npos) << text;
    const std::string old = read_file(log + ".1");
    EXPECT_NE(old.find("\"before\""), std::string::npos) << old;
    EXPECT_EQ(old.find("\"after\""), std::string::npos) << old;
    EXPECT_TRUE(b.proc.running()) << "SIGHUP ended the program";
}

TEST(E2ESessionLogStall, ALogNobodyReadsNeverHoldsTheDeviceAndSaysWhatItMissed) {
    bridge b;
    const std::string log = b.dir.file("log.fifo");
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    // Held open for reading and not read: the log's writes fill the pipe and stall.
    const int rd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    ASSERT_TRUE(b.start_server({"-E", "--backlog", "65536", "--log", log})) << b.describe();
    stream s;
    ASSERT_TRUE(b.connect_ready(s, "x")) << b.describe();
    const std::string data = random_bytes(8 * MiB, 5);
    std::thread writer([&] { EXPECT_EQ(b.com.write(data, 2 * kWait), 0); });
    std::string got;
    EXPECT_TRUE(s.recv_exact(got, data.size(), 2 * kWait)) << b.describe();
    writer.join();
    EXPECT_TRUE(got == data) << first_difference(data, got);
    // Now the pipe is read: the log first says what it missed, then goes on.
    std::string text;
    int quiet = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kWait);
    while (std::chrono::steady_clock::now() < until && find_line(text, "COM \"after\"") < 0) {
        char buf[65536];
        const ssize_t n = read(rd, buf, sizeof(buf));
        if (n > 0) {
            text.append(buf, size_t(n));
            continue;
        }
        // Once it has said so, it logs what comes next (again until it
        // shows: it may still have been cut once more before it read on).
        if (text.find("!! log fell behind: ") != std::string::npos && ++quiet % 20 == 1) {
            ASSERT_EQ(b.com.write("after"), 0);
            ASSERT_TRUE(next_bytes(s, "after"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(rd);
    const size_t at = text.find("!! log fell behind: ");
    ASSERT_NE(at, std::string::npos) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    const size_t line_start = text.rfind('\n', at) + 1;
    const std::string line = text.substr(line_start, text.find('\n', at) - line_start);
    const std::string digits = line.substr(line.find(": ") + 2, line.find(" bytes") - line.find(": ") - 2);
    ASSERT_TRUE(is_line(line, "!! log fell behind: " + std::string(digits.size(), '#') + " bytes not logged")) << line;
    const uint64_t missed = std::stoull(digits);
    EXPECT_GT(missed, 0u);
    EXPECT_LE(missed, data.size());
    size_t behind_lines = 0;
    for (size_t k = text.find("fell behind"); k != std::string::npos; k = text.find("fell behind", k + 1))
        ++behind_lines;
    EXPECT_GE(find_line(text, "COM \"after\""), 0)
        << behind_lines << " fell-behind lines at " << at << "; " << text.size() << " bytes logged, ending "
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
}

// A private mount namespace with a small tmpfs at dir/full that is full
// before the program starts; the trigger file frees it. The script copies
// the log out when the program has ended. Empty when this machine makes
// no such namespace.
std::vector<std::string> full_disk_wrapper(const temp_dir& dir) {
    const std::string script = dir.file("full.sh");
    std::ofstream(script) << R"(M="$1"; T="$2"; shift 2
mount -t tmpfs -o size=256k tarvelin-test "$M" || exit 97
dd if=/dev/zero of="$M/fill" bs=4096 2>/dev/null
"$@" &
pid=$!
( i=0; while [ ! -e "$T" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
  rm -f "$M/fill"; : > "$T.done" ) &
freer=$!
wait $pid; st=$?
kill $freer 2>/dev/null
cp "$M/log" "$M/../log.copy" 2>/dev/null
exit $st
)";
    if (mkdir(dir.file("full").c_str(), 0700) != 0) return {};
    for (const char* how : {"-m", "-rm"}) {
        const std::string probe = std::string("unshare ") + how + " sh -c 'mount -t tmpfs -o size=64k none " +
                                  dir.file("full") + "' 2>/dev/null";
        if (std::system(probe.c_str()) == 0)
            return {"/usr/bin/unshare", how, "/bin/sh", script, dir.file("full"), dir.file("free")};
    }
    return {};
}

// A log on a full disk: the first failed write is said on the console at
// once; once there is room again the log, and the console, say how much
// could not be written before the next line.
TEST(E2ESessionLogFull, WhatCouldNotBeWrittenIsCountedAndSaid) {
    bridge b;
    b.wrapper = full_disk_wrapper(b.dir);
    if (b.wrapper.empty()) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    ASSERT_TRUE(b.start_server({"-E", "--log", b.dir.file("full/log")})) << b.describe();
    stream s;
    ASSERT_TRUE(b.connect_ready(s, "x")) << b.describe();
    EXPECT_TRUE(b.proc.wait_out("!! --log: a write failed: records are not logged until it writes again\n", kWait))
        << b.describe();
    for (const char* lost : {"lost-1", "lost-2", "lost-3"}) {
        ASSERT_EQ(b.com.write(lost), 0);
        ASSERT_TRUE(next_bytes(s, lost)) << b.describe();
    }
    // Once per outage.
    EXPECT_EQ(b.proc.count_out("!! --log: a write failed"), 1u) << b.describe();
    std::ofstream(b.dir.file("free")) << "";
    for (int i = 0; i < kWait / 20 && access(b.dir.file("free.done").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(access(b.dir.file("free.done").c_str(), F_OK), 0);
    ASSERT_EQ(b.com.write("after"), 0);
    ASSERT_TRUE(next_bytes(s, "after")) << b.describe();
    // The client's "x" and the three COM records.
    EXPECT_TRUE(b.proc.wait_out(":: --log writes again: 19 bytes in ", kWait)) << b.describe();
    b.finish();
    const std::string text = read_file(b.dir.file("log.copy"));
    std::string line;
    const long lost_at = find_line(text, "!! log could not write: 19 bytes in # records not logged", &line);
    EXPECT_GE(lost_at, 0) << text;
    EXPECT_GT(find_line(text, "COM \"after\""), lost_at) << text;
    EXPECT_EQ(text.find("lost-"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvelin_test
