// The web console's own requests on a WebSocket server: assets, /info,
// /status and /control are served beside the data clients, take none of
// the -c places and print nothing (one line each with -v); a page's
// /control socket is paired with its data socket, so a viewer's page is
// told it views and changes nothing, and a change is named after the
// page's data slot; /info names the line in effect; /status names users.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

const char* const PYTHON = "/usr/bin/python3";

// A page: its data socket at /?page=MARK (sends `hello` unless empty),
// then its /control socket with the same mark (mark "-": none); prints
// every control message, one a line; after the first role message sends
// `request` (unless empty); ends `secs` seconds after that. The data
// socket is listed in /status before the /control socket opens.
// argv: port, mark, Authorization value or "", hello, request, secs.
const char* const PAGE = R"(
import asyncio, sys, websockets
async def main():
    port, mark, auth, hello, request, secs = sys.argv[1:7]
    headers = {'Authorization': auth} if auth else {}
    origin = 'http://127.0.0.1:%s' % port
    q = '' if mark == '-' else '?page=' + mark
    async with websockets.connect('ws://127.0.0.1:%s/%s' % (port, q), origin=origin, extra_headers=headers) as data:
        if hello:
            await data.send(hello)
        # The data socket is served (listed) before the page's /control opens.
        if mark != '-':
            import json, urllib.request
            req = urllib.request.Request('http://127.0.0.1:%s/status' % port, headers=headers)
            me = '127.0.0.1:%d' % data.local_address[1]
            for _ in range(200):
                s = json.loads(urllib.request.urlopen(req, timeout=10).read())
                if any(c['peer'] == me for c in s['clients']): break
                await asyncio.sleep(0.1)
        async with websockets.connect('ws://127.0.0.1:%s/control%s' % (port, q), origin=origin,
                                      extra_headers=headers) as ws:
            sent = False
            end = None
            loop = asyncio.get_running_loop()
            while True:
                left = 30 if end is None else end - loop.time()
                if left <= 0: return
                try:
                    m = await asyncio.wait_for(ws.recv(), left)
                except asyncio.TimeoutError:
                    return
                print(m, flush=True)
                if '"type":"role"' in m and not sent:
                    sent = True
                    if request: await ws.send(request)
                    end = loop.time() + float(secs)
asyncio.run(main())
)";

bool have_websockets() { return std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0; }

// One GET with curl: the HTTP code, then the body.
std::string curl_get(const std::string& curl, int port, const std::string& path, const std::string& extra = "") {
    return command_output(curl + " -s -m 10 " + extra +
                          " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// With -c 1 and its one data client connected, the page, /info, /status
// and /control still answer; none of them prints a SYN or fin line, and
// only -v gives each one line. A second data client waits for the place
// and is served when the first leaves.
TEST(E2EWebFront, TheConsoleAnswersBesideTheOneDataClient) {
    const std::string curl = find_on_path("curl");
    if (curl.empty() || !have_websockets()) GTEST_SKIP() << "needs curl and python3-websockets";
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "quiet");
        bridge b;
        std::vector<std::string> args = {"-w", "-c", "1"};
        if (verbose) args.push_back("-v");
        ASSERT_TRUE(b.start_server(args)) << b.describe();
        stream first;
        ASSERT_TRUE(b.connect_ready(first, "first;")) << b.describe();

        const std::string status = curl_get(curl, b.port, "/status");
        EXPECT_NE(status.find("\"clients\":[{\"slot\":0,\"kind\":\"RAW\""), std::string::npos) << status;
        EXPECT_EQ(status.substr(status.size() - 4), "\n200") << status;
        const std::string page = curl_get(curl, b.port, "/");
        EXPECT_EQ(page.substr(page.size() - 4), "\n200") << page;
        const std::string info = curl_get(curl, b.port, "/info");
        EXPECT_EQ(info, "FIFO " + b.dir.file("com") + "\n200");
        process control;
        ASSERT_EQ(control.start(PYTHON, {"-c", R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect('ws://127.0.0.1:%s/control' % sys.argv[1]) as ws:
        print(await asyncio.wait_for(ws.recv(), 10), flush=True)
asyncio.run(main())
)",
                                         std::to_string(b.port)}),
                  0);
        EXPECT_TRUE(control.exited_zero(kWait)) << control.describe() << b.describe();
        EXPECT_NE(control.out().find("{\"type\":\"line\""), std::string::npos) << control.out();

        // The second data client waits, as it would in the listen queue.
        stream second;
        ASSERT_TRUE(second.connect(b.port, kWait));
        ASSERT_TRUE(second.send_all("second;", kWait));
        EXPECT_FALSE(b.com.wait_for("second;", 1000)) << b.describe();
        first.close();
        EXPECT_TRUE(b.com.wait_for("second;")) << b.describe();
        ASSERT_TRUE(b.proc.wait_out(":: server_00.fin  active 00/01\n", kWait)) << b.describe();
        EXPECT_TRUE(b.proc.wait_out("SYN from", kWait, 2)) << b.describe();

        const std::string out = b.proc.out();
        EXPECT_EQ(count(out, "SYN from"), 2u) << out;
        EXPECT_EQ(count(out, ".fin"), 1u) << out;
        if (verbose) {
            for (const char* line : {"  GET /status HTTP/1.1\n", "  GET / HTTP/1.1\n", "  GET /info HTTP/1.1\n",
                                     "  GET /control HTTP/1.1\n"})
                EXPECT_EQ(count(out, line), 1u) << line << out;
            EXPECT_NE(out.find(":: web_"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find(":: web_"), std::string::npos) << out;
            EXPECT_EQ(out.find("GET "), std::string::npos) << out;
        }
        second.close();
        b.proc.signal(SIGTERM);
        EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    }
}

// The front holds at most 16 /control sockets: the 17th is closed at
// once with 1013 (try again later), and the page and /status still
// answer beside them.
TEST(E2EWebFront, ControlSocketsAreBoundedAndTheRestStillAnswers) {
    const std::string curl = find_on_path("curl");
    if (curl.empty() || !have_websockets()) GTEST_SKIP() << "needs curl and python3-websockets";
    bridge b;
    ASSERT_TRUE(b.start_server({"-w", "-c", "1"})) << b.describe();
    process pages;
    ASSERT_EQ(pages.start(PYTHON, {"-c", R"(
import asyncio, subprocess, sys, websockets
async def main():
    port, curl = sys.argv[1], sys.argv[2]
    held = []
    for i in range(17):
        ws = await websockets.connect('ws://127.0.0.1:%s/control' % port)
        try:
            m = await asyncio.wait_for(ws.recv(), 10)
            print('open', m.split(',')[0], flush=True)
            held.append(ws)
        except websockets.ConnectionClosed as e:
            print('closed', e.code, flush=True)
    code = subprocess.run([curl, '-s', '-m', '10', '-o', '/dev/null', '-w', '%{http_code}',
                           'http://127.0.0.1:%s/status' % port], capture_output=True, text=True).stdout
    print('status', code, flush=True)
    for ws in held: await ws.close()
asyncio.run(main())
)",
                                   std::to_string(b.port), curl}),
              0);
    EXPECT_TRUE(pages.exited_zero(kWait)) << pages.describe() << b.describe();
    EXPECT_EQ(count(pages.out(), "open {\"type\":\"line\"\n"), 16u) << pages.out();
    EXPECT_EQ(count(pages.out(), "closed 1013\n"), 1u) << pages.out();
    EXPECT_NE(pages.out().find("status 200\n"), std::string::npos) << pages.out();
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

// --write first: the writer's page is told it writes; a viewer's page
// (its data socket came second) is told it views, that it may not change
// the line, and its request is refused, under every --control.
TEST(E2EWebFront, AViewersPageUnderWriteFirstChangesNothing) {
    if (!have_websockets()) GTEST_SKIP() << "python3-websockets is not installed";
    for (const char* control : {"all", "first"}) {
        SCOPED_TRACE(control);
        bridge b;
        ASSERT_TRUE(b.start_server({"-w", "--write", "first", "--control", control})) << b.describe();
        const std::string port = std::to_string(b.port);
        process writer;
        ASSERT_EQ(writer.start(PYTHON, {"-c", PAGE, port, "writerpage1", "", "w;", "", "30"}), 0);
        ASSERT_TRUE(writer.wait_out("\"type\":\"role\"", kWait)) << writer.describe() << b.describe();
        ASSERT_TRUE(b.com.wait_for("w;")) << b.describe();
        process viewer;
        ASSERT_EQ(
            viewer.start(PYTHON, {"-c", PAGE, port, "viewerpage1", "", "v;", R"({"type":"set","speed":4800})", "2"}),
            0);
        EXPECT_TRUE(viewer.exited_zero(kWait)) << viewer.describe() << b.describe();
        const std::string v = viewer.out();
        EXPECT_NE(v.find("{\"type\":\"role\",\"role\":\"ro\","), std::string::npos) << v;
        EXPECT_NE(v.find("\"writing\":false"), std::string::npos) << v;
        EXPECT_NE(v.find("\"control\":\"no\""), std::string::npos) << v;
        EXPECT_EQ(v.find("\"control\":\"yes\""), std::string::npos) << v;
        EXPECT_NE(v.find("{\"type\":\"error\""), std::string::npos) << v;
        EXPECT_EQ(v.find("4800"), std::string::npos) << v;
        EXPECT_EQ(b.com.data().find("v;"), std::string::npos) << b.com.data();
        EXPECT_TRUE(writer.wait_out("{\"type\":\"role\",\"role\":\"rw\",", kWait)) << writer.describe();
        EXPECT_TRUE(writer.wait_out("\"writing\":true", kWait)) << writer.describe();
        EXPECT_TRUE(writer.wait_out("\"control\":\"yes\"", kWait)) << writer.describe();
        writer.kill_and_reap();
        b.proc.signal(SIGTERM);
        EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    }
}

// A page changes the speed of a serial line: /info (the page's title and
// top bar) names the line in effect, and the console line names the
// page's data slot, not its /control socket's. --keep-line: the line stays
// after the page leaves, so /info is read with the page gone.
TEST(E2EWebFront, InfoNamesTheLineInEffectAndTheChangeItsPage) {
    const std::string curl = find_on_path("curl");
    if (curl.empty() || !have_websockets()) GTEST_SKIP() << "needs curl and python3-websockets";
    temp_dir dir;
    pty_pair tty;
    ASSERT_EQ(tty.open(true), 0);
    const int port = free_tcp_port();
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(),
                         {"-f", tty.slave_path(), "-w", "-E", "-c", "2", "--keep-line", "-lp", std::to_string(port)},
                         dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    EXPECT_EQ(curl_get(curl, port, "/info"), tty.slave_path() + " 115200 8N1\n200");
    process page;
    ASSERT_EQ(
        page.start(PYTHON, {"-c", PAGE, std::to_string(port), "page-a", "", "", R"({"type":"set","speed":9600})", "2"}),
        0);
    EXPECT_TRUE(page.exited_zero(kWait)) << page.describe() << proc.describe();
    EXPECT_NE(page.out().find("\"speed\":9600"), std::string::npos) << page.out();
    EXPECT_EQ(curl_get(curl, port, "/info"), tty.slave_path() + " 9600 8N1\n200");
    // The page's data socket is the one data client: its SYN line names
    // the slot that the change is named after.
    const std::string out = proc.out();
    ASSERT_EQ(count(out, "SYN from"), 1u) << out;
    const size_t syn = out.find(":: server_", out.find("SYN from"));
    ASSERT_NE(syn, std::string::npos) << out;
    const std::string slot = out.substr(syn, 12);
    EXPECT_NE(out.find(slot + "  line 9600 8N1\n"), std::string::npos) << slot << "\n" << out;
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

// "secret" as `openssl passwd -6 -salt abcdefgh secret` prints it.
const char* const kHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

// /status names the login of a client that has one, and no user for one
// without; the page is told when the clients change.
TEST(E2EWebFront, StatusNamesTheUserAndThePageIsToldOfChanges) {
    const std::string curl = find_on_path("curl");
    if (curl.empty() || !have_websockets()) GTEST_SKIP() << "needs curl and python3-websockets";
    bridge b;
    const std::string users = b.dir.file("users");
    std::ofstream(users) << "alice:rw:" << kHash << "\n";
    ASSERT_TRUE(b.start_server({"-w", "--auth", users, "--plain", "rw"})) << b.describe();
    process page;
    ASSERT_EQ(
        page.start(PYTHON, {"-c", PAGE, std::to_string(b.port), "alicepage", "Basic YWxpY2U6c2VjcmV0", "a;", "", "30"}),
        0);
    ASSERT_TRUE(b.com.wait_for("a;")) << b.describe();
    ASSERT_TRUE(page.wait_out("\"type\":\"role\"", kWait)) << page.describe();
    stream raw;
    ASSERT_TRUE(b.connect_ready(raw, "raw;"));
    EXPECT_TRUE(page.wait_out("{\"type\":\"clients\"}\n", kWait)) << page.describe();
    const std::string status = curl_get(curl, b.port, "/status", "-u alice:secret");
    EXPECT_NE(status.find("\"kind\":\"WS\",\"peer\":"), std::string::npos) << status;
    EXPECT_NE(status.find("\"role\":\"rw\",\"user\":\"alice\","), std::string::npos) << status;
    EXPECT_EQ(count(status, "\"user\":"), 1u) << status;
    page.kill_and_reap();
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

}  // namespace
}  // namespace tarvelin_test
