// RFC 2217 commands to the wanted line and the answers from the line in
// effect, byte for byte: every command, the queries, values out of range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "line_control/line_control.h"

namespace {

// One command and what must come of it: b_set, want and purge are compared with the change built
// from the command, and answer with the bytes sent back once `want` is in effect. A refused value
// or a query therefore has `want` equal to the start line.
struct row {
    const char* name;
    G_CPO_E command;
    uint32_t value;
    bool b_set;   // a change is asked
    G_LINE want;  // from the start line below
    // Stands apart from `want` because a purge changes no line setting: the purge_rx row has b_set
    // true while its wanted line is the unchanged start line.
    uint8_t purge;
    // A std::string because an answer may hold zero bytes; the two baud rows pass the length 5, or
    // the literal would end at its first \x00.
    std::string answer;  // the subnegotiation's body, answered from `want`
};

// Sets the speed alone and leaves the other fields at G_LINE's defaults, so the query rows pin
// those defaults too: 8 data bits, no break, DTR and RTS on. A changed default breaks these rows.
G_LINE start_line() {
    G_LINE l;
    l.baud = 115200;
    return l;
}

// Applies one edit to a fresh start line, so a row states just the field that differs. The
// parameter is a plain function pointer, which means the lambdas passed in cannot capture
// anything.
G_LINE with(void (*f)(G_LINE&)) {
    G_LINE l = start_line();
    f(l);
    return l;
}

// Speeds are answered as four bytes, high byte first: 9600 is 0x00002580 and 115200 is 0x0001C200.
// Bad sizes and stop bits are answered with the setting in effect, but a purge has no such
// setting, so purge_bad gets its own value 4 back.
const row ROWS[] = {
    {"baud", CPO_SET_BAUDRATE, 9600, true, with([](G_LINE& l) { l.baud = 9600; }), 0,
     std::string("\x65\x00\x00\x25\x80", 5)},
    {"baud_query", CPO_SET_BAUDRATE, 0, false, start_line(), 0, std::string("\x65\x00\x01\xC2\x00", 5)},
    {"size7", CPO_SET_DATASIZE, 7, true, with([](G_LINE& l) { l.data_bits = 7; }), 0, "\x66\x07"},
    {"size_query", CPO_SET_DATASIZE, 0, false, start_line(), 0, "\x66\x08"},
    {"size9_refused", CPO_SET_DATASIZE, 9, false, start_line(), 0, "\x66\x08"},
    {"parity_even", CPO_SET_PARITY, CPO_PARITY_EVEN, true, with([](G_LINE& l) { l.parity = PARITY_EVEN; }), 0,
     "\x67\x03"},
    {"parity_space", CPO_SET_PARITY, CPO_PARITY_SPACE, true, with([](G_LINE& l) { l.parity = PARITY_SPACE; }), 0,
     "\x67\x05"},
    {"parity_query", CPO_SET_PARITY, 0, false, start_line(), 0, "\x67\x01"},
    {"stop2", CPO_SET_STOPSIZE, CPO_STOP_2, true, with([](G_LINE& l) { l.stop = STOP_2; }), 0, "\x68\x02"},
    {"stop15", CPO_SET_STOPSIZE, CPO_STOP_1_5, true, with([](G_LINE& l) { l.stop = STOP_1_5; }), 0, "\x68\x03"},
    {"stop_bad", CPO_SET_STOPSIZE, 7, false, start_line(), 0, "\x68\x01"},
    {"flow_hw", CPO_SET_CONTROL, CTL_FLOW_HARDWARE, true, with([](G_LINE& l) { l.flow = FLOW_HARDWARE; }), 0,
     "\x69\x03"},
    {"flow_query", CPO_SET_CONTROL, CTL_FLOW_QUERY, false, start_line(), 0, "\x69\x01"},
    {"break_on", CPO_SET_CONTROL, CTL_BREAK_ON, true, with([](G_LINE& l) { l.b_break = true; }), 0, "\x69\x05"},
    {"break_query", CPO_SET_CONTROL, CTL_BREAK_QUERY, false, start_line(), 0, "\x69\x06"},
    {"dtr_off", CPO_SET_CONTROL, CTL_DTR_OFF, true, with([](G_LINE& l) { l.b_dtr = false; }), 0, "\x69\x09"},
    {"dtr_query", CPO_SET_CONTROL, CTL_DTR_QUERY, false, start_line(), 0, "\x69\x08"},
    {"rts_off", CPO_SET_CONTROL, CTL_RTS_OFF, true, with([](G_LINE& l) { l.b_rts = false; }), 0, "\x69\x0C"},
    {"rts_query", CPO_SET_CONTROL, CTL_RTS_QUERY, false, start_line(), 0, "\x69\x0B"},
    {"inflow_query", CPO_SET_CONTROL, CTL_INFLOW_QUERY, false, start_line(), 0, "\x69\x0E"},
    {"purge_rx", CPO_PURGE_DATA, CPO_PURGE_RX, true, start_line(), PURGE_RX, "\x70\x01"},
    {"purge_both", CPO_PURGE_DATA, CPO_PURGE_BOTH, true, start_line(), PURGE_BOTH, "\x70\x03"},
    {"purge_bad", CPO_PURGE_DATA, 4, false, start_line(), 0, "\x70\x04"},
};

class LineControl : public ::testing::TestWithParam<row> {};

// Runs a row in both directions: first command to wanted line, then wanted line to answer. The
// second half passes c.want as the line in effect, as if the device had taken the whole change.
TEST_P(LineControl, WantAndAnswer) {
    const row& r = GetParam();
    G_TN_PIECE cmd{};
    cmd.event = TN_COMMAND;
    cmd.command = r.command;
    cmd.value = r.value;
    const G_LINE_CHANGE c = line_change_from_telnet(cmd, start_line());
    EXPECT_EQ(c.b_set, r.b_set);
    EXPECT_TRUE(c.want == r.want);
    EXPECT_EQ(c.purge, r.purge);

    G_TELNET t;
    t.start();
    // Drops whatever start() has queued, so that the buffer compared below holds the answer alone.
    t.control_consume(t.control_size());
    line_answer_telnet(t, cmd, c.want);
    const std::string got(t.control_data(), t.control_size());
    // The frame around the body is IAC SB, option 44 (0x2C), then IAC SE. No body in the table
    // contains 0xFF, so no doubled IAC is expected here.
    EXPECT_EQ(got, std::string("\xFF\xFA\x2C", 3) + r.answer + std::string("\xFF\xF0", 2));
}

// Test names come from the rows, so each row's name has to be unique and made of letters, digits
// and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Rows, LineControl, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused value is answered with the line in effect, whatever was asked.
TEST(LineControlAnswer, TheLineInEffectNotTheRequest) {
    G_TN_PIECE cmd{};
    cmd.event = TN_COMMAND;
    cmd.command = CPO_SET_BAUDRATE;
    cmd.value = 12345;
    // The request was 12345 (0x3039), yet the expected bytes are 00 01 C2 00, which is 115200: the
    // answer is taken from this line and not from cmd.value.
    G_LINE kept = start_line();  // the device kept its speed
    G_TELNET t;
    t.start();
    t.control_consume(t.control_size());
    line_answer_telnet(t, cmd, kept);
    EXPECT_EQ(std::string(t.control_data(), t.control_size()),
              std::string("\xFF\xFA\x2C\x65\x00\x01\xC2\x00\xFF\xF0", 10));
}

TEST(LineFormat, AsTheConsoleShowsIt) {
    char out[32];
    G_LINE l;
    l.baud = 9600;
    l.data_bits = 7;
    l.parity = PARITY_EVEN;
    l.stop = STOP_2;
    g_line_format(l, out, sizeof(out));
    EXPECT_STREQ(out, "9600 7E2");
    l.data_bits = 5;
    l.parity = PARITY_MARK;
    l.stop = STOP_1_5;
    g_line_format(l, out, sizeof(out));
    EXPECT_STREQ(out, "9600 5M1.5");
}

}  // namespace

namespace {

// What the device did not take of a change, as the console and the page
// are told it: only what was asked and is not in effect.
TEST(LineRefusal, NamesWhatWasAskedAndNotTaken) {
    // `want` and `after` each edit their own copy of the start line; a field that `want` leaves
    // alone counts as not asked, even if the device changed it, as in nothing_asked.
    struct refusal_row {
        const char* name;
        void (*want)(G_LINE&);
        void (*after)(G_LINE&);  // what the device put into effect of it
        const char* text;
    };
    const refusal_row rows[] = {
        {"all_taken",
         [](G_LINE& l) {
             l.data_bits = 7;
             l.b_dtr = false;
         },
         [](G_LINE& l) {
             l.data_bits = 7;
             l.b_dtr = false;
         },
         ""},
        {"nothing_asked", [](G_LINE&) {}, [](G_LINE& l) { l.data_bits = 7; }, ""},
        {"size", [](G_LINE& l) { l.data_bits = 7; }, [](G_LINE&) {}, "7 data bits"},
        {"size_and_dtr",
         [](G_LINE& l) {
             l.data_bits = 7;
             l.b_dtr = false;
         },
         [](G_LINE&) {}, "7 data bits, DTR off"},
        // A speed the driver rounded is not the one asked.
        {"speed", [](G_LINE& l) { l.baud = 250000; }, [](G_LINE& l) { l.baud = 249999; }, "speed 250000"},
        {"parity_stop_flow",
         [](G_LINE& l) {
             // Three settings are asked and the stop bits alone are taken, so the text names the
             // other two and skips the one between them.
             l.parity = PARITY_EVEN;
             l.stop = STOP_1_5;
             l.flow = FLOW_HARDWARE;
         },
         [](G_LINE& l) { l.stop = STOP_1_5; }, "parity even, flow RTS/CTS"},
        {"stop", [](G_LINE& l) { l.stop = STOP_2; }, [](G_LINE&) {}, "2 stop bits"},
        {"rts_break",
         [](G_LINE& l) {
             l.b_rts = false;
             l.b_break = true;
         },
         [](G_LINE&) {}, "RTS off, break on"},
    };
    for (const refusal_row& r : rows) {
        const G_LINE before = start_line();
        G_LINE want = before, after = before;
        r.want(want);
        r.after(after);
        char text[128];
        // The return value is the length of the text without its terminator, 0 when nothing was
        // refused.
        const uint32_t n = line_refusal(before, want, after, text, sizeof(text));
        EXPECT_EQ(std::string(text), r.text) << r.name;
        EXPECT_EQ(n, strlen(r.text)) << r.name;
    }
    // Too little room: whole parts only, always terminated.
    G_LINE want = start_line();
    want.data_bits = 7;
    want.b_dtr = false;
    char small[16];
    // The full text "7 data bits, DTR off" needs 20 characters and a terminator. In 16 bytes the
    // first part fits with 11, and the second is left out whole instead of being cut to ", DT".
    EXPECT_EQ(line_refusal(start_line(), want, start_line(), small, sizeof(small)), 11u);
    EXPECT_STREQ(small, "7 data bits");
}

}  // namespace
