// Frames out of the COM byte stream (--pack): where a frame ends, by a
// silent gap, a delimiter or a length, or by Modbus RTU's 3.5 character
// times with its CRC checked. Pure: the caller feeds bytes with the time
// they came and asks when the idle gap runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum G_DELIM_MODE_E : uint8_t { DELIM_KEEP, DELIM_STRIP, DELIM_PLUS1, DELIM_PLUS2 };

struct G_PACK_RULES {
    bool b_on = false;
    bool b_modbus = false;  // RTU framing, CRC-16 checked
    uint32_t idle_us = 0;   // idle=Tms, in microseconds; 0 none
    uint32_t idle_mch = 0;  // idle=Tch, in thousandths of a character time
    uint8_t delim[2] = {0, 0};
    uint8_t delim_n = 0;  // 0, 1 or 2
    G_DELIM_MODE_E delim_mode = DELIM_KEEP;
    uint32_t max = 0;  // 0: no length rule

    bool operator==(const G_PACK_RULES&) const = default;
};

constexpr uint32_t PACK_MAX = 65536;

// Reads "RULE[,RULE...]" ("off" is no packing). 0, or -EINVAL with why
// (at most why_n bytes, terminated) naming what is wrong.
int pack_parse(const char* text, G_PACK_RULES& out, char* why, size_t why_n);

// Microseconds of one character at baud: start bit, data bits, parity,
// stop bits (stop_tenths: 10, 15 or 20).
uint32_t pack_char_us(uint32_t baud, unsigned data_bits, bool parity, unsigned stop_tenths);
// The silent gap that ends a frame at that character time, 0 for none.
// Modbus fixes it at 1750 us above 19200 bit/s.
uint32_t pack_idle_us(const G_PACK_RULES& r, uint32_t baud, uint32_t char_us);

// Modbus CRC-16 (polynomial 0xA001 reflected, start 0xFFFF).
uint16_t modbus_crc(const uint8_t* p, size_t n);
// The last two bytes are the CRC of the rest, low byte first.
bool modbus_crc_ok(const uint8_t* p, size_t n);

class G_PACKER {
public:
    void init(const G_PACK_RULES& r);
    // The gap that ends a frame now (the line may have changed).
    void set_idle_us(uint32_t us) { idle_us = us; }
    // Takes bytes until a frame is complete (or all of them): the count
    // taken. Then ready() tells whether a frame waits in frame().
    size_t feed(const uint8_t* p, size_t n, int64_t now_us);
    // When the pending bytes end by the idle rule; -1 while none.
    int64_t due_us() const;
    // Ends the pending bytes as a frame if their gap ran out by now.
    bool expire(int64_t now_us);
    bool ready() const { return b_ready; }
    const uint8_t* frame() const { return buf.data(); }
    size_t frame_size() const { return n_frame; }
    // A Modbus frame whose CRC did not check (still delivered).
    bool frame_bad_crc() const { return b_bad; }
    // The frame was delivered: the next one starts.
    void next();
    size_t pending() const { return n_frame; }

private:
    G_PACK_RULES rules;
    uint32_t idle_us = 0;
    std::vector<uint8_t> buf;
    size_t n_frame = 0;
    int64_t last_us = 0;
    uint8_t tail = 0;  // bytes still kept after a delimiter
    bool b_tail = false;
    bool b_ready = false;
    bool b_bad = false;
    void finish();
};
