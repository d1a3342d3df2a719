/*
 * Converts Modbus messages between TCP and RTU framing in the caller's buffers. No state is kept
 * between calls, so the caller must hold the request's tid and unit until the reply: an RTU frame
 * carries no transaction id, and rtu_reply matches on the unit alone.
 */
#include "modbus/mbap.h"

#include <errno.h>

#include <cstring>

#include "pack/pack.h"

int mbap_parse(const uint8_t* p, size_t n, G_MBAP& h) {
    if (n < 6) return 0;
    h.tid = uint16_t(p[0] << 8 | p[1]);
    h.proto = uint16_t(p[2] << 8 | p[3]);
    h.len = uint16_t(p[4] << 8 | p[5]);
    // Judged before the seventh byte arrives, so a bad header fails at once instead of asking for
    // more.
    if (h.proto != 0 || h.len < MBAP_LEN_MIN || h.len > MBAP_LEN_MAX) return -EPROTO;
    if (n < MBAP_HEADER) return 0;
    h.unit = p[6];
    return int(MBAP_HEADER);
}

size_t rtu_build(uint8_t* out, uint8_t unit, const uint8_t* pdu, size_t pdu_n) {
    if (pdu_n == 0 || pdu_n + 3 > RTU_MAX) return 0;
    out[0] = unit;
    memcpy(out + 1, pdu, pdu_n);
    const uint16_t crc = modbus_crc(out, pdu_n + 1);
    // The CRC goes low byte first, unlike the big-endian MBAP fields.
    out[pdu_n + 1] = uint8_t(crc);
    out[pdu_n + 2] = uint8_t(crc >> 8);
    return pdu_n + 3;
}

// On success *pdu points into p, so it lives only as long as that buffer.
int rtu_reply(const uint8_t* p, size_t n, uint8_t unit, const uint8_t** pdu, size_t* pdu_n) {
    if (n < 4 || n > RTU_MAX || !modbus_crc_ok(p, n)) return -EBADMSG;
    if (p[0] != unit) return -EXDEV;
    *pdu = p + 1;
    *pdu_n = n - 3;
    return 0;
}

size_t mbap_build(uint8_t* out, uint16_t tid, uint8_t unit, const uint8_t* pdu, size_t pdu_n) {
    if (pdu_n == 0 || pdu_n + 1 > MBAP_LEN_MAX) return 0;
    // The length counts the unit too: a 5-byte PDU gives 6, and 12 bytes in all.
    const size_t len = pdu_n + 1;
    out[0] = uint8_t(tid >> 8);
    out[1] = uint8_t(tid);
    out[2] = 0;
    out[3] = 0;
    out[4] = uint8_t(len >> 8);
    out[5] = uint8_t(len);
    out[6] = unit;
    memcpy(out + MBAP_HEADER, pdu, pdu_n);
    return MBAP_HEADER + pdu_n;
}

size_t mbap_exception(uint8_t* out, uint16_t tid, uint8_t unit, uint8_t fc, uint8_t code) {
    // The high bit marks an exception: function 0x03 answers as 0x83.
    const uint8_t pdu[2] = {uint8_t(fc | 0x80), code};
    return mbap_build(out, tid, unit, pdu, sizeof(pdu));
}

bool modbus_writes(uint8_t fc) {
    switch (fc) {
    case 5:   // write single coil
    case 6:   // write single register
    case 15:  // write multiple coils
    case 16:  // write multiple registers
    case 21:  // write file record
    case 22:  // mask write register
    case 23:  // read/write multiple registers
        return true;
    default: return false;
    }
}
