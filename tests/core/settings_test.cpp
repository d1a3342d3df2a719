// The corrections of a scanned command line: one row per case, the record
// before, the record after and what the console is to be told.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/settings.h"

namespace {

// The fields the corrections touch, as a row states them.
struct line {
    bool listen = false;
    G_TRANSPORT_E transport = TRANSPORT_TCP;
    bool websocket = false;
    // Zero stands for no count given: a client then ends up with 1 connection and a server with
    // 31.
    unsigned connections = 0;
    uint64_t length = 0;
    // These defaults are already in range, so a row that leaves them alone expects no correction
    // of the line values.
    unsigned bits = 8, parity = 0, stop = 0;
    bool once = false, print = false;
    bool plain_given = false;
    bool auth = false, ca = false;
    // 4u << 20 is 4194304, well above the least of 65536, so only the rows that set a backlog meet
    // that limit.
    uint64_t backlog = 4u << 20;

    // Compares every field, so a row also fails when a correction touches something its after
    // state doesn't mention.
    bool operator==(const line&) const = default;
};

// The casts narrow before the correction sees the value: 65535 connections and a parity of 255
// still fit, but 65536 connections would arrive as 0 and test another case.
G_SETTINGS record(const line& l) {
    G_SETTINGS s;
    s.b_listen = l.listen;
    s.transport = l.transport;
    s.b_websocket = l.websocket;
    s.connections = uint16_t(l.connections);
    s.page_size_r = l.length;
    s.c_byte_size = uint8_t(l.bits);
    s.c_parity = uint8_t(l.parity);
    s.c_stop_bits = uint8_t(l.stop);
    s.b_print_once = l.once;
    s.b_print_packets = l.print;
    s.b_plain_given = l.plain_given;
    // Only whether a file is named matters to a row; shape() turns the pointer back into a bool.
    s.auth_file = l.auth ? "users" : nullptr;
    s.client_ca_file = l.ca ? "ca.pem" : nullptr;
    s.backlog = l.backlog;
    return s;
}

// The way back from record(). A field added to the row must be copied in both, or a change to it
// goes unnoticed.
line shape(const G_SETTINGS& s) {
    line l;
    l.listen = s.b_listen;
    l.transport = s.transport;
    l.websocket = s.b_websocket;
    l.connections = s.connections;
    l.length = s.page_size_r;
    l.bits = s.c_byte_size;
    l.parity = s.c_parity;
    l.stop = s.c_stop_bits;
    l.once = s.b_print_once;
    l.print = s.b_print_packets;
    l.plain_given = s.b_plain_given;
    l.auth = s.auth_file != nullptr;
    l.ca = s.client_ca_file != nullptr;
    l.backlog = s.backlog;
    return l;
}

struct correction_case {
    const char* what;
    line before;
    line after;
    // The exact set of flags returned by the first correction, or'ed together; 0 means the change
    // is made silently.
    uint32_t told;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type; a failure then shows the row's text.
void PrintTo(const correction_case& c, std::ostream* os) { *os << c.what; }

// Works on a copy, so the base row stays as it was. The plain function pointer takes only lambdas
// without captures.
line with(line l, void (*change)(line&)) {
    change(l);
    return l;
}

// This and the server row are set up at run time in order of definition, so both must stay above
// the table that copies them.
const line client = with({}, [](line& l) { l.connections = 1; });
const line server = with({}, [](line& l) {
    l.listen = true;
    l.connections = 31;
});

const correction_case cases[] = {
    {"client: one connection", {}, client, 0},
    {"server: every slot", with({}, [](line& l) { l.listen = true; }), server, 0},
    {"-c at the most", with({}, [](line& l) { l.connections = 31; }), with(client, [](line& l) { l.connections = 31; }),
     0},
    {"-c above the most", with({}, [](line& l) { l.connections = 32; }),
     with(client, [](line& l) { l.connections = 31; }), CORRECTED_CONNECTIONS},
    {"-c 65535", with({}, [](line& l) { l.connections = 65535; }), with(client, [](line& l) { l.connections = 31; }),
     CORRECTED_CONNECTIONS},
    {"UDP client: 1472 bytes, no WebSocket",
     with({},
          [](line& l) {
              l.transport = TRANSPORT_UDP;
              l.websocket = true;
          }),
     with(client,
          [](line& l) {
              l.transport = TRANSPORT_UDP;
              l.length = 1472;
          }),
     0},
    {"UDP server: one session, without a message",
     with({},
          [](line& l) {
              l.transport = TRANSPORT_UDP;
              l.listen = true;
              // 40 is above the limit of 31, yet no flag is expected: UDP settles on one session
              // whatever was given.
              l.connections = 40;
          }),
     with(client,
          [](line& l) {
              l.transport = TRANSPORT_UDP;
              l.listen = true;
              l.length = 1472;
          }),
     0},
    {"UDP: a length above the largest datagram",
     with({},
          [](line& l) {
              l.transport = TRANSPORT_UDP;
              l.length = 70000;
          }),
     with(client,
          [](line& l) {
              l.transport = TRANSPORT_UDP;
              // The most an IPv4 datagram carries: 65535 less 20 bytes of IP header and 8 of UDP
              // header.
              l.length = 65507;
          }),
     0},
    {"TCP: the length as given", with({}, [](line& l) { l.length = 70000; }),
     with(client, [](line& l) { l.length = 70000; }), 0},
    {"-B 5 and -B 8 stay", with({}, [](line& l) { l.bits = 5; }), with(client, [](line& l) { l.bits = 5; }), 0},
    {"-B 4", with({}, [](line& l) { l.bits = 4; }), client, CORRECTED_BYTE_SIZE},
    {"-B 9", with({}, [](line& l) { l.bits = 9; }), client, CORRECTED_BYTE_SIZE},
    {"-y 4 stays", with({}, [](line& l) { l.parity = 4; }), with(client, [](line& l) { l.parity = 4; }), 0},
    {"-y 5", with({}, [](line& l) { l.parity = 5; }), client, CORRECTED_PARITY},
    {"-S 2 stays", with({}, [](line& l) { l.stop = 2; }), with(client, [](line& l) { l.stop = 2; }), 0},
    {"-S 3", with({}, [](line& l) { l.stop = 3; }), client, CORRECTED_STOP_BITS},
    {"every line value at once",
     with({},
          [](line& l) {
              // The count is brought down to the nearest allowed value, 31, while the other three
              // fall back to their defaults of 8, 0 and 0.
              l.connections = 32;
              l.bits = 4;
              l.parity = 255;
              l.stop = 255;
          }),
     with(client, [](line& l) { l.connections = 31; }),
     CORRECTED_CONNECTIONS | CORRECTED_BYTE_SIZE | CORRECTED_PARITY | CORRECTED_STOP_BITS},
    {"--once prints", with({}, [](line& l) { l.once = true; }),
     with(client,
          [](line& l) {
              l.once = true;
              l.print = true;
          }),
     0},
    {"--plain alone is told", with({}, [](line& l) { l.plain_given = true; }),
     with(client, [](line& l) { l.plain_given = true; }), NOTED_PLAIN_UNUSED},
    {"--plain with --auth",
     with({},
          [](line& l) {
              l.plain_given = true;
              l.auth = true;
          }),
     with(client,
          [](line& l) {
              l.plain_given = true;
              l.auth = true;
          }),
     0},
    {"--plain with --client-ca",
     with({},
          [](line& l) {
              l.plain_given = true;
              l.ca = true;
          }),
     with(client,
          [](line& l) {
              l.plain_given = true;
              l.ca = true;
          }),
     0},
    {"--backlog at the least", with({}, [](line& l) { l.backlog = 65536; }),
     with(client, [](line& l) { l.backlog = 65536; }), 0},
    {"--backlog below the least", with({}, [](line& l) { l.backlog = 65535; }),
     with(client, [](line& l) { l.backlog = 65536; }), CORRECTED_BACKLOG},
};

class Corrections : public ::testing::TestWithParam<correction_case> {};

TEST_P(Corrections, RecordAndWhatIsTold) {
    const correction_case& c = GetParam();
    G_SETTINGS s = record(c.before);
    EXPECT_EQ(settings_correct(s), c.told);
    // The first call changed the record in place, so this looks at the same object that is
    // corrected again below.
    EXPECT_TRUE(shape(s) == c.after);
    // Settled once, a record needs nothing more.
    EXPECT_EQ(settings_correct(s), c.told & NOTED_PLAIN_UNUSED);
    EXPECT_TRUE(shape(s) == c.after);
}

// Without a name generator the tests are numbered by their place in the table, so a row put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, Corrections, ::testing::ValuesIn(cases));

TEST(Transport, TheNumbersSocketTakes) {
    EXPECT_EQ(transport_socket_type(TRANSPORT_TCP), SOCK_STREAM);
    EXPECT_EQ(transport_protocol(TRANSPORT_TCP), IPPROTO_TCP);
    EXPECT_EQ(transport_socket_type(TRANSPORT_UDP), SOCK_DGRAM);
    EXPECT_EQ(transport_protocol(TRANSPORT_UDP), IPPROTO_UDP);
}

}  // namespace
