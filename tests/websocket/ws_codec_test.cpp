// The codec's outgoing frames: which opcode each block gets, where a cut
// character is held back, and the control frames between data frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/ws_codec.h"

namespace {

// Everything one record turns into on the wire ("" when it was held back).
std::string encode(G_WS_CODEC& c, const std::string& rec) {
    // A false return means that no frame was opened and the whole record was held back. The clock
    // stays at 0 for each record, so the hold time never runs out between them.
    if (!c.open_frame(rec.data(), uint32_t(rec.size()), 0)) return "";
    std::string wire;
    iovec iov[3];
    const int n = c.pieces(rec.data(), iov);
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) {
        wire.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        total += iov[i].iov_len;
    }
    // Reporting the full total must finish the frame, which sent signals with true; otherwise the
    // next record would meet a frame still open. EXPECT is used because ASSERT cannot return from
    // a function that yields a string.
    EXPECT_TRUE(c.sent(total));
    return wire;
}

std::string frame(uint8_t opcode, const std::string& payload) {
    // Ten bytes fit the longest unmasked header: two fixed bytes plus a 64-bit length.
    char head[10];
    return std::string(head, ws_frame_header(head, opcode, payload.size())) + payload;
}
std::string text(const std::string& p) { return frame(1, p); }
std::string binary(const std::string& p) { return frame(2, p); }

struct frames_case {
    const char* name;
    uint32_t frame_type;               // 0 auto, 1 text, 2 binary
    std::vector<std::string> records;  // one block each, in order
    std::vector<std::string> wire;     // what each turns into
};

class WsFrames : public ::testing::TestWithParam<frames_case> {};

// One codec serves all records of a case, so bytes held from one block can lead the frame of the
// next.
TEST_P(WsFrames, EachBlockOnItsOwn) {
    const frames_case& c = GetParam();
    G_WS_CODEC codec;
    codec.frame_type = c.frame_type;
    codec.start(13);
    // The loop indexes both lists with the same i, so unequal lengths must stop the test first.
    ASSERT_EQ(c.records.size(), c.wire.size());
    for (size_t i = 0; i < c.records.size(); ++i) EXPECT_EQ(encode(codec, c.records[i]), c.wire[i]) << i;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";                           // U+1F600
const std::string kArabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7";  // marhaba
const std::string kDevanagari = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87";
const std::string kThai = "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5";

// In emoji_cut_between_blocks, the first block sends "a" and holds F0 9F; the second adds 98 80
// and sends the whole emoji with "b". That "b" is a separate literal because it would otherwise be
// read as another hex digit of the escape. E0 followed by "x" can no longer become a character, so
// both go out as binary. C0 80 is an overlong NUL and ED A0 80 encodes the surrogate U+D800,
// neither valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Auto, WsFrames,
    ::testing::Values(
        frames_case{"ascii", 0, {"abc", "def"}, {text("abc"), text("def")}},
        frames_case{"emoji_stays_text", 0, {kEmoji, "ok"}, {text(kEmoji), text("ok")}},
        frames_case{"arabic_devanagari_thai",
                    0,
                    {kArabic, kDevanagari, kThai},
                    {text(kArabic), text(kDevanagari), text(kThai)}},
        frames_case{"emoji_cut_between_blocks",
                    0,
                    {"a\xF0\x9F",
                     "\x98\x80"
                     "b"},
                    {text("a"), text(kEmoji + "b")}},
        frames_case{"block_of_only_a_cut_character", 0, {"\xE2\x82", "\xAC"}, {"", text("\xE2\x82\xAC")}},
        frames_case{"invalid_block_is_binary_and_the_next_text",
                    0,
                    {"\xFF\xFE", "abc", kEmoji},
                    {binary("\xFF\xFE"), text("abc"), text(kEmoji)}},
        frames_case{"stray_continuation_then_text", 0, {"a", "\x80", "b"}, {text("a"), binary("\x80"), text("b")}},
        frames_case{"overlong_is_binary", 0, {"\xC0\x80"}, {binary("\xC0\x80")}},
        frames_case{"surrogate_is_binary", 0, {"\xED\xA0\x80"}, {binary("\xED\xA0\x80")}},
        frames_case{"held_tail_that_does_not_continue", 0, {"a\xE0", "x"}, {text("a"), binary("\xE0x")}},
        frames_case{"forced_text_holds_back_and_never_switches",
                    1,
                    {"\xFF", "a\xC3", "\xA9"},
                    {text("\xFF"), text("a"), text("\xC3\xA9")}},
        frames_case{"forced_binary", 2, {"abc", kEmoji}, {binary("abc"), binary(kEmoji)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsCodec, HeldBytesGoOutAsBinaryOnceTheirTimeIsUp) {
    G_WS_CODEC c;
    c.start(13);
    EXPECT_EQ(c.open_frame("a\xE2\x82", 3, 1000) ? 1 : 0, 1);
    // Three bytes are the two-byte header and "a"; E2 82 stays behind as the start of a three-byte
    // character.
    ASSERT_TRUE(c.sent(3));
    EXPECT_EQ(c.held(), 2u);
    // One millisecond early nothing opens, and held_wait reports that 1 ms remains; at exactly
    // HOLD_MS the bytes are due.
    EXPECT_FALSE(c.open_held(false, 1000 + G_WS_CODEC::HOLD_MS - 1));
    EXPECT_EQ(c.held_wait(1000 + G_WS_CODEC::HOLD_MS - 1), 1);
    ASSERT_TRUE(c.open_held(false, 1000 + G_WS_CODEC::HOLD_MS));
    iovec iov[3];
    // There is no record behind this frame, hence nullptr: header and payload both come from the
    // codec's own storage, in one piece.
    ASSERT_EQ(c.pieces(nullptr, iov), 1);
    EXPECT_EQ(std::string(static_cast<char*>(iov[0].iov_base), iov[0].iov_len), binary("\xE2\x82"));
    // -1 means nothing is waiting. The bytes left the hold when the frame opened, before any sent
    // call.
    EXPECT_EQ(c.held_wait(0), -1);
}

TEST(WsCodec, AHalfSentFrameResumesWhereItStopped) {
    G_WS_CODEC c;
    c.start(13);
    // A payload over 125 bytes needs the 16-bit length, so the header is 4 bytes and the frame
    // 304. At seven bytes a round that takes 44 rounds; the limit of 100 only stops a frame that
    // never closes.
    const std::string rec(300, 'z');
    ASSERT_TRUE(c.open_frame(rec.data(), uint32_t(rec.size()), 0));
    std::string wire;
    for (int round = 0; round < 100 && c.frame_open(); ++round) {
        iovec iov[3];
        const int n = c.pieces(rec.data(), iov);
        ASSERT_GT(n, 0);
        // Seven bytes a send, across the header and the body.
        uint64_t take = 7;
        for (int i = 0; i < n && take > 0; ++i) {
            const uint64_t k = iov[i].iov_len < take ? iov[i].iov_len : take;
            wire.append(static_cast<const char*>(iov[i].iov_base), k);
            take -= k;
        }
        // take holds what was left unused, so the last round reports 3 bytes instead of 7.
        c.sent(7 - take);
    }
    EXPECT_EQ(wire, text(rec));
}

TEST(WsCodec, ControlFramesQueueAndAHalfSentOneIsNeverReplaced) {
    G_WS_CODEC c;
    c.start(13);
    c.queue_pong("p1", 2);
    c.queue_pong("p2", 2);  // only the latest ping needs its pong
    iovec piece = c.control_piece();
    EXPECT_EQ(std::string(static_cast<char*>(piece.iov_base), piece.iov_len), frame(10, "p2"));
    // With one of its four bytes on the wire, the pong has to be finished: any other frame put in
    // now would be read as the rest of it.
    c.control_sent(1);
    c.queue_close(1001);  // waits behind the half-sent pong
    piece = c.control_piece();
    EXPECT_EQ(std::string(static_cast<char*>(piece.iov_base), piece.iov_len), frame(10, "p2").substr(1));
    c.control_sent(piece.iov_len);
    piece = c.control_piece();
    // 88 is the final-fragment bit with opcode 8, 02 the payload length, and 03 E9 is 1001 in
    // network byte order.
    EXPECT_EQ(std::string(static_cast<char*>(piece.iov_base), piece.iov_len), "\x88\x02\x03\xE9");
    EXPECT_TRUE(c.b_closing);
    c.control_sent(piece.iov_len);
    EXPECT_FALSE(c.control_pending());
}

TEST(WsCodec, OlderFraming) {
    G_WS_CODEC c;
    char out[4];
    EXPECT_EQ(c.close_frame(out, 1000), 0u);  // no connection
    c.start(8);
    // Version 8 here wraps the text between 00 and FF, so the first FF is payload and the second
    // the terminator. The explicit length 5 is needed because the string starts with a NUL.
    EXPECT_EQ(encode(c, "hi\xFF"), std::string("\0hi\xFF\xFF", 5));
    // The older close is just FF 00 and has no room for the code 1000.
    EXPECT_EQ(std::string(out, c.close_frame(out, 1000)), std::string("\xFF\0", 2));
    c.end();
    c.start(13);
    // After end and a new start, the same object uses the newer framing, whose close fills all
    // four bytes of out.
    EXPECT_EQ(std::string(out, c.close_frame(out, 1001)), "\x88\x02\x03\xE9");
}

}  // namespace
