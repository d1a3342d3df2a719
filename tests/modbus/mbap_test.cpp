// MBAP headers and RTU frames on buffers, table by table.
#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "modbus/mbap.h"
#include "pack/pack.h"

namespace {

using BYTES = std::vector<uint8_t>;

// A result of 7 is the size of a whole header, 0 asks for more bytes and -EPROTO refuses it. The
// length field counts the unit and the PDU, so 2 and 254 pass while 0, 1, 255 and 256 fail.
TEST(Mbap, HeadersWholeShortAndBad) {
    struct CASE {
        BYTES in;
        int want;
        uint16_t tid, len;
        uint8_t unit;
    } const cases[] = {
        {{0x12, 0x34, 0, 0, 0, 6, 0x11, 0x03}, 7, 0x1234, 6, 0x11},
        {{0, 1, 0, 0, 0, 2, 0xFF}, 7, 1, 2, 0xFF},
        {{0, 1, 0, 0, 0, 254, 1}, 7, 1, 254, 1},
        {{0, 1, 0, 0, 0, 6}, 0, 1, 6, 0},  // the unit still to come
        {{0, 1, 0, 0, 0}, 0, 0, 0, 0},
        {{}, 0, 0, 0, 0},
        {{0, 1, 0, 1, 0, 6, 1}, -EPROTO, 1, 6, 0},  // another protocol
        {{0, 1, 0x80, 0, 0, 6, 1}, -EPROTO, 1, 6, 0},
        {{0, 1, 0, 0, 0, 1, 1}, -EPROTO, 1, 1, 0},  // a unit without a function
        {{0, 1, 0, 0, 0, 0}, -EPROTO, 1, 0, 0},     // bad before the unit comes
        {{0, 1, 0, 0, 0, 255, 1}, -EPROTO, 1, 255, 0},
        {{0, 1, 0, 0, 1, 0, 1}, -EPROTO, 1, 256, 0},
    };
    for (const CASE& c : cases) {
        G_MBAP h;
        EXPECT_EQ(mbap_parse(c.in.data(), c.in.size(), h), c.want) << c.in.size();
        // Six bytes are enough for the transaction id and the length, and both must be filled in
        // even when the header is refused or the unit is still to come.
        if (c.in.size() >= 6) {
            EXPECT_EQ(h.tid, c.tid);
            EXPECT_EQ(h.len, c.len);
        }
        if (c.want == 7) {
            EXPECT_EQ(h.unit, c.unit);
            // The length starts counting at the unit byte, so the six bytes before it are added: a
            // length of 6 makes an ADU of 12.
            EXPECT_EQ(mbap_adu_size(h), size_t(6 + c.len));
        }
    }
}

TEST(Mbap, RequestToRtuAndReplyBack) {
    const BYTES pdu = {0x03, 0x00, 0x00, 0x00, 0x0A};
    uint8_t frame[RTU_MAX];
    // One unit byte, five PDU bytes and two CRC bytes make 8; the CRC goes out low byte first.
    ASSERT_EQ(rtu_build(frame, 0x01, pdu.data(), pdu.size()), 8u);
    EXPECT_EQ(BYTES(frame, frame + 8), (BYTES{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    // The largest PDU fits, one more does not.
    const BYTES big(253, 0x10);
    EXPECT_EQ(rtu_build(frame, 1, big.data(), big.size()), 256u);
    const BYTES over(254, 0x10);
    EXPECT_EQ(rtu_build(frame, 1, over.data(), over.size()), 0u);
    // An empty PDU has no function code, and it is refused with 0 just like one that is too long.
    EXPECT_EQ(rtu_build(frame, 1, pdu.data(), 0), 0u);

    uint8_t reply[RTU_MAX];
    const BYTES rpdu = {0x03, 0x04, 0x00, 0x2A, 0x01, 0x00};
    const size_t rn = rtu_build(reply, 0x11, rpdu.data(), rpdu.size());
    // The reply is 1 + 6 + 2 = 9 bytes, so flipping rn - 1 damages the last CRC byte and cutting
    // rn - 3 leaves only three bytes. An intact frame from another unit gives -EXDEV, which keeps
    // it apart from a damaged one.
    struct CASE {
        uint8_t unit;
        int flip;    // byte to damage, -1 none
        size_t cut;  // bytes to leave off the end
        int want;
    } const cases[] = {
        {0x11, -1, 0, 0},        {0x12, -1, 0, -EXDEV},        {0x11, 3, 0, -EBADMSG}, {0x11, int(rn) - 1, 0, -EBADMSG},
        {0x11, -1, 1, -EBADMSG}, {0x11, -1, rn - 3, -EBADMSG},
    };
    for (const CASE& c : cases) {
        // Each row works on a fresh copy, so damage from one row never reaches the next.
        BYTES b(reply, reply + rn - c.cut);
        if (c.flip >= 0) b[size_t(c.flip)] ^= 0x20;
        const uint8_t* p = nullptr;
        size_t n = 0;
        EXPECT_EQ(rtu_reply(b.data(), b.size(), c.unit, &p, &n), c.want) << c.flip << " " << c.cut;
        if (c.want == 0) {
            EXPECT_EQ(BYTES(p, p + n), rpdu);
        }
    }

    uint8_t out[MBAP_ADU_MAX];
    // The length of 7 is the unit plus six PDU bytes; the RTU CRC has no place in this frame.
    const size_t on = mbap_build(out, 0xBEEF, 0x11, rpdu.data(), rpdu.size());
    EXPECT_EQ(BYTES(out, out + on), (BYTES{0xBE, 0xEF, 0, 0, 0, 7, 0x11, 0x03, 0x04, 0x00, 0x2A, 0x01, 0x00}));
    G_MBAP h;
    EXPECT_EQ(mbap_parse(out, on, h), 7);
    EXPECT_EQ(mbap_adu_size(h), on);
}

TEST(Mbap, ExceptionsAndWritingFunctions) {
    uint8_t out[MBAP_ADU_MAX];
    struct CASE {
        uint8_t fc, code;
    } const cases[] = {{0x03, MB_TARGET_NO_REPLY}, {0x10, MB_PATH_UNAVAILABLE}, {0x06, MB_ILLEGAL_FUNCTION}};
    for (const CASE& c : cases) {
        const size_t n = mbap_exception(out, 7, 0x21, c.fc, c.code);
        // The length of 3 covers unit, function and code. The high bit marks an exception, so
        // function 0x03 comes back as 0x83.
        EXPECT_EQ(BYTES(out, out + n), (BYTES{0, 7, 0, 0, 0, 3, 0x21, uint8_t(c.fc | 0x80), c.code}));
    }
    for (unsigned fc = 0; fc < 128; ++fc) {
        // Function 23 both reads and writes, and so counts as writing.
        const bool writes = fc == 5 || fc == 6 || fc == 15 || fc == 16 || fc == 21 || fc == 22 || fc == 23;
        EXPECT_EQ(modbus_writes(uint8_t(fc)), writes) << fc;
    }
}

}  // namespace
