// The /status page: byte for byte for a small case, the escapes, the
// bounds (one byte short, texts past their limit, the largest page), and
// Python's json module as an independent reader of what is written.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/status_msg.h"

namespace {

// Sets the fields by name, so the callers do not depend on the order of the members in G_LINE.
G_LINE line_of(uint32_t baud, uint8_t data, G_PARITY_E parity, G_STOP_E stop, G_FLOW_E flow) {
    G_LINE l;
    l.baud = baud;
    l.data_bits = data;
    l.parity = parity;
    l.stop = stop;
    l.flow = flow;
    return l;
}

// 2026-12-18T21:49:03.512Z
const timespec SINCE = {1797630543, 512000000};

// A serial device, open, with the given clients. The struct starts zeroed, which leaves the
// optional parts (frame counts, gateway, masters, MQTT) off the page until a test turns them on.
// It keeps the pointer to the clients, so their array must outlive the result.
G_STATUS small_status(const G_STATUS_CLIENT* clients, uint32_t count) {
    G_STATUS s{};
    s.version = "1.0.0";
    // The first flag chooses "serial" or "fifo" on the page, the last one "open" or "gone".
    s.com = {"/dev/ttyUSB0", true, line_of(115200, 8, PARITY_NONE, STOP_1, FLOW_NONE), true};
    s.uptime_s = 12;
    s.bytes_from_com = 4096;
    s.bytes_to_com = 17;
    s.clients = clients;
    s.client_count = count;
    s.cut_behind = 2;
    return s;
}

// Formats into a buffer of the documented size. A failure gives an empty string; a test that needs
// the error code takes it through result.
std::string format(const G_STATUS& s, int* result = nullptr) {
    std::vector<char> out(G_STATUS_REPLY_MAX);
    int n = status_format(s, out.data(), out.size());
    if (result != nullptr) *result = n;
    // The text is taken by its returned length, with no terminator expected. The sign is tested
    // first, as a negative code cast to size_t would be a huge length.
    return n < 0 ? std::string() : std::string(out.data(), size_t(n));
}

// Python's json module reads the text as one object (strict: no stray
// control characters, no invalid UTF-8) and answers with a fact about it.
std::string python_reads(const std::string& text, const char* expr) {
    char path[] = "/tmp/status_msg_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    std::string answer = ok ? "" : "write failed";
    if (ok) {
        // expr lands inside print( ) within a shell argument in single quotes, so it may hold
        // double quotes but no single ones. Several values parted by commas come back with blanks
        // between them. Errors are sent to the same pipe, so a failed test shows Python's own
        // message.
        std::string cmd = std::string(
                              "/usr/bin/python3 -c 'import json,sys; "
                              "d=json.loads(open(sys.argv[1],\"rb\").read().decode(\"utf-8\",\"strict\")); "
                              "print(") +
                          expr + ", end=\"\")' " + path + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t got;
        while (p != nullptr && (got = fread(buf, 1, sizeof buf, p)) > 0) answer.append(buf, got);
        // Invalid UTF-8 or JSON ends Python with a non-zero status; the prefix then keeps the
        // answer from matching what a test expects.
        if (p == nullptr || pclose(p) != 0) answer = "python failed: " + answer;
    }
    unlink(path);
    return answer;
}

TEST(StatusMsg, SmallPageExactly) {
    // The second client connected 61 seconds after SINCE, at 7 ms: 21:49:03 becomes 21:50:04.007,
    // with the milliseconds padded to three digits. The third has the largest 64-bit count, which
    // must come out in full and unsigned. Slots 1, 2 and 5 show that the number comes from the
    // client, not from its place in the array.
    const G_STATUS_CLIENT clients[] = {
        {1, STATUS_CLIENT_WS, "127.0.0.1:40112", true, SINCE, 17, 4096, false},
        {2, STATUS_CLIENT_TELNETS, "[::1]:40200", false, {SINCE.tv_sec + 61, 7000000}, 0, 4096, true},
        {5, STATUS_CLIENT_UDP, "192.0.2.7:9", false, {0, 0}, 18446744073709551615ull, 0, false},
    };
    EXPECT_EQ(format(small_status(clients, 3)),
              "{\"version\":\"1.0.0\",\"com\":{\"path\":\"/dev/ttyUSB0\",\"kind\":\"serial\","
              "\"settings\":{\"speed\":115200,\"data\":8,\"parity\":\"none\",\"stop\":\"1\",\"flow\":\"none\"},"
              "\"state\":\"open\"},\"uptime_s\":12,\"bytes_from_com\":4096,\"bytes_to_com\":17,\"clients\":["
              "{\"slot\":1,\"kind\":\"WS\",\"peer\":\"127.0.0.1:40112\",\"role\":\"rw\","
              "\"since\":\"2026-12-18T21:49:03.512Z\",\"bytes_in\":17,\"bytes_out\":4096,\"suspended\":false},"
              "{\"slot\":2,\"kind\":\"TELNETS\",\"peer\":\"[::1]:40200\",\"role\":\"ro\","
              "\"since\":\"2026-12-18T21:50:04.007Z\",\"bytes_in\":0,\"bytes_out\":4096,\"suspended\":true},"
              "{\"slot\":5,\"kind\":\"UDP\",\"peer\":\"192.0.2.7:9\",\"role\":\"ro\","
              "\"since\":\"1970-01-01T00:00:00.000Z\",\"bytes_in\":18446744073709551615,\"bytes_out\":0,"
              "\"suspended\":false}],\"cut_behind\":2}");

    // A FIFO pair that is gone, no clients, no version, every other name.
    G_STATUS fifo = small_status(nullptr, 0);
    // A null version is written as an empty string; the key stays.
    fifo.version = nullptr;
    fifo.com = {"/tmp/board", false, line_of(9600, 7, PARITY_SPACE, STOP_1_5, FLOW_XONXOFF), false};
    EXPECT_EQ(format(fifo),
              "{\"version\":\"\",\"com\":{\"path\":\"/tmp/board\",\"kind\":\"fifo\","
              "\"settings\":{\"speed\":9600,\"data\":7,\"parity\":\"space\",\"stop\":\"1.5\",\"flow\":\"xonxoff\"},"
              "\"state\":\"gone\"},\"uptime_s\":12,\"bytes_from_com\":4096,\"bytes_to_com\":17,\"clients\":[],"
              "\"cut_behind\":2}");
}

TEST(StatusMsg, KindNames) {
    const std::pair<G_STATUS_CLIENT_KIND_E, const char*> table[] = {
        {STATUS_CLIENT_RAW, "RAW"}, {STATUS_CLIENT_TLS, "TLS"},       {STATUS_CLIENT_WS, "WS"},
        {STATUS_CLIENT_WSS, "WSS"}, {STATUS_CLIENT_TELNET, "TELNET"}, {STATUS_CLIENT_TELNETS, "TELNETS"},
        {STATUS_CLIENT_UDP, "UDP"}, {STATUS_CLIENT_MODBUS, "MODBUS"}, {STATUS_CLIENT_MODBUSS, "MODBUSS"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    for (const auto& [kind, name] : table) EXPECT_STREQ(status_kind_name(kind), name);
}

// Texts come from the command line and the network's view of a peer: what
// JSON cannot hold as it is gets escaped, what is not UTF-8 becomes U+FFFD.
TEST(StatusMsg, TextsAreEscaped) {
    // out is the JSON string with its quotes. Invalid input gives one U+FFFD per byte refused: the
    // three bytes of a surrogate give three. In "\xc3(" the broken lead byte is replaced and the
    // "(" after it survives.
    const struct {
        const char* in;
        const char* out;
    } table[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // kept
        {"\xff", "\"\\ufffd\""},
        {"\xc3", "\"\\ufffd\""},                                   // cut short at the end
        {"\xc3(", "\"\\ufffd(\""},                                 // cut short by ASCII
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
    };
    for (const auto& row : table) {
        G_STATUS s = small_status(nullptr, 0);
        s.com.path = row.in;
        std::string page = format(s);
        // The closing quote in row.out and the comma fix the end of the text, so extra characters
        // behind it would be noticed.
        std::string want = std::string("\"path\":") + row.out + ",";
        EXPECT_NE(page.find(want), std::string::npos) << "for " << testing::PrintToString(row.in) << ": " << page;
        // The length is just something to print; what counts is that the whole page decodes and
        // parses.
        EXPECT_EQ(python_reads(page, "len(d[\"com\"][\"path\"]) > 0"), "True") << page;
    }
    // The same in a peer and the version.
    const G_STATUS_CLIENT odd = {3, STATUS_CLIENT_RAW, "x\"\xfe", true, SINCE, 0, 0, false};
    // s points to odd, which therefore has to live until format() has run.
    G_STATUS s = small_status(&odd, 1);
    s.version = "1\n";
    std::string page = format(s);
    EXPECT_NE(page.find("\"peer\":\"x\\\"\\ufffd\""), std::string::npos) << page;
    EXPECT_NE(page.find("\"version\":\"1\\n\""), std::string::npos) << page;
}

TEST(StatusMsg, OneByteShortIsNoSpace) {
    // The second peer holds a two-byte character that is kept and a control byte that grows to
    // six, so the sizes below cover both ways of writing a text.
    const G_STATUS_CLIENT clients[] = {
        {1, STATUS_CLIENT_WSS, "127.0.0.1:1", true, SINCE, 1, 2, false},
        {2, STATUS_CLIENT_RAW, "caf\xc3\xa9\x01", true, SINCE, 3, 4, false},
    };
    const G_STATUS s = small_status(clients, 2);
    const std::string page = format(s);
    // With an empty page the subtractions below would wrap around.
    ASSERT_FALSE(page.empty());
    std::vector<char> out(page.size());
    // A buffer of exactly the page's size is enough, so no room for a terminating NUL may be asked
    // for.
    EXPECT_EQ(status_format(s, out.data(), out.size()), int(page.size()));
    EXPECT_EQ(std::string(out.data(), out.size()), page);
    // From one byte short down to no room at all, the answer is the error and not the length of a
    // cut page.
    for (uint64_t short_by : {uint64_t(1), uint64_t(7), uint64_t(page.size())})
        EXPECT_EQ(status_format(s, out.data(), page.size() - short_by), -ENOSPC) << short_by;
}

TEST(StatusMsg, TextsPastTheirBoundsAndTooManyClients) {
    // The bound is inclusive: a peer of G_STATUS_PEER_MAX bytes passes, one byte more is -EINVAL.
    const std::string peer_max(G_STATUS_PEER_MAX, 'p');
    const std::string peer_long(G_STATUS_PEER_MAX + 1, 'p');
    const std::string path_long(G_STATUS_PATH_MAX + 1, 'a');
    const std::string version_long(G_STATUS_VERSION_MAX + 1, 'v');
    int r = 0;

    G_STATUS_CLIENT c = {1, STATUS_CLIENT_RAW, peer_max.c_str(), true, SINCE, 0, 0, false};
    G_STATUS s = small_status(&c, 1);
    format(s, &r);
    EXPECT_GT(r, 0);
    // s points to c, so this changes the page's input without building s again.
    c.peer = peer_long.c_str();
    format(s, &r);
    EXPECT_EQ(r, -EINVAL);

    // Built afresh before each further case, so that one fault alone can cause the error.
    s = small_status(nullptr, 0);
    s.com.path = path_long.c_str();
    format(s, &r);
    EXPECT_EQ(r, -EINVAL);
    s = small_status(nullptr, 0);
    s.version = version_long.c_str();
    format(s, &r);
    EXPECT_EQ(r, -EINVAL);

    // The clients are valid and really there, so it is their number that is refused.
    std::vector<G_STATUS_CLIENT> many(G_STATUS_CLIENTS_MAX + 1,
                                      {1, STATUS_CLIENT_RAW, "a:1", true, SINCE, 0, 0, false});
    s = small_status(many.data(), uint32_t(many.size()));
    format(s, &r);
    EXPECT_EQ(r, -EINVAL);
    // A count with no array behind it must be refused before a client is read.
    s = small_status(nullptr, 1);
    format(s, &r);
    EXPECT_EQ(r, -EINVAL);
}

// The largest page: every text at its bound in bytes that each grow to
// six (a user name too), every number at its widest, 31 clients. It fits the documented room
// and is still JSON with all its clients.
TEST(StatusMsg, LargestPageFitsTheDocumentedRoom) {
    const std::string version(G_STATUS_VERSION_MAX, '\x01');
    const std::string path(G_STATUS_PATH_MAX, '\xff');
    const std::string peer(G_STATUS_PEER_MAX, '\x1f');
    std::vector<G_STATUS_CLIENT> clients;
    // The widest values: ten digits for a 32-bit number, twenty for a 64-bit one, the last
    // millisecond of the year 9999, and "false", which is longer than "true". The last member is
    // the user name.
    for (uint32_t i = 0; i < G_STATUS_CLIENTS_MAX; ++i)
        clients.push_back({0xFFFFFFFFu,
                           STATUS_CLIENT_TELNETS,
                           peer.c_str(),
                           false,
                           {253402300799, 999000000},
                           ~uint64_t(0),
                           ~uint64_t(0),
                           false,
                           peer.c_str()});
    G_STATUS s{};
    s.version = version.c_str();
    s.com = {path.c_str(), true, line_of(0xFFFFFFFFu, 255, PARITY_SPACE, STOP_1_5, FLOW_HARDWARE), true};
    s.uptime_s = s.bytes_from_com = s.bytes_to_com = s.cut_behind = ~uint64_t(0);
    // These flags bring the frame counts and the gateway's object onto the page; without them the
    // largest page would not be reached.
    s.b_pack = s.b_modbus = true;
    s.frames = s.bad_crc = s.mb_requests = s.mb_replies = s.mb_timeouts = s.mb_exceptions = ~uint64_t(0);
    s.clients = clients.data();
    s.client_count = uint32_t(clients.size());
    std::vector<G_STATUS_MASTER> masters;
    for (uint32_t i = 0; i < G_STATUS_MASTERS_MAX; ++i)
        masters.push_back({0xFFFFFFFFu, clients[0], ~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0)});
    // The masters were copied from a TELNETS client; they get the gateway's own kind, whose name
    // is just as long.
    for (G_STATUS_MASTER& m : masters) m.client.kind = STATUS_CLIENT_MODBUSS;
    s.masters = masters.data();
    s.master_count = uint32_t(masters.size());
    const std::string broker(G_STATUS_BROKER_MAX, '\x02');
    // The page borrows this object and the broker text, so both stay local to the test until
    // format() is done.
    const G_STATUS_MQTT mqtt{broker.c_str(), "connecting", ~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint64_t(0)};
    s.mqtt = &mqtt;
    int r = 0;
    const std::string page = format(s, &r);
    ASSERT_GT(r, 0) << r;
    EXPECT_LE(uint64_t(r), G_STATUS_REPLY_MAX);
    // The bound is not far above what the worst case takes.
    EXPECT_GT(uint64_t(r) + 2048, G_STATUS_REPLY_MAX) << r;
    // Python counts characters after undoing the escapes, so each six-byte escape is one again:
    // 4096 for the path, 72 for a user, 300 for the broker. Indexes 30 and 15 are the last client
    // and the last master. The expected text holds the limits as numbers and has to change along
    // with them.
    EXPECT_EQ(python_reads(page,
                           "len(d[\"clients\"]), d[\"clients\"][30][\"since\"], len(d[\"com\"][\"path\"]), "
                           "len(d[\"clients\"][0][\"user\"]), len(d[\"mqtt\"][\"broker\"]), "
                           "len(d[\"modbus\"][\"masters\"]), len(d[\"modbus\"][\"masters\"][15][\"user\"])"),
              "31 9999-12-31T23:59:59.999Z 4096 72 300 16 72");
}

// Python reads the small page back with the values as given.
TEST(StatusMsg, PythonReadsTheFields) {
    const G_STATUS_CLIENT clients[] = {
        {1, STATUS_CLIENT_WS, "127.0.0.1:40112", true, SINCE, 17, 4096, false},
        {2, STATUS_CLIENT_TLS, "[::1]:40200", false, SINCE, 5, 6, true},
        {3, STATUS_CLIENT_TELNET, "10.0.0.1:23", true, SINCE, 7, 8, false},
    };
    const std::string page = format(small_status(clients, 3));
    // The expected text is in Python's notation: True and False, and strings in single quotes.
    EXPECT_EQ(python_reads(page,
                           "d[\"com\"][\"settings\"][\"speed\"], d[\"com\"][\"state\"], "
                           "[(c[\"slot\"], c[\"kind\"], c[\"role\"], c[\"suspended\"]) for c in d[\"clients\"]], "
                           "d[\"cut_behind\"]"),
              "115200 open [(1, 'WS', 'rw', False), (2, 'TLS', 'ro', True), (3, 'TELNET', 'rw', False)] 2");
    // No MQTT object was given, so the key is missing altogether, not null.
    EXPECT_EQ(page.find("\"mqtt\""), std::string::npos) << page;
    // With the MQTT front-end: its own object behind the counters.
    G_STATUS s = small_status(clients, 3);
    const G_STATUS_MQTT mqtt{"mqtt://[::1]:1883", "away", 10, 20, 30, 40};
    s.mqtt = &mqtt;
    // Python keeps the order in which the keys were read, so this also fixes their order on the
    // page. The gateway check further down sorts them first and does not.
    EXPECT_EQ(python_reads(format(s), "d[\"mqtt\"]"),
              "{'broker': 'mqtt://[::1]:1883', 'state': 'away', 'published': 10, 'not_published': 20, 'received': 30, "
              "'refused': 40}");
    // Frame and gateway counts only where they exist.
    EXPECT_EQ(python_reads(page, "\"frames\" in d, \"modbus\" in d"), "False False");
    // No masters are set here, so the gateway's object must show an empty list, not leave the key
    // out.
    G_STATUS f = small_status(nullptr, 0);
    f.b_pack = f.b_modbus = true;
    f.frames = 9;
    f.bad_crc = 2;
    f.mb_requests = 5;
    f.mb_replies = 3;
    f.mb_timeouts = 1;
    f.mb_exceptions = 4;
    EXPECT_EQ(python_reads(format(f), "d[\"frames\"], d[\"bad_crc\"], sorted(d[\"modbus\"].items())"),
              "9 2 [('exceptions', 4), ('masters', []), ('replies', 3), ('requests', 5), ('timeouts', 1)]");
    // Each master with its own counts; a user only where a certificate named one.
    const G_STATUS_MASTER masters[] = {
        {0, {0, STATUS_CLIENT_MODBUS, "127.0.0.1:40114", false, SINCE, 0, 0, false}, 7, 6, 1, 2},
        {3, {3, STATUS_CLIENT_MODBUSS, "[::1]:40116", true, SINCE, 0, 0, false, "alice"}, 1, 1, 0, 0},
    };
    f.masters = masters;
    f.master_count = 2;
    // The first master's initialiser stops before the user name, so its entry has no "user" key.
    // The numbers 0 and 3 come from the masters, not from their places in the array.
    EXPECT_EQ(python_reads(format(f), "d[\"modbus\"][\"masters\"]"),
              "[{'master': 0, 'kind': 'MODBUS', 'peer': '127.0.0.1:40114', 'role': 'ro', "
              "'since': '2026-12-18T21:49:03.512Z', 'requests': 7, 'replies': 6, 'timeouts': 1, 'exceptions': 2}, "
              "{'master': 3, 'kind': 'MODBUSS', 'peer': '[::1]:40116', 'role': 'rw', 'user': 'alice', "
              "'since': '2026-12-18T21:49:03.512Z', 'requests': 1, 'replies': 1, 'timeouts': 0, 'exceptions': 0}]");
    // The array still has two masters, so the count has to be refused before the entries are read.
    f.master_count = G_STATUS_MASTERS_MAX + 1;
    int r = 0;
    format(f, &r);
    EXPECT_EQ(r, -EINVAL);
}

}  // namespace
