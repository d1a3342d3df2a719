// The Modbus TCP gateway with the program on a pty. Either the test plays
// the RTU device on the pty's master (exact frames, replies that are bad,
// late or from another unit, a device that stays silent), or socat joins
// the pty to Debian's pymodbus RTU server, and pymodbus's TCP client and
// mbpoll are the masters.
#include <signal.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "modbus/mbap.h"
#include "pack/pack.h"
#include "support/certs.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

// Makes binary strings comparable and readable in a failure message. The loop variable is unsigned
// so that a byte such as 0xBE gives the indexes 11 and 14 ("be"); a signed char would index before
// the table.
std::string hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// Takes ints so that values up to 255 can be written without a narrowing error, and appends them
// one at a time so that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += char(v);
    return s;
}

// Frames a body (unit, then PDU) for the serial side by appending the CRC, low byte first as
// Modbus RTU has it. A frame is thus two bytes longer than its body.
std::string rtu(const std::string& body) {
    const uint16_t crc = modbus_crc(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    return body + char(crc & 0xFF) + char(crc >> 8);
}

// Frames the same unit and PDU for the TCP side: transaction id, protocol 0, then a length that
// counts the unit byte too. A unit with a 5-byte PDU gives 00 06. There is no CRC on this side.
std::string mbap(uint16_t tid, const std::string& unit_pdu) {
    return bytes({tid >> 8, tid & 0xFF, 0, 0, int(unit_pdu.size()) >> 8, int(unit_pdu.size()) & 0xFF}) + unit_pdu;
}

// The program on a pty whose master the test plays.
struct gw_bridge {
    // Members are destroyed in reverse order, so the directory and the pty outlive the process
    // object that uses them.
    temp_dir dir;
    pty_pair pty;
    process proc;
    // The port for raw clients and /status; mb_port below is the one for Modbus masters.
    int port = 0;
    int mb_port = 0;

    // Starts the program with the common arguments followed by the test's own, and returns false
    // at the first step that fails. It returns true only after the program has announced that it
    // waits for clients, since the tests connect right afterwards.
    bool start(const std::vector<std::string>& extra = {}) {
        if (pty.open(true) != 0) return false;
        port = free_tcp_port();
        mb_port = free_tcp_port();
        std::vector<std::string> args = {"-f",           pty.slave_path(),       "-lp", std::to_string(port),
                                         "--modbus-tcp", std::to_string(mb_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        // A loaded machine may take longer than the default to hand a reply over.
        if (std::find(extra.begin(), extra.end(), "--modbus-timeout") == extra.end())
            args.insert(args.end(), {"--modbus-timeout", "15000"});
        if (proc.start(bridge_exe(), args, dir.path()) != 0) return false;
        return proc.wait_out(":: waiting for client connection...\n\n", kWait);
    }
    // Each test that uses the bridge also checks here that the program ends with status 0 on
    // SIGTERM. It has to be an EXPECT: gtest's fatal assertions return from the function and
    // cannot be used in a destructor.
    ~gw_bridge() {
        proc.signal(SIGTERM);
        EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
    }
};

// One Modbus TCP reply of a master: the header, then what it announces.
bool recv_adu(stream& s, std::string& out, int timeout_ms = kWait) {
    std::string head;
    // Six bytes and not seven: the length field counts from the unit byte on, so the unit is read
    // with the rest. The timeout applies to each of the two reads separately.
    if (!s.recv_exact(head, 6, timeout_ms)) return false;
    std::string rest;
    // The casts keep length bytes above 0x7F from being sign-extended.
    const size_t len = size_t(uint8_t(head[4])) << 8 | uint8_t(head[5]);
    if (!s.recv_exact(rest, len, timeout_ms)) return false;
    // `out` is assigned at the very end, so a failed call leaves the caller's string as it was.
    out = head + rest;
    return true;
}

// Follows one request through both framings: MBAP header off and CRC on towards the device, CRC
// off and the same transaction id back on towards the master. Both bytes of 0xBEEF differ and
// exceed 0x7F, which shows up swapped or sign-extended ids.
TEST(ModbusGateway, RequestBecomesRtuAndTheReplyKeepsItsTransaction) {
    gw_bridge b;
    ASSERT_TRUE(b.start()) << b.proc.describe();
    stream m;
    ASSERT_TRUE(m.connect(b.mb_port, kWait));
    // Read/write multiple registers: read 1 at 7, write 2 at 30.
    const std::string pdu = bytes({0x17, 0, 7, 0, 1, 0, 30, 0, 2, 4, 0, 9, 0, 8});
    ASSERT_TRUE(m.send_all(mbap(0xBEEF, char(0x11) + pdu), kWait));
    std::string frame;
    // 14 bytes of PDU, one of unit and two of CRC: the device side must read exactly 17 bytes, as
    // the pty has no message boundaries.
    ASSERT_EQ(b.pty.read_exact(pdu.size() + 3, &frame, kWait), 0) << b.proc.describe();
    EXPECT_EQ(hex(frame), hex(rtu(char(0x11) + pdu)));
    // The reply in two writes, as a device's UART may hand it over.
    const std::string reply = rtu(bytes({0x11, 0x17, 2, 0x10, 0x92}));
    // The cut falls right after the byte count, so the first write holds no data and no CRC; the
    // gateway has to join both writes before it can judge the reply.
    ASSERT_EQ(b.pty.write_all(reply.substr(0, 3), kWait), 0);
    ASSERT_EQ(b.pty.write_all(reply.substr(3), kWait), 0);
    std::string got;
    ASSERT_TRUE(recv_adu(m, got)) << b.proc.describe();
    EXPECT_EQ(hex(got), hex(mbap(0xBEEF, bytes({0x11, 0x17, 2, 0x10, 0x92}))));
}

// With one retry, each request must appear on the bus twice before the master gets an exception.
// All cases share one connection, so the test also shows that a failed request does not spoil the
// next.
TEST(ModbusGateway, WhatIsNoReplyEndsInATimeoutAfterTheRetries) {
    gw_bridge b;
    ASSERT_TRUE(b.start({"--modbus-timeout", "300", "--modbus-retries", "1"})) << b.proc.describe();
    stream m;
    ASSERT_TRUE(m.connect(b.mb_port, kWait));
    const std::string pdu = bytes({0x03, 0, 0, 0, 1});
    const std::string request = rtu(char(0x05) + pdu);
    struct CASE {
        const char* name;
        // Empty means that the device stays silent. The bad CRC case keeps 6 of the 7 reply bytes
        // and puts a zero in place of the last; the other two have a correct CRC and differ in the
        // unit or the function.
        std::string reply;  // what the device answers each try
    } const cases[] = {
        {"silent", ""},
        {"bad CRC", rtu(bytes({0x05, 0x03, 2, 0, 1})).substr(0, 6) + char(0)},
        {"another unit", rtu(bytes({0x06, 0x03, 2, 0, 1}))},
        {"another function", rtu(bytes({0x05, 0x04, 2, 0, 1}))},
    };
    // Each case gets its own transaction id, so an answer left over from an earlier case would not
    // pass for the current one.
    uint16_t tid = 1;
    for (const CASE& c : cases) {
        ASSERT_TRUE(m.send_all(mbap(tid, char(0x05) + pdu), kWait));
        // The first try and its one retry must be byte for byte the same frame, and each gets the
        // unusable reply anew.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string frame;
            ASSERT_EQ(b.pty.read_exact(request.size(), &frame, kWait), 0) << c.name << " " << attempt;
            EXPECT_EQ(hex(frame), hex(request)) << c.name;
            if (!c.reply.empty()) {
                ASSERT_EQ(b.pty.write_all(c.reply, kWait), 0);
            }
        }
        std::string got;
        ASSERT_TRUE(recv_adu(m, got)) << c.name << "\n" << b.proc.describe();
        // An exception repeats the function with its top bit set, 0x03 becoming 0x83, followed by
        // one code byte.
        EXPECT_EQ(hex(got), hex(mbap(tid, bytes({0x05, 0x83, MB_TARGET_NO_REPLY})))) << c.name;
        ++tid;
    }
    // A broadcast is sent once and answered by nobody; the next request follows it.
    ASSERT_TRUE(m.send_all(mbap(50, bytes({0x00, 0x06, 0, 1, 0, 3})), kWait));
    // Sent without waiting for anything: a broadcast to unit 0 brings no reply, so waiting for one
    // here would block until the timeout.
    ASSERT_TRUE(m.send_all(mbap(51, char(0x05) + pdu), kWait));
    std::string frame;
    ASSERT_EQ(b.pty.read_exact(8, &frame, kWait), 0);
    EXPECT_EQ(hex(frame), hex(rtu(bytes({0x00, 0x06, 0, 1, 0, 3}))));
    std::string next;
    // Reading the next request directly after the 8 bytes of the broadcast proves that the
    // broadcast was not repeated, although a retry is configured.
    ASSERT_EQ(b.pty.read_exact(request.size(), &next, kWait), 0);
    EXPECT_EQ(hex(next), hex(request));
    const std::string reply = rtu(bytes({0x05, 0x03, 2, 0, 42}));
    ASSERT_EQ(b.pty.write_all(reply, kWait), 0);
    std::string got;
    ASSERT_TRUE(recv_adu(m, got)) << b.proc.describe();
    // The first thing the master receives carries id 51, so nothing was sent back for id 50.
    EXPECT_EQ(hex(got), hex(mbap(51, bytes({0x05, 0x03, 2, 0, 42}))));
}

// One master sends 20 requests at once to a unit that does not answer while a second master asks a
// unit that does. The second must get its data, and each of the 20 must get exactly one exception,
// either a refusal or a timeout.
TEST(ModbusGateway, AFloodBeyondTheQueueIsRefusedAndTheOthersAreServed) {
    gw_bridge b;
    ASSERT_TRUE(b.start({"--modbus-timeout", "1000"})) << b.proc.describe();
    stream flood, other;
    ASSERT_TRUE(flood.connect(b.mb_port, kWait));
    ASSERT_TRUE(other.connect(b.mb_port, kWait));
    // Waits for the second such line, so both masters are known to the gateway before the flood
    // begins.
    ASSERT_TRUE(b.proc.wait_out("MODBUS\n", kWait, 2)) << b.proc.describe();
    std::string burst;
    const int N = 20;
    for (int i = 0; i < N; ++i) burst += mbap(uint16_t(100 + i), bytes({0x09, 0x03, 0, 0, 0, 1}));
    ASSERT_TRUE(flood.send_all(burst, kWait));
    ASSERT_TRUE(other.send_all(mbap(7, bytes({0x01, 0x03, 0, 0, 0, 1})), kWait));
    // The device answers unit 1 only.
    std::atomic<bool> done{false};
    // Plays the device on a thread of its own, because the main thread is busy with the masters'
    // replies. The short 500 ms reads let the loop look at `done` regularly; frames for unit 9 are
    // read and left unanswered.
    std::thread device([&] {
        for (int i = 0; i < 4 * N && !done.load(); ++i) {
            std::string f;
            if (b.pty.read_exact(8, &f, 500) != 0) continue;
            if (f[0] == 0x01) b.pty.write_all(rtu(bytes({0x01, 0x03, 2, 0x12, 0x34})), kWait);
        }
    });
    std::string got;
    ASSERT_TRUE(recv_adu(other, got)) << b.proc.describe();
    EXPECT_EQ(hex(got), hex(mbap(7, bytes({0x01, 0x03, 2, 0x12, 0x34}))));
    int refused = 0, timed_out = 0;
    std::vector<bool> seen(N, false);
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(recv_adu(flood, got)) << i << "\n" << b.proc.describe();
        // Six header bytes, the unit, the function and the exception code.
        ASSERT_EQ(got.size(), 9u);
        const int tid = (uint8_t(got[0]) << 8 | uint8_t(got[1])) - 100;
        // The order of the replies is not assumed, as a refusal may overtake a request still
        // waiting for its timeout. The ids 100 to 119 are mapped to 0 to 19, and a foreign or
        // repeated one fails.
        ASSERT_TRUE(tid >= 0 && tid < N && !seen[size_t(tid)]) << tid;
        seen[size_t(tid)] = true;
        EXPECT_EQ(uint8_t(got[7]), 0x83);
        if (got[8] == MB_PATH_UNAVAILABLE) ++refused;
        if (got[8] == MB_TARGET_NO_REPLY) ++timed_out;
    }
    // Set before the join, or the thread would go on through its remaining passes of up to 500 ms
    // each.
    done = true;
    device.join();
    EXPECT_EQ(refused + timed_out, N);
    EXPECT_GE(refused, 1);
    // Together with the sum above this means that at least 11 of the 20 were refused.
    EXPECT_LE(timed_out, 8 + 1);
}

// A header that cannot be right ends the connection without any Modbus reply, while an incomplete
// one is given time first. Neither may put a byte on the serial line.
TEST(ModbusGateway, BadHeadersCloseWithALineAndAHalfHeaderAfterTenSeconds) {
    gw_bridge b;
    ASSERT_TRUE(b.start()) << b.proc.describe();
    // The last two differ in their length field: 1 leaves room for the unit alone, and 255 exceeds
    // the 254 of a unit and the largest PDU of 253. Just one byte follows that last header, so the
    // gateway must close on the header without waiting for the announced rest.
    const std::string bad[] = {
        bytes({0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}),  // another protocol
        bytes({0, 1, 0, 0, 0, 1, 1}),                 // no function code
        bytes({0, 1, 0, 0, 0, 255, 1}),               // longer than any PDU
    };
    // Counts the connections so far, because wait_out is asked for that many occurrences; the line
    // of an earlier case would otherwise satisfy a later one.
    size_t lines = 0;
    for (const std::string& h : bad) {
        stream m;
        ASSERT_TRUE(m.connect(b.mb_port, kWait));
        ASSERT_TRUE(m.send_all(h, kWait));
        EXPECT_TRUE(m.wait_closed(kWait)) << hex(h);
        ++lines;
        EXPECT_TRUE(b.proc.wait_out(": bad MBAP header", kWait, lines)) << b.proc.describe();
    }
    stream half;
    ASSERT_TRUE(half.connect(b.mb_port, kWait));
    ASSERT_TRUE(half.send_all(bytes({0, 1, 0}), kWait));
    // Still open after 5 s, closed some time later: the two checks together bracket the ten
    // seconds without depending on exact timing.
    EXPECT_FALSE(half.wait_closed(5000));
    EXPECT_TRUE(half.wait_closed(kWait)) << b.proc.describe();
    EXPECT_TRUE(b.proc.wait_out(": half a request for 10 s: closed\n", kWait)) << b.proc.describe();
    std::string leaked;
    EXPECT_NE(b.pty.read_exact(1, &leaked, 300), 0) << hex(leaked);
    // Three bad headers and one half request, a single line for each.
    EXPECT_EQ(count_of(b.proc.out(), "!! modbus_"), 4u) << b.proc.describe();
}

// A client that holds the write turn (its payload waits for a device that
// takes nothing) holds the line: the request gets 0x0A after its timeout
// instead of waiting for good, and nothing of it reaches the device.
TEST(ModbusGateway, TheLineHeldByAnotherOwnerIsNoPath) {
    gw_bridge b;
    ASSERT_TRUE(b.start({"--modbus-timeout", "300"})) << b.proc.describe();
    stream raw;
    ASSERT_TRUE(raw.connect(b.port, kWait));
    // 4 MiB, far more than the pty and the socket buffers on the way are expected to hold while
    // nobody reads the master side.
    const std::string flood(4 << 20, 'r');
    std::atomic<bool> sent{false};
    // The send cannot finish until the pty is drained further down, so it needs its own thread.
    std::thread sender([&] { sent = raw.send_all(flood, 3 * kWait); });
    // The pty's buffer is full long before this.
    usleep(1000000);
    stream m;
    ASSERT_TRUE(m.connect(b.mb_port, kWait));
    ASSERT_TRUE(m.send_all(mbap(9, char(0x01) + bytes({0x03, 0, 0, 0, 1})), kWait));
    std::string got;
    // The result is kept and asserted after the join. An ASSERT here would return while the thread
    // is still joinable, and destroying such a std::thread terminates the whole test program.
    const bool answered = recv_adu(m, got);
    std::string drained;
    // Taking the whole payload off the pty is what lets the sender finish, so this must come
    // before the join.
    const int r = b.pty.read_exact(flood.size(), &drained, 3 * kWait);
    sender.join();
    ASSERT_TRUE(answered) << b.proc.describe();
    EXPECT_EQ(hex(got), hex(mbap(9, bytes({0x01, 0x83, MB_PATH_UNAVAILABLE}))));
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(sent.load());
    // A byte other than 'r' would mean that part of the Modbus request had slipped into the raw
    // client's data.
    EXPECT_EQ(drained.find_first_not_of('r'), std::string::npos);
}

// Masters take places of the -c pool: with both places held, a client of
// the server waits (as in the listening queue) until a master leaves.
// /status lists the masters with their counts.
TEST(ModbusGateway, MastersTakePlacesOfThePoolAndShowInStatus) {
    gw_bridge b;
    ASSERT_TRUE(b.start({"-w", "-c", "2", "--modbus-timeout", "300"})) << b.proc.describe();
    stream m0, m1;
    ASSERT_TRUE(m0.connect(b.mb_port, kWait));
    // The first master must be announced before the second connects; the status checks below rely
    // on m0 being number 0.
    ASSERT_TRUE(b.proc.wait_out("  MODBUS\n", kWait)) << b.proc.describe();
    ASSERT_TRUE(m1.connect(b.mb_port, kWait));
    ASSERT_TRUE(b.proc.wait_out("  MODBUS\n", kWait, 2)) << b.proc.describe();
    const std::string request = rtu(bytes({0x01, 0x03, 0, 0, 0, 1}));
    ASSERT_TRUE(m0.send_all(mbap(3, bytes({0x01, 0x03, 0, 0, 0, 1})), kWait));
    std::string frame, got;
    // The device takes the frame and stays silent, which gives the timeout counted in /status. It
    // also empties the pty for the one-byte reads further down.
    ASSERT_EQ(b.pty.read_exact(request.size(), &frame, kWait), 0) << b.proc.describe();
    ASSERT_TRUE(recv_adu(m0, got)) << b.proc.describe();
    EXPECT_EQ(hex(got), hex(mbap(3, bytes({0x01, 0x83, MB_TARGET_NO_REPLY}))));
    // Asked on the server's port while both places are held, so the status page has to answer
    // without a free place.
    const std::string status =
        command_output("curl -s -m 20 http://127.0.0.1:" + std::to_string(b.port) + "/status 2>&1");
    // The peer's port differs from run to run, so the text is checked in pieces around it. The
    // second piece runs from the end of master 0 into master 1, and the third closes the list, so
    // there are no further masters.
    EXPECT_NE(status.find("\"masters\":[{\"master\":0,\"kind\":\"MODBUS\",\"peer\":\"127.0.0.1:"), std::string::npos)
        << status;
    EXPECT_NE(status.find("\"requests\":1,\"replies\":0,\"timeouts\":1,\"exceptions\":1},{\"master\":1,"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\"requests\":0,\"replies\":0,\"timeouts\":0,\"exceptions\":0}]}"), std::string::npos)
        << status;

    stream raw;
    ASSERT_TRUE(raw.connect(b.port, kWait));
    // Connecting and sending succeed although nobody serves the client yet: the kernel completes
    // the connection and keeps the byte.
    ASSERT_TRUE(raw.send_all("x", kWait));
    std::string early;
    // Silence for 1.5 s shows that the client is waiting, and also that the timed-out request was
    // not sent a second time.
    EXPECT_NE(b.pty.read_exact(1, &early, 1500), 0) << early << b.proc.describe();
    EXPECT_EQ(b.proc.count_out(":: server_"), 0u) << b.proc.describe();
    m1.close();
    std::string x;
    // The byte sent while waiting arrives now without being sent again; the two active places are
    // then m0 and the raw client.
    ASSERT_EQ(b.pty.read_exact(1, &x, kWait), 0) << b.proc.describe();
    EXPECT_EQ(x, "x");
    EXPECT_TRUE(b.proc.wait_out("active 02/02", kWait)) << b.proc.describe();
}

// ---- who may write, who gets in ----

const char* const kHash =  // "secret", as `openssl passwd -6 -salt abcdefgh secret` prints it
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

// Writes one user who may write and one who may only read, and returns the path for --auth. The
// temporary stream is closed at the end of its statement, so the file is complete before the
// program is started with it.
std::string write_users(const temp_dir& dir) {
    const std::string path = dir.file("users");
    std::ofstream(path) << "alice:rw:" << kHash << "\nbob:ro:" << kHash << "\n";
    return path;
}

// The device answers one read of unit 1 at the pty, once.
void answer_read(gw_bridge& b, const std::string& pdu) {
    std::string frame;
    // The assertions return from this helper alone, so the caller goes on and notices a failure by
    // the reply that does not come.
    ASSERT_EQ(b.pty.read_exact(pdu.size() + 3, &frame, kWait), 0) << b.proc.describe();
    ASSERT_EQ(hex(frame), hex(rtu(char(0x01) + pdu)));
    ASSERT_EQ(b.pty.write_all(rtu(bytes({0x01, 0x03, 2, 0, 42})), kWait), 0);
}

// PDUs without unit and CRC: read one register at 0, and below, write 9 to register 5. The tests
// put the unit in front, and mbap() or rtu() adds the framing.
const std::string kRead = bytes({0x03, 0, 0, 0, 1});
const std::string kWrite = bytes({0x06, 0, 5, 0, 9});

// A viewer's write is answered 0x01 at once and never reaches the bus;
// its reads do. The masters' role is decided as a raw client's would be.
TEST(ModbusAccess, AViewerMayReadButNotWrite) {
    struct CASE {
        const char* name;
        std::vector<std::string> args;
        // Whether a write must reach the device; if not, it has to be answered with an exception.
        // Reads must work in all the cases.
        bool b_writes;
    } const cases[] = {
        {"write none", {"--write", "none"}, false},
        {"auth, plain ro", {"--auth", "USERS", "--plain", "ro"}, false},
        {"auth, plain rw", {"--auth", "USERS", "--plain", "rw"}, true},
    };
    for (const CASE& c : cases) {
        gw_bridge b;
        std::vector<std::string> args = c.args;
        // The users file lives in the bridge's own directory, which does not exist when the table
        // is built, so a placeholder is replaced here.
        for (std::string& a : args)
            if (a == "USERS") a = write_users(b.dir);
        ASSERT_TRUE(b.start(args)) << c.name << "\n" << b.proc.describe();
        stream m;
        ASSERT_TRUE(m.connect(b.mb_port, kWait));
        ASSERT_TRUE(m.send_all(mbap(1, char(0x01) + kWrite), kWait));
        std::string got;
        if (c.b_writes) {
            std::string frame;
            ASSERT_EQ(b.pty.read_exact(8, &frame, kWait), 0) << c.name << "\n" << b.proc.describe();
            EXPECT_EQ(hex(frame), hex(rtu(char(0x01) + kWrite))) << c.name;
            // The normal reply to function 6 repeats the request, so the device sends the same
            // frame back.
            ASSERT_EQ(b.pty.write_all(rtu(char(0x01) + kWrite), kWait), 0);
            ASSERT_TRUE(recv_adu(m, got)) << c.name << "\n" << b.proc.describe();
            EXPECT_EQ(hex(got), hex(mbap(1, char(0x01) + kWrite))) << c.name;
        } else {
            ASSERT_TRUE(recv_adu(m, got)) << c.name << "\n" << b.proc.describe();
            EXPECT_EQ(hex(got), hex(mbap(1, bytes({0x01, 0x86, MB_ILLEGAL_FUNCTION})))) << c.name;
        }
        ASSERT_TRUE(m.send_all(mbap(2, char(0x01) + kRead), kWait));
        // Also checks the write before it: had the refused write reached the bus, its bytes would
        // be read here in place of the read request.
        answer_read(b, kRead);
        ASSERT_TRUE(recv_adu(m, got)) << c.name << "\n" << b.proc.describe();
        EXPECT_EQ(hex(got), hex(mbap(2, bytes({0x01, 0x03, 2, 0, 42})))) << c.name;
        std::string leaked;
        EXPECT_NE(b.pty.read_exact(1, &leaked, 300), 0) << c.name << " " << hex(leaked);
    }
}

// With --auth alone a plain master has no way to prove who it is, so it is cut off before its
// request is looked at: the connection closes, the log says why, and the device sees nothing.
TEST(ModbusAccess, WithoutALoginOrCertificateAMasterIsRefused) {
    gw_bridge b;
    ASSERT_TRUE(b.start({"--auth", write_users(b.dir)})) << b.proc.describe();
    stream m;
    ASSERT_TRUE(m.connect(b.mb_port, kWait));
    ASSERT_TRUE(m.send_all(mbap(1, char(0x01) + kWrite), kWait));
    EXPECT_TRUE(m.wait_closed(kWait));
    EXPECT_TRUE(
        b.proc.wait_out(": refused: not authenticated (Modbus masters need --plain, or a client "
                        "certificate with --client-ca): closed\n",
                        kWait))
        << b.proc.describe();
    std::string leaked;
    EXPECT_NE(b.pty.read_exact(1, &leaked, 300), 0) << hex(leaked);
}

// Under --write first the masters queue up with the server's clients: the
// right comes to the master when the raw client that held it leaves.
TEST(ModbusAccess, TheWriteRightPassesBetweenAClientAndAMaster) {
    gw_bridge b;
    ASSERT_TRUE(b.start({"--write", "first"})) << b.proc.describe();
    // The raw client's data phase has begun once its bytes reach the device.
    stream raw;
    ASSERT_TRUE(raw.connect(b.port, kWait));
    ASSERT_TRUE(raw.send_all("x", kWait));
    std::string first;
    // Makes sure that the raw client holds the right before the master connects; the order of
    // arrival decides the whole test.
    ASSERT_EQ(b.pty.read_exact(1, &first, kWait), 0) << b.proc.describe();
    stream m;
    ASSERT_TRUE(m.connect(b.mb_port, kWait));
    ASSERT_TRUE(b.proc.wait_out("  MODBUS\n", kWait)) << b.proc.describe();
    ASSERT_TRUE(m.send_all(mbap(1, char(0x01) + kWrite), kWait));
    std::string got;
    ASSERT_TRUE(recv_adu(m, got)) << b.proc.describe();
    EXPECT_EQ(hex(got), hex(mbap(1, bytes({0x01, 0x86, MB_ILLEGAL_FUNCTION}))));
    raw.close();
    // The right moves some time after the close, so the test waits for this line; a write sent
    // earlier could still be refused.
    ASSERT_TRUE(b.proc.wait_out(":: modbus_00 writes now\n", kWait)) << b.proc.describe();
    ASSERT_TRUE(m.send_all(mbap(2, char(0x01) + kWrite), kWait));
    std::string frame;
    ASSERT_EQ(b.pty.read_exact(8, &frame, kWait), 0) << b.proc.describe();
    EXPECT_EQ(hex(frame), hex(rtu(char(0x01) + kWrite)));
    ASSERT_EQ(b.pty.write_all(rtu(char(0x01) + kWrite), kWait), 0);
    ASSERT_TRUE(recv_adu(m, got)) << b.proc.describe();
    EXPECT_EQ(hex(got), hex(mbap(2, char(0x01) + kWrite)));
    // A client that came after the master is a viewer until it leaves.
    stream raw2;
    ASSERT_TRUE(raw2.connect(b.port, kWait));
    ASSERT_TRUE(raw2.send_all("y", kWait));
    ASSERT_TRUE(b.proc.wait_out(" is a viewer: its input is dropped\n", kWait)) << b.proc.describe();
    m.close();
    // The second such line must belong to raw2, as the next check finds the master's own line just
    // once.
    ASSERT_TRUE(b.proc.wait_out(" writes now\n", kWait, 2)) << b.proc.describe();
    EXPECT_EQ(count_of(b.proc.out(), ":: modbus_00 writes now\n"), 1u) << b.proc.describe();
    ASSERT_TRUE(raw2.send_all("z", kWait));
    std::string last;
    // The first byte to arrive is "z": the "y" sent as a viewer was dropped and not kept for
    // later.
    ASSERT_EQ(b.pty.read_exact(1, &last, kWait), 0) << b.proc.describe();
    EXPECT_EQ(last, "z");
}

// A master over TLS with a client certificate, as Modbus/TCP Security has
// it; Python's ssl (OpenSSL) is the master.
const char* const TLS_MASTER = R"(
import sys, ssl, socket, binascii
port, ca, cert = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.load_verify_locations(ca)
if cert != "-":
    ctx.load_cert_chain(cert)
try:
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=15))
    for req in sys.argv[4:]:
        s.sendall(binascii.unhexlify(req))
        head = b""
        while len(head) < 6:
            more = s.recv(6 - len(head))
            if not more:
                raise EOFError("closed")
            head += more
        rest = b""
        while len(rest) < head[5]:
            more = s.recv(head[5] - len(rest))
            if not more:
                raise EOFError("closed")
            rest += more
        print("reply", (head + rest).hex(), flush=True)
except Exception as e:
    print("failed", type(e).__name__, e, flush=True)
)";

// Shows that a certificate settles who a master is and the users file what it may do: alice
// writes, mallory is a viewer. A master with no certificate, with one of a foreign CA, or without
// TLS is turned away, and the log names a reason for each.
TEST(ModbusAccess, TlsMastersWithClientCertificates) {
    gw_bridge b;
    cert_set certs;
    ASSERT_TRUE(make_cert_set(b.dir.path(), &certs));
    client_cert_set clients;
    ASSERT_TRUE(make_client_certs(b.dir.path(), &clients));
    const std::string users = b.dir.file("users");
    std::ofstream(users) << "alice:rw:" << kHash << "\nmallory:ro:" << kHash << "\n";
    ASSERT_TRUE(b.start({"--client-ca", clients.ca, "--auth", users})) << b.proc.describe();
    std::ofstream(b.dir.file("tls_master.py")) << TLS_MASTER;
    // Runs the script above with the requests as hex arguments and returns what it printed, errors
    // included. A cert of "-" makes it connect without a certificate.
    auto master = [&](const std::string& cert, const std::vector<std::string>& requests) {
        std::string cmd = "timeout 60 /usr/bin/python3 " + b.dir.file("tls_master.py") + " " +
                          std::to_string(b.mb_port) + " " + certs.ca + " " + cert;
        for (const std::string& r : requests) cmd += " " + hex(r);
        return command_output(cmd + " 2>&1");
    };
    // alice (rw) reads and writes; the device sees both.
    std::thread device([&] {
        // The device needs a thread because master() blocks until the script has ended. It must
        // answer in the order of the script's requests: first the read, then the write, which is
        // echoed.
        answer_read(b, kRead);
        std::string frame;
        if (b.pty.read_exact(8, &frame, kWait) == 0) b.pty.write_all(frame, kWait);
    });
    const std::string alice = master(clients.alice, {mbap(1, char(0x01) + kRead), mbap(2, char(0x01) + kWrite)});
    device.join();
    EXPECT_NE(alice.find("reply " + hex(mbap(1, bytes({0x01, 0x03, 2, 0, 42})))), std::string::npos)
        << alice << b.proc.describe();
    EXPECT_NE(alice.find("reply " + hex(mbap(2, char(0x01) + kWrite))), std::string::npos) << alice;
    EXPECT_TRUE(b.proc.wait_out("  MODBUSS\n", kWait)) << b.proc.describe();
    // mallory is ro: a viewer.
    const std::string mallory = master(clients.mallory, {mbap(3, char(0x01) + kWrite)});
    EXPECT_NE(mallory.find("reply " + hex(mbap(3, bytes({0x01, 0x86, MB_ILLEGAL_FUNCTION})))), std::string::npos)
        << mallory << b.proc.describe();
    // Without a certificate, or with one of another CA: the handshake's alert.
    const std::string none = master("-", {mbap(4, char(0x01) + kRead)});
    // The script prints "failed" whether the refusal surfaces in the handshake or at the first
    // read, so the check does not depend on when the client learns of it.
    EXPECT_NE(none.find("failed"), std::string::npos) << none;
    EXPECT_TRUE(b.proc.wait_out(": TLS handshake failed: certificate required: closed\n", kWait)) << b.proc.describe();
    // openssl's own client is told by the alert.
    const std::string openssl = find_on_path("openssl");
    if (!openssl.empty()) {
        // The sleep keeps the client's input open long enough for the alert to arrive. -quiet
        // would make s_client ignore the end of its input, which -no_ign_eof undoes so that it
        // ends by itself.
        const std::string told =
            command_output("(printf 'x'; sleep 1) | timeout 10 " + openssl +
                           " s_client -quiet -no_ign_eof -connect 127.0.0.1:" + std::to_string(b.mb_port) + " 2>&1");
        EXPECT_NE(told.find("alert certificate required"), std::string::npos) << told;
        // The second occurrence, as the script without a certificate has already caused the first.
        EXPECT_TRUE(b.proc.wait_out(": TLS handshake failed: certificate required: closed\n", kWait, 2))
            << b.proc.describe();
    }
    const std::string foreign = master(clients.foreign, {mbap(5, char(0x01) + kRead)});
    EXPECT_NE(foreign.find("failed"), std::string::npos) << foreign;
    EXPECT_TRUE(b.proc.wait_out(": TLS handshake failed: unknown CA: closed\n", kWait)) << b.proc.describe();
    // A plain master has no certificate at all.
    stream plain;
    // The same port takes plain TCP and TLS, so a plain master is refused by the login rule and
    // not by a failed handshake.
    ASSERT_TRUE(plain.connect(b.mb_port, kWait));
    ASSERT_TRUE(plain.send_all(mbap(6, char(0x01) + kRead), kWait));
    EXPECT_TRUE(plain.wait_closed(kWait));
    EXPECT_TRUE(b.proc.wait_out(": refused: not authenticated (Modbus masters need", kWait)) << b.proc.describe();
    std::string leaked;
    EXPECT_NE(b.pty.read_exact(1, &leaked, 300), 0) << hex(leaked);
}

// ---- pymodbus and mbpoll through socat to pymodbus's RTU server ----

const char* const RTU_SERVER = R"(
import sys
from pymodbus.server import StartSerialServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.transaction import ModbusRtuFramer
slave = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, [1, 0] * 100), co=ModbusSequentialDataBlock(0, [0] * 200),
                           hr=ModbusSequentialDataBlock(0, list(range(200))),
                           ir=ModbusSequentialDataBlock(0, [i * 2 for i in range(200)]))
StartSerialServer(context=ModbusServerContext(slaves={1: slave}, single=False), framer=ModbusRtuFramer,
                  port=sys.argv[1], baudrate=int(sys.argv[2]))
)";

// Prints "ok" or "BAD" after each check's name, which the test looks up. Address n of the server's
// block holds n + 1, so polling at 150 expects 151, 152, 153. The two pollers read 150 to 166 and
// 170 to 186, clear of the registers 20 to 142 written before them.
const char* const TCP_MASTERS = R"(
import sys, threading
from pymodbus.client import ModbusTcpClient
port = int(sys.argv[1])
def check(name, ok):
    print(name, "ok" if ok else "BAD", flush=True)
c = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
assert c.connect()
r = c.read_holding_registers(0, 125, slave=1); check("fc3-125", not r.isError() and len(r.registers) == 125)
r = c.read_input_registers(0, 10, slave=1); check("fc4", not r.isError() and len(r.registers) == 10)
r = c.read_coils(0, 16, slave=1); check("fc1", not r.isError() and len(r.bits) >= 16)
r = c.read_discrete_inputs(0, 16, slave=1); check("fc2", not r.isError() and len(r.bits) >= 16)
r = c.write_coil(3, True, slave=1); check("fc5", not r.isError())
r = c.read_coils(3, 1, slave=1); check("fc5-back", not r.isError() and r.bits[0])
r = c.write_register(7, 4242, slave=1); check("fc6", not r.isError())
r = c.write_coils(10, [True, False, True], slave=1); check("fc15", not r.isError())
r = c.write_registers(20, list(range(100, 223)), slave=1); check("fc16-123", not r.isError())
r = c.read_holding_registers(20, 123, slave=1); check("fc16-back", not r.isError() and r.registers == list(range(100, 223)))
r = c.read_holding_registers(1000, 2, slave=1); check("device-exception", r.isError() and getattr(r, "exception_code", 0) == 2)
r = c.read_holding_registers(0, 2, slave=7); check("timeout-0b", r.isError() and getattr(r, "exception_code", 0) == 0x0B)
c.close()
bad = []
def poll(base):
    m = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    m.connect()
    for i in range(15):
        r = m.read_holding_registers(base + i, 3, slave=1)
        if r.isError() or r.registers != [base + i + 1, base + i + 2, base + i + 3]:
            bad.append((base, i, r))
    m.close()
ts = [threading.Thread(target=poll, args=(b,)) for b in (150, 170)]
for t in ts: t.start()
for t in ts: t.join()
check("two-masters", not bad)
if bad: print(bad[:3], flush=True)
)";

// True when Python can import both pymodbus modules and socat is on the path; the test is skipped
// otherwise.
bool have_peers() {
    return std::system("/usr/bin/python3 -c 'import pymodbus.server, pymodbus.client' 2>/dev/null") == 0 &&
           !find_on_path("socat").empty();
}

// The parameter is the baud rate, given alike to the program and to the RTU server.
class ModbusPeers : public ::testing::TestWithParam<int> {};

// Chains real peers: TCP masters, the gateway on one end of socat's pty pair, and the RTU server
// on the other. The start order matters, since both ends must exist before anything opens them.
TEST_P(ModbusPeers, PymodbusAndMbpollThroughTheGateway) {
    if (!have_peers()) GTEST_SKIP() << "python3-pymodbus or socat is not installed";
    temp_dir dir;
    const std::string dev = dir.file("dev"), far = dir.file("far");
    process link;
    ASSERT_EQ(
        link.start(find_on_path("socat"), {"pty,raw,echo=0,link=" + dev, "pty,raw,echo=0,link=" + far}, dir.path()), 0);
    // Looks for both links every 10 ms, for about kWait milliseconds at most.
    for (int i = 0; i < kWait / 10 && (::access(dev.c_str(), F_OK) != 0 || ::access(far.c_str(), F_OK) != 0); ++i)
        usleep(10000);
    std::ofstream(dir.file("server.py")) << RTU_SERVER;
    std::ofstream(dir.file("masters.py")) << TCP_MASTERS;
    process server;
    ASSERT_EQ(server.start("/usr/bin/python3", {dir.file("server.py"), far, std::to_string(GetParam())}, dir.path()),
              0);
    process proc;
    const int port = free_tcp_port(), mb_port = free_tcp_port();
    ASSERT_EQ(proc.start(bridge_exe(),
                         {"-f", dev, "-r", std::to_string(GetParam()), "-lp", std::to_string(port), "--modbus-tcp",
                          std::to_string(mb_port), "--modbus-timeout", "1000"},
                         dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();

    // The server is up once it answers.
    std::string polled;
    // The Python server takes a while to open its end, and polls before that fail. The loop ends
    // at the first complete answer; the checks after it report the last output if none came.
    for (int i = 0; i < 50; ++i) {
        polled = command_output("timeout 20 mbpoll -m tcp -p " + std::to_string(mb_port) +
                                " -a 1 -r 1 -c 10 -t 4 -1 -o 1 127.0.0.1 2>&1");
        // mbpoll counts references from 1, so reference 10 is address 9, which holds 10.
        if (polled.find("[10]: \t10") != std::string::npos) break;
        usleep(200000);
    }
    EXPECT_NE(polled.find("[1]: \t1\n"), std::string::npos) << polled << proc.describe() << server.describe();
    EXPECT_NE(polled.find("[10]: \t10\n"), std::string::npos) << polled;
    const std::string wrote = command_output("timeout 20 mbpoll -m tcp -p " + std::to_string(mb_port) +
                                             " -a 1 -r 51 -t 4 -1 127.0.0.1 777 888 2>&1");
    EXPECT_NE(wrote.find("Written 2 references"), std::string::npos) << wrote;
    // Reads the two values back over a new connection, so they must come from the device.
    const std::string back = command_output("timeout 20 mbpoll -m tcp -p " + std::to_string(mb_port) +
                                            " -a 1 -r 51 -c 2 -t 4 -1 127.0.0.1 2>&1");
    EXPECT_NE(back.find("[51]: \t777\n[52]: \t888"), std::string::npos) << back;

    const std::string out = command_output("timeout 120 /usr/bin/python3 " + dir.file("masters.py") + " " +
                                           std::to_string(mb_port) + " 2>&1");
    // The space in the searched text matters: "fc1 ok" is not found in "fc15 ok", nor "fc5 ok" in
    // "fc5-back ok".
    for (const char* name : {"fc3-125", "fc4", "fc1", "fc2", "fc5", "fc5-back", "fc6", "fc15", "fc16-123", "fc16-back",
                             "device-exception", "timeout-0b", "two-masters"})
        EXPECT_NE(out.find(std::string(name) + " ok\n"), std::string::npos) << name << "\n" << out;
    // The program is stopped first, while its serial device still exists, so its exit status
    // reflects the signal and not a vanished line.
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
    server.signal(SIGTERM);
    link.signal(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(E2E, ModbusPeers, ::testing::Values(9600, 115200),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace tarvelin_test
