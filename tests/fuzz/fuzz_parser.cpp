// The receive parser as a slot drives it: the same bytes parsed in one
// receive and in random receive splits, each receive in a buffer of its
// exact size. Raw inputs (anything a client may send) must give the same
// outcome either way; well-formed client messages built from the input
// must come out exactly, in order, with their pings, however they are split.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "websocket/ws_parser.h"

namespace {

// The trap makes the fuzzer stop and keep the input as a crash; the line on stderr tells which
// check broke.
void fail(const char* why) {
    fprintf(stderr, "contract broken: %s\n", why);
    __builtin_trap();
}

// Everything a run hands out, so two runs, or a run and what build expects, can be compared. com
// joins the data of all messages with no mark between them, so message boundaries are not
// compared, and pongs are counted without their payload.
struct RESULT {
    std::string com;
    std::vector<std::string> pings;
    int pongs = 0;
    // While this stays WS_NEED_MORE both loops in run go on; a close or a failure replaces it and
    // ends them.
    G_WS_EVENT_E end = WS_NEED_MORE;
    uint16_t code = 0;
};

// cuts holds rising offsets into in, and one parser lives across all the receives they make. For
// 10 bytes, cuts {3, 7} give receives of 3, 4 and 3 bytes; an empty list gives one receive of 10.
RESULT run(const std::string& in, const std::vector<size_t>& cuts, uint32_t version) {
    G_WS_PARSER parser;
    parser.reset(version);
    RESULT r;
    size_t from = 0;
    // The extra turn at c == cuts.size() delivers the bytes behind the last cut.
    for (size_t c = 0; c <= cuts.size() && r.end == WS_NEED_MORE; c++) {
        const size_t to = c < cuts.size() ? cuts[c] : in.size();
        // This copy is gone after its turn, so whatever the parser needs from it later it must
        // hold itself.
        std::vector<char> buf(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(to));
        from = to;
        const uint64_t n = buf.size();
        for (uint64_t off = 0; off < n && r.end == WS_NEED_MORE;) {
            G_WS_PIECE piece;
            const uint64_t used = parser.step(buf.data() + off, n - off, piece);
            // Zero would keep off in place and loop forever; more than the rest would claim bytes
            // of a later receive.
            if (used == 0 || used > n - off) fail("step consumed nothing or too much");
            switch (piece.event) {
            case WS_DATA:
                if (piece.n == 0) fail("empty data piece");
                // Data has to lie within the bytes this step took, so a masked payload is decoded
                // where it stands in buf.
                if (piece.p < buf.data() + off || piece.p + piece.n > buf.data() + off + used)
                    fail("data outside its bytes");
                r.com.append(piece.p, piece.n);
                break;
            case WS_PING:
            case WS_PONG:
                // Only the length is checked, not the place: a ping cut by a receive split lies
                // whole in neither buffer.
                if (piece.n > G_WS_PARSER::CONTROL_MAX) fail("control payload over 125 bytes");
                if (piece.event == WS_PING)
                    r.pings.emplace_back(piece.p, piece.n);
                else
                    r.pongs++;
                break;
            case WS_CLOSE:
            case WS_FAIL:
                // In the WebSocket protocol 1002 is a protocol error and 1007 is payload that does
                // not fit its type, such as bad UTF-8 in a text message.
                if (piece.event == WS_FAIL && piece.code != 1002 && piece.code != 1007) fail("fail code");
                r.end = piece.event;
                r.code = piece.code;
                break;
            case WS_NEED_MORE:
                // These bytes are not offered again, so the parser must have taken a partial
                // header into its own state.
                if (used != n - off) fail("need-more with bytes left");
                break;
            }
            off += used;
        }
    }
    return r;
}

// Four different bytes, so a mask position lost at a cut shows up as wrong data.
const unsigned char KEY[4] = {0xA5, 0x01, 0x7E, 0xC3};

// Appends one masked client frame. length_form is the shortest form allowed: 0 for 7 bits, 1 for
// 16, 2 for 64; a payload too long for it moves on to the next. 300 bytes with form 0 give FE 01
// 2C.
void put_frame(std::string& out, uint8_t b0, const std::string& payload, uint8_t length_form) {
    out += static_cast<char>(b0);
    const uint64_t n = payload.size();
    // Clients may use a longer length form than needed.
    if (n <= 125 && length_form == 0) {
        // 0x80 is the mask bit, so 5 bytes give 0x85. Below, 0xFE and 0xFF are that bit with 126
        // and 127, which announce a 16 or 64 bit length, high byte first.
        out += static_cast<char>(0x80 | n);
    } else if (n <= 65535 && length_form <= 1) {
        out += '\xFE';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += '\xFF';
        for (int i = 0; i < 8; i++) out += static_cast<char>(n >> (56 - 8 * i));
    }
    out.append(reinterpret_cast<const char*>(KEY), 4);
    for (uint64_t i = 0; i < n; i++) out += static_cast<char>(payload[i] ^ KEY[i & 3]);
}

bool is_utf8(const std::string& s) {
    G_UTF8_CHECK check;
    return check.feed(reinterpret_cast<const unsigned char*>(s.data()), s.size()) && check.complete();
}

// Well-formed messages (fragmented, with pings and pongs between the
// fragments), the bytes they carry and the pings they hold.
std::string build(FuzzedDataProvider& in, bool old_framing, RESULT& expected) {
    std::string stream;
    const int count = in.ConsumeIntegralInRange(1, 8);
    for (int m = 0; m < count; m++) {
        std::string payload = in.ConsumeRandomLengthString(600);
        if (old_framing) {
            // 0xFF ends a message in this framing, so one inside the payload would cut it short.
            for (char& c : payload)
                if (static_cast<unsigned char>(c) == 0xFF) c = '\xFE';
            if (payload.empty()) payload = "x";  // the empty message ends the connection here
            // Adding '\0' as a char keeps the zero byte, which a string literal would lose.
            stream += '\0' + payload + '\xFF';
            expected.com += payload;
            continue;
        }
        // Other payloads go out as binary, since bad UTF-8 in a text message would be a failure
        // and not a well-formed stream.
        const bool text = is_utf8(payload) && in.ConsumeBool();
        const size_t pieces = in.ConsumeIntegralInRange<size_t>(1, 4);
        size_t at = 0;
        for (size_t p = 0; p < pieces; p++) {
            // The last piece takes what is left, so the pieces add up to the payload; earlier ones
            // may be empty or end inside a character.
            const size_t len =
                p + 1 == pieces ? payload.size() - at : in.ConsumeIntegralInRange<size_t>(0, payload.size() - at);
            // Only the first frame names the type, and only the last has the final bit 0x80: text
            // in three pieces starts its frames with 01, 00 and 80.
            const uint8_t op = p == 0 ? (text ? 0x1 : 0x2) : 0x0;
            put_frame(stream, static_cast<uint8_t>((p + 1 == pieces ? 0x80 : 0) | op), payload.substr(at, len),
                      in.ConsumeIntegralInRange<uint8_t>(0, 2));
            at += len;
            if (in.ConsumeIntegralInRange(0, 3) == 0) {
                const std::string control = in.ConsumeRandomLengthString(125);
                const bool is_ping = in.ConsumeBool();
                // Control frames must be final and use the short length, hence the fixed form 0
                // and the limit of 125.
                put_frame(stream, is_ping ? 0x89 : 0x8A, control, 0);
                if (is_ping)
                    expected.pings.push_back(control);
                else
                    expected.pongs++;
            }
        }
        expected.com += payload;
    }
    return stream;
}

bool prefix_of(const std::string& a, const std::string& b) {
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t version = in.ConsumeIntegralInRange(0, 7) == 0 ? 8 : 13;
    const bool built = in.ConsumeBool();
    RESULT expected;
    const std::string stream = built ? build(in, version == 8, expected) : in.ConsumeRemainingBytesAsString();

    // Receive splits from the rest of the input (or every byte, sometimes).
    std::vector<size_t> cuts;
    const bool every = in.ConsumeIntegralInRange(0, 7) == 0;
    // If the input runs out on the way, the remaining cuts fall at multiples of 7.
    for (size_t k = 1; k < stream.size(); k++)
        if (every || (in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange(0, 15) == 0 : k % 7 == 0)) cuts.push_back(k);

    const RESULT whole = run(stream, {}, version);
    const RESULT split = run(stream, cuts, version);
    if (whole.end != split.end || whole.code != split.code) fail("outcome depends on the receive splits");
    if (whole.pings != split.pings || whole.pongs != split.pongs) fail("control frames depend on the splits");
    if (whole.end == WS_FAIL) {
        // A failing receive may withhold bytes; what came out is still the stream's.
        if (!prefix_of(whole.com, split.com) && !prefix_of(split.com, whole.com)) fail("data differs before a failure");
    } else if (whole.com != split.com) {
        fail("data depends on the receive splits");
    }
    // Checking whole is enough, as split was found equal to it above.
    if (built) {
        if (whole.end != WS_NEED_MORE) fail("well-formed messages ended the connection");
        if (whole.com != expected.com) fail("payload bytes differ");
        if (whole.pings != expected.pings || whole.pongs != expected.pongs) fail("pings differ");
    }
    return 0;
}
