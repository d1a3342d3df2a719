// Modbus TCP (the MBAP header) and RTU framing, pure on buffers: a request
// from the network becomes an RTU frame for the COM side, and the RTU
// reply goes back under the request's transaction id.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MBAP_HEADER = 7;     // transaction, protocol, length, unit
constexpr size_t MBAP_LEN_MIN = 2;    // unit and function code
constexpr size_t MBAP_LEN_MAX = 254;  // unit and the largest PDU (253)
constexpr size_t MBAP_ADU_MAX = 6 + MBAP_LEN_MAX;
constexpr size_t RTU_MAX = 256;  // unit, PDU, CRC

// Exception codes a gateway answers with.
constexpr uint8_t MB_ILLEGAL_FUNCTION = 0x01;
constexpr uint8_t MB_PATH_UNAVAILABLE = 0x0A;
constexpr uint8_t MB_TARGET_NO_REPLY = 0x0B;

struct G_MBAP {
    uint16_t tid = 0;
    uint16_t proto = 0;
    uint16_t len = 0;  // unit and PDU bytes that follow the first six
    uint8_t unit = 0;
};

// Reads the header at the start of p: MBAP_HEADER (whole), 0 (needs more
// bytes) or -EPROTO (another protocol, or a length outside 2..254; the
// fields read are in h either way once six bytes are there).
int mbap_parse(const uint8_t* p, size_t n, G_MBAP& h);
// Bytes of the whole request (header and PDU) the header announces.
inline size_t mbap_adu_size(const G_MBAP& h) { return 6 + size_t(h.len); }

// The RTU frame for unit and pdu into out (RTU_MAX bytes): its size, or 0
// if the PDU does not fit.
size_t rtu_build(uint8_t* out, uint8_t unit, const uint8_t* pdu, size_t pdu_n);
// An RTU reply checked against the unit asked: 0 with the PDU in
// [*pdu, *pdu + *pdu_n), -EBADMSG (too short or a bad CRC) or -EXDEV
// (another unit answered).
int rtu_reply(const uint8_t* p, size_t n, uint8_t unit, const uint8_t** pdu, size_t* pdu_n);
// The Modbus TCP reply for a PDU into out (MBAP_ADU_MAX bytes): its size,
// or 0 if the PDU does not fit.
size_t mbap_build(uint8_t* out, uint16_t tid, uint8_t unit, const uint8_t* pdu, size_t pdu_n);
// An exception reply to function fc.
size_t mbap_exception(uint8_t* out, uint16_t tid, uint8_t unit, uint8_t fc, uint8_t code);
// Functions that change the device (a viewer gets exception 0x01 for them).
bool modbus_writes(uint8_t fc);
