// The web console's line bar in Chromium against the real program on a
// pty under the ioctl recorder: the speed chosen on the page is the pty's,
// DTR reaches the device, and the lamps follow the recorder's modem file
// (control_page.js --bridge works the page).
#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"
#include "support/ioctl_recorder.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

constexpr int kBrowserWait = 3 * kWait;

TEST(WebConsole, LineBarOnTheBridge) {
    const std::string chromium = find_on_path("chromium");
    const std::string node = find_on_path("node");
    if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is not on PATH";
    struct stat st {};
    if (stat(TARVELIN_PUPPETEER_MODULES "/puppeteer-core", &st) != 0) GTEST_SKIP() << "puppeteer-core is not installed";

    temp_dir dir;
    pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    const std::string modem = dir.file("modem");
    std::ofstream(modem) << "CTS DSR";
    process proc;
    for (const auto& e : ioctl_shim_env(dir.file("ioctl.log"), modem, true)) proc.set_env(e);
    const int port = free_tcp_port();
    ASSERT_EQ(proc.start(bridge_exe(), {"-f", pty.slave_path(), "-E", "-w", "-lp", std::to_string(port)}, dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();

    process page;
    page.set_own_group(true);
    page.set_env(std::string("NODE_PATH=") + TARVELIN_PUPPETEER_MODULES);
    ASSERT_EQ(
        page.start(node, {TARVELIN_CONTROL_SCRIPT, "--bridge", "http://127.0.0.1:" + std::to_string(port) + "/", modem},
                   dir.path()),
        0);
    int status = 0;
    if (!page.wait_exit(kBrowserWait, &status)) page.kill_and_reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page.describe() << proc.describe();
    EXPECT_NE(page.out().find("step lamps\n"), std::string::npos) << page.describe();

    // The page set 9600; once it is gone the start-up line is back.
    ASSERT_TRUE(proc.wait_out(":: line back to 115200 8N1: no client that changed it is left\n", kWait))
        << proc.describe();
    termios2 t{};
    ASSERT_EQ(::ioctl(pty.slave(), TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 115200u);
    std::ifstream in(dir.file("ioctl.log"));
    std::stringstream calls;
    calls << in.rdbuf();
    EXPECT_NE(calls.str().find("TCSETS2 9600 "), std::string::npos) << calls.str();
    EXPECT_NE(calls.str().find("TIOCMBIC 2"), std::string::npos) << calls.str();
    EXPECT_EQ(proc.count_out("  line 9600 8N1\n"), 1u) << proc.describe();
    EXPECT_EQ(proc.count_out("  DTR off\n"), 1u) << proc.describe();
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

}  // namespace
}  // namespace tarvelin_test
