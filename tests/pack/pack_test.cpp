// The packer on buffers with a made-up clock: rules as the command line
// gives them, frames cut by each rule, and Modbus RTU frames by their gap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/pack.h"

namespace {

struct PARSE_CASE {
    const char* text;
    bool ok;
    const char* why;  // the start of the refusal
};

TEST(Pack, ParsesRulesAndNamesWhatIsWrong) {
    // Limits are tried on both sides: max=65536 passes while max=0 and max=65537 are refused.
    // Unknown rules are gathered into one message, so fast and slow=1 are named together, and the
    // doubled comma in idle=20ms,,max=4 counts as an empty rule.
    const PARSE_CASE cases[] = {
        {"idle=20ms", true, ""},
        {"idle=3.5ch", true, ""},
        {"delim=0d0a,delim-mode=strip", true, ""},
        {"delim=0D,delim-mode=+2,max=1024", true, ""},
        {"modbus", true, ""},
        {"max=65536", true, ""},
        {"off", true, ""},
        {"max=0", false, "max=0 is not a length (1..65536)"},
        {"max=65537", false, "max=65537 is not a length"},
        {"idle=20", false, "idle=20 is not a time"},
        {"idle=ms", false, "idle=ms is not a time"},
        {"idle=0ms", false, "idle=0ms is not a time"},
        {"delim=0d0a0b", false, "delim=0d0a0b is not one or two hex bytes"},
        {"delim=zz", false, "delim=zz is not one"},
        {"delim-mode=+3,delim=0a", false, "delim-mode=+3 is not keep"},
        {"delim-mode=strip", false, "delim-mode without delim"},
        {"idle=20ms,fast,slow=1", false, "unknown rules fast, slow=1"},
        {"modbus,rtu", false, "unknown rule rtu"},
        {"idle=20ms,,max=4", false, "unknown rule (empty)"},
    };
    for (const PARSE_CASE& c : cases) {
        G_PACK_RULES r;
        char why[128];
        const int rc = pack_parse(c.text, r, why, sizeof(why));
        EXPECT_EQ(rc == 0, c.ok) << c.text << ": " << why;
        // An accepted rule has an empty c.why, which matches at position 0 of any text. The buffer
        // starts uninitialised, so pack_parse must leave a terminated string in it on success too.
        EXPECT_EQ(std::string(why).rfind(c.why, 0), 0u) << c.text << ": " << why;
        if (rc == 0) {
            EXPECT_EQ(r.b_on, std::string(c.text) != "off") << c.text;
        }
    }
    G_PACK_RULES r;
    char why[64];
    ASSERT_EQ(pack_parse("delim=0d0a,delim-mode=+1,idle=2.25ch,max=9", r, why, sizeof(why)), 0);
    EXPECT_EQ(r.delim_n, 2);
    EXPECT_EQ(r.delim[0], 0x0d);
    EXPECT_EQ(r.delim[1], 0x0a);
    EXPECT_EQ(r.delim_mode, DELIM_PLUS1);
    // Idle time in characters is kept in thousandths, so 2.25ch becomes 2250 without floating
    // point in the rules.
    EXPECT_EQ(r.idle_mch, 2250u);
    EXPECT_EQ(r.max, 9u);
}

TEST(Pack, IdleFollowsTheLine) {
    // 8N1 is 10 bits, 8E1 11.
    EXPECT_EQ(pack_char_us(9600, 8, false, 10), 1042u);
    EXPECT_EQ(pack_char_us(9600, 8, true, 10), 1146u);
    // The last argument is the stop bits in tenths, so 20 means two and the character has 1 + 8 +
    // 2 = 11 bits. 11 / 115200 s is 95.49 us and the result is 96: the time is rounded up, not to
    // the nearest.
    EXPECT_EQ(pack_char_us(115200, 8, false, 20), 96u);
    G_PACK_RULES modbus;
    modbus.b_modbus = true;
    // The Modbus gap is 3.5 characters: 3.5 * 1146 = 4011 us here. At 19200 bit/s a character is
    // 521 us, and 1823.5 is rounded up to 1824.
    EXPECT_EQ(pack_idle_us(modbus, 9600, pack_char_us(9600, 8, true, 10)), 4011u);
    EXPECT_EQ(pack_idle_us(modbus, 19200, pack_char_us(19200, 8, false, 10)), 1824u);
    // Above 19200 bit/s the gap is fixed.
    EXPECT_EQ(pack_idle_us(modbus, 38400, pack_char_us(38400, 8, false, 10)), 1750u);
    EXPECT_EQ(pack_idle_us(modbus, 115200, pack_char_us(115200, 8, false, 10)), 1750u);
    G_PACK_RULES ch;
    ch.idle_mch = 2000;
    EXPECT_EQ(pack_idle_us(ch, 9600, 1042), 2084u);
    G_PACK_RULES ms;
    // A gap given as a time does not depend on the speed or the character length.
    ms.idle_us = 20000;
    EXPECT_EQ(pack_idle_us(ms, 9600, 1042), 20000u);
}

TEST(Pack, ModbusCrcKnownFrames) {
    const std::vector<uint8_t> a = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    const std::vector<uint8_t> b = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    // The CRC goes on the wire low byte first, so the value 0xCDC5 matches the trailing bytes C5
    // CD.
    EXPECT_EQ(modbus_crc(a.data(), 6), 0xCDC5);
    EXPECT_TRUE(modbus_crc_ok(a.data(), a.size()));
    EXPECT_TRUE(modbus_crc_ok(b.data(), b.size()));
    std::vector<uint8_t> c = b;
    c[3] ^= 0x01;
    EXPECT_FALSE(modbus_crc_ok(c.data(), c.size()));
    // Two bytes are no more than a CRC with no data before it, and must be refused.
    EXPECT_FALSE(modbus_crc_ok(a.data(), 2));
}

// Feeds pieces at given times, expiring the idle rule before each; the
// frames that come out, in order, "!" marking a bad CRC.
struct PIECE {
    std::string bytes;
    int64_t at_us;
};

// Plays the part of the caller's read loop, with time passed in by hand. Bytes still pending when
// end_us has not reached their idle gap are not in the result, so a case can also show that
// nothing was cut.
std::vector<std::string> run(const char* rules, uint32_t idle_us, const std::vector<PIECE>& pieces, int64_t end_us) {
    G_PACK_RULES r;
    char why[64];
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(pack_parse(rules, r, why, sizeof(why)), 0) << why;
    G_PACKER pk;
    pk.init(r);
    pk.set_idle_us(idle_us);
    std::vector<std::string> out;
    auto take = [&] {
        // The bytes are copied into a string before next() moves the packer on.
        out.push_back(std::string(reinterpret_cast<const char*>(pk.frame()), pk.frame_size()) +
                      (pk.frame_bad_crc() ? "!" : ""));
        pk.next();
    };
    for (const PIECE& p : pieces) {
        // The gap before a piece must be judged before its bytes are fed, or they would join a
        // frame that has already ended.
        if (pk.expire(p.at_us)) take();
        const auto* b = reinterpret_cast<const uint8_t*>(p.bytes.data());
        size_t left = p.bytes.size();
        while (left > 0) {
            // feed may take only part of the piece, as when a frame ends inside it. The finished
            // frame is taken before the rest is offered, and the loop ends only because feed keeps
            // consuming bytes.
            const size_t used = pk.feed(b, left, p.at_us);
            b += used;
            left -= used;
            if (pk.ready()) take();
        }
    }
    if (pk.expire(end_us)) take();
    return out;
}

using FRAMES = std::vector<std::string>;

TEST(Pack, EachRuleEndsFrames) {
    struct CASE {
        const char* rules;
        std::vector<PIECE> in;
        FRAMES want;
    } const cases[] = {
        {"delim=0d0a", {{"ab\r\ncd\r", 0}, {"\nef", 10}}, {"ab\r\n", "cd\r\n"}},
        {"delim=0d0a,delim-mode=strip", {{"ab\r\n\r\ncd\r\n", 0}}, {"ab", "cd"}},
        {"delim=0d0a,delim-mode=+1", {{"ab\r\nXcd\r", 0}, {"\nYZ", 5}}, {"ab\r\nX", "cd\r\nY"}},
        {"delim=0a,delim-mode=+2", {{"a\nXYb\n", 0}, {"Z", 3}, {"W", 4}}, {"a\nXY", "b\nZW"}},
        // The delimiter's bytes are not searched for in the checksum after it.
        {"delim=0a,delim-mode=+1", {{"a\n\nb\n", 0}, {"c", 1}}, {"a\n\n", "b\nc"}},
        {"max=3", {{"abcdefg", 0}}, {"abc", "def"}},
        {"max=3,delim=2c", {{"a,bcdef,", 0}}, {"a,", "bcd", "ef,"}},
        // Without another rule nothing pending is cut by the idle clock.
        {"delim=2c", {{"ab", 0}}, {}},
    };
    // An idle time of 0 is passed with an end a full second later, so leftovers such as "ef" in
    // the first case must stay pending. That case also splits the delimiter over two pieces: "\r"
    // ends one and "\n" starts the next.
    for (const CASE& c : cases) EXPECT_EQ(run(c.rules, 0, c.in, 1000000), c.want) << c.rules;
}

TEST(Pack, IdleGapEndsFramesOnlyWhenItRunsOut) {
    // 20 ms: bytes 19.999 ms apart join, 20 ms apart split.
    const FRAMES got = run("idle=20ms", 20000, {{"ab", 0}, {"cd", 19999}, {"ef", 39999}, {"g", 100000}}, 100001);
    EXPECT_EQ(got, (FRAMES{"abcd", "ef"}));
    // Same input with a later end: 120000 is exactly 20000 us after "g", so it comes out, while at
    // 100001 only 1 us had passed.
    const FRAMES last = run("idle=20ms", 20000, {{"ab", 0}, {"cd", 19999}, {"ef", 39999}, {"g", 100000}}, 120000);
    EXPECT_EQ(last, (FRAMES{"abcd", "ef", "g"}));
}

std::string rtu(std::string body) {
    const uint16_t c = modbus_crc(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    body += char(c & 0xFF);
    body += char(c >> 8);
    return body;
}

TEST(Pack, ModbusFramesByTheirGapWithTheirCrc) {
    // 115200 bit/s: 1750 us; a character is 87 us.
    const std::string a = rtu(std::string("\x01\x03\x00\x00\x00\x0a", 6));
    // 0x14 is the count of the 20 data bytes that follow. The explicit length 3 keeps the
    // literal's size independent of any zero byte, which the other frames do contain.
    const std::string b = rtu(std::string("\x01\x03\x14", 3) + std::string(20, '\x55'));
    std::string bad = rtu(std::string("\x02\x06\x00\x01\x00\x03", 6));
    // The bit is flipped after rtu() has added the CRC, so the frame keeps its length and fails
    // only the check.
    bad[3] ^= 0x40;
    const FRAMES got = run("modbus", 1750,
                           {{a.substr(0, 3), 0},
                            {a.substr(3), 1749},  // 1749 us inside a frame
                            {b.substr(0, 10), 3500},
                            {b.substr(10), 5000},  // 1751 us after a
                            {bad, 6751},           // 1751 us after b
                            {std::string("\x07", 1), 20000}},
                           30000);
    // The lone 0x07 is too short to carry a CRC, yet it is still delivered as a frame and marked
    // bad, not dropped.
    EXPECT_EQ(got, (FRAMES{a, b, bad + "!", "\x07!"}));
}

}  // namespace
