// The receive parser against a table of raw client frames, grouped like the
// Autobahn suite's cases. Every row runs whole, cut at every byte boundary
// (short rows), byte by byte and in random receive splits: the outcome must
// not depend on where the receives end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "websocket/ws_parser.h"

namespace {

// Replays hand-built client frames through G_WS_PARSER and compares the events that come out with
// expected results. Rows travel from rows() through check_all_splits, which chooses the cut
// offsets, to check and run; run feeds a fresh parser for each replay and gathers its output in a
// RESULT. Further tests call step directly for what the table leaves out: calls after the end,
// reuse after reset, and a length beyond 32 bits. The last test compares the outgoing frame
// builders with literal bytes. Masked frames all use this one key.
const unsigned char KEY[4] = {0x37, 0xFA, 0x21, 0x3D};

// A client frame: b0 is FIN/RSV/opcode; masked unless told otherwise.
std::string frame(uint8_t b0, const std::string& payload, bool masked = true) {
    std::string f(1, static_cast<char>(b0));
    const uint64_t n = payload.size();
    const char m = masked ? static_cast<char>(0x80) : 0;
    // The second byte holds lengths up to 125 itself; 126 and 127 announce a 16-bit or 64-bit
    // big-endian length. A masked payload of 126 bytes gives FE 00 7E, one of 65536 gives FF 00 00
    // 00 00 00 01 00 00.
    if (n <= 125) {
        f += static_cast<char>(m | static_cast<char>(n));
    } else if (n <= 65535) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(m | 127);
        for (int i = 0; i < 8; i++) f += static_cast<char>(n >> (56 - 8 * i));
    }
    if (!masked) return f + payload;
    f.append(reinterpret_cast<const char*>(KEY), 4);
    // Masking is an XOR with the key byte at the payload position modulo 4, so applying it again
    // restores the text. The position starts at 0 in every frame, fragments included.
    for (uint64_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ KEY[i & 3]);
    return f;
}

std::string text(const std::string& s, bool fin = true) { return frame(fin ? 0x81 : 0x01, s); }
std::string binary(const std::string& s, bool fin = true) { return frame(fin ? 0x82 : 0x02, s); }
std::string cont(const std::string& s, bool fin = true) { return frame(fin ? 0x80 : 0x00, s); }
std::string ping(const std::string& s) { return frame(0x89, s); }
std::string pong(const std::string& s) { return frame(0x8A, s); }
// A negative code leaves the status out, so with the default reason the body is empty. Otherwise
// the code comes first, high byte first: 1000 becomes 03 E8.
std::string close_frame(int code, const std::string& reason = "") {
    if (code < 0) return frame(0x88, reason);
    return frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + reason);
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string bytes_of(size_t n, unsigned seed) {
    std::string s(n, 0);
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}
struct RESULT {
    std::string com;                 // every WS_DATA byte, in order
    std::vector<std::string> pings;  // payloads of WS_PING
    int pongs = 0;
    // Doubles as the stop condition of both loops in run: as long as it is WS_NEED_MORE the
    // connection is open and feeding goes on.
    G_WS_EVENT_E end = WS_NEED_MORE;  // WS_CLOSE or WS_FAIL when the connection ends
    uint16_t code = 0;
};

// Feeds the chunks between the cut offsets, each in a buffer of its exact
// size, with the caller's loop.
RESULT run(const std::string& in, const std::vector<size_t>& cuts, uint32_t version) {
    G_WS_PARSER parser;
    parser.reset(version);
    RESULT r;
    size_t from = 0;
    // There is one chunk more than there are cuts, the last one reaching to the end of the input.
    // Cuts must be ascending and within the input: {3} on 18 bytes gives [0,3) and [3,18), and no
    // cuts give a single chunk.
    for (size_t c = 0; c <= cuts.size() && r.end == WS_NEED_MORE; c++) {
        const size_t to = c < cuts.size() ? cuts[c] : in.size();
        // The buffer lives for one chunk only, so the parser has to keep an unfinished header or
        // control payload itself, and a piece must be copied out before the next receive.
        std::vector<char> buf(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(to));
        from = to;
        const uint64_t n = buf.size();
        for (uint64_t off = 0; off < n;) {
            G_WS_PIECE piece;
            const uint64_t used = parser.step(buf.data() + off, n - off, piece);
            EXPECT_GT(used, 0u);
            EXPECT_LE(used, n - off);
            // The EXPECT lines above record a failure but do not stop. Without this return, 0
            // would loop forever and too large a value would carry off past the end of the buffer.
            if (used == 0 || used > n - off) return r;
            switch (piece.event) {
            case WS_DATA:
                EXPECT_GT(piece.n, 0u) << "empty frames yield nothing";
                EXPECT_GE(piece.p, buf.data() + off);  // in place, within what was consumed
                EXPECT_LE(piece.p + piece.n, buf.data() + off + used);
                // A frame cut by a receive arrives as several pieces. Joining them makes the
                // result comparable whatever the cuts were.
                r.com.append(piece.p, piece.n);
                break;
            // Each event adds one entry, so a ping cut in the middle of its payload must still be
            // reported once, with the payload complete.
            case WS_PING: r.pings.emplace_back(piece.p, piece.n); break;
            case WS_PONG: r.pongs++; break;
            case WS_CLOSE:
            case WS_FAIL:
                r.end = piece.event;
                r.code = piece.code;
                break;
            case WS_NEED_MORE: EXPECT_EQ(used, n - off) << "need-more leaves nothing unconsumed"; break;
            }
            off += used;
            // Leaves the rest of this chunk unfed, and the outer condition then drops the later
            // chunks. Thus a frame behind a close never reaches the parser in this loop.
            if (r.end != WS_NEED_MORE) break;
        }
    }
    return r;
}

// The defaults describe a version 13 connection that stays open without pings or pongs, so a plain
// row needs only its name, input and output. Initialisation is by position: a row that sets the
// version has to spell out every field before it.
struct ROW {
    const char* name;
    std::string in;
    // What reaches COM. A failing row: a prefix of this, which holds the
    // bytes before the offending one (pieces are handed out as they arrive, so
    // the start of a bad character may already be out).
    std::string com;
    G_WS_EVENT_E end = WS_NEED_MORE;  // WS_NEED_MORE: the connection stays
    uint16_t code = 0;
    std::vector<std::string> pings = {};
    int pongs = 0;
    uint32_t version = 13;
};

void check(const ROW& row, const std::vector<size_t>& cuts, const char* how) {
    const RESULT r = run(row.in, cuts, row.version);
    // Names the row, the kind of split and the number of cuts in each failure reported below.
    SCOPED_TRACE(std::string(row.name) + " / " + how + " / " + std::to_string(cuts.size()) + " cuts");
    EXPECT_EQ(r.end, row.end);
    EXPECT_EQ(r.code, row.code);
    if (row.end == WS_FAIL) {
        // Bytes of a failing receive may be withheld, never invented.
        EXPECT_EQ(row.com.compare(0, r.com.size(), r.com), 0);
    } else {
        // Comparing inside EXPECT_TRUE reports just the two sizes on a mismatch, instead of
        // printing binary payloads of up to 64 KiB.
        EXPECT_TRUE(r.com == row.com) << r.com.size() << " bytes, expected " << row.com.size();
        EXPECT_EQ(r.pings, row.pings);
        EXPECT_EQ(r.pongs, row.pongs);
    }
}

void check_all_splits(const ROW& row, unsigned seed) {
    const size_t n = row.in.size();
    check(row, {}, "whole");
    // Trying every single cut costs about n * n bytes. That is cheap for 400 bytes, but a
    // 65543-byte frame would mean over 4 billion.
    if (n <= 400)
        for (size_t k = 1; k < n; k++) check(row, {k}, "one cut");
    std::vector<size_t> every;
    for (size_t k = 1; k < n; k++) every.push_back(k);
    check(row, every, "byte by byte");
    std::mt19937 rng(seed);
    for (int round = 0; round < (n <= 400 ? 40 : 8); round++) {
        std::vector<size_t> cuts;
        // Walking the offsets upwards keeps the cuts sorted, as run requires. A short row is cut
        // at about one offset in four, a long one at one in 2000, which is some 33 cuts in 65543
        // bytes.
        for (size_t k = 1; k < n; k++)
            if (rng() % (n <= 400 ? 4 : 2000) == 0) cuts.push_back(k);
        check(row, cuts, "random");
    }
}

// The sizes sit on both sides of the two points where the length form changes: 125 and 126, 65535
// and 65536. B126 also serves as the control payload that is one byte too long.
const std::string B125 = bytes_of(125, 1), B126 = bytes_of(126, 2), B64K = bytes_of(65535, 3),
                  B64K1 = bytes_of(65536, 4);

// Inputs with zero bytes are built with an explicit length, because a plain literal would end at
// the first zero. Framing errors expect 1002, bad UTF-8 expects 1007. In the UTF-8 rows the output
// shows where the error is found: C0 is refused as a lead byte, so nothing is expected, whereas E0
// is a possible lead and fails only at the 80 behind it, so E0 may already be out.
std::vector<ROW> rows() {
    const std::string hello = "Hello, world";
    return {
        // Framing
        {"text", text(hello), hello},
        {"empty text", text(""), ""},
        {"binary 125", binary(B125), B125},
        {"binary 126", binary(B126), B126},
        {"binary 65535", binary(B64K), B64K},
        {"binary 65536 (64-bit length)", binary(B64K1), B64K1},
        {"several frames in one receive", text("ab") + binary("") + binary(B126) + text("cd"), "ab" + B126 + "cd"},
        {"unmasked client frame", frame(0x81, hello, false), "", WS_FAIL, 1002},
        {"64-bit length with its top bit", std::string("\x82\xFF\x80\0\0\0\0\0\0\x01", 10) + "abcd", "", WS_FAIL, 1002},
        // Ping and pong
        {"empty ping", ping(""), "", WS_NEED_MORE, 0, {""}},
        {"ping 125", ping(B125), "", WS_NEED_MORE, 0, {B125}},
        {"ping 126", ping(B126), "", WS_FAIL, 1002},
        {"ping not final", frame(0x09, "x"), "", WS_FAIL, 1002},
        {"pongs are absorbed", pong("") + pong("unsolicited") + text("a"), "a", WS_NEED_MORE, 0, {}, 2},
        {"ten pings then data",
         [] {
             std::string s;
             // Each ping carries its own digit, so a lost, repeated or reordered one shows up in
             // the comparison.
             for (int i = 0; i < 10; i++) s += ping(std::string(1, static_cast<char>('0' + i)));
             return s + text("x");
         }(),
         "x",
         WS_NEED_MORE,
         0,
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        // Reserved bits
        {"RSV1", text("a") + frame(0xC1, "b") + text("c"), "a", WS_FAIL, 1002},
        {"RSV2", frame(0xA1, "b"), "", WS_FAIL, 1002},
        {"RSV3", frame(0x91, "b"), "", WS_FAIL, 1002},
        {"RSV on a ping", frame(0xF9, ""), "", WS_FAIL, 1002},
        // Opcodes
        {"opcode 3", frame(0x83, ""), "", WS_FAIL, 1002},
        {"opcode 7", text("a") + frame(0x87, "x"), "a", WS_FAIL, 1002},
        {"opcode B", frame(0x8B, ""), "", WS_FAIL, 1002},
        {"opcode F", frame(0x8F, "x"), "", WS_FAIL, 1002},
        // Fragmentation
        {"three fragments", text("one ", false) + cont("two ", false) + cont("three"), "one two three"},
        {"empty fragments", text("", false) + cont("", false) + cont("x", false) + cont(""), "x"},
        {"pings between fragments",
         binary("a", false) + ping("p1") + cont("b", false) + ping("p2") + cont("c"),
         "abc",
         WS_NEED_MORE,
         0,
         {"p1", "p2"}},
        {"continuation first", cont("x"), "", WS_FAIL, 1002},
        {"continuation after a final frame", text("a") + cont("b"), "a", WS_FAIL, 1002},
        {"new message inside a fragmented one", text("a", false) + text("b"), "a", WS_FAIL, 1002},
        {"binary inside a fragmented text", text("a", false) + binary("b", false), "a", WS_FAIL, 1002},
        {"fragmented close", frame(0x08, "\x03\xE8"), "", WS_FAIL, 1002},
        {"close inside a fragmented message", text("a", false) + close_frame(1000), "a", WS_CLOSE, 1000},
        // UTF-8
        {"valid multi-byte text", text("κόσμε 21.5 °C 😀"), "κόσμε 21.5 °C 😀"},
        {"character split across fragments", text("21.5 \xC2", false) + cont("\xB0", false) + cont("C"), "21.5 °C"},
        {"4-byte character over three fragments", text("\xF0\x9F", false) + cont("\x98", false) + cont("\x80"),
         "\xF0\x9F\x98\x80"},
        {"invalid byte FE", text("ab\xFE"), "ab", WS_FAIL, 1007},
        {"stray continuation", text("a\x80"), "a", WS_FAIL, 1007},
        {"overlong C0 80", text("\xC0\x80"), "", WS_FAIL, 1007},
        {"overlong E0 80 80", text("\xE0\x80\x80"), "\xE0", WS_FAIL, 1007},
        {"surrogate ED A0 80", text("x\xED\xA0\x80"), "x\xED", WS_FAIL, 1007},
        {"beyond U+10FFFF", text("\xF4\x90\x80\x80"), "\xF4", WS_FAIL, 1007},
        {"F5 lead", text("\xF5\x80\x80\x80"), "", WS_FAIL, 1007},
        {"invalid in a later fragment", text("good ", false) + cont("bad \xFF"), "good bad ", WS_FAIL, 1007},
        {"message ends inside a character", text("ok\xE2\x82"), "ok\xE2\x82", WS_FAIL, 1007},
        {"empty final fragment ends inside a character", text("\xE2\x82", false) + cont(""), "\xE2\x82", WS_FAIL, 1007},
        {"binary is not checked", binary("\xFF\xC0\x80"), "\xFF\xC0\x80"},
        {"text after a binary message starts clean", binary("\xE2", true) + text("a"),
         "\xE2"
         "a"},
        // Close
        {"close without a body", close_frame(-1), "", WS_CLOSE, 1000},
        {"close 1000", close_frame(1000), "", WS_CLOSE, 1000},
        {"close 1001 with a reason", close_frame(1001, "going away"), "", WS_CLOSE, 1001},
        {"close 3000", close_frame(3000), "", WS_CLOSE, 3000},
        {"close 4999", close_frame(4999), "", WS_CLOSE, 4999},
        {"close with one byte", frame(0x88, "\x03"), "", WS_FAIL, 1002},
        {"close 0", close_frame(0), "", WS_FAIL, 1002},
        {"close 999", close_frame(999), "", WS_FAIL, 1002},
        {"close 1004", close_frame(1004), "", WS_FAIL, 1002},
        {"close 1005", close_frame(1005), "", WS_FAIL, 1002},
        {"close 1006", close_frame(1006), "", WS_FAIL, 1002},
        {"close 1015", close_frame(1015), "", WS_FAIL, 1002},
        {"close 2999", close_frame(2999), "", WS_FAIL, 1002},
        {"close 5000", close_frame(5000), "", WS_FAIL, 1002},
        {"close 65535", close_frame(65535), "", WS_FAIL, 1002},
        {"close reason not UTF-8", close_frame(1000, "\xCE\xBA\xE1\xBD"), "", WS_FAIL, 1007},
        {"close 126 bytes", frame(0x88, B126), "", WS_FAIL, 1002},
        {"nothing after a close", text("a") + close_frame(1000) + text("lost"), "a", WS_CLOSE, 1000},
        {"ping after a close is not answered", close_frame(1000) + ping("x"), "", WS_CLOSE, 1000},
        // The older draft framing
        {"old: one message", std::string("\0hello\xFF", 7), "hello", WS_NEED_MORE, 0, {}, 0, 8},
        {"old: two messages", std::string("\0ab\xFF\0cd\xFF", 8), "abcd", WS_NEED_MORE, 0, {}, 0, 8},
        {"old: the empty message ends it", std::string("\0a\xFF\0\xFF\0b\xFF", 8), "a", WS_CLOSE, 1000, {}, 0, 8},
        {"old: closing handshake", std::string("\0a\xFF\xFF\0", 5), "a", WS_CLOSE, 1000, {}, 0, 8},
        {"old: a message must start with 0x00",
         std::string("\0a\xFF"
                     "b",
                     4),
         "a",
         WS_FAIL,
         1002,
         {},
         0,
         8},
    };
}

TEST(Parser, ConformanceTableInEveryReceiveSplit) {
    unsigned seed = 0;
    // The seed goes up by one per row, starting at 1, so each row has its own random cuts and gets
    // the same ones on every run as long as its place in the table stays.
    for (const ROW& row : rows()) check_all_splits(row, ++seed);
}

TEST(Parser, FinishedParserRepeatsItsEnd) {
    G_WS_PARSER parser;
    parser.reset(13);
    std::string in = close_frame(1001) + text("more");
    G_WS_PIECE piece;
    const uint64_t used = parser.step(in.data(), in.size(), piece);
    EXPECT_EQ(piece.event, WS_CLOSE);
    // step must stop right behind the close frame, 2 + 4 + 2 = 8 bytes, although the next frame is
    // already in the buffer.
    EXPECT_EQ(used, close_frame(1001).size());
    std::string rest = in.substr(used);
    // Once finished, the parser takes all it is given and reports the same end and code again, so
    // a loop that advances by the returned count still terminates.
    EXPECT_EQ(parser.step(rest.data(), rest.size(), piece), rest.size());
    EXPECT_EQ(piece.event, WS_CLOSE);
    EXPECT_EQ(piece.code, 1001);
    // A reset starts the next connection clean.
    parser.reset(13);
    std::string next = text("ok");
    EXPECT_EQ(parser.step(next.data(), next.size(), piece), next.size());
    EXPECT_EQ(piece.event, WS_DATA);
    EXPECT_EQ(std::string(piece.p, piece.n), "ok");
}

// A 64-bit length far beyond any buffer is streamed: pieces come as the
// bytes arrive, and the frame after it is parsed where it starts.
TEST(Parser, HugeFrameIsStreamed) {
    // The value does not fit 32 bits. Cut down to 32 bits it would be 5, and the first chunk below
    // would yield a 5-byte piece instead of a full one.
    const uint64_t length = (uint64_t{1} << 33) + 5;  // 8 GiB and a bit
    std::string header("\x82\xFF", 2);
    for (int i = 0; i < 8; i++) header += static_cast<char>(length >> (56 - 8 * i));
    header.append(reinterpret_cast<const char*>(KEY), 4);
    G_WS_PARSER parser;
    parser.reset(13);
    G_WS_PIECE piece;
    // The header alone is consumed completely, but with no payload byte yet there is no piece to
    // hand out.
    EXPECT_EQ(parser.step(header.data(), header.size(), piece), header.size());
    EXPECT_EQ(piece.event, WS_NEED_MORE);

    // Feeding 8 GiB is too slow for a unit test; a few chunks show the
    // streaming and the key position carried across receives.
    std::vector<char> chunk(65537);
    uint64_t fed = 0;
    for (int i = 0; i < 5; i++) {
        // The key position follows the total fed so far. A chunk of 65537 bytes leaves a remainder
        // of 1, so the five chunks start at key positions 0, 1, 2, 3 and 0; a parser restarting at
        // 0 on each receive would garble the second.
        for (size_t k = 0; k < chunk.size(); k++) chunk[k] = static_cast<char>('z' ^ KEY[(fed + k) & 3]);
        EXPECT_EQ(parser.step(chunk.data(), chunk.size(), piece), chunk.size());
        // These two must stop the test, since the next line reads piece.p and piece.n, which
        // describe payload only for WS_DATA.
        ASSERT_EQ(piece.event, WS_DATA);
        ASSERT_EQ(piece.n, chunk.size());
        EXPECT_EQ(std::string(piece.p, piece.n), std::string(chunk.size(), 'z'));
        fed += chunk.size();
    }
}

// Server frames are not masked, so the second byte is the bare length or marker. The 2^40 + 0x0102
// case yields length bytes 00 00 01 00 00 00 01 02, which exposes swapped or dropped bytes.
TEST(Builders, FrameHeaderSizesAndBigEndianLengths) {
    struct {
        uint64_t n;
        std::string header;
    } const cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7D"},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, "\x81\x7E\xFF\xFF"},
        {65536, std::string("\x81\x7F\0\0\0\0\0\x01\0\0", 10)},
        {(uint64_t{1} << 40) + 0x0102, std::string("\x81\x7F\0\0\x01\0\0\0\x01\x02", 10)},
    };
    for (const auto& c : cases) {
        // The longest header is 2 bytes plus a 64-bit length, which makes 10.
        char out[10];
        const unsigned n = ws_frame_header(out, 1, c.n);
        EXPECT_EQ(std::string(out, n), c.header) << c.n;
    }
    char out[10];
    ws_frame_header(out, 2, 5);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x82u);
    EXPECT_EQ(ws_close_frame(out, 1002), 4u);
    // The body is the 2-byte code alone: 1002 is 0x03EA.
    EXPECT_EQ(std::string(out, 4), "\x88\x02\x03\xEA");
    // What the server sends, its own parser (masking aside) reads back.
    EXPECT_EQ(ws_old_frame_prefix(out), 1u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(ws_old_frame_suffix(out), 1u);
    // The cast matters where char is signed, as FF would otherwise compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xFFu);
}

}  // namespace
