// The line settings as a pure function, checked bit by bit: a pty cannot
// keep the character size or parity, so these are only visible here.
#include <asm/termbits.h>

#include <gtest/gtest.h>

#include "endpoints/com.h"

namespace {

struct line_case {
    unsigned int baud;
    unsigned char byte_size;
    unsigned char parity;
    unsigned char stop_bits;
    tcflag_t size;         // expected CSIZE bits
    tcflag_t parity_bits;  // expected PARENB|PARODD|CMSPAR bits
    bool cstopb;
    tcflag_t code;  // expected speed code
};

const line_case LINE_CASES[] = {
    {115200, 8, 0, 0, CS8, 0, false, B115200},
    {9600, 7, 1, 0, CS7, PARENB | PARODD, false, B9600},
    {19200, 7, 2, 0, CS7, PARENB, false, B19200},
    {38400, 8, 3, 0, CS8, PARENB | CMSPAR | PARODD, false, B38400},
    {57600, 8, 4, 0, CS8, PARENB | CMSPAR, false, B57600},
    {300, 5, 0, 1, CS5, 0, true, B300},
    {1200, 6, 2, 2, CS6, PARENB, true, B1200},
    {230400, 8, 1, 2, CS8, PARENB | PARODD, true, B230400},
    {4000000, 8, 0, 0, CS8, 0, false, B4000000},
    {50, 5, 4, 1, CS5, PARENB | CMSPAR, true, B50},
    // Rates without a B constant go through BOTHER and the exact rate.
    {7200, 8, 0, 0, CS8, 0, false, BOTHER},
    {14400, 7, 2, 2, CS7, PARENB, true, BOTHER},
    {28800, 6, 1, 1, CS6, PARENB | PARODD, true, BOTHER},
    {76800, 8, 3, 0, CS8, PARENB | CMSPAR | PARODD, false, BOTHER},
    {250000, 8, 0, 2, CS8, 0, true, BOTHER},
    // Values the caller did not correct still give a sane line.
    {9600, 9, 7, 5, CS8, 0, false, B9600},
};

void PrintTo(const line_case& c, std::ostream* os) {
    *os << c.baud << " " << (int)c.byte_size << "/" << (int)c.parity << "/" << (int)c.stop_bits;
}

// A record with every flag set, as a device left by another program could be.
termios2 dirty_record() {
    termios2 t{};
    t.c_iflag = ~(tcflag_t)0;
    t.c_oflag = ~(tcflag_t)0;
    t.c_lflag = ~(tcflag_t)0;
    t.c_cflag = ~(tcflag_t)0;
    for (cc_t& c : t.c_cc) c = 0x55;
    t.c_ispeed = t.c_ospeed = 1;
    return t;
}

class LineSettings : public ::testing::TestWithParam<line_case> {};

void expect_line(const termios2& t, const line_case& c) {
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity_bits);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ(t.c_cflag & CBAUD, c.code);
    EXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, c.code);
    EXPECT_EQ(t.c_ospeed, c.baud);
    EXPECT_EQ(t.c_ispeed, c.baud);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_P(LineSettings, FromDirtyRecord) {
    const line_case& c = GetParam();
    termios2 t = dirty_record();
    g_com_line_settings(t, c.baud, c.byte_size, c.parity, c.stop_bits);
    expect_line(t, c);
    // Only the parity-handling input flags survive; no XON/XOFF, no CR/NL.
    EXPECT_EQ(t.c_iflag, (tcflag_t)(IGNPAR | INPCK | IMAXBEL | IUTF8));
    // Control flags the line does not name keep their state.
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
    // Other control characters are left alone.
    EXPECT_EQ(t.c_cc[VINTR], 0x55);
}

TEST_P(LineSettings, FromZeroRecord) {
    const line_case& c = GetParam();
    termios2 t{};
    g_com_line_settings(t, c.baud, c.byte_size, c.parity, c.stop_bits);
    expect_line(t, c);
    EXPECT_EQ(t.c_iflag, 0u);
    tcflag_t expected =
        c.size | c.parity_bits | (c.cstopb ? CSTOPB : 0) | CREAD | CLOCAL | c.code | (c.code << IBSHIFT);
    EXPECT_EQ(t.c_cflag, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LineSettings, ::testing::ValuesIn(LINE_CASES));

TEST(ComValues, SpeedCodes) {
    const struct {
        unsigned int rate;
        unsigned int code;
    } rows[] = {
        {50, B50},           {75, B75},           {110, B110},       {134, B134},       {150, B150},
        {200, B200},         {300, B300},         {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400}, {460800, B460800}, {921600, B921600},
        {3000000, B3000000}, {4000000, B4000000}, {7200, BOTHER},    {14400, BOTHER},   {28800, BOTHER},
        {76800, BOTHER},     {250000, BOTHER},    {4000001, BOTHER}, {1, BOTHER},
    };
    for (const auto& r : rows) EXPECT_EQ(g_com_value_baud(r.rate), r.code) << "rate " << r.rate;
}

TEST(ComValues, CharacterSizes) {
    const struct {
        unsigned char bits;
        unsigned int flags;
    } rows[] = {{0, CS8}, {4, CS8}, {5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}, {9, CS8}, {255, CS8}};
    for (const auto& r : rows) EXPECT_EQ(g_com_value_bite_size(r.bits), r.flags) << "bits " << (int)r.bits;
}

}  // namespace
