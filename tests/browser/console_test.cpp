// The web console in a real browser: headless Chromium, driven by
// puppeteer-core (console_page.js), loads the page the bridge serves on its
// WebSocket port, over http:// and https://, and works the terminal while
// this side watches and feeds the COM side and restarts the bridge.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// Chromium can take long to start on a loaded machine.
constexpr int kBrowserWait = 3 * kWait;
constexpr size_t kFileSize = 1 << 20;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A PNG: its signature, an IHDR chunk with a size, and an IEND chunk.
bool is_png(const std::string& data) {
    return data.size() > 100 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && data.compare(12, 4, "IHDR") == 0 &&
           data.find("IEND") != std::string::npos;
}

struct console_case {
    const char* name;
    bool tls;
};

class WebConsole : public ::testing::TestWithParam<console_case> {};

TEST_P(WebConsole, TerminalInTheBrowser) {
    const std::string chromium = find_on_path("chromium");
    const std::string node = find_on_path("node");
    if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is not on PATH";
    struct stat st {};
    if (stat(TARVELIN_PUPPETEER_MODULES "/puppeteer-core", &st) != 0) GTEST_SKIP() << "puppeteer-core is not installed";
    const bool tls = GetParam().tls;

    auto first = std::make_unique<bridge>();
    if (tls) first->install_cert();
    ASSERT_TRUE(first->start_server({"-w"})) << first->describe();
    const int port = first->port;

    temp_dir work;
    const std::string file = random_bytes(kFileSize, 1234);
    {
        std::ofstream out(work.file("firmware.bin"), std::ios::binary);
        out.write(file.data(), std::streamsize(file.size()));
    }
    const std::string shot = std::string(TARVELIN_SCREENSHOT_DIR) + "/web-console-" + GetParam().name + ".png";
    unlink(shot.c_str());
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";

    process page;
    page.set_own_group(true);
    page.set_env(std::string("NODE_PATH=") + TARVELIN_PUPPETEER_MODULES);
    mkdir(work.file("profile").c_str(), 0700);
    ASSERT_EQ(page.start(
                  node, {TARVELIN_CONSOLE_SCRIPT, chromium, work.file("profile"), url, work.file("firmware.bin"), shot},
                  work.path()),
              0);
    // Waits for the script's next step; a failure it reports ends the wait.
    auto at_step = [&](const std::string& name) {
        for (int waited = 0; waited < kBrowserWait; waited += 250) {
            if (page.wait_out("step " + name + "\n", 250)) return true;
            if (page.count_out("fail: ") > 0) return false;
        }
        return false;
    };

    ASSERT_TRUE(at_step("loaded")) << page.describe() << first->describe();

    // Enter sends CR alone.
    ASSERT_TRUE(at_step("typed")) << page.describe();
    EXPECT_TRUE(first->com.wait_for("hello-from-page\r", kWait)) << first->describe();
    EXPECT_EQ(first->com.data().find("hello-from-page\r\n"), std::string::npos);

    // A device's log in colour, as the README's picture shows it.
    ASSERT_EQ(first->com.write("\x1b[1;32m[  OK  ]\x1b[0m sensor ready: 21.5 \xc2\xb0"
                               "C\r\n"
                               "\x1b[33mwarn\x1b[0m: battery at 3.41 V\r\n"
                               "\x1b[31merror\x1b[0m: motor stalled (code 7)\r\n"),
              0);
    ASSERT_TRUE(at_step("coloured")) << page.describe();
    EXPECT_TRUE(is_png(read_file(shot))) << shot;

    // The program ends (its COM side closed) and starts again on the port.
    first->finish();
    ASSERT_TRUE(at_step("dropped")) << page.describe();
    bridge second;
    if (tls) second.install_cert();
    ASSERT_TRUE(second.start({"-w", "-lp", std::to_string(port)}, ":: waiting for client connection...\n\n"))
        << second.describe();
    ASSERT_TRUE(at_step("reconnected")) << page.describe() << second.describe();
    // The line end now chosen on the page: CR LF.
    ASSERT_TRUE(second.com.wait_for("again\r\n", kWait)) << second.describe();

    // The file, byte for byte, behind the line typed before it.
    const std::string before = "again\r\n";
    EXPECT_TRUE(second.com.wait_size(before.size() + kFileSize, kBrowserWait)) << second.com.size();
    ASSERT_TRUE(at_step("file-sent")) << page.describe();
    const std::string got = second.com.data();
    EXPECT_EQ(got.substr(0, before.size()), before);
    EXPECT_TRUE(got.size() == before.size() + kFileSize && got.compare(before.size(), kFileSize, file) == 0)
        << first_difference(file, got.substr(std::min(got.size(), before.size())));

    ASSERT_TRUE(at_step("done")) << page.describe();
    int status = 0;
    if (!page.wait_exit(kBrowserWait, &status)) page.kill_and_reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, WebConsole, ::testing::Values(console_case{"http", false}, console_case{"https", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin_test
