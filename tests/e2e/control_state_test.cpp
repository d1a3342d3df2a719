// What the web console's /control socket is told beside the line: the
// device going and coming back (--reopen), and who the page is and who
// writes; and a telnet client's kind and suspend in /status.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "e2e/harness.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

const char* const PYTHON = "/usr/bin/python3";

// A page's /control socket: prints every message, one a line, for `secs`
// seconds or until a device message says "back". argv: port, seconds,
// Authorization value or "".
const char* const CONTROL_WATCH = R"(
import asyncio, sys, websockets
async def main():
    port, secs, auth = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    headers = {'Authorization': auth} if auth else {}
    async with websockets.connect('ws://127.0.0.1:%s/control' % port, origin='http://127.0.0.1:%s' % port,
                                  extra_headers=headers) as ws:
        try:
            while True:
                m = await asyncio.wait_for(ws.recv(), secs)
                print(m, flush=True)
                if '"type":"device","state":"back"' in m: return
        except asyncio.TimeoutError:
            pass
asyncio.run(main())
)";

bool have_websockets() { return std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0; }

TEST(E2EControlState, ThePageIsToldTheDeviceGoneAndBack) {
    if (!have_websockets()) GTEST_SKIP() << "python3-websockets is not installed";
    temp_dir dir;
    const std::string link = dir.file("tty");
    auto first = std::make_unique<pty_pair>();
    ASSERT_EQ(first->open(true), 0);
    ASSERT_EQ(symlink(first->slave_path().c_str(), link.c_str()), 0);
    const int port = free_tcp_port();
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-f", link, "--reopen", "-w", "-E", "-lp", std::to_string(port)}, dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    process page;
    ASSERT_EQ(page.start(PYTHON, {"-c", CONTROL_WATCH, std::to_string(port), "20", ""}), 0);
    // Who it is, on open: no login, everybody writes.
    ASSERT_TRUE(page.wait_out(
        "{\"type\":\"role\",\"role\":\"rw\",\"user\":\"\",\"writer\":\"\",\"writing\":false,\"history\":false}\n",
        kWait))
        << page.describe() << proc.describe();
    EXPECT_EQ(page.count_out("\"type\":\"device\""), 0u) << page.describe();

    first->close_slave();
    first->close_master();
    ASSERT_TRUE(proc.wait_out("!! COM port lost: waiting for " + link + " to return\n", kWait)) << proc.describe();
    EXPECT_TRUE(page.wait_out("{\"type\":\"device\",\"state\":\"gone\"}\n", kWait)) << page.describe();
    // A page that opens meanwhile is told at once.
    process late;
    ASSERT_EQ(late.start(PYTHON, {"-c", CONTROL_WATCH, std::to_string(port), "3", ""}), 0);
    EXPECT_TRUE(late.wait_out("{\"type\":\"device\",\"state\":\"gone\"}\n", kWait)) << late.describe();

    pty_pair second;
    ASSERT_EQ(second.open(true), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.slave_path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(proc.wait_out(":: COM port back: " + link + "\n", kWait)) << proc.describe();
    EXPECT_TRUE(page.wait_out("{\"type\":\"device\",\"state\":\"back\"}\n", kWait)) << page.describe();
    EXPECT_TRUE(page.exited_zero(kWait)) << page.describe();
    EXPECT_EQ(page.count_out("\"state\":\"gone\""), 1u) << page.describe();
    late.kill_and_reap();
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

// "secret" as `openssl passwd -6 -salt abcdefgh secret` prints it.
const char* const kHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

// --write first with logins: the page of the one writer is rw, every other
// page (an ro user, an rw user who came later) is told it only views and
// who writes; when the writer leaves, the next page is told it writes.
TEST(E2EControlState, EachPageIsToldItsRoleAndWhoWrites) {
    if (!have_websockets()) GTEST_SKIP() << "python3-websockets is not installed";
    bridge b;
    const std::string users = b.dir.file("users");
    std::ofstream(users) << "alice:rw:" << kHash << "\nbob:ro:" << kHash << "\ncarol:rw:" << kHash << "\n";
    ASSERT_TRUE(b.start_server({"-w", "--auth", users, "--write", "first"})) << b.describe();
    const std::string port = std::to_string(b.port);
    ws_client alice;  // alice:secret, carol:secret, bob:secret
    ASSERT_TRUE(alice.s.connect(b.port, kWait));
    ASSERT_TRUE(alice.handshake(kWait, "Authorization: Basic YWxpY2U6c2VjcmV0\r\n")) << alice.response;
    ASSERT_TRUE(alice.send_text("a", kWait));
    ASSERT_TRUE(b.com.wait_for("a")) << b.describe();
    ws_client carol;
    ASSERT_TRUE(carol.s.connect(b.port, kWait));
    ASSERT_TRUE(carol.handshake(kWait, "Authorization: Basic Y2Fyb2w6c2VjcmV0\r\n")) << carol.response;

    struct row {
        const char* auth;
        const char* want;
    };
    const row rows[] = {
        {"Basic YWxpY2U6c2VjcmV0",
         "{\"type\":\"role\",\"role\":\"rw\",\"user\":\"alice\",\"writer\":\"alice\",\"writing\":false,\"history\":"
         "false}"},
        {"Basic Ym9iOnNlY3JldA==",
         "{\"type\":\"role\",\"role\":\"ro\",\"user\":\"bob\",\"writer\":\"alice\",\"writing\":false,\"history\":"
         "false}"},
        {"Basic Y2Fyb2w6c2VjcmV0",
         "{\"type\":\"role\",\"role\":\"ro\",\"user\":\"carol\",\"writer\":\"alice\",\"writing\":false,\"history\":"
         "false}"},
    };
    for (const row& r : rows) {
        process page;
        ASSERT_EQ(page.start(PYTHON, {"-c", CONTROL_WATCH, port, "1", r.auth}), 0);
        EXPECT_TRUE(page.exited_zero(kWait)) << page.describe();
        EXPECT_NE(page.out().find(std::string(r.want) + "\n"), std::string::npos) << r.auth << "\n" << page.out();
    }
    // The writer leaves: carol's page learns it writes now.
    process page;
    ASSERT_EQ(page.start(PYTHON, {"-c", CONTROL_WATCH, port, "4", "Basic Y2Fyb2w6c2VjcmV0"}), 0);
    ASSERT_TRUE(page.wait_out("\"user\":\"carol\",\"writer\":\"alice\",\"writing\":false,\"history\":false}\n", kWait))
        << page.describe();
    alice.s.close();
    EXPECT_TRUE(
        page.wait_out("{\"type\":\"role\",\"role\":\"rw\",\"user\":\"carol\",\"writer\":\"carol\",\"writing\":false,"
                      "\"history\":false}\n",
                      kWait))
        << page.describe() << b.describe();
    page.kill_and_reap();
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

}  // namespace
}  // namespace tarvelin_test
