// Real WebSocket clients against the bridge: Node's ws with messages from
// 1 byte to 16 MiB both ways, Debian's python3-websockets with its
// keep-alive pings and a fragmented message, and headless Chromium.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

using std::string;

// Chromium and a 16 MiB message can take long on a loaded machine.
constexpr int kClientWait = 6 * kWait;

// X_OK asks whether this user may run the path, so a file that exists without execute permission
// counts as absent.
bool executable(const string& path) { return access(path.c_str(), X_OK) == 0; }

// Only the presence of the module's entry under TARVELIN_CLIENT_MODULES is checked; nothing is
// loaded, so a half-installed package still passes and shows up later as a script failure.
bool installed(const string& module) {
    struct stat st {};
    return stat((string(TARVELIN_CLIENT_MODULES) + "/" + module).c_str(), &st) == 0;
}

bool write_file(const string& path, const string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out);
}

string script(const char* name) { return string(TARVELIN_CLIENT_SCRIPTS) + "/" + name; }

// A client script run in its own process group; whatever it leaves is
// killed by its PID at the end.
struct client_process {
    process p;
    // Skipped once the script has ended, so a test that passed kills nothing here.
    ~client_process() {
        if (p.running()) p.kill_and_reap();
    }
    bool start(const string& exe, const std::vector<string>& args, const string& cwd) {
        // The group and the environment must be set before start(), since the child takes both
        // over when it is launched.
        p.set_own_group(true);
        // The scripts run with a temporary directory as cwd; NODE_PATH lets require() find the
        // modules all the same.
        p.set_env(string("NODE_PATH=") + TARVELIN_CLIENT_MODULES);
        return p.start(exe, args, cwd) == 0;
    }
    // Waits for a line; a failure the script reports ends the wait.
    bool line(const string& text, int timeout_ms = kClientWait) {
        // Time is counted in slices of 100 ms, so a failed or ended script is noticed within about
        // one slice instead of after the full timeout.
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            // The newline is part of the text searched for, so a longer line that merely begins
            // with the same words does not match.
            if (p.wait_out(text + "\n", 100)) return true;
            // One more look is needed here: the line may have arrived, and the script ended, just
            // after the wait above gave up.
            if (p.count_out("fail: ") > 0 || !p.running()) return p.wait_out(text + "\n", 100);
        }
        return false;
    }
    bool exited_zero() {
        int st = 0;
        // WIFEXITED comes first because a script killed by a signal has no exit code to compare.
        return p.wait_exit(kClientWait, &st) && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
};

// ---- Node's ws ----

struct size_case {
    const char* name;
    size_t size;
};

class NodeWs : public ::testing::TestWithParam<size_case> {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies can rely on node being a
    // usable path.
    void SetUp() override {
        node = find_on_path("node");
        if (node.empty()) GTEST_SKIP() << "node is not on PATH";
        if (!installed("ws")) GTEST_SKIP() << "ws is not installed (npm ci)";
    }
    string node;
};

TEST_P(NodeWs, MessageToCom) {
    const size_t n = GetParam().size;
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    // Seeded by the size, so a failing run can be repeated with the same bytes; ComToMessages adds
    // 1 to get different data for the same size.
    const string data = random_bytes(n, unsigned(n));
    ASSERT_TRUE(write_file(b.dir.file("message.bin"), data));
    client_process c;
    ASSERT_TRUE(c.start(
        node,
        {script("ws_node.js"), "ws://127.0.0.1:" + std::to_string(b.port) + "/", "send", b.dir.file("message.bin")},
        b.dir.path()));
    ASSERT_TRUE(c.line("sent")) << c.p.describe() << b.describe();
    ASSERT_TRUE(b.com.wait_size(n, kClientWait)) << b.com.size() << " bytes of " << n << "\n" << b.describe();
    const string got = b.com.data();
    // Compared inside EXPECT_TRUE so that a mismatch prints the first difference, not two strings
    // of up to 16 MiB.
    EXPECT_TRUE(got == data) << first_difference(data, got);
    // The client closes once told, and its close is answered.
    ASSERT_EQ(b.com.write("done"), 0);
    EXPECT_TRUE(c.line("closed 1000")) << c.p.describe();
    EXPECT_TRUE(c.exited_zero()) << c.p.describe();
}

TEST_P(NodeWs, ComToMessages) {
    const size_t n = GetParam().size;
    bridge b;
    ASSERT_TRUE(b.start_server({"-b"})) << b.describe();
    const string data = random_bytes(n, unsigned(n) + 1);
    ASSERT_TRUE(write_file(b.dir.file("expected.bin"), data));
    client_process c;
    ASSERT_TRUE(c.start(
        node,
        {script("ws_node.js"), "ws://127.0.0.1:" + std::to_string(b.port) + "/", "recv", b.dir.file("expected.bin")},
        b.dir.path()));
    ASSERT_TRUE(c.line("open")) << c.p.describe() << b.describe();
    // The client's "open" shows only its own side of the handshake. Waiting for the bridge's line
    // too makes sure the client is being served before COM data flows.
    ASSERT_TRUE(b.proc.wait_out("active 01/31  WS\n", kWait)) << b.describe();
    ASSERT_EQ(b.com.write(data, kClientWait), 0);
    // The comparison happens in the script, against expected.bin; the test sees only its verdict.
    EXPECT_TRUE(c.line("match")) << c.p.describe() << b.describe();
    EXPECT_TRUE(c.line("closed 1000")) << c.p.describe();
    EXPECT_TRUE(c.exited_zero()) << c.p.describe();
}

// In a single frame, 125 is the largest payload whose length fits the 7-bit field, and 64 KiB
// (65536) is the first size past the 16-bit field's 65535, so it needs the 64-bit length.
INSTANTIATE_TEST_SUITE_P(E2E, NodeWs,
                         ::testing::Values(size_case{"1B", 1}, size_case{"125B", 125}, size_case{"64KiB", 64 << 10},
                                           size_case{"1MiB", 1 << 20}, size_case{"16MiB", 16 << 20}),
                         [](const auto& info) { return string(info.param.name); });

// ---- python3-websockets ----

// Debian's interpreter: the one on PATH may lack the library.
constexpr const char* kDebianPython = "/usr/bin/python3";

TEST(E2EPythonWebsockets, KeepAlivePingsAndAFragmentedMessage) {
    if (!executable(kDebianPython)) GTEST_SKIP() << kDebianPython << " is missing";
    // The import is tried with the very interpreter that will run the script; a non-zero result,
    // including a shell that could not start, skips the test.
    if (system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    bridge b;
    ASSERT_TRUE(b.start_server({"-w"})) << b.describe();
    client_process c;
    ASSERT_TRUE(c.start(kDebianPython, {script("ws_python.py"), "ws://127.0.0.1:" + std::to_string(b.port) + "/"},
                        b.dir.path()));
    ASSERT_TRUE(c.line("open")) << c.p.describe() << b.describe();
    const auto opened = std::chrono::steady_clock::now();
    // Ten keep-alive pings, each answered in time.
    ASSERT_TRUE(c.line("alive")) << c.p.describe() << b.describe();
    // A lower bound only: "alive" coming sooner would mean the pings were not spread over time.
    // The clock starts when the test notices "open", slightly after the client printed it.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(4900));
    ASSERT_TRUE(c.line("sent")) << c.p.describe();
    EXPECT_TRUE(c.line("closed 1000")) << c.p.describe();
    EXPECT_TRUE(c.exited_zero()) << c.p.describe();
    // "|after" ends the expected text, so once it is there the exact comparison below can also
    // show lost, reordered or extra bytes.
    EXPECT_TRUE(b.com.wait_for("|after")) << b.describe();
    EXPECT_EQ(b.com.data(), "frag-one frag-two frag-three|after");
}

// ---- Chromium ----

TEST(E2EChromium, ArrayBufferToComAndACutCharacterBack) {
    const string chromium = find_on_path("chromium");
    const string node = find_on_path("node");
    if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is not on PATH";
    if (!installed("puppeteer-core")) GTEST_SKIP() << "puppeteer-core is not installed (npm ci)";
    bridge b;
    // The page is about:blank; any origin may connect.
    ASSERT_TRUE(b.start_server({"-w", "--origin", "*"})) << b.describe();
    const string data = random_bytes(1 << 20, 21);
    ASSERT_TRUE(write_file(b.dir.file("firmware.bin"), data));
    // Declared before the client so that it is destroyed after it: a browser still running is
    // killed before its profile directory goes.
    temp_dir profile;
    client_process c;
    ASSERT_TRUE(c.start(node,
                        {script("ws_browser.js"), chromium, profile.path(),
                         "ws://127.0.0.1:" + std::to_string(b.port) + "/", b.dir.file("firmware.bin")},
                        profile.path()));

    ASSERT_TRUE(c.line("step open")) << c.p.describe() << b.describe();
    ASSERT_TRUE(c.line("step sent")) << c.p.describe();
    ASSERT_TRUE(b.com.wait_size(data.size(), kClientWait)) << b.com.size() << "\n" << b.describe();
    const string got = b.com.data();
    EXPECT_TRUE(got == data) << first_difference(data, got);

    // A sensor's reading cut inside the "°" by two COM reads.
    ASSERT_EQ(b.com.write("21.5 \xc2"), 0);
    // Long enough to make two separate COM reads likely, yet short: a character left incomplete
    // too long is sent on as a binary frame instead of being held.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The literal is split because C is a hex digit: "\xb0C" would be read as one escape, not as
    // the byte b0 followed by a letter.
    ASSERT_EQ(b.com.write("\xb0"
                          "C"),
              0);
    EXPECT_TRUE(c.line("step shown")) << c.p.describe() << b.describe();
    EXPECT_TRUE(c.line("step quiet")) << c.p.describe();
    EXPECT_TRUE(c.line("step closed")) << c.p.describe() << b.describe();
    EXPECT_TRUE(c.exited_zero()) << c.p.describe();
}

}  // namespace
}  // namespace tarvelin_test
