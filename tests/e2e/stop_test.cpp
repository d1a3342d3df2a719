// The ways the program ends: each ends with status 0, in bounded time.
#include <signal.h>

#include <chrono>

#include "e2e/harness.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

TEST(E2EStop, ComEndOfFileDeliversTheLastBytesAndEnds) {
    bridge b;
    ASSERT_TRUE(b.start_server()) << b.describe();
    stream a, c;
    ASSERT_TRUE(b.connect_ready(a, "a")) << b.describe();
    ASSERT_TRUE(b.connect_ready(c, "c")) << b.describe();
    ASSERT_EQ(b.com.write("last-words"), 0);
    b.com.close_write();
    for (stream* s : {&a, &c}) {
        std::string got;
        EXPECT_TRUE(s->wait_closed(kWait, &got)) << b.describe();
        EXPECT_NE(got.find("last-words"), std::string::npos) << got;
    }
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    EXPECT_GE(b.proc.count_out("!! "), 1u) << b.describe();
}

// The COM side as a pseudo-terminal whose device end goes away.
TEST(E2EStop, ComReadFailureEndsTheService) {
    temp_dir dir;
    pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    const int port = free_tcp_port();
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-f", pty.slave_path(), "-lp", std::to_string(port)}, dir.path()), 0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    stream a;
    ASSERT_TRUE(a.connect(port, kWait));
    ASSERT_TRUE(a.send_all("to-device", kWait));
    std::string got;
    ASSERT_EQ(pty.read_exact(9, &got, kWait), 0) << proc.describe();
    EXPECT_EQ(got, "to-device");
    ASSERT_EQ(pty.write_all("from-device", kWait), 0);
    EXPECT_TRUE(next_bytes(a, "from-device"));

    pty.close_slave();
    pty.close_master();
    EXPECT_TRUE(a.wait_closed(kWait)) << proc.describe();
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

TEST(E2EStop, SecondInstanceOnTheSamePortReportsTheBindAndEnds) {
    bridge first;
    ASSERT_TRUE(first.start_server()) << first.describe();
    bridge second;
    second.end_status = 1;  // a port in use: the start failed
    ASSERT_TRUE(second.start({"-lp", std::to_string(first.port)}, "")) << second.describe();
    EXPECT_TRUE(second.proc.wait_exit(kWait, nullptr)) << second.describe();
    const std::string report =
        "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n   ^ERROR: " + std::to_string(EADDRINUSE) + ", ";
    EXPECT_NE(second.proc.out().find(report), std::string::npos) << second.describe();
    // The first one keeps every connection.
    for (int i = 0; i < 5; ++i) {
        stream s;
        EXPECT_TRUE(first.connect_ready(s, "mine-" + std::to_string(i))) << first.describe();
    }
}

TEST(E2EStop, TestModeCopiesThePipeAndEndsWithIt) {
    bridge b;
    ASSERT_TRUE(b.start({"-T"}, "")) << b.describe();
    ASSERT_EQ(b.com.write("test-bytes"), 0);
    ASSERT_TRUE(b.proc.wait_err("test-bytes", kWait)) << b.describe();
    b.com.close_write();
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    // No network side in test mode, and no flood after the end.
    EXPECT_EQ(b.proc.count_out("bind("), 0u) << b.describe();
    EXPECT_EQ(b.proc.count_out("connecting"), 0u) << b.describe();
    EXPECT_LT(b.proc.err().size(), 4096u) << b.describe();
}

TEST(E2EStop, TestModeOnADeviceEndsWhenTheDeviceGoes) {
    temp_dir dir;
    pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-T", "-f", pty.slave_path()}, dir.path()), 0);
    // The device may be opened after our first bytes went out; repeat them
    // until one copy shows.
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        ASSERT_EQ(pty.write_all("dev-bytes", kWait), 0);
        seen = proc.wait_err("dev-bytes", kWait / 100);
    }
    EXPECT_TRUE(seen) << proc.describe();
    pty.close_slave();
    pty.close_master();
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
    EXPECT_EQ(proc.count_out("bind("), 0u) << proc.describe();
}

TEST(E2EStop, ComEndOfFileEndsTheClientRole) {
    listener server;
    ASSERT_TRUE(server.open());
    bridge b;
    ASSERT_TRUE(b.start({"127.0.0.1", std::to_string(server.port())}, ":: connecting to server")) << b.describe();
    stream conn;
    ASSERT_TRUE(server.accept(conn, kWait)) << b.describe();
    ASSERT_TRUE(b.proc.wait_out(":: client_00.working  active 01  RAW\n", kWait)) << b.describe();
    ASSERT_EQ(b.com.write("bye"), 0);
    b.com.close_write();
    std::string got;
    EXPECT_TRUE(conn.wait_closed(kWait, &got)) << b.describe();
    EXPECT_EQ(got, "bye");
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

// A device that stops reading: the client whose input waits for it keeps
// getting the COM output, and SIGTERM ends the program within the drain
// time, dropping the unwritten input with one line.
TEST(E2EStop, SigtermWhileTheDeviceDoesNotReadEndsWithinTheDrainTime) {
    temp_dir dir;
    const int port = free_tcp_port();
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-lp", std::to_string(port), "-I", dir.file("com")}, dir.path()), 0);
    com_side device;  // never collects: the COM side's FIFO fills and stays full
    ASSERT_EQ(device.open(dir.file("com"), kWait), 0) << proc.describe();
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    stream a;
    ASSERT_TRUE(a.connect(port, kWait));
    // More than the FIFO and a receive page hold; what the socket buffers
    // do not take either stays with the sender.
    a.send_all(std::string(512 * 1024, 'x'), 3000);
    for (int i = 0; i < 20; ++i) {
        const std::string line = "out-" + std::to_string(i) + "\n";
        ASSERT_EQ(device.write(line), 0) << proc.describe();
        ASSERT_TRUE(next_bytes(a, line, 5000)) << i << proc.describe();
    }
    const auto t0 = std::chrono::steady_clock::now();
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The drain time (2 s) and the goodbye (0.5 s), with room for a loaded machine.
    EXPECT_LT(ms, 10000) << proc.describe();
    EXPECT_EQ(proc.count_out("!! server_"), 1u) << proc.describe();
    EXPECT_NE(proc.out().find("bytes for the COM side dropped"), std::string::npos) << proc.describe();
}

// Start-ups that cannot go on: a report where there is one; status 0 for
// the usage text of a line merely incomplete, 1 for a start that failed.
struct no_start_case {
    const char* name;
    std::vector<std::string> args;  // "DIR" stands for a fresh directory
    const char* text;               // on standard output
    int status;
};

class E2ENoStart : public ::testing::TestWithParam<no_start_case> {};

TEST_P(E2ENoStart, EndsWithItsStatus) {
    temp_dir dir;
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(a == "DIR" ? dir.file("absent") : a);
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), args, dir.path()), 0);
    int status = -1;
    EXPECT_TRUE(proc.wait_exit(kWait, &status)) << proc.describe();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == GetParam().status) << status << proc.describe();
    std::string text = GetParam().text;
    size_t at;
    while ((at = text.find("DIR")) != std::string::npos) text.replace(at, 3, dir.file("absent"));
    EXPECT_NE(proc.out().find(text), std::string::npos) << text << "\n" << proc.describe();
    EXPECT_EQ(proc.count_out("bind("), 0u) << proc.describe();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, E2ENoStart,
    ::testing::Values(no_start_case{"no_arguments", {}, "::usage::\n", 0},
                      no_start_case{"no_port", {"-l"}, "::usage::\n", 0},
                      no_start_case{"missing_device", {"-f", "DIR", "-lp", "1"}, "open(DIR)\n   ^ERROR: 2, ", 1},
                      no_start_case{"missing_pipe", {"-i", "DIR", "-lp", "1"}, "open(DIR.r)\n   ^ERROR: 2, ", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin_test
