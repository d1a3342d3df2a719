// A real browser as the WebSocket client: headless Chromium loads a local
// page whose script talks to the bridge, over ws:// and wss://.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// Chromium can take long to start on a loaded machine.
constexpr int kBrowserWait = 3 * kWait;

struct browser_case {
    const char* name;
    bool tls;
};

class Browser : public ::testing::TestWithParam<browser_case> {};

TEST_P(Browser, PageTalksThroughTheBridge) {
    const std::string chromium = find_on_path("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not on PATH";
    const bool tls = GetParam().tls;

    bridge b;
    if (tls) b.install_cert();
    // A page loaded from a file has the origin "null": it must be listed.
    ASSERT_TRUE(b.start_server({"-w", "--origin", "null"})) << b.describe();

    temp_dir profile;
    const std::string url = std::string("file://") + TARVELIN_BROWSER_PAGE + "?url=" + (tls ? "wss" : "ws") +
                            "://127.0.0.1:" + std::to_string(b.port) + "/&say=browser-says-hello&expect=com-says-hi";
    std::vector<std::string> args = {
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-breakpad", "--no-default-browser-check",
        "--disable-domain-reliability", "--disable-client-side-phishing-detection",
        // Nothing may be looked up or fetched beyond the loopback address.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--user-data-dir=" + profile.path()};
    if (tls) args.push_back("--ignore-certificate-errors");
    if (geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
    args.push_back(url);

    process browser;
    browser.set_own_group(true);
    browser.set_env("HOME=" + profile.path());
    ASSERT_EQ(browser.start(chromium, args, profile.path()), 0);

    EXPECT_TRUE(b.com.wait_for("browser-says-hello", kBrowserWait)) << b.describe() << browser.describe();
    EXPECT_TRUE(b.proc.wait_out(tls ? "  WSS\n" : "  WS\n", kWait)) << b.describe();
    ASSERT_EQ(b.com.write("com-says-hi"), 0);
    // The page shows what the COM side wrote and sends back what it shows.
    EXPECT_TRUE(b.com.wait_for("shown:com-says-hi", kBrowserWait)) << b.describe() << browser.describe();

    browser.signal(SIGTERM);
    int st = 0;
    if (!browser.wait_exit(kWait, &st)) browser.kill_and_reap();
    EXPECT_TRUE(b.proc.wait_out(".fin  active 00/31\n", kWait)) << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, Browser, ::testing::Values(browser_case{"ws", false}, browser_case{"wss", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin_test
