// The telnet codec on buffers: decoding in every receive split, the
// negotiation it answers by itself, each RFC 2217 answer byte for byte, the
// modem-state filter, the bounded control buffer and the output escaping.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "telnet/telnet.h"

namespace {

using bytes = std::string;

// Builds a string from byte values so that zeros and values above 127 can be written as plain
// numbers; a string literal taken as a C string would end at the first zero. Each int is narrowed
// to a char, so 255 becomes '\xff'.
bytes B(std::initializer_list<int> v) {
    bytes s;
    for (int c : v) s += (char)c;
    return s;
}

// Has to stay above DECODE_CASES: both are built at run time, in the order they are defined here,
// and the table's rows add this string to theirs. The same holds for WILL_BINARY.
const bytes IAC = B({255});

// Wraps v as IAC SB 44 ... IAC SE without escaping it. A payload byte of 255 must be doubled by
// the caller: sb({11, 255, 255}) carries the single value 255.
bytes sb(std::initializer_list<int> v) { return B({255, 250, 44}) + B(v) + B({255, 240}); }

// What a run of receives gave: data and commands in the order handed out
// ("D:..." for data, adjacent data merged; "C<code>:<value>" for commands;
// signatures with their text), and the control bytes queued meanwhile.
struct outcome {
    std::vector<std::string> items;
    // Replies still waiting in the codec when the input ended, copied but not consumed.
    bytes control;
    bool operator==(const outcome&) const = default;
};

// Makes raw bytes readable in failure messages. The loop variable is unsigned so that '\xff'
// prints as \xff and is not sign-extended. A backslash in the input passes through as it is, so
// the result is for reading only and can't be turned back.
std::string visible(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127)
            out += (char)c;
        else {
            // Four characters and the terminating zero are needed.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of outcomes
// fails.
void PrintTo(const outcome& o, std::ostream* os) {
    for (const auto& i : o.items) *os << "[" << visible(i) << "] ";
    *os << "control " << visible(o.control);
}

// Merging makes the result independent of where the receives were cut: "hello" handed out as "he"
// and "llo" is still the one item "D:hello". A command item in between ends the run, so the order
// of data and commands stays visible.
void add_data(outcome& o, const char* p, uint64_t n) {
    if (!o.items.empty() && o.items.back().rfind("D:", 0) == 0)
        o.items.back().append(p, n);
    else
        o.items.push_back("D:" + std::string(p, n));
}

// Feeds in in receives cut at cuts (increasing), each in a buffer of its
// exact size, after the start offers have been taken away.
outcome decode(G_TELNET& t, const bytes& in, const std::vector<size_t>& cuts, bool fresh = true) {
    // With fresh the codec begins a new connection, so one object can serve many runs. Without it
    // the negotiated options, masks and last modem state carry over, and so do control bytes not
    // yet taken, which would then show up in the outcome.
    if (fresh) {
        t.start();
        t.control_consume(t.control_size());
    }
    outcome o;
    size_t from = 0;
    // Runs once more than there are cuts; the last pass takes the rest. Five bytes cut at {2} give
    // the receives [0,2) and [2,5), and no cuts give the whole input at once.
    for (size_t c = 0; c <= cuts.size(); c++) {
        const size_t to = c < cuts.size() ? cuts[c] : in.size();
        // Each receive's buffer is gone after its pass, so the codec has to carry an unfinished
        // sequence in its own state, and the items must copy what a piece points to.
        std::vector<char> buf(in.begin() + (long)from, in.begin() + (long)to);
        from = to;
        const uint64_t n = buf.size();
        for (uint64_t off = 0; off < n;) {
            G_TN_PIECE piece;
            const uint64_t used = t.step(buf.data() + off, n - off, piece);
            EXPECT_GT(used, 0u);
            EXPECT_LE(used, n - off);
            // A step that takes nothing would repeat forever. The codec may do that when a reply
            // has no room, and control bytes are not drained in this loop, so inputs given to
            // decode must cause few enough replies to fit.
            if (used == 0) return o;
            switch (piece.event) {
            case TN_DATA:
                EXPECT_GT(piece.n, 0u);
                // Data is handed out in place: the piece points into the receive buffer at the
                // position just stepped from. It may be shorter than what was used, since an
                // escape such as IAC IAC takes two bytes for one.
                EXPECT_EQ(piece.p, buf.data() + off);
                EXPECT_LE(piece.n, used);
                add_data(o, piece.p, piece.n);
                break;
            case TN_COMMAND: {
                std::string item = "C" + std::to_string(piece.command) + ":" + std::to_string(piece.value);
                if (piece.command == CPO_SIGNATURE) item += "'" + std::string(piece.text, piece.text_n) + "'";
                // The "!" marks a command that needs no answer from the caller. It does not mean
                // that a reply was queued: suspend (8) and resume (9) carry it and leave the
                // control bytes empty.
                if (piece.b_answered) item += "!";
                o.items.push_back(item);
                break;
            }
            // Asking for more is allowed only once the rest of the receive has been taken in; a
            // remainder left over would have to be presented again by the caller.
            case TN_NEED_MORE: EXPECT_EQ(used, n - off); break;
            }
            off += used;
        }
    }
    o.control.assign(t.control_data(), t.control_size());
    return o;
}

// The rows are aggregate initializers, so the order of these fields is the order of the columns in
// the table.
struct decode_case {
    const char* name;
    bytes in;
    std::vector<std::string> items;
    bytes control;
};

// IAC WILL 0. It agrees to the DO 0 that start() has already offered, so it causes no reply, and
// from then on a NUL after CR counts as data.
const bytes WILL_BINARY = B({255, 251, 0});

// Values are big-endian: 0, 0, 0x25, 0x80 is 0x2580 = 9600, and 0, 0 followed by two doubled 255s
// is 0x0000FFFF = 65535. Rows holding a NUL give their length explicitly, or the string would end
// there. Literals are split after \xff because a following 'b' would be read as another hex digit.
// SB_MAX counts the option and command bytes too, which is why the longest signature has SB_MAX -
// 2 characters of text.
const decode_case DECODE_CASES[] = {
    {"plain", "hello", {"D:hello"}, ""},
    {"iac iac is one 0xff",
     "a" + IAC + IAC + "b" + IAC + IAC,
     {"D:a\xff"
      "b\xff"},
     ""},
    {"commands are stripped", "a" + B({255, 241}) + "b" + B({255, 246, 255, 249}) + "c" + B({255, 240}), {"D:abc"}, ""},
    {"cr nul is cr before binary", bytes("a\r\0b\r\nc\r\0\0", 10), {bytes("D:a\rb\r\nc\r\0", 10)}, ""},
    {"cr nul stays in binary", WILL_BINARY + bytes("a\r\0b", 4), {bytes("D:a\r\0b", 6)}, ""},
    {"cr iac iac is kept", "\r" + IAC + IAC, {"D:\r\xff"}, ""},
    {"command after its data",
     "x" + sb({1, 0, 0, 0x25, 0x80}) + "y" + sb({2, 7}) + sb({3, 3}) + sb({4, 2}) + "z",
     {"D:x", "C1:9600", "D:y", "C2:7", "C3:3", "C4:2", "D:z"},
     ""},
    {"baud with doubled 0xff", sb({1, 0, 0, 255, 255, 255, 255}), {"C1:65535"}, ""},
    {"baud query", sb({1, 0, 0, 0, 0}), {"C1:0"}, ""},
    {"control values and purge",
     sb({5, 8}) + sb({5, 12}) + sb({5, 0}) + sb({12, 1}),
     {"C5:8", "C5:12", "C5:0", "C12:1"},
     ""},
    {"masks answer themselves",
     sb({11, 0x30}) + sb({10, 0xff, 0xff}),
     {"C11:48!", "C10:255!"},
     B({255, 250, 44, 111, 0x30, 255, 240, 255, 250, 44, 110, 255, 255, 255, 240})},
    {"suspend and resume", sb({8}) + "a" + sb({9}), {"C8:0!", "D:a", "C9:0!"}, ""},
    {"signature request and a client's own", sb({0}) + sb({0, 'p', 'y', 255, 255}), {"C0:0''", "C0:0'py\xff'!"}, ""},
    {"modem state request", sb({7}) + sb({6}), {"C7:0", "C6:0"}, ""},
    {"other options' subnegotiations are dropped", "a" + B({255, 250, 24, 0, 'x', 255, 240}) + "b", {"D:ab"}, ""},
    {"wrong lengths are dropped", sb({2, 7, 8}) + sb({1, 0, 0}) + sb({3}) + sb({101, 0, 0, 0, 0}) + "k", {"D:k"}, ""},
    {"a too long subnegotiation is dropped whole",
     sb({0}).substr(0, 4) + bytes(300, 'a') + B({255, 240}) + "q" + sb({2, 5}),
     {"D:q", "C2:5"},
     ""},
    {"exactly the longest one is kept",
     B({255, 250, 44, 0}) + bytes(G_TELNET::SB_MAX - 2, 's') + B({255, 240}),
     {"C0:0'" + bytes(G_TELNET::SB_MAX - 2, 's') + "'!"},
     ""},
    // IAC and anything but IAC or SE inside one is a protocol error: all of
    // it up to IAC SE is dropped, none of it is data or a negotiation.
    {"a command inside a subnegotiation drops it to its end",
     "c" + B({255, 250, 44, 1, 0}) + B({255, 251, 1}) + "d" + B({255, 240}) + "e",
     {"D:ce"},
     ""},
    {"a stray iac inside a subnegotiation drops it to its end",
     B({255, 250, 44, 1, 0, 0, 255, 'A', 'B', 0x25, 0x80, 255, 240}) + "Z" + sb({2, 8}),
     {"D:Z", "C2:8"},
     ""},
    {"a broken subnegotiation still knows iac iac",
     B({255, 250, 44, 2, 255, 'x', 255, 255, 240, 255, 240}) + "k",
     {"D:k"},
     ""},
    {"refusals",
     B({255, 253, 1, 255, 251, 3, 255, 254, 1, 255, 252, 3, 255, 253, 24}),
     {},
     B({255, 252, 1, 255, 254, 3, 255, 252, 24})},
};

// Shows the row's name in test output in place of a dump of the structure.
void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<decode_case> {};

// An input of n bytes is decoded n + 1 times: whole, with each of the n - 1 single cuts, and byte
// by byte. All runs use one codec, so state left by one run and not reset by start() would show up
// in the next.
TEST_P(Decode, WholeAndInEverySplit) {
    const decode_case& c = GetParam();
    G_TELNET t;
    const outcome want{c.items, c.control};
    EXPECT_EQ(decode(t, c.in, {}), want);
    for (size_t k = 1; k < c.in.size(); k++) EXPECT_EQ(decode(t, c.in, {k}), want) << "cut at " << k;
    std::vector<size_t> every;
    for (size_t k = 1; k < c.in.size(); k++) every.push_back(k);
    EXPECT_EQ(decode(t, c.in, every), want) << "one byte per receive";
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so two row names must not differ in punctuation alone. "iac iac is one 0xff" becomes
// iac_iac_is_one_0xff. The cast is needed because isalnum is undefined for negative values.
INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::ValuesIn(DECODE_CASES), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

TEST(Negotiation, StartOffersBinaryBothWaysAndComPort) {
    G_TELNET t;
    t.start();
    // WILL 0, DO 0 and DO 44, in this order. An offer alone switches nothing on; the flags below
    // stay false until the client has agreed.
    EXPECT_EQ(bytes(t.control_data(), t.control_size()), B({255, 251, 0, 255, 253, 0, 255, 253, 44}));
    EXPECT_FALSE(t.binary_in());
    EXPECT_FALSE(t.binary_out());
    EXPECT_FALSE(t.com_port());
}

// Sequences of requests from a client and what the server sends back: an
// answer only where the state changes, so no request loops.
TEST(Negotiation, AnswersOnlyStateChanges) {
    // In "turned off and on again" the first DO 0 and WILL 0 merely agree to the offers and get no
    // reply. DONT 0 then brings WONT 0, WONT 0 brings DONT 0, and the second DO 0 and WILL 0 bring
    // WILL 0 and DO 0, since by then no offer is pending. An option the codec doesn't know has no
    // state to change, so its refusal is repeated for each request.
    const struct {
        const char* name;
        bytes in;
        bytes control;
        bool binary_in, binary_out, com_port;
    } rows[] = {
        {"agrees to our offers", B({255, 253, 0, 255, 251, 0, 255, 251, 44}), "", true, true, true},
        {"repeated agreement is not answered",
         B({255, 253, 0, 255, 253, 0, 255, 251, 0, 255, 251, 0, 255, 251, 44, 255, 251, 44}), "", true, true, true},
        {"do com-port is accepted once", B({255, 253, 44, 255, 253, 44}), B({255, 251, 44}), false, false, true},
        {"refused offers leave binary off", B({255, 254, 0, 255, 252, 0, 255, 252, 44}), "", false, false, false},
        {"turned off and on again", B({255, 253, 0, 255, 251, 0, 255, 254, 0, 255, 252, 0, 255, 253, 0, 255, 251, 0}),
         B({255, 252, 0, 255, 254, 0, 255, 251, 0, 255, 253, 0}), true, true, false},
        {"a pyserial-like opening", B({255, 251, 44, 255, 253, 1, 255, 251, 3, 255, 253, 3, 255, 251, 0, 255, 253, 0}),
         B({255, 252, 1, 255, 254, 3, 255, 252, 3}), true, true, true},
        {"unknown options refused each time asked", B({255, 253, 1, 255, 253, 1, 255, 251, 31}),
         B({255, 252, 1, 255, 252, 1, 255, 254, 31}), false, false, false},
    };
    for (const auto& r : rows) {
        G_TELNET t;
        std::vector<size_t> every;
        for (size_t k = 1; k < r.in.size(); k++) every.push_back(k);
        // The second pass gives one byte per receive, so every three-byte request is split; the
        // restart in decode makes both passes begin from the same pending offers.
        for (const auto& cuts : {std::vector<size_t>{}, every}) {
            outcome o = decode(t, r.in, cuts);
            // Negotiation stays inside the codec and is not handed out as data or as a command.
            EXPECT_TRUE(o.items.empty()) << r.name;
            EXPECT_EQ(o.control, r.control) << r.name;
            EXPECT_EQ(t.binary_in(), r.binary_in) << r.name;
            EXPECT_EQ(t.binary_out(), r.binary_out) << r.name;
            EXPECT_EQ(t.com_port(), r.com_port) << r.name;
        }
    }
}

// Takes everything that waits and leaves the buffer empty, so the next call sees only what was
// queued since. Called right after start() with its result ignored, it gets the opening offers out
// of the way.
bytes control(G_TELNET& t) {
    bytes s(t.control_data(), t.control_size());
    t.control_consume(t.control_size());
    return s;
}

TEST(Answers, ByteForByte) {
    G_TELNET t;
    t.start();
    control(t);
    // The reply code is the command's code plus 100: data size is command 2 and is answered with
    // 102. 115200 is 0x0001C200 and goes out as 00 01 C2 00, while 0xFF00FFFF takes seven bytes
    // because each of its three 255s is doubled.
    const struct {
        const char* name;
        void (*fn)(G_TELNET&);
        bytes out;
    } rows[] = {
        {"baud 115200", [](G_TELNET& x) { x.answer_baud(115200); },
         B({255, 250, 44, 101, 0x00, 0x01, 0xC2, 0x00, 255, 240})},
        {"baud 9600", [](G_TELNET& x) { x.answer_baud(9600); }, B({255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240})},
        {"baud with 0xff bytes", [](G_TELNET& x) { x.answer_baud(0xFF00FFFFu); },
         B({255, 250, 44, 101, 255, 255, 0, 255, 255, 255, 255, 255, 240})},
        {"datasize", [](G_TELNET& x) { x.answer(CPO_SET_DATASIZE, 7); }, B({255, 250, 44, 102, 7, 255, 240})},
        {"parity even", [](G_TELNET& x) { x.answer(CPO_SET_PARITY, CPO_PARITY_EVEN); },
         B({255, 250, 44, 103, 3, 255, 240})},
        {"stopsize 1.5", [](G_TELNET& x) { x.answer(CPO_SET_STOPSIZE, CPO_STOP_1_5); },
         B({255, 250, 44, 104, 3, 255, 240})},
        {"control dtr off", [](G_TELNET& x) { x.answer(CPO_SET_CONTROL, CTL_DTR_OFF); },
         B({255, 250, 44, 105, 9, 255, 240})},
        {"control flow hardware", [](G_TELNET& x) { x.answer(CPO_SET_CONTROL, CTL_FLOW_HARDWARE); },
         B({255, 250, 44, 105, 3, 255, 240})},
        {"purge both", [](G_TELNET& x) { x.answer(CPO_PURGE_DATA, CPO_PURGE_BOTH); },
         B({255, 250, 44, 112, 3, 255, 240})},
        {"linestate mask 255", [](G_TELNET& x) { x.answer(CPO_SET_LINESTATE_MASK, 255); },
         B({255, 250, 44, 110, 255, 255, 255, 240})},
        {"modemstate mask", [](G_TELNET& x) { x.answer(CPO_SET_MODEMSTATE_MASK, 0xF0); },
         B({255, 250, 44, 111, 0xF0, 255, 240})},
        {"signature", [](G_TELNET& x) { x.answer_signature("Tv 1 \xff", 6); },
         B({255, 250, 44, 100, 'T', 'v', ' ', '1', ' ', 255, 255, 255, 240})},
        {"empty signature", [](G_TELNET& x) { x.answer_signature("", 0); }, B({255, 250, 44, 100, 255, 240})},
    };
    for (const auto& r : rows) {
        r.fn(t);
        EXPECT_EQ(control(t), r.out) << r.name;
    }
    // A signature longer than the limit is cut, never split inside a doubled byte.
    const bytes long_text(400, '\xff');
    t.answer_signature(long_text.data(), (uint32_t)long_text.size());
    bytes got = control(t);
    // SIGNATURE_MAX counts text bytes before doubling, so text made up of 0xFF alone takes twice
    // that many bytes on the wire.
    EXPECT_EQ(got, B({255, 250, 44, 100}) + bytes(2 * G_TELNET::SIGNATURE_MAX, '\xff') + B({255, 240}));
}

TEST(Answers, ModemStateFollowsChangesAndTheMask) {
    G_TELNET t;
    t.start();
    control(t);
    const uint8_t CTS = CPO_MODEM_CTS, DSR = CPO_MODEM_DSR, RI = CPO_MODEM_RI, CD = CPO_MODEM_CD;
    // The expected report for the value v. A value of 255 has to appear doubled, like any payload
    // byte.
    auto note = [](int v) { return B({255, 250, 44, 107}) + (v == 255 ? B({255, 255}) : B({v})) + B({255, 240}); };
    // Each row starts from the lines and mask the row before it left, so rows can't be reordered
    // or removed singly. Changes hidden by the mask are still taken in: "mask none" raises CTS
    // unseen, and "mask all again" then reports CTS without a delta. With the mask at CTS alone,
    // CTS dropping does trigger a report, but its value is 0 because the delta bit is itself
    // masked out.
    const struct {
        const char* name;
        int mask;  // -1: keep
        uint8_t lines;
        bool always;
        bytes out;
    } rows[] = {
        {"on connect", -1, CTS | DSR, true, note(CTS | DSR)},
        {"no change, no report", -1, CTS | DSR, false, ""},
        {"cts drops", -1, DSR, false, note(DSR | CPO_MODEM_DELTA_CTS)},
        {"ri rings: no delta for the leading edge", -1, DSR | RI, false, note(DSR | RI)},
        {"ri ends: trailing edge", -1, DSR, false, note(DSR | CPO_MODEM_TRAILING_RI)},
        {"cd and dsr together", -1, CD, false, note(CD | CPO_MODEM_DELTA_CD | CPO_MODEM_DELTA_DSR)},
        {"all lines", -1, CD | RI | DSR | CTS, false,
         note(CD | RI | DSR | CTS | CPO_MODEM_DELTA_DSR | CPO_MODEM_DELTA_CTS)},
        {"masked to cts: dsr change unseen", CTS, CD | RI | CTS, false, ""},
        {"masked to cts: cts change seen without its delta", -1, CD | RI, false, note(0)},
        {"asked while masked", -1, CD | RI, true, note(0)},
        {"mask none", 0, CTS, false, ""},
        {"mask all again", 255, CTS, true, note(CTS)},
    };
    for (const auto& r : rows) {
        if (r.mask >= 0) {
            // Sets the mask the way a client would, on the running connection; a fresh decode
            // would start the session again. The codec's answer to the mask is drained next, so
            // that the comparison below sees the modem report alone.
            decode(t, r.mask == 255 ? sb({11, 255, 255}) : sb({11, r.mask}), {}, false);
            control(t);
            EXPECT_EQ(t.modem_mask(), r.mask) << r.name;
        }
        t.notify_modem(r.lines, r.always);
        EXPECT_EQ(control(t), r.out) << r.name;
    }
}

TEST(Answers, LineStateIsOffUntilTheClientAsks) {
    G_TELNET t;
    t.start();
    control(t);
    EXPECT_EQ(t.line_mask(), 0);
    t.notify_line(0x10, false);
    EXPECT_EQ(control(t), "");
    // Asked for, a report goes out even with the mask at 0, but the value is masked as well: 0x10
    // & 0 gives 0.
    t.notify_line(0x10, true);
    EXPECT_EQ(control(t), B({255, 250, 44, 106, 0, 255, 240}));
    decode(t, sb({10, 0x1e}), {}, false);
    EXPECT_EQ(control(t), B({255, 250, 44, 110, 0x1e, 255, 240}));
    // 0x11 & 0x1e leaves 0x10, so the bit outside the mask is removed from the report.
    t.notify_line(0x11, false);
    EXPECT_EQ(control(t), B({255, 250, 44, 106, 0x10, 255, 240}));
    // 0x01 & 0x1e is 0: nothing the client wants to hear of, hence no report.
    t.notify_line(0x01, false);
    EXPECT_EQ(control(t), "");
}

TEST(ControlBuffer, QueueDropsWholeRepliesAndKeepsOrder) {
    G_TELNET t;
    t.start();
    control(t);
    // Queued past its size without sending: whole replies dropped, counted.
    for (int i = 0; i < 1000; i++) t.answer(CPO_SET_DATASIZE, 7);
    EXPECT_LE(t.control_size(), G_TELNET::CONTROL_MAX);
    // This reply is 7 bytes long, so a remainder would mean that one was queued in part.
    EXPECT_EQ(t.control_size() % 7, 0u);
    EXPECT_EQ(t.control_size() / 7 + t.dropped(), 1000u);
    // Taking part of it and queueing more keeps every reply whole and in order.
    char out[9];
    // Nine bytes are one whole reply and the first two bytes of the second, as a short send might
    // leave it.
    EXPECT_EQ(t.take_control(out, sizeof out), 9u);
    EXPECT_EQ(bytes(out, 9), B({255, 250, 44, 102, 7, 255, 240, 255, 250}));
    // Takes the other five bytes of the second reply: 9 + 5 = 14, two replies gone. What remains
    // is whole replies again, which makes the division below exact, and there is room for the one
    // queued next.
    t.control_consume(5);
    const uint32_t left = t.control_size() / 7;
    t.answer(CPO_SET_DATASIZE, 8);
    bytes want;
    for (uint32_t i = 0; i < left; i++) want += B({255, 250, 44, 102, 7, 255, 240});
    want += B({255, 250, 44, 102, 8, 255, 240});
    EXPECT_EQ(control(t), want);
    // Consuming nothing from an empty buffer has to be allowed, and taking from it gives 0 bytes.
    t.control_consume(0);
    EXPECT_EQ(t.take_control(out, sizeof out), 0u);
}

// A client that pipelines without reading: the codec stops decoding while
// the next reply has no room, and its driver sends before it steps on, so
// every request gets its reply, in order, and none is dropped.
TEST(ControlBuffer, PipelinedRequestsAreNeverDropped) {
    const struct {
        const char* name;
        bytes one;    // a request
        bytes reply;  // its reply
    } rows[] = {
        {"refusals", B({255, 253, 1}), B({255, 252, 1})},
        {"set-control answered by the driver", sb({5, 8}), B({255, 250, 44, 105, 8, 255, 240})},
        {"masks answered by the codec", sb({11, 255, 255}), B({255, 250, 44, 111, 255, 255, 255, 240})},
        {"signature requests", sb({0}), B({255, 250, 44, 100}) + bytes(G_TELNET::SIGNATURE_MAX, 's') + B({255, 240})},
    };
    for (const auto& r : rows) {
        G_TELNET t;
        t.start();
        control(t);
        const int count = 2000;
        bytes flood;
        // The whole flood is a single buffer, so it can only be paced by the codec refusing to go
        // on.
        for (int i = 0; i < count; i++) flood += r.one;
        std::vector<char> buf(flood.begin(), flood.end());
        bytes sent;
        int stops = 0;
        // The offset moves only by what a step used. When a step stops for lack of room, the next
        // turn drains the buffer and offers the same bytes again.
        for (uint64_t off = 0; off < buf.size();) {
            // The driver: send what waits only when the codec says so.
            if (!t.reply_room()) {
                stops++;
                sent += control(t);
            }
            G_TN_PIECE piece;
            const uint64_t used = t.step(buf.data() + off, buf.size() - off, piece);
            // The driver's answers and the codec's own share one buffer. Answering before the next
            // step is what keeps the replies in the order of the requests.
            if (piece.event == TN_COMMAND && !piece.b_answered) {
                // The text is a temporary that is gone after the call, so the codec must have
                // copied it into its control buffer by then.
                if (piece.command == CPO_SIGNATURE)
                    t.answer_signature(bytes(G_TELNET::SIGNATURE_MAX, 's').data(), G_TELNET::SIGNATURE_MAX);
                else
                    t.answer(piece.command, (uint8_t)piece.value);
            }
            // Taking nothing is legitimate only when there is no room for a reply; in any other
            // case this loop would never end.
            ASSERT_TRUE(used > 0 || !t.reply_room()) << r.name;
            off += used;
        }
        // The replies queued since the last stop are still waiting.
        sent += control(t);
        EXPECT_EQ(t.dropped(), 0u) << r.name;
        // Shows that the flood did reach the limit; otherwise the test could pass without the
        // codec ever having stopped.
        EXPECT_GT(stops, 0) << r.name;
        bytes want;
        for (int i = 0; i < count; i++) want += r.reply;
        EXPECT_EQ(sent, want) << r.name;
    }
}

// An unasked modem report never takes the room of an answer: it waits,
// and goes with the changes seen meanwhile once there is room.
TEST(ControlBuffer, ModemReportWaitsForRoom) {
    G_TELNET t;
    t.start();
    control(t);
    t.notify_modem(CPO_MODEM_CTS, true);
    control(t);
    while (t.reply_room()) t.answer(CPO_SET_DATASIZE, 8);
    // reply_room() is false here, yet some space is left: the requested report further down still
    // fits after the same filling loop, with nothing dropped.
    const uint32_t full = t.control_size();
    // The last report said CTS alone. DSR now comes on but can't be reported, so the codec notes
    // that it owes a report.
    t.notify_modem(CPO_MODEM_CTS | CPO_MODEM_DSR, false);
    EXPECT_EQ(t.control_size(), full);
    EXPECT_TRUE(t.modem_owed());
    t.notify_modem(CPO_MODEM_DSR, false);
    EXPECT_EQ(t.control_size(), full);
    control(t);
    // The lines are the same as in the call before, so it is the owed report that goes out. It
    // gives the present state, DSR, with the deltas of both lines that changed since the report of
    // CTS.
    t.notify_modem(CPO_MODEM_DSR, false);
    EXPECT_FALSE(t.modem_owed());
    EXPECT_EQ(control(t), B({255, 250, 44, 107, CPO_MODEM_DSR | CPO_MODEM_DELTA_DSR | CPO_MODEM_DELTA_CTS, 255, 240}));
    // Asked for, it goes at once.
    while (t.reply_room()) t.answer(CPO_SET_DATASIZE, 8);
    t.notify_modem(CPO_MODEM_DSR, true);
    const bytes all = control(t);
    ASSERT_GE(all.size(), 7u);
    // The report is queued behind the answers already waiting, and has no delta bits because the
    // lines have not changed since the last one.
    EXPECT_EQ(all.substr(all.size() - 7), B({255, 250, 44, 107, CPO_MODEM_DSR, 255, 240}));
    EXPECT_EQ(t.dropped(), 0u);
}

// The plain byte-by-byte escaping that the encoder's output is checked against; it must not be
// built on tn_encode, or both could be wrong in the same way.
bytes escape(const bytes& in) {
    bytes out;
    for (char c : in) {
        out += c;
        if ((unsigned char)c == 255) out += c;
    }
    return out;
}

TEST(Encode, Table) {
    // The return value counts output bytes, consumed counts input bytes. A doubled byte is not
    // split: three 0xFF in a room of 5 give 4 bytes out and 2 consumed, with the fifth left
    // unused. A single 0xFF in a room of 1 makes no progress at all, so a caller that loops needs
    // a room of at least 2.
    const struct {
        bytes in;
        uint64_t room;
        bytes out;
        uint64_t consumed;
    } rows[] = {
        {"", 16, "", 0},
        {"abc", 16, "abc", 3},
        {"abc", 2, "ab", 2},
        {"\xff", 16, "\xff\xff", 1},
        {"\xff", 1, "", 0},
        {"a\xff", 2, "a", 1},
        {"a\xff\xff"
         "b",
         16,
         "a\xff\xff\xff\xff"
         "b",
         4},
        {"\xff\xff\xff", 5, "\xff\xff\xff\xff", 2},
        {"\xff\xff\xff", 6, "\xff\xff\xff\xff\xff\xff", 3},
    };
    for (const auto& r : rows) {
        char out[16];
        // A value no row expects, so an encoder that left consumed unset would be noticed, also
        // for the empty input.
        uint64_t consumed = 99;
        uint64_t n = tn_encode(r.in.data(), r.in.size(), out, r.room, consumed);
        EXPECT_EQ(bytes(out, n), r.out) << escape(r.in).size() << " room " << r.room;
        EXPECT_EQ(consumed, r.consumed);
    }
}

// Outside BINARY a CR is followed by LF or NUL (RFC 854): a bare one gets
// its NUL, also at the end of a record, where the next byte is unknown.
TEST(Encode, CrNulOutsideBinary) {
    // CR and its NUL are kept together like a doubled 0xFF: "a\r" in a room of 2 gives only "a". A
    // NUL already in the input is data, so CR NUL becomes CR NUL NUL and the receiver, which drops
    // one, gets both bytes back.
    const struct {
        bytes in;
        uint64_t room;
        bytes out;
        uint64_t consumed;
    } rows[] = {
        {"a\rb", 16, bytes("a\r\0b", 4), 3},
        {"a\r\nb", 16, "a\r\nb", 4},
        {"a\r", 16, bytes("a\r\0", 3), 2},
        {"\r\r\n", 16, bytes("\r\0\r\n", 4), 3},
        {"\r\xff", 16, bytes("\r\0\xff\xff", 4), 2},
        {"a\r", 2, "a", 1},
        {bytes("\r\0", 2), 16, bytes("\r\0\0", 3), 2},
    };
    for (const auto& r : rows) {
        char out[16];
        uint64_t consumed = 99;
        // The last argument turns the CR rule on; the calls without it escape 0xFF only.
        uint64_t n = tn_encode(r.in.data(), r.in.size(), out, r.room, consumed, true);
        EXPECT_EQ(bytes(out, n), r.out) << escape(r.in).size() << " room " << r.room;
        EXPECT_EQ(consumed, r.consumed);
    }
}

// Random streams rich in 0xFF, cut into random rooms and iovec counts: the
// same bytes as the reference escaping, and back through the decoder.
TEST(Encode, RandomStreamsCopyIovAndRoundTrip) {
    // The fixed seed gives the same streams on every run, so a failure can be repeated.
    std::mt19937 rng(2217);
    for (int round = 0; round < 300; round++) {
        // Some long enough for the sixteen-byte path, in rooms that end it anywhere.
        bytes in(rng() % (round % 3 == 0 ? 6000 : 600), '\0');
        const unsigned ff_share = rng() % 4;  // none, some, most, all
        for (char& c : in) {
            const unsigned roll = rng() % 4;
            // A byte is forced to 0xFF in ff_share of 4 cases; the others are random and may be
            // 0xFF as well.
            c = roll < ff_share ? '\xff' : (char)(rng() % 256);
        }
        const bytes want = escape(in);

        bytes copied;
        for (uint64_t at = 0; at < in.size();) {
            char out[4096];
            // Odd rounds use rooms of 2 to 63, even ones 2 to 4095, which stays within out. Two is
            // the least that lets a doubled byte through, so each call must make progress.
            const uint64_t room = 2 + rng() % (round % 2 ? 62 : 4094);
            uint64_t consumed = 0;
            uint64_t n = tn_encode(in.data() + at, in.size() - at, out, room, consumed);
            ASSERT_GT(consumed, 0u);
            ASSERT_LE(n, room);
            copied.append(out, n);
            at += consumed;
        }
        EXPECT_EQ(copied, want);

        bytes gathered;
        for (uint64_t at = 0; at < in.size();) {
            iovec iov[8];
            // Between 2 and 8 entries, never more than iov holds.
            const int max = 2 + (int)(rng() % 7);
            uint64_t consumed = 0;
            int count = tn_encode_iov(in.data() + at, in.size() - at, iov, max, consumed);
            ASSERT_GT(count, 0);
            ASSERT_LE(count, max);
            ASSERT_GT(consumed, 0u);
            for (int i = 0; i < count; i++) {
                const char* p = static_cast<const char*>(iov[i].iov_base);
                // The entries must lie within the input not yet sent, so nothing is copied. A
                // doubled 0xFF therefore comes from input bytes that are covered by more than one
                // entry, and the input has to stay in place until the entries are sent.
                ASSERT_TRUE(p >= in.data() + at && p + iov[i].iov_len <= in.data() + in.size());
                gathered.append(p, iov[i].iov_len);
            }
            at += consumed;
        }
        EXPECT_EQ(gathered, want);

        // A client in BINARY gets back exactly what was escaped.
        G_TELNET t;
        std::vector<size_t> cuts;
        // Without BINARY the decoder would drop a NUL following a CR, and random data can contain
        // that pair.
        const bytes stream = WILL_BINARY + want;
        for (size_t k = 1; k < stream.size(); k++)
            if (rng() % 9 == 0) cuts.push_back(k);
        outcome o = decode(t, stream, cuts);
        // An empty stream hands out no data at all, so there is no item, not even an empty "D:".
        if (in.empty())
            EXPECT_TRUE(o.items.empty());
        else
            EXPECT_EQ(o.items, std::vector<std::string>{"D:" + in});
    }
}

}  // namespace
