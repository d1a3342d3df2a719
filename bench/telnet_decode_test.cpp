// The generator's telnet decoder packs binary data a block at a time; it
// must give what the byte-wise state machine gives for any split of the
// stream, with commands anywhere, also inside runs of doubled 0xFF.
#include "conn.h"
#include "pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

constexpr char IAC = '\xFF';

// Decodes the wire bytes in pieces of the given sizes (cycled).
std::string decode_split(std::string wire, std::vector<std::size_t> const& sizes, std::string* replies = nullptr) {
    TelnetDecoder d;
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < wire.size(); i++) {
        std::size_t k = std::min(sizes[i % sizes.size()], wire.size() - at);
        std::string piece = wire.substr(at, k);
        out.append(piece.data(), d.decode(piece.data(), k));
        at += k;
    }
    if (replies) *replies = d.replies;
    return out;
}

std::string doubled(std::string const& data) {
    std::string w;
    for (char c : data) {
        w += c;
        if (c == IAC) w += IAC;
    }
    return w;
}

// The server agrees to binary mode first, as tarvelin and ser2net do.
const std::string will_binary = "\xFF\xFB\x00"s;

TEST(TelnetDecode, FfRichStreamInAnySplit) {
    std::string data(Pattern::get(Stream::ff_rich).at(0), 300000);
    data += std::string(129, IAC);  // a run longer than two blocks, of odd length
    const std::string wire = will_binary + doubled(data);
    const std::vector<std::vector<std::size_t>> splits = {{1}, {63}, {64}, {65}, {3, 64, 127}, {65536}, {wire.size()}};
    for (auto const& s : splits) {
        EXPECT_EQ(decode_split(wire, s), data) << "first piece " << s[0];
    }
}

TEST(TelnetDecode, CommandsAnywhereAreStripped) {
    // Commands between data bytes, after a doubled IAC, at block edges.
    const std::vector<std::string> commands = {
        "\xFF\xF1"s,                              // NOP
        "\xFF\xFD\x03"s,                          // DO SGA: answered WILL SGA
        "\xFF\xFA\x2C\x6B\xFF\xFF\x01\xFF\xF0"s,  // a COM-PORT notification with an IAC inside
        "\xFF\xFB\x01"s,                          // WILL ECHO: refused
    };
    std::mt19937 rng(7);
    std::string data(Pattern::get(Stream::ff_rich).at(1000), 20000);
    for (int round = 0; round < 40; round++) {
        std::string wire = will_binary;
        std::size_t last = 0;
        for (std::size_t at = rng() % 200; at < data.size(); at += 1 + rng() % 300) {
            wire += doubled(data.substr(last, at - last));
            wire += commands[rng() % commands.size()];
            last = at;
        }
        wire += doubled(data.substr(last));
        std::string want_replies, got_replies;
        const std::string want = decode_split(wire, {1}, &want_replies);
        ASSERT_EQ(want, data) << "the byte-wise decoder disagrees with the test";
        for (std::size_t piece : {64u, 100u, 4096u}) {
            EXPECT_EQ(decode_split(wire, {piece}, &got_replies), data) << "round " << round << " piece " << piece;
            EXPECT_EQ(got_replies, want_replies);
        }
    }
}

TEST(TelnetDecode, LeavesBinaryModeOnWontBinary) {
    // Outside binary mode CR NUL is a bare CR.
    std::string wire =
        will_binary + std::string(100, 'a') + "\xFF\xFC\x00"s + "\r" + std::string(1, '\0') + std::string(100, 'b');
    EXPECT_EQ(decode_split(wire, {4096}), std::string(100, 'a') + "\r" + std::string(100, 'b'));
}

}  // namespace
