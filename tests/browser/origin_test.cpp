// Who may talk to the device from a browser: headless Chromium, driven by
// puppeteer-core (origin_page.js), visits a page from another local port
// that tries the bridge's WebSocket and posts to its port, then the web
// console the bridge serves itself. Without --origin the other page gets
// nothing through; with its origin listed its WebSocket works.
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace tarvelin_test {
namespace {

// Chromium can take long to start on a loaded machine.
constexpr int kBrowserWait = 3 * kWait;

struct origin_case {
    const char* name;
    bool listed;  // the other page's origin is given to --origin
};

class BrowserOrigin : public ::testing::TestWithParam<origin_case> {};

TEST_P(BrowserOrigin, OtherPageNeedsItsOriginListed) {
    const std::string chromium = find_on_path("chromium");
    const std::string node = find_on_path("node");
    if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is not on PATH";
    struct stat st {};
    if (stat(TARVELIN_PUPPETEER_MODULES "/puppeteer-core", &st) != 0) GTEST_SKIP() << "puppeteer-core is not installed";
    const bool listed = GetParam().listed;

    // The bridge and, on the next port, the other site.
    const int port = free_tcp_port_range(2);
    ASSERT_GT(port, 0);
    const std::string other = "http://127.0.0.1:" + std::to_string(port + 1);
    bridge b;
    b.port = port;
    std::vector<std::string> args = {"-w", "-lp", std::to_string(port)};
    if (listed) args.insert(args.end(), {"--origin", other});
    ASSERT_TRUE(b.start(args, ":: waiting for client connection...\n\n")) << b.describe();

    temp_dir work;
    mkdir(work.file("profile").c_str(), 0700);
    process page;
    page.set_own_group(true);
    page.set_env(std::string("NODE_PATH=") + TARVELIN_PUPPETEER_MODULES);
    ASSERT_EQ(page.start(node,
                         {TARVELIN_ORIGIN_SCRIPT, chromium, work.file("profile"), std::to_string(port),
                          std::to_string(port + 1)},
                         work.path()),
              0);
    // The result the script printed for its next step; a failure it
    // reports ends the wait.
    auto at_step = [&](const std::string& name, std::string& result) {
        const std::string head = "step " + name + " ";
        for (int waited = 0; waited < kBrowserWait; waited += 250) {
            if (page.wait_out(head, 250)) {
                const std::string out = page.out();
                const size_t at = out.find(head) + head.size();
                const size_t eol = out.find('\n', at);
                if (eol == std::string::npos) continue;
                result = out.substr(at, eol - at);
                return true;
            }
            if (page.count_out("fail: ") > 0) return false;
        }
        return false;
    };
    const std::string refused_line = "  origin refused: " + other + "\n";
    std::string result;
    std::string want;

    ASSERT_TRUE(at_step("foreign-ws", result)) << page.describe() << b.describe();
    if (listed) {
        EXPECT_EQ(result, "open");
        EXPECT_TRUE(b.com.wait_for("from-foreign-page")) << b.describe();
        want += "from-foreign-page";
    } else {
        EXPECT_EQ(result, "closed 1006 403");
        EXPECT_TRUE(b.proc.wait_out(refused_line, kWait)) << b.describe();
    }

    // A no-cors POST reaches the port and is refused as HTTP, whatever the list.
    ASSERT_TRUE(at_step("foreign-fetch", result)) << page.describe() << b.describe();
    EXPECT_EQ(result, "opaque 405");

    ASSERT_TRUE(at_step("own-ws", result)) << page.describe() << b.describe();
    EXPECT_EQ(result, "open");
    EXPECT_TRUE(b.com.wait_for("from-own-page")) << b.describe();
    want += "from-own-page";

    ASSERT_TRUE(at_step("done", result)) << page.describe();
    int status = 0;
    if (!page.wait_exit(kBrowserWait, &status)) page.kill_and_reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page.describe();

    // Nothing else reached COM: a plain client's marker comes right behind.
    stream marker;
    ASSERT_TRUE(b.connect_ready(marker, "marker;")) << b.describe();
    EXPECT_EQ(b.com.data(), want + "marker;");
    EXPECT_EQ(b.proc.count_out(refused_line), listed ? 0u : 1u) << b.describe();
}

INSTANTIATE_TEST_SUITE_P(E2E, BrowserOrigin,
                         ::testing::Values(origin_case{"refused", false}, origin_case{"listed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelin_test
