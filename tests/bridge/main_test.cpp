// The program's console as a user sees it: the usage text, the summary and
// the corrections of command lines that end harmlessly (a device that does
// not exist), and standard output showing each line at once.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/pty.h"

// Starts the built program as a child process with a given command line, then compares what it
// prints and how it exits with text assembled here. Small builders supply the pieces of expected
// output, and the table cases chain them in the order the program prints them. A helper runs the
// child to its end and hands back only standard output; tests that also check standard error, or
// must see output while the child is alive, start it themselves. Wait statuses are preset to -1,
// which does not count as a normal exit, so a run that never finished cannot pass for status 0.
extern char** environ;

namespace {

// Milliseconds, so 20 seconds: the longest a test waits for the child to exit or for an expected
// line to show. It costs time only when something hangs.
constexpr int kWait = 20000;
// The path comes from a macro the build has to define. It serves both as the file to start and as
// the name expected in the usage text.
const std::string kProgram = TARVELIN_PROGRAM;

// Builds the expected usage text with name put in wherever the program shows its own. Tests
// compare the result as a whole, so a change to the program's text, even in spacing, has to be
// repeated here.
std::string usage(const std::string& name) {
    // Points into name's own buffer, which stays valid because name outlives the call and is not
    // changed.
    const char* n = name.c_str();
    std::string t;
    auto line = [&](const std::string& s) { t += s; };
    line(":: Tarvelin\n");
    // 79 dashes and the newline, 80 bytes in all.
    line(std::string(79, '-') + "\n");
    line("::usage::\n");
    // The std::string around the tab is needed: a literal plus n would add two pointers, which
    // does not compile.
    line(std::string("\t") + n + " <-l --listen> <-p source port>\n");
    line(std::string("\t") + n + " <host IP> <port>\n");
    line("\t[-s source IP]\n");
    line("\t[-p source port]\n");
    line("\t[-c 31 connections]\n");
    line("\t[-P --print network packets] [-O --once  print only the first packet]\n");
    line("\t[-v --verbose]       [-q --quiet  connect silently, no echo, no print]\n");
    line("\t[-L 1472|-L 65112  packet length]\n");
    line("\t[-u -udp]\n");
    line("\t[-w --websocket  send as text if detected, fallback to binary]\n");
    line("\t[-a --text     WebSocket]\n");
    line("\t[-b --binary   WebSocket]\n");
    line("\t[-e --echo     bytes from COM port (default)]\n");
    line("\t[-E --no-echo  bytes from COM port]\n");
    line("\t[-t --tls]\n");
    line("\t[-F --forward data between clients (default)]\n");
    line("\t[-N --no-forward  data between clients]\n");
    line("\t[--backlog 4194304  bytes a client may fall behind before it is cut off]\n");
    line("\t[--origin scheme://host[:port],...|*  other browser origins allowed]\n");
    line("\t[-H --honeypot]\n");
    line("\t[-T --test]  print data from COM port without opening a network socket\n");
    line("\t[-f ttyS0|-f /dev/ttyS0|-f /dev/ttyUSB0]\n");
    // After C++ escaping this prints \\.\pipe\name, with two backslashes in front and single ones
    // after.
    line("\t[-i pipe|\\\\.\\pipe\\name]  -i open existing pipe, use -I to create\n");
    line("\t[-r 115200  baud rate]\n");
    line("\t[-B 8] 5-8: byte size --5bits --6bits --7bits --8-bits\n");
    line("\t[-Y 0] 0: --no-parity,    1: --odd-parity, 2: --even-parity\n");
    line("\t       3: --mark-parity,  4: --space-parity\n");
    line("\t[-S 0] 0: --one-stop bit, 1: --one5-stop 1.5 stop bits, 2: --two-stop\n");
    line("\t[--raw-http  a plain port passes HTTP requests on to the COM port]\n");
    line("\t[--control all|first|none  who may set the line over RFC 2217 (default all)]\n");
    line("\t[--write all|first|none  whose bytes reach the COM port (default all)]\n");
    line("\t[--auth file  name:role:hash lines, HTTP Basic logins]\n");
    line("\t[--client-ca file  TLS clients need a certificate from this CA]\n");
    line("\t[--plain ro|rw|refuse  unauthenticated clients with --auth or --client-ca]\n");
    line("\t[--plain-login  take --auth logins over plain HTTP where TLS is offered]\n");
    line("\t[--reopen  wait for a lost COM port to return]\n");
    line("\t[--keep-line  the line a client set stays when the last such client leaves]\n");
    line("\t[--history 0  bytes of COM output a new client gets first]\n");
    line("\t[--log file  session log]\n");
    line("\t[--modbus-tcp PORT  a Modbus TCP gateway to RTU on the COM port (502 the standard)]\n");
    line("\t[--modbus-timeout 1000  ms a request waits for its reply]\n");
    line("\t[--modbus-turnaround 100  ms after a broadcast before the next request]\n");
    line("\t[--modbus-retries 0  times a request is sent again after a timeout]\n");
    // This option's bracket stays open here and closes on the next printed line, so the two calls
    // belong together.
    line("\t[--pack RULE[,RULE...]  COM frames: idle=20ms|3.5ch, delim=HEX[HEX], delim-mode=keep|strip|+1|+2,\n");
    line("\t       max=N, modbus (default off)]\n");
    line("\t[--shared-device  open the COM port without locking it for this program alone]\n");
    line("\t[--announce zigbee|zwave|iostream|http|_name._tcp[:key=value,...]  DNS-SD, may repeat]\n");
    line("\t[--announce-name name  instance name (default: \"ttyUSB0 on host\")]\n");
    line("\t[--announce-interface name  announce on this interface only]\n");
    line("\t[--mqtt mqtt://host[:port]|mqtts://host[:port]  publish the COM port to a broker]\n");
    line(
        "\t[--mqtt-topic tarvelin/HOSTNAME/DEVICE --mqtt-qos 0|1 --mqtt-role ro|rw --mqtt-payload "
        "raw|hex|base64|json]\n");
    line("\t[--mqtt-auth file  user:password, mode 0600] [--mqtt-ca file] [--mqtt-cert file]\n");
    line("\t[--help  this text]  [--version]\n");
    line("\n");
    line("::example::\n");
    line(std::string("\t") + n + " -lp 81\n");
    line(std::string("\t") + n + " -lp 81 -r 9600 -f /dev/ttyS0\n");
    line(std::string("\t") + n + " -lp 81 -r 115200 -f /dev/ttyUSB0\n");
    line(std::string("\t") + n + " -lp 81 -s 192.168.192.77\n");
    line(std::string("\t") + n + " 192.168.192.1 81 -s 192.168.192.77 -p 81\n");
    line("\n");
    line("::honeypot warning::\n");
    line("\tNormally the program accepts connections or connects to some server,\n");
    line("\tthen reads the incomming packets, which frees system resources and\n");
    line("\tenables normal communication over the network. The --honeypot switch\n");
    line("\t-H disables the reading task. This may jam system resources\n");
    line("\tand disrupt network communications. Some Wi-Fi cards disconnect,\n");
    line("\tif a client in this mode starts receiving data.\n");
    // The last sentence already ended its line, so these two newlines leave two empty lines at the
    // end of the text.
    line("\n\n");
    return t;
}

// Terminal codes: cursor to the top left, then erase to the end of the screen. The program sends
// them even when its output is captured, so whole-output comparisons put this in front.
const std::string kClear = "\033[H\033[J";
// The directory itself does not exist, so an open fails with ENOENT even if it asks to create the
// file.
const std::string kMissing = "/nonexistent-tarvelin-dir/device";

// Asks the OpenSSL library loaded into the test, so the comparison holds while the test and the
// program use the same library.
std::string version_line() { return std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n"; }

// The report for a path that does not exist. The number 2 is ENOENT on Linux, and strerror
// supplies the wording, so the text follows the C library instead of being fixed here.
std::string open_failure(const std::string& path) {
    return "open(" + path + ")\n   ^ERROR: 2, " + strerror(ENOENT) + "\n\n";
}

// Runs the program to its end: its standard output, and its exit status.
std::string run(const std::vector<std::string>& args, int* status) {
    tarvelin_test::process p;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do. After a failure the caller still gets whatever output there was.
    EXPECT_EQ(p.start(kProgram, args), 0);
    EXPECT_TRUE(p.wait_exit(kWait, status)) << p.describe();
    return p.out();
}

TEST(Program, NoArgumentsPrintsTheUsageTextAndExitsZero) {
    int status = -1;
    // Started directly and not through run(), because standard error has to be checked too.
    tarvelin_test::process p;
    ASSERT_EQ(p.start(kProgram, {}), 0);
    ASSERT_TRUE(p.wait_exit(kWait, &status)) << p.describe();
    // WEXITSTATUS means something only after a normal exit, so death by a signal has to stop the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p.out(), kClear + usage(kProgram));
    EXPECT_EQ(p.err(), "");
}

struct console_case {
    // Only the arguments after the program's name; run() supplies the program.
    std::vector<std::string> args;
    std::string out;  // after the screen clear
    int status;       // 2 refused, 1 could not start, 0 otherwise
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// console_case. A failing case then shows its command line, such as {-lp 81 -r 0 -f ...}, instead
// of a dump of the struct. Arguments are not quoted.
void PrintTo(const console_case& c, std::ostream* os) {
    std::string line;
    for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
    *os << "{" << line << "}";
}

// Holds no state; it only ties the parameter type to the TEST_P below.
class ConsoleTable : public ::testing::TestWithParam<console_case> {};

TEST_P(ConsoleTable, WholeOutputAndExitStatus) {
    int status = -1;
    std::string out = run(GetParam().args, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), GetParam().status);
    // Equality and not a search, so an additional, missing or reordered line fails the case.
    EXPECT_EQ(out, kClear + GetParam().out);
}

// What -u -l -p 5000 -v -w leads to. Type 2 and protocol 17 are a UDP datagram socket, where the
// TCP cases show 1 and 6. No -L is given, yet the packet length is 1472, and websocket stays 0
// although -w was passed.
const std::string kSummaryUdpServer =
    ":: config ::\n"
    "  print:0, print_once:0, listen:1, websocket:0, connections:1\n"
    "  echo:1, verbose:1, quiet:0, packet_length:1472\n"
    "  forward:1, so_type:2, so_protocol:17\n"
    "  addr_local  :5000\n"
    "  addr_remote :0\n\n"
    ":: ------ ::\n";

// The pieces come in a fixed order: corrections, summary, OpenSSL version, failed open. The last
// case, -c 65535, shows all four. The client-role case prints no version line, since it has
// neither -l nor TLS. There, -L 70000 becomes 65507, the most a UDP packet over IPv4 carries:
// 65535 less 20 bytes of IP header and 8 of UDP header. Test names end in the case's position, so
// a case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ConsoleTable,
    ::testing::Values(
        // Incomplete: the summary, then the usage text; no device is opened.
        console_case{{"-v"},
                     ":: config ::\n"
                     "  print:0, print_once:0, listen:0, websocket:0, connections:1\n"
                     "  echo:1, verbose:1, quiet:0, packet_length:0\n"
                     "  forward:1, so_type:1, so_protocol:6\n"
                     "  addr_local  :0\n"
                     "  addr_remote :0\n\n"
                     ":: ------ ::\n" +
                         usage(kProgram),
                     0},
        // The server role's TLS context shows its library before the usage text.
        console_case{{"-l"}, version_line() + usage(kProgram), 0}, console_case{{"--help"}, usage(kProgram), 0},
        console_case{{"-lp", "81", "--HELP", "-f", kMissing}, usage(kProgram), 0},
        console_case{{"--version"}, std::string("Tarvelin ") + TARVELIN_VERSION + "\n", 0},
        // A mistyped option or number: one line naming it, the usage text,
        // status 2, and no device is opened.
        console_case{{"--websockets", "-lp", "81", "-f", kMissing},
                     "!! G_SOCKET::config()  --websockets: no such option\n\n" + usage(kProgram),
                     2},
        console_case{{"-lp", "81", "--baud", "9600", "-f", kMissing},
                     "!! G_SOCKET::config()  --baud: no such option\n\n" + usage(kProgram),
                     2},
        console_case{{"-p", "99999", "-l", "-v", "-f", kMissing},
                     "!! G_SOCKET::config()  -p \"99999\": not a port (1..65535)\n\n" + usage(kProgram),
                     2},
        console_case{{"-lp", "81", "--control", "some", "-f", kMissing},
                     "!! G_SOCKET::config()  --control \"some\": not all, first or none\n\n" + usage(kProgram),
                     2},
        // Speed 0 would hang the line up.
        console_case{{"-lp", "81", "-r", "0", "-f", kMissing},
                     "!! G_SOCKET::config()  -r \"0\": not a speed (1..4294967295)\n\n" + usage(kProgram),
                     2},
        console_case{{"-lp", "81", "-r", "9600x", "-f", kMissing},
                     "!! G_SOCKET::config()  -r \"9600x\": not a speed (1..4294967295)\n\n" + usage(kProgram),
                     2},
        console_case{{"-lp", "81", "-r", "abc", "-f", kMissing},
                     "!! G_SOCKET::config()  -r \"abc\": not a speed (1..4294967295)\n\n" + usage(kProgram),
                     2},
        // The next option is no value: the device stays the one named.
        console_case{{"-lp", "81", "--origin", "-f", kMissing},
                     "!! G_SOCKET::config()  --origin: needs a value (one that starts with - is written "
                     "--origin=-...)\n\n" +
                         usage(kProgram),
                     2},
        // Corrections are printed also when the usage text follows.
        console_case{{"-c", "40", "-B", "9", "-y", "7", "-S", "5"},
                     "!! G_SOCKET::config()  number of connections reduced to: 31\n\n"
                     "!! G_SOCKET::config()  byte size corrected: 8\n\n"
                     "!! G_SOCKET::config()  parity value corrected: 0\n\n"
                     "!! G_SOCKET::config()  number of stop bits corrected: 0\n\n" +
                         usage(kProgram),
                     0},
        // Accepted, but the device is missing: its report, status 1.
        console_case{{"-u", "-l", "-p", "5000", "-v", "-w", "-f", kMissing},
                     kSummaryUdpServer + version_line() + open_failure(kMissing),
                     1},
        console_case{{"-lp81", "-f", kMissing}, version_line() + open_failure(kMissing), 1},
        console_case{{"-lp81", "--plain", "rw", "-f", kMissing},
                     "!! G_SOCKET::config()  --plain has no effect without --auth or --client-ca\n\n" + version_line() +
                         open_failure(kMissing),
                     1},
        console_case{{"-u", "-L", "70000", "10.0.0.1", "81", "--VERBOSE", "-f", kMissing},
                     ":: config ::\n"
                     "  print:0, print_once:0, listen:0, websocket:0, connections:1\n"
                     "  echo:1, verbose:1, quiet:0, packet_length:65507\n"
                     "  forward:1, so_type:2, so_protocol:17\n"
                     "  addr_local  :0\n"
                     "  addr_remote 10.0.0.1:81\n\n"
                     ":: ------ ::\n" +
                         open_failure(kMissing),
                     1},
        console_case{{"-T", "-f", kMissing}, open_failure(kMissing), 1},
        console_case{{"-H", "-Y", "3", "-f", kMissing}, usage(kProgram), 0},
        console_case{{"-c", "65535", "-v", "-lp", "81", "-f", kMissing},
                     "!! G_SOCKET::config()  number of connections reduced to: 31\n\n"
                     ":: config ::\n"
                     "  print:0, print_once:0, listen:1, websocket:0, connections:31\n"
                     "  echo:1, verbose:1, quiet:0, packet_length:0\n"
                     "  forward:1, so_type:1, so_protocol:6\n"
                     "  addr_local  :81\n"
                     "  addr_remote :0\n\n"
                     ":: ------ ::\n" +
                         version_line() + open_failure(kMissing),
                     1}));

// Gives -1 when the child did not exit normally. Real exit statuses lie in 0..255, so a child
// killed by a signal matches no expected value and no separate WIFEXITED check is needed.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A bridge that cannot start tells systemd and scripts so: status 1.
TEST(Program, AStartThatFailsExitsOne) {
    // A device that can be opened, so the failures below come from the network or the log and not
    // from a missing COM port.
    tarvelin_test::pty_pair device;
    ASSERT_EQ(device.open(true), 0);

    // The port is taken.
    tarvelin_test::listener taken;
    // The listener keeps the port until the test ends, so it is still taken in the last run as
    // well.
    ASSERT_TRUE(taken.open());
    const std::string port = std::to_string(taken.port());
    int status = -1;
    std::string out = run({"-E", "-lp", port, "-f", device.slave_path()}, &status);
    EXPECT_EQ(exit_status(status), 1) << out;
    EXPECT_NE(out.find(":: bind(0.0.0.0:" + port + ")  \nbind("), std::string::npos) << out;

    // The server refuses the client role's connection.
    const std::string closed = std::to_string(tarvelin_test::free_tcp_port());
    // Nothing in this test listens on that port, so the loopback connection is refused at once
    // instead of running into a timeout.
    out = run({"-E", "127.0.0.1", closed, "-f", device.slave_path()}, &status);
    EXPECT_EQ(exit_status(status), 1) << out;
    EXPECT_NE(out.find("connect("), std::string::npos) << out;

    // The session log cannot be opened: the line names it.
    const std::string log = kMissing + ".log";
    // The port is still held here, so this start has two reasons to fail; the search below makes
    // sure the log is the one reported.
    out = run({"-E", "-lp", port, "--log", log, "-f", device.slave_path()}, &status);
    EXPECT_EQ(exit_status(status), 1) << out;
    EXPECT_NE(out.find("open(--log " + log + ")\n   ^ERROR: 2,"), std::string::npos) << out;
}

// A device that is no tty (a file here) gets no line: that is said, and
// its bytes are served as they are (test mode copies them to standard
// error up to the end of the file).
TEST(Program, ADeviceThatIsNoTtyIsSaidAndReadAsBytes) {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tarvelin-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/not-a-tty";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("abc", f);
        // Closing flushes the three bytes to the file before the program is started to read them.
        std::fclose(f);
    }
    int status = -1;
    tarvelin_test::process p;
    ASSERT_EQ(p.start(kProgram, {"-T", "-f", path}), 0);
    ASSERT_TRUE(p.wait_exit(kWait, &status)) << p.describe();
    EXPECT_EQ(exit_status(status), 0);
    // Notices go to standard output and device data to standard error, so the data can be compared
    // below as exactly "abc", with nothing mixed in.
    EXPECT_EQ(p.out(), kClear + "tcgetattr failed\n!! h_pipe.read()  end of file: the COM port was closed\n\n");
    EXPECT_EQ(p.err(), "abc");
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path.c_str());
    rmdir(tmpl);
}

// A ring no memory can hold is refused before the start waits for its
// FIFO peer, which here never comes.
TEST(Program, AnImpossibleRingIsRefusedBeforeTheFifoWait) {
    // Linux keeps its overcommit policy here as one digit. If it cannot be read, mode stays '0'
    // and the test runs.
    int fd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
    char mode = '0';
    if (fd >= 0) {
        if (read(fd, &mode, 1) != 1) mode = '0';
        close(fd);
    }
    // With policy 1 the kernel does not refuse a mapping for its size, so the expected error could
    // not appear. Skipping before mkdtemp leaves no directory behind.
    if (mode == '1') GTEST_SKIP() << "this kernel grants any mapping";
    char tmpl[] = "/tmp/tarvelin-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    int status = -1;
    // 1099511627776 is 2 to the 40th, 1 TiB, asked for both the history and the backlog.
    const std::string out = run({"-E", "--history", "1099511627776", "--backlog", "1099511627776", "-lp",
                                 std::to_string(tarvelin_test::free_tcp_port()), "-I", dir + "/com"},
                                &status);
    EXPECT_EQ(exit_status(status), 1) << out;
    // Error 12 is ENOMEM on Linux.
    EXPECT_NE(out.find("mmap(fan-out ring)\n   ^ERROR: 12,"), std::string::npos) << out;
    // Proves the order: had the program reached the wait first, this line would be in its output,
    // and with no peer the run would last until kWait.
    EXPECT_EQ(out.find("waiting for the pipe"), std::string::npos) << out;
    // The results are ignored because the program may have stopped before creating the FIFOs.
    unlink((dir + "/com.r").c_str());
    unlink((dir + "/com.w").c_str());
    rmdir(dir.c_str());
}

// Standard output is often a pipe or a log: a line must show while the
// program still runs, not at its end. Test mode waiting for its FIFO peer
// prints one line and then blocks; the peer then ends it.
TEST(Program, StandardOutputShowsEachLineAtOnceThroughAPipe) {
    char tmpl[] = "/tmp/tarvelin-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string pipe_name = dir + "/p";

    int out[2];
    // Close-on-exec keeps both original pipe ends out of the child. The copy that dup2 makes on
    // descriptor 1 does not inherit the flag, so standard output survives the exec.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_s = {kProgram, "-T", "-I", pipe_name};
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_s, which must therefore stay unchanged until
    // the spawn. The array ends with a null pointer, as exec requires.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns the error number itself instead of setting errno, so 0 is the only success.
    ASSERT_EQ(posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, read() would never report end of file, and a child that
    // died early would be noticed only at the deadline.
    close(out[1]);

    std::string text;
    const std::string want = ":: waiting for the pipe to connect...\n";
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    // Searches the gathered text and not the latest chunk, because a read may deliver only part of
    // the line.
    while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd fd{out[0], POLLIN, 0};
        // Waits at most 200 ms, so the deadline is checked regularly even when the child stays
        // silent. Timeouts and interrupted polls both just try again.
        if (poll(&fd, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(text.find(want), std::string::npos) << text;

    // Meet the program as its FIFO peer and leave at once: test mode ends.
    int w = -1, r = -1;
    // A nonblocking open for writing fails until a reader has the FIFO open, and the program may
    // print its line before it gets that far. 200 tries 20 ms apart allow about 4 seconds.
    for (int i = 0; i < 200 && w < 0; ++i) {
        w = open((pipe_name + ".r").c_str(), O_WRONLY | O_NONBLOCK);
        if (w < 0) usleep(20000);
    }
    // This open blocks until .w has a writer, so it is tried only after the open of .r has shown
    // that the other side is there.
    if (w >= 0) r = open((pipe_name + ".w").c_str(), O_RDONLY);
    // Closing the only write end held here, with nothing written, gives the reader of .r an end of
    // file.
    if (w >= 0) close(w);
    if (r >= 0) close(r);

    int status = -1;
    // 1000 rounds of 20 ms, again 20 seconds. WNOHANG makes waitpid return 0 while the child runs,
    // so the loop can give up on a child that hangs.
    for (int i = 0; i < kWait / 20; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        usleep(20000);
        // Restores the marker for "not ended yet", which the check after the loop relies on.
        status = -1;
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        // Reaps the killed child, so neither a zombie nor a process using the FIFOs outlasts the
        // test.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "test mode did not end after its pipe closed";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Closed only after the child has ended: a write to a pipe without a reader would raise
    // SIGPIPE and spoil its exit status.
    close(out[0]);
    unlink((pipe_name + ".r").c_str());
    unlink((pipe_name + ".w").c_str());
    rmdir(dir.c_str());
}

}  // namespace
