// The connection's codec: one decode, whatever the kind, into one piece.
#include <gtest/gtest.h>

#include <string>

#include "server/codec.h"

namespace {

// A client's masked frame (FIN set) with a short payload.
std::string client_frame(uint8_t opcode, const std::string& payload) {
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string f;
    f += char(0x80 | opcode);
    f += char(0x80 | payload.size());
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ key[i % 4]);
    return f;
}

TEST(Codec, RawPiecesAreAtMostOneRecord) {
    G_CODEC c;
    EXPECT_EQ(c.kind(), CODEC_RAW);
    std::string in = "abcdefgh";
    G_CODEC_PIECE piece;
    ASSERT_TRUE(c.decode(in.data(), in.size(), 5, piece));
    EXPECT_EQ(piece.used, 5u);
    EXPECT_EQ(std::string(piece.p, piece.n), "abcde");
    EXPECT_FALSE(piece.b_command);
}

// The WebSocket codec gets the configured frame type when it starts, and
// its decode unmasks a data frame into a piece; a ping is its own business.
TEST(Codec, WebSocketStartsAsConfiguredAndDecodesFrames) {
    G_CODEC c;
    c.frame_type = 2;
    c.start_ws(13);
    ASSERT_EQ(c.kind(), CODEC_WS);
    EXPECT_EQ(c.ws().frame_type, 2u);
    EXPECT_TRUE(c.ws().b_connected);
    std::string in = client_frame(0x9, "p") + client_frame(0x2, "data");
    G_CODEC_PIECE piece;
    ASSERT_TRUE(c.decode(in.data(), in.size(), 1, piece));
    EXPECT_EQ(piece.n, 0u);  // the ping: answered by the codec, nothing for COM
    EXPECT_TRUE(c.ws().control_pending());
    uint64_t off = piece.used;
    while (off < in.size() && piece.n == 0) {
        ASSERT_TRUE(c.decode(in.data() + off, in.size() - off, 1, piece));
        off += piece.used;
    }
    EXPECT_EQ(std::string(piece.p, piece.n), "data");
}

// Telnet data comes as payload, a line command as a command to run.
TEST(Codec, TelnetGivesDataAndCommands) {
    G_CODEC c;
    c.start_telnet();
    ASSERT_EQ(c.kind(), CODEC_TELNET);
    // IAC SB COM-PORT-OPTION SET-BAUDRATE 9600 IAC SE, then data.
    std::string in = std::string("\xFF\xFA\x2C\x01\x00\x00\x25\x80\xFF\xF0", 10) + "hi";
    G_CODEC_PIECE piece;
    bool b_command = false;
    std::string data;
    uint64_t off = 0;
    for (int i = 0; i < 10 && off < in.size(); ++i) {
        ASSERT_TRUE(c.decode(in.data() + off, in.size() - off, 1, piece));
        off += piece.used;
        if (piece.b_command) {
            b_command = true;
            EXPECT_EQ(piece.tn.command, CPO_SET_BAUDRATE);
            EXPECT_EQ(piece.tn.value, 9600u);
        }
        data.append(piece.p != nullptr ? piece.p : "", piece.n);
    }
    EXPECT_TRUE(b_command);
    EXPECT_EQ(data, "hi");
}

// Starting a codec forgets the one before it.
TEST(Codec, StartForgetsTheCodecBefore) {
    G_CODEC c;
    c.start_ws(13);
    c.start_raw();
    EXPECT_EQ(c.kind(), CODEC_RAW);
    c.start_ws(13);
    EXPECT_FALSE(c.ws().control_pending());
    EXPECT_FALSE(c.closing());
}

}  // namespace
