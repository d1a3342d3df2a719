// The telnet decoder as a connection drives it: the same bytes in one
// receive and in random receive splits must give the same data, commands,
// replies and option states; every piece stays inside its own bytes and the
// control buffer inside its bound. Well-formed streams built from the input
// (escaped data, commands with escaped values, refused options) must come
// out exactly. The encoder's copy and iovec forms must agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "telnet/telnet.h"

namespace {

// A broken check becomes a crash the fuzzer keeps, with the reason printed first.
void fail(const char* why) {
    fprintf(stderr, "contract broken: %s\n", why);
    __builtin_trap();
}

// The full outcome of one run. Commands are kept as text, "command:value" with a signature's bytes
// behind it, so order and content compare in one go.
struct RESULT {
    std::string data;
    std::vector<std::string> commands;
    std::string control;
    bool binary_in = false, binary_out = false, com_port = false, suspended = false;
    // The defaulted comparison covers every member, so a field added here joins the check of whole
    // against split by itself.
    bool operator==(const RESULT&) const = default;
};

// One decoder lives through all the receives, so a command or an escape pair cut in two must be
// finished from its saved state. Cuts {3, 7} in 10 bytes give receives of 3, 4 and 3 bytes.
RESULT run(const std::string& in, const std::vector<size_t>& cuts) {
    G_TELNET t;
    t.start();
    RESULT r;
    size_t from = 0;
    for (size_t c = 0; c <= cuts.size(); c++) {
        const size_t to = c < cuts.size() ? cuts[c] : in.size();
        std::vector<char> buf(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(to));
        from = to;
        const uint64_t n = buf.size();
        for (uint64_t off = 0; off < n;) {
            G_TN_PIECE piece;
            const uint64_t used = t.step(buf.data() + off, n - off, piece);
            // A step of zero would never end the loop, and one beyond the rest would claim bytes
            // not yet received.
            if (used == 0 || used > n - off) fail("step consumed nothing or too much");
            if (piece.event == TN_DATA) {
                // Data starts at the step's first byte, but may be shorter than used, so bytes
                // that carry no data can go in the same step.
                if (piece.n == 0 || piece.n > used || piece.p != buf.data() + off) fail("data outside its bytes");
                r.data.append(piece.p, piece.n);
            } else if (piece.event == TN_COMMAND) {
                std::string item = std::to_string(piece.command) + ":" + std::to_string(piece.value);
                if (piece.text_n > G_TELNET::SB_MAX) fail("signature over the bound");
                item.append(piece.text ? piece.text : "", piece.text_n);
                r.commands.push_back(item);
            } else if (used != n - off) {
                // The rest of this receive is not offered again, so the decoder must have taken
                // all of it.
                fail("need-more with bytes left");
            }
            off += used;
            if (t.control_size() > G_TELNET::CONTROL_MAX) fail("control buffer over its bound");
            // Drain now and then, as a connection would.
            if (t.control_size() > G_TELNET::CONTROL_MAX / 2) {
                // Copied out before control_consume gives the bytes up. The parts are joined in
                // order, so r.control does not show when it was drained.
                r.control.append(t.control_data(), t.control_size());
                t.control_consume(t.control_size());
            }
        }
    }
    r.control.append(t.control_data(), t.control_size());
    r.binary_in = t.binary_in(), r.binary_out = t.binary_out(), r.com_port = t.com_port();
    r.suspended = t.suspended();
    return r;
}

// 0xFF starts a telnet command, so as data it is sent twice: 41 FF becomes 41 FF FF. build uses
// this for its input, and the encoder check at the end as its reference.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (static_cast<unsigned char>(c) == 0xFF) out += c;
    }
    return out;
}

// Fills in only the data and commands of expected; the replies and option states stay at their
// defaults, so the caller must not compare the whole struct.
std::string build(FuzzedDataProvider& in, RESULT& expected) {
    // BINARY from the client first, so data passes unchanged.
    std::string stream = "\xFF\xFB";
    // Option 0 is added on its own, because a zero inside the literal would end the string there.
    stream += '\0';
    const int parts = in.ConsumeIntegralInRange(1, 12);
    for (int i = 0; i < parts; i++) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: {
            const std::string data = in.ConsumeRandomLengthString(300);
            stream += escape(data);
            expected.data += data;
            break;
        }
        case 1: {
            const uint8_t code = in.ConsumeIntegralInRange<uint8_t>(1, 5);
            std::string value;
            uint32_t v = 0;
            // The baud rate is four bytes, high byte first: 9600 goes as 00 00 25 80. The other
            // codes here carry one byte.
            if (code == CPO_SET_BAUDRATE) {
                v = in.ConsumeIntegral<uint32_t>();
                for (int k = 3; k >= 0; k--) value += static_cast<char>(v >> (8 * k));
            } else {
                v = in.ConsumeIntegral<uint8_t>();
                value += static_cast<char>(v);
            }
            // FF FA opens a subnegotiation, 2C is the COM-PORT option and FF F0 closes it. The
            // value is escaped, so 255 goes as FF FF. No WILL or DO for COM-PORT is ever built,
            // yet the command must come out.
            stream += std::string("\xFF\xFA\x2C") + static_cast<char>(code) + escape(value) + "\xFF\xF0";
            expected.commands.push_back(std::to_string(code) + ":" + std::to_string(v));
            break;
        }
        case 2: {
            // An option we refuse: one answer each.
            uint8_t option = in.ConsumeIntegral<uint8_t>();
            // These two are swapped for option 1: a second BINARY request could change how later
            // data is read.
            if (option == TN_OPT_BINARY || option == TN_OPT_COM_PORT) option = 1;
            const bool do_ = in.ConsumeBool();
            stream += std::string("\xFF") + static_cast<char>(do_ ? TN_DO : TN_WILL) + static_cast<char>(option);
            break;
        }
        default:
            stream += "\xFF\xF1";  // NOP
            break;
        }
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool built = in.ConsumeBool();
    RESULT expected;
    const std::string stream = built ? build(in, expected) : in.ConsumeRandomLengthString(4096);

    std::vector<size_t> cuts;
    const bool every = in.ConsumeIntegralInRange(0, 7) == 0;
    // Starting at k = 1 avoids an empty first receive. Once the input is used up, every seventh
    // byte is a cut.
    for (size_t k = 1; k < stream.size(); k++)
        if (every || (in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange(0, 15) == 0 : k % 7 == 0)) cuts.push_back(k);

    const RESULT whole = run(stream, {});
    const RESULT split = run(stream, cuts);
    if (!(whole == split)) fail("outcome depends on the receive splits");
    if (built) {
        // The split run already equals whole, so one comparison serves both.
        if (whole.data != expected.data) fail("data differs");
        if (whole.commands != expected.commands) fail("commands differ");
        if (!whole.binary_in) fail("binary from the client not taken");
    }

    // The encoder: copy and iovec forms give the same escaped stream.
    std::string copied, gathered;
    // At least 2, so an escaped FF FF fits; at most 102, which stays inside out.
    const uint64_t room = 2 + in.ConsumeIntegralInRange<uint64_t>(0, 100);
    for (uint64_t at = 0; at < stream.size();) {
        char out[128];
        uint64_t used = 0;
        const uint64_t k = tn_encode(stream.data() + at, stream.size() - at, out, room, used);
        // Without progress at would stand still and the loop would not end.
        if (used == 0 || k > room) fail("encode made no progress or overran");
        copied.append(out, k);
        at += used;
    }
    // 2 to 8 entries, never more than iov holds.
    const int max = 2 + in.ConsumeIntegralInRange(0, 6);
    for (uint64_t at = 0; at < stream.size();) {
        iovec iov[8];
        uint64_t used = 0;
        const int count = tn_encode_iov(stream.data() + at, stream.size() - at, iov, max, used);
        if (count <= 0 || count > max || used == 0) fail("iov encode made no progress or overran");
        // Joined at once, since iov is filled anew in the next round.
        for (int i = 0; i < count; i++) gathered.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        at += used;
    }
    // The stream is plain data to the encoder here, so the FF bytes of its commands must come out
    // doubled too.
    if (copied != escape(stream) || gathered != copied) fail("encodings differ");
    return 0;
}
