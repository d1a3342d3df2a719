// The argument scan, the corrections and the summary, run in this process
// on a bridge object whose own command line was refused (so nothing else
// was started).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bridge/g_socket.h"
#include "bridge/options.h"
#include "tls/tls.h"

namespace {

// The settings that config fills, for comparing whole outcomes.
struct settings {
    // snapshot() and defaults() fill this struct by position. A new field needs a value at the
    // same place in both; two neighbours of the same type swapped in one of them would still
    // compile and compare the wrong settings.
    bool test, echo, forward, websocket;
    int frame_type;
    bool print_connections, listen, verbose, print_once, print_packets, pipe, pipe_create;
    // Texts are held as std::string, so they compare by content and outlive the arguments. The
    // bridge keeps pointers into those, and the next run() replaces them while an earlier snapshot
    // is still in use.
    std::string ip_local, ip_remote;
    unsigned port_local, port_remote, connections;
    unsigned long long packet_length;
    // The socket type and protocol numbers as the system defines them: 1 and 6 for TCP, 2 and 17
    // for UDP.
    unsigned so_type, so_protocol;
    bool tls;
    std::string com_name;
    unsigned baud, byte_size, parity, stop_bits;
    unsigned long long backlog;
    std::string origins;
    bool raw_http;
    int control, write;
    std::string auth, client_ca;
    int plain;
    bool plain_login;
    bool reopen;
    bool keep_line;
    unsigned long long history;
    std::string log;
    bool shared_device;
    std::string announce, announce_name, announce_interface;
    std::string mqtt, mqtt_ca, mqtt_auth, mqtt_cert, mqtt_topic;
    int mqtt_qos, mqtt_role, mqtt_payload;

    // Compares member by member, so a field added above takes part in every comparison without a
    // change here.
    bool operator==(const settings&) const = default;
};

// A std::string must not be built from a null pointer. An option that was not given and one given
// as empty therefore look the same in a snapshot.
std::string text(const char* p) { return p != nullptr ? p : ""; }

// Joins the announcements with single spaces into one comparable text, in the order they were
// stored; none at all gives an empty string.
std::string announced(const G_SOCKET& s) {
    std::string all;
    for (unsigned i = 0; i < s.settings.announce.n; ++i) all += std::string(i ? " " : "") + s.settings.announce.list[i];
    return all;
}

settings snapshot(const G_SOCKET& s) {
    const G_SETTINGS& n = s.settings;
    // The initializers follow the order of the fields in the struct. The int and unsigned
    // conversions are written out because a braced list refuses narrowing ones.
    return settings{s.settings.b_test,
                    s.settings.b_echo,
                    s.settings.b_forward,
                    s.settings.b_websocket,
                    int(s.settings.frame_type),
                    s.settings.b_print_connections,
                    s.settings.b_listen,
                    s.settings.b_verbose,
                    s.settings.b_print_once,
                    s.settings.b_print_packets,
                    s.settings.b_pipe,
                    s.settings.b_pipe_create,
                    s.settings.ip_local,
                    s.settings.ip_remote,
                    s.settings.port_local,
                    s.settings.port_remote,
                    s.settings.connections,
                    s.settings.page_size_r,
                    unsigned(transport_socket_type(s.settings.transport)),
                    unsigned(transport_protocol(s.settings.transport)),
                    s.settings.b_tls,
                    s.settings.com_name ? s.settings.com_name : "",
                    s.settings.c_baud_rate,
                    s.settings.c_byte_size,
                    s.settings.c_parity,
                    s.settings.c_stop_bits,
                    s.settings.backlog,
                    text(s.settings.origins),
                    n.b_raw_http,
                    n.control,
                    n.write,
                    text(n.auth_file),
                    text(n.client_ca_file),
                    n.plain,
                    n.b_plain_login,
                    n.b_reopen,
                    n.b_keep_line,
                    n.history,
                    text(n.log_file),
                    s.settings.b_shared_device,
                    announced(s),
                    text(s.settings.announce.name),
                    text(s.settings.announce.interface),
                    text(n.mqtt.url_text),
                    text(n.mqtt.ca_file),
                    text(n.mqtt.auth_file),
                    text(n.mqtt.cert_file),
                    text(n.mqtt.topic),
                    n.mqtt.qos,
                    n.mqtt.role,
                    n.mqtt.payload};
}

// What config leaves for a command line naming nothing (the client role
// with its one connection).
settings defaults() {
    // Read by position: after the two empty addresses and the two zero ports come 1 connection,
    // packet length 0, and 1 and 6 for TCP. The serial line is 115200 baud with 8 data bits,
    // parity 0 and stop bit value 0, and the backlog 4u << 20 is 4194304 bytes.
    return settings{false,
                    true,
                    true,
                    false,
                    0,
                    true,
                    false,
                    false,
                    false,
                    false,
                    false,
                    false,
                    "",
                    "",
                    0,
                    0,
                    1,
                    0,
                    1,
                    6,
                    false,
                    "/dev/ttyS0",
                    115200,
                    8,
                    0,
                    0,
                    4u << 20,
                    "",
                    false,
                    G_POLICY_ALL,
                    G_POLICY_ALL,
                    "",
                    "",
                    G_PLAIN_REFUSE,
                    false,
                    false,
                    false,
                    0,
                    "",
                    false,
                    "",
                    "",
                    "",
                    "",
                    "",
                    "",
                    "",
                    "",
                    0,
                    0,
                    0};
}

// Keeps only the low byte of each wide character, which is enough because the texts compared are
// ASCII; other bytes in an argument are printed as escapes such as \xC3.
std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c);
    return s;
}

// The bridge object under test; its own constructor sees only the program
// name, so it is refused and starts nothing. config() prints on standard
// output, which is captured into a wide memory stream for the call (the
// test runner's own stdout stays byte-oriented).
class ConfigTest : public ::testing::Test {
protected:
    G_SOCKET* bridge = nullptr;
    int result = 0;
    std::string output;

    void SetUp() override {
        char name[] = "tarvelin";
        char* argv[] = {name, nullptr};
        // The constructor runs inside the capture so that the check below can show it printed
        // nothing. The name is an array because argv takes pointers to writable characters.
        capture([&] { bridge = new G_SOCKET(1, argv); });
        // The tests call config() themselves, which presumes a bridge that accepted nothing and
        // started nothing.
        ASSERT_FALSE(bridge->b_configured);
        ASSERT_EQ(output, "");
    }
    void TearDown() override {
        delete bridge;
        g_tls_t::free_ctx();
    }

    // Points stdout at a memory stream while body runs and leaves the text in output, replacing
    // that of the previous call. stdout belongs to the whole process, so whatever else prints
    // through it meanwhile lands in the buffer too.
    template <class F>
    void capture(F body) {
        wchar_t* buf = nullptr;
        size_t len = 0;
        FILE* saved = stdout;
        FILE* mem = open_wmemstream(&buf, &len);
        ASSERT_NE(mem, nullptr);
        stdout = mem;
        body();
        // buf and len are valid only after a flush or close. stdout is put back before the close,
        // so it is at no time left pointing at a closed stream.
        fflush(mem);
        stdout = saved;
        fclose(mem);
        // len counts wide characters, not bytes. The text is copied before the free, because the
        // buffer belongs to the caller and fclose does not release it.
        output = narrow(std::wstring(buf, len));
        free(buf);
    }

    // Runs config on the arguments; the TLS contexts it made are released
    // again so that every case starts from none.
    void run(const std::vector<std::string>& args) {
        // config() takes writable char pointers while the table rows are const, so it works on a
        // copy. The program name goes in front, which makes args[1] of a test arguments[2]
        // afterwards.
        std::vector<std::string> storage = args;
        storage.insert(storage.begin(), "tarvelin");
        std::vector<char*> argv;
        // The pointers are taken only once storage is complete, since inserting another string
        // could move the ones already there. The closing null is not counted in the size passed
        // on.
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        capture([&] { result = bridge->config(static_cast<int>(storage.size()), argv.data()); });
        // Moving the vector hands over its memory, so the strings stay at their addresses and the
        // pointers config() kept remain valid, short strings included. A copy would leave them
        // dangling once storage goes. The previous run's arguments are released here, after
        // config() has set its new pointers.
        arguments = std::move(storage);
        g_tls_t::free_ctx();
    }

    std::vector<std::string> arguments;  // config keeps pointers into them

    // The output without the TLS library's version line that a server
    // context prints first.
    std::string output_without_version() const {
        // rfind with position 0 tests only the start of the output. Without a newline, find gives
        // npos, and npos + 1 is 0, so the text would come back whole.
        if (output.rfind("OpenSSL", 0) == 0) return output.substr(output.find('\n') + 1);
        return output;
    }
};

struct scan_case {
    std::vector<std::string> args;
    int result;                 // 0 accepted, -1 usage text, -3 version
    // Lambdas without captures convert to this plain function pointer. An empty body states that
    // the line leaves all compared settings at their defaults.
    void (*expect)(settings&);  // changes from defaults()
};

std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    return "{" + line + "}";
}

// The test library finds this overload through the namespace of its argument, so it has to stay
// beside the type. Failing rows are then shown as, for example, {-lp 81}.
void PrintTo(const scan_case& c, std::ostream* os) { *os << joined(c.args); }

class ScanTable : public ConfigTest, public ::testing::WithParamInterface<scan_case> {};

TEST_P(ScanTable, SettingsAndDecision) {
    const scan_case& c = GetParam();
    run(c.args);
    settings want = defaults();
    // Only the differences are written in the row, so a changed default is corrected in defaults()
    // alone.
    c.expect(want);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(result, c.result) << line;
    EXPECT_TRUE(snapshot(*bridge) == want) << line;
    // The comparison above can only say that something differs, as settings has no printer. This
    // block shows a selection of the fields; a difference in another one, such as the log file,
    // needs a line added here.
    if (!(snapshot(*bridge) == want)) {
        settings got = snapshot(*bridge);
        ADD_FAILURE() << "connections " << got.connections << " packet " << got.packet_length << " port_local "
                      << got.port_local << " port_remote " << got.port_remote << " ip_remote '" << got.ip_remote
                      << "' parity " << got.parity << " byte " << got.byte_size << " echo " << got.echo << " websocket "
                      << got.websocket << " frame " << got.frame_type << " com '" << got.com_name << "'";
    }
}

// The result is 0 when the line names a complete role: -l with a port, an address with its port,
// or -T by itself. Otherwise it is -1, but the settings are filled all the same, so these rows
// check them too.
const scan_case scan_cases[] = {
    {{}, -1, [](settings&) {}},
    {{"-l"},
     -1,
     [](settings& s) {
         s.listen = true;
         // A server that names no count gets 31 connections. That is derived before the decision,
         // so it shows although -l without a port ends in the usage text.
         s.connections = 31;
     }},
    {{"-l", "-p", "81"},
     0,
     [](settings& s) {
         s.listen = true;
         s.port_local = 81;
         s.connections = 31;
     }},
    {{"-lp", "81"},
     0,
     [](settings& s) {
         s.listen = true;
         s.port_local = 81;
         s.connections = 31;
     }},
    {{"-lp81"},
     0,
     [](settings& s) {
         // Letters can share one argument. p takes the rest of it, here "81", and turns to the
         // next argument only when nothing is left, as in the row before.
         s.listen = true;
         s.port_local = 81;
         s.connections = 31;
     }},
    {{"10.0.0.1", "81", "99"},
     0,
     [](settings& s) {
         // The first bare argument is the server's address and the second its port; the third,
         // "99", has no effect.
         s.ip_remote = "10.0.0.1";
         s.port_remote = 81;
     }},
    {{"-c", "40", "-l", "-p", "1"},
     0,
     [](settings& s) {
         s.listen = true;
         s.port_local = 1;
         // 40 is above the limit of 31 connections and is reduced to it instead of being refused.
         s.connections = 31;
     }},
    {{"-c", "0", "-lp1"},
     0,
     [](settings& s) {
         // A count of 0 acts like none given, so the role decides: 31 for this server, 1 for the
         // client in the next row.
         s.listen = true;
         s.port_local = 1;
         s.connections = 31;
     }},
    {{"-c", "0", "1.2.3.4", "5"},
     0,
     [](settings& s) {
         s.ip_remote = "1.2.3.4";
         s.port_remote = 5;
     }},
    {{"-c", "65535", "-lp1"},
     0,
     [](settings& s) {
         // 65535 is the largest count the reader takes, and it is then reduced to 31. A larger
         // number is refused before that step.
         s.listen = true;
         s.port_local = 1;
         s.connections = 31;
     }},
    {{"-c", "7", "1.2.3.4", "5"},
     0,
     [](settings& s) {
         s.ip_remote = "1.2.3.4";
         s.port_remote = 5;
         s.connections = 7;
     }},
    {{"-u", "-l", "-p", "5000", "-w"},
     0,
     [](settings& s) {
         s.listen = true;
         s.port_local = 5000;
         // A UDP server has exactly one connection, unlike the TCP server's 31.
         s.connections = 1;
         s.so_type = 2;
         s.so_protocol = 17;
         // The UDP length when none is given: an Ethernet packet of 1500 bytes less 20 for the
         // IPv4 header and 8 for the UDP header.
         s.packet_length = 1472;
         s.frame_type = 0;
     }},
    {{"-u", "-L", "70000", "10.0.0.1", "81"},
     0,
     [](settings& s) {
         s.ip_remote = "10.0.0.1";
         s.port_remote = 81;
         s.so_type = 2;
         s.so_protocol = 17;
         // 70000 is cut to the largest payload an IPv4 datagram can carry: 65535 less 20 and 8
         // bytes of headers.
         s.packet_length = 65507;
     }},
    {{"-u", "-c", "5", "10.0.0.1", "81"},
     0,
     [](settings& s) {
         s.ip_remote = "10.0.0.1";
         s.port_remote = 81;
         s.so_type = 2;
         s.so_protocol = 17;
         s.packet_length = 1472;
         // The fixed single connection is a rule for the UDP server only; a UDP client keeps the
         // count it was given.
         s.connections = 5;
     }},
    // TCP keeps the length as given, up to 32 bits.
    {{"-L", "4294967295"}, -1, [](settings& s) { s.packet_length = 4294967295ull; }},
    {{"-L", "3000000"}, -1, [](settings& s) { s.packet_length = 3000000; }},
    {{"-B", "9"}, -1, [](settings&) {}},
    {{"--7bits"}, -1, [](settings& s) { s.byte_size = 7; }},
    {{"-B", "5"}, -1, [](settings& s) { s.byte_size = 5; }},
    {{"-O"},
     -1,
     [](settings& s) {
         // -O also switches packet printing on, since print_once alone would have nothing to
         // limit.
         s.print_once = true;
         s.print_packets = true;
     }},
    {{"--VERBOSE"}, -1, [](settings& s) { s.verbose = true; }},
    {{"-V"}, -1, [](settings&) {}},
    {{"-y", "3"}, -1, [](settings& s) { s.parity = 3; }},
    {{"-Y", "3"}, -1, [](settings& s) { s.ip_remote = "3"; }},
    // u, d (skipped), p with an empty rest takes the next argument.
    {{"-udp", "7", "-l"},
     0,
     [](settings& s) {
         s.listen = true;
         s.port_local = 7;
         s.connections = 1;
         s.so_type = 2;
         s.so_protocol = 17;
         s.packet_length = 1472;
     }},
    {{"-s"}, -1, [](settings&) {}},
    {{"-s", "192.168.0.1", "-H"}, -1, [](settings& s) { s.ip_local = "192.168.0.1"; }},
    {{"-T"}, 0, [](settings& s) { s.test = true; }},
    {{"-q"},
     -1,
     [](settings& s) {
         s.print_connections = false;
         s.echo = false;
     }},
    {{"-q", "-P", "-e"},
     -1,
     [](settings& s) {
         // Options act in the order given: -q clears the connection messages and the echo, then -e
         // brings the echo back. The row therefore does not list echo as changed.
         s.print_connections = false;
         s.print_packets = true;
     }},
    {{"-a"},
     -1,
     [](settings& s) {
         s.websocket = true;
         s.frame_type = 1;
     }},
    {{"-b", "-W"},
     -1,
     [](settings& s) {
         s.websocket = true;
         s.frame_type = 0;
     }},
    {{"--text", "--tls", "--no-forward", "--once"},
     -1,
     [](settings& s) {
         s.websocket = true;
         s.frame_type = 1;
         s.tls = true;
         s.forward = false;
         s.print_once = true;
         s.print_packets = true;
     }},
    {{"-N", "-F"}, -1, [](settings&) {}},
    {{"-I", "/tmp/x", "-i", "/tmp/y"},
     -1,
     [](settings& s) {
         // A later -i replaces the name and also withdraws the creation that -I asked for, while
         // pipe stays set. The next row shows -I alone with pipe_create on.
         s.pipe = true;
         s.com_name = "/tmp/y";
     }},
    {{"-I", "/tmp/x"},
     -1,
     [](settings& s) {
         s.pipe = true;
         s.pipe_create = true;
         s.com_name = "/tmp/x";
     }},
    {{"-i", "/tmp/y", "-f", "/dev/ttyUSB0"}, -1, [](settings& s) { s.com_name = "/dev/ttyUSB0"; }},
    {{"-r", "9600", "-S", "2", "--odd-parity", "--6bits"},
     -1,
     [](settings& s) {
         s.baud = 9600;
         s.stop_bits = 2;
         s.parity = 1;
         s.byte_size = 6;
     }},
    {{"--one5-stop", "--space-parity", "--mark-parity", "--two-stop", "--one-stop"},
     -1,
     [](settings& s) { s.parity = 3; }},
    // A value letter consumes the next argument whatever it looks like.
    {{"-s", "-l"}, -1, [](settings& s) { s.ip_local = "-l"; }},
    {{"-p", "65535", "-l"},
     0,
     [](settings& s) {
         s.listen = true;
         s.port_local = 65535;
         s.connections = 31;
     }},
    {{"1.2.3.4", "65535"},
     0,
     [](settings& s) {
         s.ip_remote = "1.2.3.4";
         s.port_remote = 65535;
     }},
    {{"-", "-l"},
     -1,
     [](settings& s) {
         // A lone "-" holds no letters and is skipped. It is not taken for the server's address
         // either, so ip_remote stays empty.
         s.listen = true;
         s.connections = 31;
     }},
    // Each number up to the most its field holds; the corrections above
    // take what is out of the line's range.
    {{"-r", "4294967295"}, -1, [](settings& s) { s.baud = 4294967295u; }},
    {{"-r", "1", "-B", "255", "-y", "255", "-S", "255"}, -1, [](settings& s) { s.baud = 1; }},
    {{"--backlog", "1099511627776", "--history=1099511627776"},
     -1,
     [](settings& s) {
         // 1ull << 40 is 1099511627776, the upper limit for both options. The row also uses both
         // spellings, the value as the next argument and after "=".
         s.backlog = 1ull << 40;
         s.history = 1ull << 40;
     }},
    {{"--origin=-f"}, -1, [](settings& s) { s.origins = "-f"; }},
    // Nothing is derived for a line that only asks for the text.
    {{"--help", "-lp", "81"},
     -1,
     [](settings& s) {
         s.listen = true;
         s.port_local = 81;
         // Still 0, not the 31 of a server, because the scan fills in the role and port but the
         // deriving step is left out.
         s.connections = 0;
     }},
    {{"--version", "-lp", "81"},
     -3,
     [](settings& s) {
         s.listen = true;
         s.port_local = 81;
         s.connections = 0;
     }},
    // The server role without a source port, but with a server named.
    {{"-l", "1.2.3.4", "81"},
     0,
     [](settings& s) {
         // Naming a server to connect to is enough for -l to be accepted; port_local stays 0.
         s.listen = true;
         s.connections = 31;
         s.ip_remote = "1.2.3.4";
         s.port_remote = 81;
     }},
    {{"--raw-http", "--reopen", "--keep-line", "--history", "65536", "--log=/tmp/t.log", "--plain-login"},
     -1,
     [](settings& s) {
         s.raw_http = true;
         s.reopen = true;
         s.keep_line = true;
         s.history = 65536;
         s.log = "/tmp/t.log";
         s.plain_login = true;
     }},
    {{"--control", "FIRST", "--write=none", "--plain", "ro", "--auth", "users", "--client-ca", "ca.pem"},
     -1,
     [](settings& s) {
         // FIRST in capitals is the same policy as "first" in the next row: the words are compared
         // without regard to case.
         s.control = G_POLICY_FIRST;
         s.write = G_POLICY_NONE;
         s.plain = G_PLAIN_RO;
         s.auth = "users";
         s.client_ca = "ca.pem";
     }},
    {{"--control=none", "--write", "first", "--plain", "rw", "--history", "0"},
     -1,
     [](settings& s) {
         s.control = G_POLICY_NONE;
         s.write = G_POLICY_FIRST;
         s.plain = G_PLAIN_RW;
     }},
};

// Makes one test of each row, with its own bridge. The tests are numbered by position, so a row
// inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(CommandLines, ScanTable, ::testing::ValuesIn(scan_cases));

TEST_F(ConfigTest, TextFieldsKeepAtMost63Characters) {
    std::string long_ip(100, '7');
    // The same 100 characters are given as the local and the server address. Both are cut to 63,
    // and the line is not refused for it.
    run({"-s", long_ip, long_ip});
    EXPECT_EQ(std::string(bridge->settings.ip_local), long_ip.substr(0, 63));
    EXPECT_EQ(std::string(bridge->settings.ip_remote), long_ip.substr(0, 63));
}

TEST_F(ConfigTest, DeviceNamePointsIntoTheArguments) {
    run({"-f", "/dev/ttyUSB3"});
    // This compares the pointers, not the text. Callers must keep the arguments alive as long as
    // the settings are used.
    EXPECT_EQ(bridge->settings.com_name, arguments[2].data());
}

TEST_F(ConfigTest, EveryCallStartsFromTheDefaults) {
    // Changes the protocol, the echo, the pipe, the byte size, the count and the server, so that a
    // setting the next call failed to reset would show. The tests that run many lines on one
    // bridge rely on this.
    run({"-u", "-q", "-I", "/tmp/p", "-B", "6", "-c", "3", "9.9.9.9", "9"});
    run({});
    EXPECT_TRUE(snapshot(*bridge) == defaults());
}

// Every letter and long name in the table is one the scan acts on, and a
// letter with a long name does the same as that long name. Options that
// restate a default are run after their opposite so that they show.
TEST_F(ConfigTest, OptionTableMatchesTheScan) {
    // Gives the option to run first, so that one restating a default makes a visible change: -e
    // shows only after -E. The others get -V, which changes nothing but keeps the argument
    // positions equal in each run.
    auto opposite = [](const G_OPTION& o) -> std::string {
        std::string name = o.p_long != nullptr ? o.p_long : "";
        if (o.c_short == 'e') return "-E";
        if (o.c_short == 'F') return "-N";
        if (name == "8bits") return "--5bits";
        if (name == "no-parity") return "--odd-parity";
        if (name == "one-stop") return "--two-stop";
        return "-V";  // no option at all
    };
    // The values have to differ from the defaults, or the option would seem to do nothing: 1048576
    // against a backlog of 4194304, 4096 against a history of 0. A new long option with a
    // restricted value needs a line here, because "some.file" would be refused.
    auto long_value_for = [](const std::string& name) -> std::string {
        if (name == "backlog") return "1048576";
        if (name == "history") return "4096";
        if (name == "control" || name == "write") return "first";
        if (name == "plain") return "rw";
        if (name == "origin") return "http://a.example:8080";
        if (name == "announce") return "zwave";
        if (name == "mqtt") return "mqtts://broker.example";
        if (name == "mqtt-topic") return "site/dev";
        if (name == "mqtt-qos") return "1";
        if (name == "mqtt-role") return "rw";
        if (name == "mqtt-payload") return "json";
        return "some.file";
    };
    // 7 suits the other letters as a port, a count or a byte size. As a parity or stop bit value
    // it would be corrected to 0, which is the default, and no change would show; hence 3 and 2.
    auto value_for = [](char c) -> std::string { return c == 's' ? "1.1.1.1" : c == 'y' ? "3" : c == 'S' ? "2" : "7"; };
    for (unsigned k = 0; k < G_OPTIONS_COUNT; ++k) {
        const G_OPTION& o = G_OPTIONS[k];
        if (o.c_short == 0 && o.p_long == nullptr) continue;  // usage text only
        const bool b_value = o.p_value != nullptr;
        const std::string before = opposite(o);
        run({before});
        // The reference is the state after the opposite option alone, so a difference from it
        // comes from the option under test.
        const settings base = snapshot(*bridge);
        settings by_letter{}, by_name{};
        if (o.c_short != 0) {
            std::vector<std::string> args = {before, std::string("-") + o.c_short};
            if (b_value) args.push_back(value_for(o.c_short));
            run(args);
            by_letter = snapshot(*bridge);
            EXPECT_FALSE(by_letter == base) << "-" << o.c_short << " changes nothing";
        }
        if (o.p_long != nullptr) {
            // Only names without a letter take a value, as the next argument
            // or after "=".
            const std::string value = b_value ? long_value_for(o.p_long) : "";
            EXPECT_TRUE(!b_value || o.c_short == 0) << "--" << o.p_long;
            std::vector<std::string> args = {before, std::string("--") + o.p_long};
            if (b_value) args.push_back(value);
            run(args);
            by_name = snapshot(*bridge);
            EXPECT_FALSE(by_name == base) << "--" << o.p_long << " changes nothing";
            if (b_value) {
                run({before, std::string("--") + o.p_long + "=" + value});
                EXPECT_TRUE(snapshot(*bridge) == by_name) << "--" << o.p_long << "=";
            }
            // Case does not matter in long names.
            std::string upper = o.p_long;
            // toupper is undefined for negative values other than EOF, and char may be signed,
            // hence the cast.
            for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            // Index 0 holds the opposite option, so this replaces only the name and keeps a value
            // at index 2.
            args[1] = "--" + upper;
            run(args);
            EXPECT_TRUE(snapshot(*bridge) == by_name) << "--" << upper;
        }
        if (o.c_short != 0 && o.p_long != nullptr) {
            // by_letter and by_name are both filled only for options that have both forms;
            // otherwise one of them is still an empty struct.
            EXPECT_TRUE(by_letter == by_name) << "-" << o.c_short << " and --" << o.p_long;
        }
    }
    // The usage text names -H, -Y and --honeypot, but none is an option.
    for (char c : std::string("HYVdhjkmnoxzgGA0123456789")) {
        for (unsigned k = 0; k < G_OPTIONS_COUNT; ++k) EXPECT_NE(G_OPTIONS[k].c_short, c) << c;
    }
    for (unsigned k = 0; k < G_OPTIONS_COUNT; ++k) {
        if (G_OPTIONS[k].p_long != nullptr) {
            EXPECT_STRNE(G_OPTIONS[k].p_long, "honeypot");
        }
    }
}

// The corrections print in a fixed order, before the usage decision, and
// only for values that needed one.
TEST_F(ConfigTest, CorrectionMessagesInOrder) {
    // The options are given in the reverse of the order expected below, so the messages must
    // follow config()'s own order and not that of the command line.
    run({"-S", "3", "-y", "5", "-B", "4", "-c", "32"});
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output,
              "!! G_SOCKET::config()  number of connections reduced to: 31\n\n"
              "!! G_SOCKET::config()  byte size corrected: 8\n\n"
              "!! G_SOCKET::config()  parity value corrected: 0\n\n"
              "!! G_SOCKET::config()  number of stop bits corrected: 0\n\n");
    EXPECT_EQ(bridge->settings.connections, 1u * 31);
    EXPECT_EQ(bridge->settings.c_byte_size, 8);
    EXPECT_EQ(bridge->settings.c_parity, 0);
    EXPECT_EQ(bridge->settings.c_stop_bits, 0);

    struct one {
        std::vector<std::string> args;
        std::string text;
    } single[] = {
        {{"-c", "40"}, "!! G_SOCKET::config()  number of connections reduced to: 31\n\n"},
        {{"-B", "9"}, "!! G_SOCKET::config()  byte size corrected: 8\n\n"},
        {{"-y", "7"}, "!! G_SOCKET::config()  parity value corrected: 0\n\n"},
        {{"-S", "5"}, "!! G_SOCKET::config()  number of stop bits corrected: 0\n\n"},
        // At the edges of the ranges nothing is corrected.
        {{"-c", "31", "-B", "5", "-y", "4", "-S", "2"}, ""},
        {{"-B", "8", "-y", "0", "-S", "0", "-c", "1"}, ""},
        // UDP in the server role has one connection: no reduction message.
        {{"-u", "-l", "-c", "40"}, ""},
        {{"-c", "65535"}, "!! G_SOCKET::config()  number of connections reduced to: 31\n\n"},
        {{"--plain", "ro"}, "!! G_SOCKET::config()  --plain has no effect without --auth or --client-ca\n\n"},
        {{"--plain", "ro", "--auth", "users"}, ""},
        {{"--plain=rw", "--client-ca", "ca.pem"}, ""},
    };
    for (const one& c : single) {
        run(c.args);
        // The failure text reads args[0] and args[1], so a row here needs at least two arguments.
        EXPECT_EQ(output_without_version(), c.text) << c.args[0] << " " << c.args[1];
    }
}

// Mistyped command lines stop the start with one line naming the argument
// (the usage text follows); the line each resembles is accepted silently.
struct bad_case {
    std::vector<std::string> bad;
    // The message without the common prefix and the two newlines, which the test adds itself.
    const char* line;
    // The same line with the mistake put right. It shows that the refusal comes from that one
    // difference and not from the rest of the line.
    std::vector<std::string> good;
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << joined(c.bad); }

class BadCommandLines : public ConfigTest, public ::testing::WithParamInterface<bad_case> {};

TEST_P(BadCommandLines, OneLineAndNothingSet) {
    const bad_case& c = GetParam();
    // The accepted line runs first on the same bridge and leaves its port and other settings
    // behind. The refused line must then clear them, not merely add nothing.
    run(c.good);
    EXPECT_EQ(result, 0) << joined(c.good);
    EXPECT_EQ(output, "") << joined(c.good);
    run(c.bad);
    EXPECT_EQ(result, CONFIG_REFUSED);
    EXPECT_EQ(output, std::string("!! G_SOCKET::config()  ") + c.line + "\n\n");
    settings want = defaults();
    // defaults() holds the 1 connection derived for a client. A refusal comes before that step, so
    // the count is still 0.
    want.connections = 0;  // not even the derived count
    EXPECT_TRUE(snapshot(*bridge) == want) << "a refused line set something";
}

// Several bad numbers are chosen so that wrapping would turn them into their accepted partner:
// 18446744073709551697 is 2^64 + 81 and would give port 81, 65567 is 65536 + 31, 263 is 256 + 7,
// 260 is 256 + 4, and -254 in eight bits is 2. A reader that converts first and checks the range
// afterwards would let them through.
const bad_case bad_cases[] = {
    // Read as letters, these used to pick other options.
    {{"--websockets", "-lp", "81"}, "--websockets: no such option", {"--websocket", "-lp", "81"}},
    {{"--baud", "9600", "-lp", "81"}, "--baud: no such option", {"-r", "9600", "-lp", "81"}},
    {{"--honeypot", "-lp", "81"}, "--honeypot: no such option", {"-H", "-lp", "81"}},
    {{"--8-bits", "-lp", "81"}, "--8-bits: no such option", {"--8bits", "-lp", "81"}},
    {{"--", "-lp", "81"}, "--: no such option", {"-", "-lp", "81"}},
    // Shown whole before the locale is set.
    {{"--w\xc3\xa4hle", "-lp", "81"}, "--w\\xC3\\xA4hle: no such option", {"-w", "-lp", "81"}},
    {{"-lp", "81", "--control", "\tall"},
     "--control \"\\x09all\": not all, first or none",
     {"-lp", "81", "--control", "ALL"}},
    {{"--listen=1", "-p", "81"}, "--listen=1: takes no value", {"--LISTEN", "-p", "81"}},
    {{"-lp", "81", "--origin"}, "--origin: needs a value", {"-lp", "81", "--origin", "*"}},
    // Ports: never wrapped or defaulted.
    {{"-p", "99999", "-l"}, "-p \"99999\": not a port (1..65535)", {"-p", "65535", "-l"}},
    {{"-lp99999"}, "-p \"99999\": not a port (1..65535)", {"-lp1"}},
    {{"-lp", "0"}, "-p \"0\": not a port (1..65535)", {"-lp", "1"}},
    {{"-pl", "81"}, "-p \"l\": not a port (1..65535)", {"-lp", "81"}},
    {{"-lp", "81x"}, "-p \"81x\": not a port (1..65535)", {"-lp", "81"}},
    {{"-lp", " 81"}, "-p \" 81\": not a port (1..65535)", {"-lp", "81"}},
    {{"-lp", "-81"}, "-p \"-81\": not a port (1..65535)", {"-lp", "81"}},
    {{"-p", "-l"}, "-p \"-l\": not a port (1..65535)", {"-p", "81", "-l"}},
    {{"10.0.0.1", "65536"}, "server port \"65536\": not a port (1..65535)", {"10.0.0.1", "65535"}},
    {{"10.0.0.1", "0", "81"}, "server port \"0\": not a port (1..65535)", {"10.0.0.1", "81", "0"}},
    {{"10.0.0.1", "18446744073709551697"},
     "server port \"18446744073709551697\": not a port (1..65535)",
     {"10.0.0.1", "81"}},
    // The newer options' values.
    {{"-lp", "81", "--control", "some"},
     "--control \"some\": not all, first or none",
     {"-lp", "81", "--control", "first"}},
    {{"-lp", "81", "--write=everyone"}, "--write \"everyone\": not all, first or none", {"-lp", "81", "--write=none"}},
    {{"-lp", "81", "--plain", "yes"},
     "--plain \"yes\": not ro, rw or refuse",
     {"-lp", "81", "--plain", "ro", "--auth", "users"}},
    {{"-lp", "81", "--history", "1M"},
     "--history \"1M\": not a number of bytes (0..1099511627776)",
     {"-lp", "81", "--history", "1048576"}},
    {{"-lp", "81", "--history=-1"},
     "--history \"-1\": not a number of bytes (0..1099511627776)",
     {"-lp", "81", "--history", "0"}},
    // Numbers that wrapped or fell back to 0: one strict reader, a range each.
    {{"-lp", "81", "--history", "18446744073709551615"},
     "--history \"18446744073709551615\": not a number of bytes (0..1099511627776)",
     {"-lp", "81", "--history", "1099511627776"}},
    {{"-lp", "81", "--history", "9223372036854775808"},
     "--history \"9223372036854775808\": not a number of bytes (0..1099511627776)",
     {"-lp", "81", "--history", "65536"}},
    {{"-lp", "81", "--backlog", "99999999999999999999"},
     "--backlog \"99999999999999999999\": not a number of bytes (0..1099511627776)",
     {"-lp", "81", "--backlog", "1099511627776"}},
    {{"-lp", "81", "--backlog", "4M"},
     "--backlog \"4M\": not a number of bytes (0..1099511627776)",
     {"-lp", "81", "--backlog", "4194304"}},
    {{"-lp", "81", "-r", "abc"}, "-r \"abc\": not a speed (1..4294967295)", {"-lp", "81", "-r", "9600"}},
    {{"-lp", "81", "-r", "0"}, "-r \"0\": not a speed (1..4294967295)", {"-lp", "81", "-r", "1"}},
    {{"-lp", "81", "-r", "9600x"}, "-r \"9600x\": not a speed (1..4294967295)", {"-lp", "81", "-r9600"}},
    {{"-lp", "81", "-r", "-1"}, "-r \"-1\": not a speed (1..4294967295)", {"-lp", "81", "-r", "4294967295"}},
    {{"-lp", "81", "-r", "4294967296"},
     "-r \"4294967296\": not a speed (1..4294967295)",
     {"-lp", "81", "-r", "4000000"}},
    {{"-c", "65567", "-lp1"}, "-c \"65567\": not a number of connections (0..65535)", {"-c", "31", "-lp1"}},
    {{"-L", "-1", "-lp1"}, "-L \"-1\": not a length (0..4294967295)", {"-L", "1472", "-lp1"}},
    {{"-B", "263", "-lp1"}, "-B \"263\": not a number of bits (0..255)", {"-B", "7", "-lp1"}},
    {{"-y", "260", "-lp1"}, "-y \"260\": not a parity (0..255)", {"-y", "4", "-lp1"}},
    {{"-S", "-254", "-lp1"}, "-S \"-254\": not a stop bit value (0..255)", {"-S", "2", "-lp1"}},
    {{"-lp1", "-Sx"}, "-S \"x\": not a stop bit value (0..255)", {"-lp1", "-S0"}},
    // A long option's value that starts with "-" is written after "=":
    // otherwise the next option would be taken for it.
    {{"-lp", "81", "--origin", "-f", "/dev/x"},
     "--origin: needs a value (one that starts with - is written --origin=-...)",
     {"-lp", "81", "--origin=-f", "/dev/x"}},
    {{"-lp", "81", "--log", "-"},
     "--log: needs a value (one that starts with - is written --log=-...)",
     {"-lp", "81", "--log=-"}},
    {{"-lp", "81", "--log="}, "--log \"\": needs a file name", {"-lp", "81", "--log=s.log"}},
    {{"-lp", "81", "--auth"}, "--auth: needs a value", {"-lp", "81", "--auth", "users"}},
    {{"-lp", "81", "--client-ca", ""}, "--client-ca \"\": needs a file name", {"-lp", "81", "--client-ca", "ca.pem"}},
    {{"-lp", "81", "--raw-http=yes"}, "--raw-http=yes: takes no value", {"-lp", "81", "--Raw-Http"}},
    {{"-lp", "81", "--announce", "zigbe"},
     "--announce \"zigbe\": not zigbee, zwave, iostream, http or _name._tcp: \"zigbe\"",
     {"-lp", "81", "--announce", "zwave"}},
    {{"-lp", "81", "--announce=zwave:x"},
     "--announce \"zwave:x\": not key=value: \"x\"",
     {"-lp", "81", "--announce=zwave:x="}},
    {{"--announce", "zwave", "10.0.0.1", "81"},
     "--announce: announces a TCP server: needs -l, not -u",
     {"--announce", "zwave", "-lp", "81"}},
    {{"-ulp", "81", "--announce", "zwave"},
     "--announce: announces a TCP server: needs -l, not -u",
     {"-lp", "81", "--announce", "zwave"}},
    {{"-lp", "81", "--announce-name", ""}, "--announce-name \"\": needs a name", {"-lp", "81", "--announce-name", "n"}},
};

// Each row becomes a test of its own, so the settings an accepted line leaves behind reach only
// the refused line of the same row.
INSTANTIATE_TEST_SUITE_P(Refused, BadCommandLines, ::testing::ValuesIn(bad_cases));

// The rows' defaults are the defaults of the fields that code outside the
// command line builds on.
TEST_F(ConfigTest, RowDefaultsAgreeWithTheSettingsFields) {
    run({});
    // This object has not been through config(), so its values come from the type alone. The same
    // defaults are also kept in the option rows, and changing one side without the other fails
    // here.
    const G_SETTINGS fresh;
    EXPECT_EQ(bridge->settings.control, fresh.control);
    EXPECT_EQ(bridge->settings.write, fresh.write);
    EXPECT_EQ(bridge->settings.plain, fresh.plain);
    EXPECT_EQ(bridge->settings.history, fresh.history);
    EXPECT_EQ(bridge->settings.b_raw_http, fresh.b_raw_http);
    EXPECT_EQ(bridge->settings.b_reopen, fresh.b_reopen);
    EXPECT_EQ(bridge->settings.b_plain_login, fresh.b_plain_login);
    // Only the fields listed here are compared; another setting whose default is written in both
    // places needs its own line.
    EXPECT_EQ(bridge->settings.b_keep_line, fresh.b_keep_line);
}

struct summary_case {
    std::vector<std::string> args;
    // The whole expected output, compared character by character, so spacing and blank lines count
    // too.
    const char* text;
};

void PrintTo(const summary_case& c, std::ostream* os) { *os << joined(c.args); }

class SummaryTable : public ConfigTest, public ::testing::WithParamInterface<summary_case> {};

TEST_P(SummaryTable, ExactLines) {
    run(GetParam().args);
    EXPECT_EQ(output_without_version(), GetParam().text);
}

// An address that was not given prints as nothing before the colon, so ":0" means no address and
// port 0. The values are those in effect, not those typed: 70000 shows as 65507, and -O shows
// print:1 beside print_once:1. In the last row -V does not ask for the summary as -v does, so
// nothing is printed.
const summary_case summary_cases[] = {
    {{"-v"},
     ":: config ::\n"
     "  print:0, print_once:0, listen:0, websocket:0, connections:1\n"
     "  echo:1, verbose:1, quiet:0, packet_length:0\n"
     "  forward:1, so_type:1, so_protocol:6\n"
     "  addr_local  :0\n"
     "  addr_remote :0\n\n"
     ":: ------ ::\n"},
    {{"-u", "-l", "-p", "5000", "-v", "-w"},
     ":: config ::\n"
     "  print:0, print_once:0, listen:1, websocket:0, connections:1\n"
     "  echo:1, verbose:1, quiet:0, packet_length:1472\n"
     "  forward:1, so_type:2, so_protocol:17\n"
     "  addr_local  :5000\n"
     "  addr_remote :0\n\n"
     ":: ------ ::\n"},
    {{"-u", "-L", "70000", "10.0.0.1", "81", "--VERBOSE"},
     ":: config ::\n"
     "  print:0, print_once:0, listen:0, websocket:0, connections:1\n"
     "  echo:1, verbose:1, quiet:0, packet_length:65507\n"
     "  forward:1, so_type:2, so_protocol:17\n"
     "  addr_local  :0\n"
     "  addr_remote 10.0.0.1:81\n\n"
     ":: ------ ::\n"},
    {{"-O", "-q", "-N", "-s", "127.0.0.2", "-p", "4464", "-L", "4294967295", "-lv", "-c", "31", "-b"},
     ":: config ::\n"
     "  print:1, print_once:1, listen:1, websocket:1, connections:31\n"
     "  echo:0, verbose:1, quiet:1, packet_length:4294967295\n"
     "  forward:0, so_type:1, so_protocol:6\n"
     "  addr_local  127.0.0.2:4464\n"
     "  addr_remote :0\n\n"
     ":: ------ ::\n"},
    // The corrections come first, the summary shows the corrected values.
    {{"-v", "-c", "40", "-B", "9"},
     "!! G_SOCKET::config()  number of connections reduced to: 31\n\n"
     "!! G_SOCKET::config()  byte size corrected: 8\n\n"
     ":: config ::\n"
     "  print:0, print_once:0, listen:0, websocket:0, connections:31\n"
     "  echo:1, verbose:1, quiet:0, packet_length:0\n"
     "  forward:1, so_type:1, so_protocol:6\n"
     "  addr_local  :0\n"
     "  addr_remote :0\n\n"
     ":: ------ ::\n"},
    {{"-V", "-H"}, ""},
};

// The rows run whether or not their line is accepted: {-v} alone ends in the usage decision, yet
// its summary is printed before that.
INSTANTIATE_TEST_SUITE_P(Verbose, SummaryTable, ::testing::ValuesIn(summary_cases));

}  // namespace
