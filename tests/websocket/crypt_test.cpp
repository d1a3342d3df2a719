// G_CRYPT against the published test vectors of each algorithm, and the
// layout and life of its one block.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "runtime/capture.h"
#include "websocket/crypt.h"

namespace {

// Writes the high nibble first and keeps leading zeros, so byte 0x0A becomes "0a" and 20 bytes
// give 40 characters. The lowercase digits matter because results are compared as plain strings
// with the published digests.
std::string hex(const unsigned char* p, size_t n) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += DIGITS[p[i] >> 4];
        s += DIGITS[p[i] & 15];
    }
    return s;
}

// Runs the whole init, hash_data, update_txt_hashes sequence on a fresh object with a single
// context. A failing step comes back as text in place of the digest, so the mismatch printed by
// EXPECT_EQ names the step that broke.
std::string digest_of(uint32_t id, const std::string& message) {
    G_CRYPT c;
    if (c.init(1, id) != 0) return "init failed";
    if (c.hash_data(0, message.data(), message.size()) != 0) return "hash_data failed";
    if (c.update_txt_hashes() != 0) return "update_txt_hashes failed";
    return hex(c.txt_hashes[0], c.hash_length);
}

// Lengths are chosen around padding. These 80 bytes overflow a 64-byte block. LONG_448 is 56
// bytes: with one padding byte and an 8-byte length it needs 65, so the padding spills into a
// second block. LONG_896 does the same for the 128-byte blocks of SHA-384 and SHA-512: 112 + 1 +
// 16 = 129.
const std::string DIGITS_80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
const std::string LONG_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string LONG_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

struct vector_case {
    uint32_t id;
    const char* name;
    // A copy made during static initialization, which runs top to bottom within one source file,
    // so the message constants have to stay above VECTORS.
    std::string message;
    const char* digest;
};

// RFC 1319, 1320, 1321 test suites and the FIPS 180-4 examples; the long
// message is each standard's own.
const vector_case VECTORS[] = {
    {0, "md2", "", "8350e5a3e24c153df2275c9f80692773"},
    {0, "md2", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {0, "md2", DIGITS_80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {1, "md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {1, "md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {1, "md4", DIGITS_80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {2, "md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {2, "md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {2, "md5", DIGITS_80, "57edf4a22be3c955ac49da2e2107b67a"},
    {3, "sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {3, "sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {3, "sha1", LONG_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {4, "sha224", "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {4, "sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {4, "sha224", LONG_448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {5, "sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {5, "sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {5, "sha256", LONG_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {6, "sha384", "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {6, "sha384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {6, "sha384", LONG_896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {7, "sha512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
     "a81a538327af927da3e"},
    {7, "sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
     "ce80e2a9ac94fa54ca49f"},
    {7, "sha512", LONG_896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6d"
     "d26545e96e55b874be909"},
};

TEST(Crypt, PublishedVectorsForEveryAlgorithm) {
    for (const vector_case& v : VECTORS) {
        // Twelve characters are enough to tell the messages of one algorithm apart; the empty
        // message is fine too, since substr(0, 12) on it yields "".
        SCOPED_TRACE(std::string(v.name) + " of \"" + v.message.substr(0, 12) + "\"");
        EXPECT_EQ(digest_of(v.id, v.message), v.digest);
    }
}

TEST(Crypt, HashLengthFollowsTheAlgorithm) {
    // Digest sizes in bytes, indexed by algorithm id, so SHA-1 at id 3 has 20. If
    // G_CRYPT_ALGORITHMS grows without a new entry here, the missing one is zero and the
    // comparison for that id fails.
    const uint32_t lengths[G_CRYPT_ALGORITHMS] = {16, 16, 16, 20, 28, 32, 48, 64};
    for (uint32_t id = 0; id < G_CRYPT_ALGORITHMS; id++) {
        SCOPED_TRACE(id);
        G_CRYPT c;
        ASSERT_EQ(c.init(1, id), 0);
        EXPECT_EQ(c.hash_length, lengths[id]);
        EXPECT_EQ(G_CRYPT_HASH_LENGTH[id], lengths[id]);
        EXPECT_EQ(c.algorithm, id);
        EXPECT_GT(G_CRYPT_CTX_LENGTH[id], 0);
        // With one context the block holds one digest, one pointer to it and one algorithm state,
        // with no padding counted between them.
        EXPECT_EQ(c.all_length, c.hash_length + sizeof(unsigned char*) + G_CRYPT_CTX_LENGTH[id]);
    }
}

TEST(Crypt, UnknownIdIsRefusedAndNothingRuns) {
    G_CRYPT c;
    // Ids run from 0 to 7, which makes 8 the first one out of range.
    EXPECT_EQ(c.init(1, 8), -1);
    EXPECT_FALSE(c.b_initialized);
    EXPECT_EQ(c.txt_hashes, nullptr);
    EXPECT_EQ(c.hash_data(0, "abc", 3), -1);
    EXPECT_EQ(c.update_txt_hashes(), -1);
    c.reset();  // must not touch a missing block
    // The largest id catches a range check done in signed arithmetic, where this value would read
    // as -1 and pass as less than 8.
    EXPECT_EQ(c.init(1, UINT32_MAX), -1);
    EXPECT_EQ(c.init(0, 3), -1);  // no context to feed
    EXPECT_EQ(c.txt_hashes, nullptr);
}

TEST(Crypt, TwoContextsLieBackToBackAndStayApart) {
    G_CRYPT c;
    ASSERT_EQ(c.init(2, 5), 0);
    EXPECT_EQ(c.txt_hashes[1], c.txt_hashes[0] + c.hash_length);
    // The block starts with the pointer table, followed by the contexts and then the digests.
    // Adding 2 to txt_hashes steps over two pointers, not two bytes, and lands on the first
    // context.
    EXPECT_EQ(c.p_contexts, reinterpret_cast<unsigned char*>(c.txt_hashes + 2));
    EXPECT_EQ(c.txt_hashes[0], c.p_contexts + c.contexts_length);
    EXPECT_EQ(c.all_length, 2 * sizeof(unsigned char*) + c.contexts_length + c.hashes_length);
    ASSERT_EQ(c.hash_data(0, "abc", 3), 0);
    ASSERT_EQ(c.hash_data(1, LONG_448.data(), LONG_448.size()), 0);
    EXPECT_EQ(c.hash_data(2, "x", 1), -1);  // beyond the block
    ASSERT_EQ(c.update_txt_hashes(), 0);
    // Each slot must match a digest computed alone in a separate object. That shows neither
    // context leaked into the other, and that the refused call for index 2 disturbed neither.
    EXPECT_EQ(hex(c.txt_hashes[0], c.hash_length), digest_of(5, "abc"));
    EXPECT_EQ(hex(c.txt_hashes[1], c.hash_length), digest_of(5, LONG_448));
}

TEST(Crypt, SeveralCallsEqualOne) {
    const std::string joined = LONG_896 + DIGITS_80 + "tail";
    for (uint32_t id = 0; id < G_CRYPT_ALGORITHMS; id++) {
        SCOPED_TRACE(id);
        G_CRYPT c;
        ASSERT_EQ(c.init(1, id), 0);
        // Uneven pieces cross the algorithms' block boundaries.
        size_t at = 0;
        // The offsets after each piece are 1, 64, 129, 129 and 136: the second piece exactly fills
        // a 64-byte block, the third crosses the 128-byte boundary, and the empty one must change
        // nothing. The remaining 60 of the 196 bytes go in the call after the loop.
        for (size_t piece : {size_t{1}, size_t{63}, size_t{65}, size_t{0}, size_t{7}}) {
            ASSERT_EQ(c.hash_data(0, joined.data() + at, piece), 0);
            at += piece;
        }
        ASSERT_EQ(c.hash_data(0, joined.data() + at, joined.size() - at), 0);
        ASSERT_EQ(c.update_txt_hashes(), 0);
        EXPECT_EQ(hex(c.txt_hashes[0], c.hash_length), digest_of(id, joined));
    }
}

TEST(Crypt, InitAgainAndResetStartFromScratch) {
    G_CRYPT c;
    ASSERT_EQ(c.init(1, 2), 0);
    ASSERT_EQ(c.hash_data(0, "garbage", 7), 0);
    ASSERT_EQ(c.init(1, 3), 0);  // drops the MD5 state and its block
    ASSERT_EQ(c.hash_data(0, "abc", 3), 0);
    ASSERT_EQ(c.update_txt_hashes(), 0);
    // SHA-1 of "abc" alone; had any of the seven earlier bytes survived the second init, the
    // digest would differ.
    EXPECT_EQ(hex(c.txt_hashes[0], c.hash_length), "a9993e364706816aba3e25717850c26c9cd0d89d");

    c.reset();
    // After reset the block and hash_length are still there, but the digest is cleared: 20 zero
    // bytes print as 40 zeros.
    EXPECT_EQ(hex(c.txt_hashes[0], c.hash_length), std::string(40, '0'));
    // Feeding can resume without another init. The zero-length call succeeds, and the digest of
    // the empty message below proves that the state was restarted and not just the output wiped.
    ASSERT_EQ(c.hash_data(0, "", 0), 0);
    ASSERT_EQ(c.update_txt_hashes(), 0);
    EXPECT_EQ(hex(c.txt_hashes[0], c.hash_length), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Crypt, FreeReturnsToTheConstructedState) {
    G_CRYPT c;
    EXPECT_EQ(c.algorithm, 3u);
    // Count 3 and id 7 both differ from the constructed values, so the checks below can tell a
    // real return to defaults from fields that were never changed.
    ASSERT_EQ(c.init(3, 7), 0);
    c.free_context();
    // A second call finds the block already gone and must leave the same state rather than free it
    // twice.
    c.free_context();
    EXPECT_FALSE(c.b_initialized);
    EXPECT_EQ(c.txt_hashes, nullptr);
    EXPECT_EQ(c.algorithm, 3u);
    EXPECT_EQ(c.all_length, 0u);
    EXPECT_EQ(c.ctx_count, 0u);
    EXPECT_EQ(c.hash_length, 0u);
    EXPECT_EQ(c.hash_data(0, "a", 1), -1);
}

TEST(Crypt, BlockTooLargeIsReportedNotWrapped) {
    // A count whose sizes would wrap must fail like an allocation, not
    // yield a tiny block that the contexts then overrun.
    captured_output r = run_captured([] {
        G_CRYPT c;
        // The count is 2^61 - 1. With 8-byte pointers the table alone takes 2^64 - 8 bytes, so
        // adding the 64-byte digests already exceeds what 64 bits can hold.
        const int32_t e = c.init(UINT64_MAX / 8, 7);
        const bool clean = !c.b_initialized && c.txt_hashes == nullptr && c.hash_data(0, "a", 1) == -1;
        // The checks are folded into one return value, 0 for success, which the test reads back as
        // r.status.
        return e == ENOMEM && clean ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("G_CRYPT::init(){ txt_hashes = malloc(all_length); }"), std::string::npos) << r.out;
    // 12 is the Linux value of ENOMEM, spelled out because the log carries the number.
    EXPECT_NE(r.out.find("^ERROR: 12,"), std::string::npos) << r.out;
}

}  // namespace
