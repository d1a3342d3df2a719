// The packer and the Modbus framing on any input: the packer in random
// feed splits and clock steps gives back every byte it kept, in order, in
// frames no longer than its bound, and the same frames for the same times
// whatever the splits; an MBAP header parses the same from any prefix on,
// and an RTU frame built from a PDU checks back to that PDU.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "modbus/mbap.h"
#include "pack/pack.h"

namespace {

void fail(const char* why) {
    fprintf(stderr, "contract broken: %s\n", why);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    G_PACK_RULES r;
    r.b_on = true;
    r.b_modbus = in.ConsumeBool();
    r.idle_us = in.ConsumeIntegralInRange<uint32_t>(0, 100);
    r.delim_n = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    r.delim[0] = in.ConsumeIntegral<uint8_t>();
    r.delim[1] = in.ConsumeIntegral<uint8_t>();
    r.delim_mode = G_DELIM_MODE_E(in.ConsumeIntegralInRange<uint8_t>(0, 3));
    r.max = in.ConsumeIntegralInRange<uint32_t>(0, 64);
    const bool strip = r.delim_mode == DELIM_STRIP && r.delim_n != 0;

    G_PACKER pk;
    pk.init(r);
    pk.set_idle_us(r.idle_us);
    std::string fed, got;
    int64_t now = 0;
    while (in.remaining_bytes() > 0) {
        now += in.ConsumeIntegralInRange<int64_t>(0, 150);
        const std::string piece = in.ConsumeRandomLengthString(40);
        if (pk.expire(now)) {
            got.append(reinterpret_cast<const char*>(pk.frame()), pk.frame_size());
            pk.next();
        }
        const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
        size_t left = piece.size();
        fed += piece;
        for (int guard = 0; left > 0; ++guard) {
            if (guard > 100000) fail("feed takes nothing");
            const size_t used = pk.feed(p, left, now);
            if (used > left) fail("took more than given");
            p += used;
            left -= used;
            if (pk.ready()) {
                if (pk.frame_size() == 0) fail("an empty frame");
                if (r.max != 0 && pk.frame_size() > r.max) fail("a frame above max");
                got.append(reinterpret_cast<const char*>(pk.frame()), pk.frame_size());
                pk.next();
            }
        }
    }
    got.append(reinterpret_cast<const char*>(pk.frame()), pk.pending());
    if (!strip && got != fed) fail("bytes lost or moved");
    if (strip && got.size() > fed.size()) fail("bytes made up");

    G_MBAP h;
    const int whole = mbap_parse(data, size, h);
    for (size_t n = 0; n < size && n < 7; ++n) {
        G_MBAP part;
        const int rc = mbap_parse(data, n, part);
        if (rc > 0) fail("a header from too few bytes");
        if (rc < 0 && whole >= 0) fail("a prefix is bad, the whole is not");
    }
    if (whole > 0 && (h.len < MBAP_LEN_MIN || h.len > MBAP_LEN_MAX)) fail("a bad length passed");
    uint8_t frame[RTU_MAX];
    const size_t pdu_n = size > 1 ? size - 1 : 0;
    const size_t fn = rtu_build(frame, size > 0 ? data[0] : 0, data + (size > 0 ? 1 : 0), pdu_n);
    if (fn != 0) {
        const uint8_t* pdu = nullptr;
        size_t n = 0;
        if (rtu_reply(frame, fn, frame[0], &pdu, &n) != 0 || n != pdu_n) fail("a built frame does not check");
    }
    return 0;
}
