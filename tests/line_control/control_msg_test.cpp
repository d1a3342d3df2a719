// The /control messages: what the server formats, byte for byte, and a
// table of what the page may send, well-formed or not.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "line_control/control_msg.h"

namespace {

// ---- page -> server ----

struct parse_case {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores
    // and must be unique in the table.
    const char* name;
    // A string with its own length, because some rows contain a zero byte that would end a C
    // string early.
    std::string text;
    G_CONTROL_PARSE_E want;
    // Failing rows put NONE here; it is not looked at, as those rows require the output to be left
    // untouched.
    G_CONTROL_REQUEST request;  // compared on CONTROL_PARSE_OK
};

// Fills a G_LINE in one expression, for use inside the initialisers of the format tests.
G_LINE line_of(uint32_t baud, uint8_t data, G_PARITY_E parity, G_STOP_E stop, G_FLOW_E flow, bool b_dtr, bool b_rts,
               bool b_break) {
    // Declared without an initialiser, so the assignments below have to cover what the tests
    // print. A member added to G_LINE needs a line here too.
    G_LINE l;
    l.baud = baud;
    l.data_bits = data;
    l.parity = parity;
    l.stop = stop;
    l.flow = flow;
    l.b_dtr = b_dtr;
    l.b_rts = b_rts;
    l.b_break = b_break;
    return l;
}

// Builds the expected result of a "set" message. Values for members that the message leaves out
// are passed as zero or as the first choice, because the parser must deliver them that way.
G_CONTROL_REQUEST set(uint8_t fields, uint32_t speed, uint8_t data, G_PARITY_E parity, G_STOP_E stop, G_FLOW_E flow) {
    // The braces clear the members that a set does not use, b_on and ms, which the table test
    // compares as well.
    G_CONTROL_REQUEST q{};
    q.kind = CONTROL_SET;
    // The mask is what tells a given value from an absent one: "flow":"none" and no flow at all
    // both end in FLOW_NONE, and only the CONTROL_SET_FLOW bit differs.
    q.fields = fields;
    q.speed = speed;
    q.data = data;
    q.parity = parity;
    q.stop = stop;
    q.flow = flow;
    return q;
}
// Short form for a message that changes the speed alone; the four other settings hold their
// defaults and have no bit in the mask.
G_CONTROL_REQUEST speed(uint32_t v) { return set(CONTROL_SET_SPEED, v, 0, PARITY_NONE, STOP_1, FLOW_NONE); }
// Serves both DTR and RTS, which differ only in kind. The field mask stays 0, since it belongs to
// set messages.
G_CONTROL_REQUEST modem_line(G_CONTROL_KIND_E kind, bool on) {
    G_CONTROL_REQUEST q{};
    q.kind = kind;
    q.b_on = on;
    return q;
}
// The duration goes into ms alone; 1 and G_CONTROL_BREAK_MS_MAX are both valid, while the rows for
// 0 and 10001 must fail.
G_CONTROL_REQUEST brk(uint32_t ms) {
    G_CONTROL_REQUEST q{};
    q.kind = CONTROL_BREAK;
    q.ms = ms;
    return q;
}
const G_CONTROL_REQUEST NONE{};
// The mask expected when one message names all five settings, as the row set_all does.
constexpr uint8_t ALL_FIELDS =
    CONTROL_SET_SPEED | CONTROL_SET_DATA | CONTROL_SET_PARITY | CONTROL_SET_STOP | CONTROL_SET_FLOW;

// An object of exactly n bytes: a set of speed 9600, padded with blanks.
std::string padded(size_t n) {
    // The opening is 26 characters long, so n must be at least 27. A smaller n would make the
    // unsigned subtraction below wrap around to an enormous count.
    std::string head = "{\"type\":\"set\",\"speed\":9600";
    // The blanks stand between the number and the brace, where JSON permits them. The row at the
    // limit and the row one byte over therefore differ in length and nothing else.
    return head + std::string(n - head.size() - 1, ' ') + "}";
}

// The rows also fix which error wins. Syntax comes first: 9600. is malformed, while 9600.0 and
// 96e2 are proper JSON and only a bad value. A known key given twice is malformed, an unknown one
// is not. Values are judged only for the type in hand, so an rts message may carry "speed":"fast".
const parse_case PARSE_CASES[] = {
    // What the page sends.
    {"set_speed", R"({"type":"set","speed":9600})", CONTROL_PARSE_OK, speed(9600)},
    {"set_all", R"({"type":"set","speed":9600,"data":7,"parity":"even","stop":"2","flow":"none"})", CONTROL_PARSE_OK,
     set(ALL_FIELDS, 9600, 7, PARITY_EVEN, STOP_2, FLOW_NONE)},
    {"set_other_names", R"({"type":"set","parity":"space","stop":"1.5","flow":"hardware","data":5})", CONTROL_PARSE_OK,
     set(CONTROL_SET_DATA | CONTROL_SET_PARITY | CONTROL_SET_STOP | CONTROL_SET_FLOW, 0, 5, PARITY_SPACE, STOP_1_5,
         FLOW_HARDWARE)},
    {"set_mark_xonxoff", R"({"type":"set","parity":"mark","flow":"xonxoff"})", CONTROL_PARSE_OK,
     set(CONTROL_SET_PARITY | CONTROL_SET_FLOW, 0, 0, PARITY_MARK, STOP_1, FLOW_XONXOFF)},
    {"set_nothing", R"({"type":"set"})", CONTROL_PARSE_OK, set(0, 0, 0, PARITY_NONE, STOP_1, FLOW_NONE)},
    {"speed_largest", R"({"type":"set","speed":4294967295})", CONTROL_PARSE_OK, speed(4294967295u)},
    {"dtr_off", R"({"type":"dtr","on":false})", CONTROL_PARSE_OK, modem_line(CONTROL_DTR, false)},
    {"rts_on", R"({"type":"rts","on":true})", CONTROL_PARSE_OK, modem_line(CONTROL_RTS, true)},
    {"break_250", R"({"type":"break","ms":250})", CONTROL_PARSE_OK, brk(250)},
    {"break_longest", R"({"type":"break","ms":10000})", CONTROL_PARSE_OK, brk(G_CONTROL_BREAK_MS_MAX)},
    // Any order, blanks between the tokens, and escapes in names.
    {"type_last_blanks", " \t{ \"speed\" :\r\n57600 , \"type\" : \"set\" }\n ", CONTROL_PARSE_OK, speed(57600)},
    {"escaped_names", R"({"type":"s\u0065t","parity":"\u006Fdd"})", CONTROL_PARSE_OK,
     set(CONTROL_SET_PARITY, 0, 0, PARITY_ODD, STOP_1, FLOW_NONE)},
    // Unknown keys, with any flat value, and known keys the type does not use.
    {"unknown_keys", R"({"id":17,"type":"dtr","note":"caf\u00e9 \"x\" \\ \/","x":null,"y":-1.5e+3,"z":true,"on":true})",
     CONTROL_PARSE_OK, modem_line(CONTROL_DTR, true)},
    {"unused_known_keys", R"({"type":"rts","on":false,"speed":"fast","ms":0})", CONTROL_PARSE_OK,
     modem_line(CONTROL_RTS, false)},
    {"unknown_key_twice", R"({"type":"break","x":1,"x":2,"ms":1})", CONTROL_PARSE_OK, brk(1)},
    {"longest", padded(G_CONTROL_REQUEST_MAX), CONTROL_PARSE_OK, speed(9600)},

    {"too_long", padded(G_CONTROL_REQUEST_MAX + 1), CONTROL_PARSE_TOO_LONG, NONE},

    // Not one flat object.
    {"empty", "", CONTROL_PARSE_MALFORMED, NONE},
    {"blanks_only", "  ", CONTROL_PARSE_MALFORMED, NONE},
    {"array", R"([{"type":"set"}])", CONTROL_PARSE_MALFORMED, NONE},
    {"unterminated_object", R"({"type":"set")", CONTROL_PARSE_MALFORMED, NONE},
    {"unterminated_string", R"({"type":"set)", CONTROL_PARSE_MALFORMED, NONE},
    {"trailing_comma", R"({"type":"set",})", CONTROL_PARSE_MALFORMED, NONE},
    {"lone_comma", R"({,})", CONTROL_PARSE_MALFORMED, NONE},
    {"missing_colon", R"({"type" "set"})", CONTROL_PARSE_MALFORMED, NONE},
    {"missing_value", R"({"type":})", CONTROL_PARSE_MALFORMED, NONE},
    {"unquoted_key", R"({type:"set"})", CONTROL_PARSE_MALFORMED, NONE},
    {"single_quotes", R"({'type':'set'})", CONTROL_PARSE_MALFORMED, NONE},
    {"bytes_behind", R"({"type":"set"} x)", CONTROL_PARSE_MALFORMED, NONE},
    {"two_objects", R"({"type":"set"}{})", CONTROL_PARSE_MALFORMED, NONE},
    {"nested_object", R"({"type":"set","x":{}})", CONTROL_PARSE_MALFORMED, NONE},
    {"nested_array", R"({"type":"set","x":[1]})", CONTROL_PARSE_MALFORMED, NONE},
    {"type_twice", R"({"type":"dtr","on":true,"type":"rts"})", CONTROL_PARSE_MALFORMED, NONE},
    {"speed_twice", R"({"type":"set","speed":9600,"speed":115200})", CONTROL_PARSE_MALFORMED, NONE},
    {"raw_tab_in_string", "{\"type\":\"se\tt\"}", CONTROL_PARSE_MALFORMED, NONE},
    {"zero_byte", std::string("{\"type\":\"set\"}\0", 15), CONTROL_PARSE_MALFORMED, NONE},
    {"zero_byte_in_string", std::string("{\"type\":\"se\0t\"}", 15), CONTROL_PARSE_MALFORMED, NONE},
    {"bad_escape", R"({"type":"set","x":"\x"})", CONTROL_PARSE_MALFORMED, NONE},
    {"short_unicode_escape", R"({"type":"set","x":"\u12"})", CONTROL_PARSE_MALFORMED, NONE},
    {"escape_at_end", "{\"type\":\"set\",\"x\":\"\\", CONTROL_PARSE_MALFORMED, NONE},
    {"leading_zero", R"({"type":"set","speed":09600})", CONTROL_PARSE_MALFORMED, NONE},
    {"plus_sign", R"({"type":"set","speed":+9600})", CONTROL_PARSE_MALFORMED, NONE},
    {"bare_point", R"({"type":"set","speed":9600.})", CONTROL_PARSE_MALFORMED, NONE},
    {"point_first", R"({"type":"set","speed":.5})", CONTROL_PARSE_MALFORMED, NONE},
    {"empty_exponent", R"({"type":"set","speed":1e})", CONTROL_PARSE_MALFORMED, NONE},
    {"lone_minus", R"({"type":"set","speed":-})", CONTROL_PARSE_MALFORMED, NONE},
    {"hex_number", R"({"type":"set","speed":0x10})", CONTROL_PARSE_MALFORMED, NONE},
    {"cut_literal", R"({"type":"dtr","on":tru})", CONTROL_PARSE_MALFORMED, NONE},
    {"capital_literal", R"({"type":"dtr","on":True})", CONTROL_PARSE_MALFORMED, NONE},
    {"cut_at_literal", R"({"type":"dtr","on":nul)", CONTROL_PARSE_MALFORMED, NONE},

    // No type this side acts on.
    {"empty_object", "{}", CONTROL_PARSE_NO_TYPE, NONE},
    {"no_type", R"({"speed":9600})", CONTROL_PARSE_NO_TYPE, NONE},
    {"unknown_type", R"({"type":"purge"})", CONTROL_PARSE_NO_TYPE, NONE},
    {"type_capitals", R"({"type":"SET"})", CONTROL_PARSE_NO_TYPE, NONE},
    {"type_longer", R"({"type":"settings","speed":9600})", CONTROL_PARSE_NO_TYPE, NONE},
    {"type_number", R"({"type":1})", CONTROL_PARSE_NO_TYPE, NONE},
    {"type_null", R"({"type":null})", CONTROL_PARSE_NO_TYPE, NONE},
    {"type_with_zero", R"({"type":"set\u0000"})", CONTROL_PARSE_NO_TYPE, NONE},
    {"server_type", R"({"type":"line","serial":true})", CONTROL_PARSE_NO_TYPE, NONE},

    // A member of the type, missing or out of range.
    {"speed_zero", R"({"type":"set","speed":0})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"speed_over_32_bits", R"({"type":"set","speed":4294967296})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"speed_huge", R"({"type":"set","speed":123456789012345678901234567890})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"speed_fraction", R"({"type":"set","speed":9600.0})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"speed_exponent", R"({"type":"set","speed":96e2})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"speed_negative", R"({"type":"set","speed":-9600})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"speed_string", R"({"type":"set","speed":"9600"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"speed_null", R"({"type":"set","speed":null})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"data_4", R"({"type":"set","data":4})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"data_9", R"({"type":"set","data":9})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"parity_capitals", R"({"type":"set","parity":"EVEN"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"parity_letter", R"({"type":"set","parity":"e"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"parity_non_ascii_escape", R"({"type":"set","parity":"\u00e9ven"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"stop_number", R"({"type":"set","stop":2})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"stop_decimal", R"({"type":"set","stop":"1.0"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"flow_other", R"({"type":"set","flow":"rtscts"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"good_then_bad", R"({"type":"set","speed":9600,"data":10})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"dtr_without_on", R"({"type":"dtr"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"dtr_on_string", R"({"type":"dtr","on":"true"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"rts_on_number", R"({"type":"rts","on":1})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"rts_on_null", R"({"type":"rts","on":null})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"break_without_ms", R"({"type":"break"})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"break_zero", R"({"type":"break","ms":0})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"break_too_long", R"({"type":"break","ms":10001})", CONTROL_PARSE_BAD_VALUE, NONE},
    {"break_fraction", R"({"type":"break","ms":250.5})", CONTROL_PARSE_BAD_VALUE, NONE},
};

// Carries no state of its own; it only ties the table's row type to the test below.
class ControlParse : public ::testing::TestWithParam<parse_case> {};

// Runs once for each table row. A row that must fail checks that the output was left alone, and a
// row that must pass checks each member of it.
TEST_P(ControlParse, Table) {
    const parse_case& c = GetParam();
    G_CONTROL_REQUEST got{};
    // Fills the output with a pattern that no row expects. A member the parser forgets to set then
    // shows up, which it would not do if the object had started out as zeros.
    memset(&got, 0xA5, sizeof got);
    // Kept as the picture of the untouched output for the failing rows.
    const G_CONTROL_REQUEST before = got;
    // A wrong result ends the test here, since the checks that follow depend on whether parsing
    // succeeded.
    ASSERT_EQ(control_parse(c.text.data(), c.text.size(), got), c.want) << c.text;
    if (c.want != CONTROL_PARSE_OK) {
        // A caller may therefore keep using its old request after an error. This matters most for
        // a message such as good_then_bad, where a valid speed comes before the invalid data
        // value.
        EXPECT_EQ(memcmp(&got, &before, sizeof got), 0) << "written on failure";
        return;
    }
    // What the kind does not name stays zero.
    EXPECT_EQ(got.kind, c.request.kind);
    // Compared member by member, and not only for those the message names: after the 0xA5 fill, a
    // zero can be here only if the parser wrote it.
    EXPECT_EQ(got.fields, c.request.fields);
    EXPECT_EQ(got.speed, c.request.speed);
    EXPECT_EQ(got.data, c.request.data);
    EXPECT_EQ(got.parity, c.request.parity);
    EXPECT_EQ(got.stop, c.request.stop);
    EXPECT_EQ(got.flow, c.request.flow);
    EXPECT_EQ(got.b_on, c.request.b_on);
    EXPECT_EQ(got.ms, c.request.ms);
}

// The generator turns each row's name into the test name, so a failure reports "speed_zero" rather
// than an index.
INSTANTIATE_TEST_SUITE_P(Control, ControlParse, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks that a message cut off at any point is never taken for a shorter valid one.
TEST(ControlParseWhole, EveryCutOfAGoodMessageIsMalformed) {
    // Uses all five settings, so the cuts fall inside names, strings, numbers and between tokens.
    // The only closing brace is the last character, hence no shorter piece is a whole object.
    const std::string full = R"({"type":"set","speed":9600,"data":7,"parity":"even","stop":"1.5","flow":"xonxoff"})";
    G_CONTROL_REQUEST q{};
    // The full text has to pass first; otherwise the cuts might be refused for a mistake in the
    // message itself.
    ASSERT_EQ(control_parse(full.data(), full.size(), q), CONTROL_PARSE_OK);
    // Starts at length 0 and stops before the full length, which is the one length that parses.
    for (size_t n = 0; n < full.size(); ++n)
        EXPECT_EQ(control_parse(full.data(), n, q), CONTROL_PARSE_MALFORMED) << full.substr(0, n);
    // A null pointer with length 0 counts as an empty message, so the parser must look at the
    // length before it reads.
    EXPECT_EQ(control_parse(nullptr, 0, q), CONTROL_PARSE_MALFORMED);
}

// Fixes the wording for the four failures. The text for CONTROL_PARSE_OK is left open.
TEST(ControlParseWhole, ResultTexts) {
    EXPECT_STREQ(control_parse_text(CONTROL_PARSE_MALFORMED), "malformed message");
    EXPECT_STREQ(control_parse_text(CONTROL_PARSE_TOO_LONG), "message too long");
    EXPECT_STREQ(control_parse_text(CONTROL_PARSE_NO_TYPE), "unknown message type");
    EXPECT_STREQ(control_parse_text(CONTROL_PARSE_BAD_VALUE), "bad value");
}

// ---- server -> page ----

// The message, after checking that one byte less room is refused whole.
std::string formatted(const std::function<int(char*, uint64_t)>& format) {
    // The first call gets the largest room a reply may need, so its length is the true length of
    // the message.
    char out[G_CONTROL_REPLY_MAX];
    int n = format(out, sizeof out);
    // An error is returned as text, for example "error -28" where ENOSPC is 28. The caller's
    // comparison then shows it, and the negative number is never used as a size below.
    if (n < 0) return "error " + std::to_string(n);
    char tight[G_CONTROL_REPLY_MAX];
    // Room for exactly n bytes must be enough, which means the formatter cannot ask for a further
    // byte for a terminating zero.
    EXPECT_EQ(format(tight, uint64_t(n)), n);
    EXPECT_EQ(std::string(tight, size_t(n)), std::string(out, size_t(n)));
    // One byte too little has to fail as a whole; a cut message would not be valid JSON for the
    // page.
    EXPECT_EQ(format(tight, uint64_t(n - 1)), -ENOSPC);
    // With no room at all the result is the same error, so a caller needs no separate check for an
    // empty buffer.
    EXPECT_EQ(format(tight, 0), -ENOSPC);
    // Built from the length, because the message has no promised terminator.
    return std::string(out, size_t(n));
}

// Compares whole messages, so the order of the members and the absence of blanks are fixed along
// with the values.
TEST(ControlFormat, LineAndModem) {
    G_CONTROL_LINE line{line_of(115200, 8, PARITY_NONE, STOP_1, FLOW_NONE, true, true, false), true, true, true};
    // Captures line by reference, so the same function formats the values assigned to it further
    // down.
    auto fmt_line = [&](char* out, uint64_t room) { return control_format_line(line, out, room); };
    EXPECT_EQ(formatted(fmt_line),
              R"({"type":"line","serial":true,"applied":true,"speed":115200,"data":8,"parity":"none","stop":"1",)"
              R"("flow":"none","dtr":true,"rts":true,"break":false,"control":"yes"})");
    // Turns each flag over and takes the largest 32-bit speed, so that each boolean is seen in
    // both states and the number is printed as unsigned.
    line = {line_of(4294967295u, 5, PARITY_SPACE, STOP_1_5, FLOW_HARDWARE, false, false, true), false, false, false};
    EXPECT_EQ(formatted(fmt_line),
              R"({"type":"line","serial":false,"applied":false,"speed":4294967295,"data":5,"parity":"space",)"
              R"("stop":"1.5","flow":"hardware","dtr":false,"rts":false,"break":true,"control":"no"})");
    // A speed of 0 can be reported to the page, although a set message with speed 0 is refused.
    line.line.baud = 0;
    line.line.parity = PARITY_MARK;
    line.line.stop = STOP_2;
    line.line.flow = FLOW_XONXOFF;
    // Looks only at the part that changed and brings in the remaining names, "mark", "2" and
    // "xonxoff". The 5 data bits are left from the assignment before.
    EXPECT_NE(formatted(fmt_line).find(R"("speed":0,"data":5,"parity":"mark","stop":"2","flow":"xonxoff")"),
              std::string::npos);

    G_CONTROL_MODEM modem{true, false, true, false};
    auto fmt_modem = [&](char* out, uint64_t room) { return control_format_modem(modem, out, room); };
    EXPECT_EQ(formatted(fmt_modem), R"({"type":"modem","cts":true,"dsr":false,"cd":true,"ri":false})");
    // The exact opposite of the first set, so each of the four signals is printed once as true and
    // once as false.
    modem = {false, true, false, true};
    EXPECT_EQ(formatted(fmt_modem), R"({"type":"modem","cts":false,"dsr":true,"cd":false,"ri":true})");

    // The flag says whether the device is gone: true gives "gone", false gives "back".
    EXPECT_EQ(formatted([](char* out, uint64_t room) { return control_format_device(true, out, room); }),
              R"({"type":"device","state":"gone"})");
    EXPECT_EQ(formatted([](char* out, uint64_t room) { return control_format_device(false, out, room); }),
              R"({"type":"device","state":"back"})");
}

// Text from outside may hold any bytes, but the message must stay valid UTF-8 and valid JSON. Bad
// bytes are replaced rather than making the whole message fail.
TEST(ControlFormat, TextsAreEscapedIntoValidUtf8) {
    struct row {
        // May be nullptr, which has to come out like an empty text.
        const char* text;
        // Includes the quotes. A bad byte is expected as the six ASCII characters of the escape,
        // one escape per byte: the three bytes ED A0 80 give three of them, not one. The slash
        // stays as it is, while 0x7F is escaped.
        const char* want;  // the JSON string
    } rows[] = {
        {"ann", R"("ann")"},
        {"", R"("")"},
        {nullptr, R"("")"},
        {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
        {"a\nb\rc\td\x01\x1f\x7f", "\"a\\nb\\rc\\td\\u0001\\u001f\\u007f\""},
        {"K\xc3\xa4ri \xe2\x82\xac \xf0\x9f\x94\x8c", "\"K\xc3\xa4ri \xe2\x82\xac \xf0\x9f\x94\x8c\""},
        // Not UTF-8: a lone continuation, a cut character, an overlong
        // form, a surrogate, beyond U+10FFFF, and bytes never used.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xfe\xff", R"("\ufffd\ufffd")"},
    };
    for (const row& r : rows) {
        // The error message serves as the carrier, since it holds nothing but its type and the
        // text under test.
        std::string want_error = std::string(R"({"type":"error","text":)") + r.want + "}";
        EXPECT_EQ(formatted([&](char* out, uint64_t room) { return control_format_error(r.text, out, room); }),
                  want_error)
            << (r.text ? r.text : "(null)");
    }
    // The first flag chooses "rw" or "ro", and the last two become writing and history. The quotes
    // in the writer's name show that names are escaped like error texts.
    EXPECT_EQ(formatted([](char* out, uint64_t room) {
                  return control_format_role(false, "eve", "ann \"a\"", false, true, out, room);
              }),
              R"({"type":"role","role":"ro","user":"eve","writer":"ann \"a\"","writing":false,"history":true})");
    // With no writer the member is still sent, as an empty string, so the page finds the same keys
    // in each role message.
    EXPECT_EQ(formatted([](char* out, uint64_t room) {
                  return control_format_role(true, "ann", nullptr, true, false, out, room);
              }),
              R"({"type":"role","role":"rw","user":"ann","writer":"","writing":true,"history":false})");
    EXPECT_EQ(formatted([](char* out, uint64_t room) { return control_format_clients(out, room); }),
              R"({"type":"clients"})");
}

// The worst texts the reply bound promises to hold, and every message the
// server makes is one well-formed object to a strict parser (it has a type
// the server does not take, hence NO_TYPE, never MALFORMED).
TEST(ControlFormat, BoundAndWellFormed) {
    // Both texts grow to six characters for each byte. Two names of 64 bytes come to 768
    // characters, and so does one text of 128 bytes, each with the fixed parts of the message on
    // top.
    std::string worst_name(64, '\x01'), worst_text(128, '\xff');
    char out[G_CONTROL_REPLY_MAX];
    G_CONTROL_REQUEST q{};
    // Must fit into G_CONTROL_REPLY_MAX. If longer names are ever allowed, that bound has to grow
    // with them.
    int n = control_format_role(true, worst_name.c_str(), worst_name.c_str(), true, true, out, sizeof out);
    ASSERT_GT(n, 0);
    // Replies may be longer than what the parser takes as a request, so this message cannot be
    // used to check the syntax; shorter ones below do that.
    EXPECT_EQ(control_parse(out, uint64_t(n), q), CONTROL_PARSE_TOO_LONG) << "longer than a request, as it may be";
    n = control_format_error(worst_text.c_str(), out, sizeof out);
    ASSERT_GT(n, 0);

    // Starts at 1 because the text is passed as a C string, where a zero would end it.
    std::string every;
    for (int c = 1; c < 128; ++c) every += char(c);
    // Adds a valid two-byte and a valid four-byte character, a lone continuation byte and an
    // encoded surrogate, so copied and replaced bytes stand next to each other in one text.
    every += "\xc3\xa4\x80\xf0\x9f\x94\x8c\xed\xa0\x80";
    n = control_format_error(every.c_str(), out, sizeof out);
    ASSERT_GT(n, 0);
    // Checked before parsing, because a message over the limit would be refused for its length and
    // say nothing about its syntax.
    EXPECT_LE(uint64_t(n), G_CONTROL_REQUEST_MAX);
    // Being refused for its type means the parser got through the complete text first, so the
    // quoting and escapes are well-formed.
    EXPECT_EQ(control_parse(out, uint64_t(n), q), CONTROL_PARSE_NO_TYPE) << std::string(out, size_t(n));
    G_CONTROL_LINE line{line_of(9600, 7, PARITY_EVEN, STOP_2, FLOW_NONE, true, false, false), true, true, true};
    // The same check for a message that mixes strings, a number and booleans, which the error
    // message does not contain.
    n = control_format_line(line, out, sizeof out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(control_parse(out, uint64_t(n), q), CONTROL_PARSE_NO_TYPE) << std::string(out, size_t(n));
}

}  // namespace
