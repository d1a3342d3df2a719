/*
 * Decides where frames end in a byte stream and holds the one frame being collected. pack_parse
 * turns the rule text into G_PACK_RULES, pack_char_us and pack_idle_us turn the line settings into
 * a gap in microseconds, and G_PACKER applies both. init takes the rules but not the gap, which
 * comes in through set_idle_us; while that is 0, silence ends nothing. Once feed or expire has
 * completed a frame, the caller uses it and must call next before feed takes more bytes.
 */
#include "pack/pack.h"

#include <errno.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "12", "3.5": thousandths, up to 3 decimals and 10^9 in all.
bool to_milli(const std::string& s, uint64_t& out) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + uint64_t(s[i] - '0');
        if (v > 1000000) return false;
    }
    if (i == 0) return false;
    v *= 1000;
    if (i < s.size() && s[i] == '.') {
        // scale is the worth of the next decimal: "3.5" gives 3000 + 5 * 100 = 3500. A fourth
        // decimal finds scale at 0 and is refused, even if it is a zero. Digits are needed on both
        // sides of the point.
        uint64_t scale = 100;
        size_t j = i + 1;
        for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
            if (scale == 0) return false;
            v += uint64_t(s[j] - '0') * scale;
            scale /= 10;
        }
        if (j == i + 1) return false;
        i = j;
    }
    if (i != s.size()) return false;
    out = v;
    return true;
}

bool ends_with(const std::string& s, const char* tail, std::string& head) {
    const size_t n = strlen(tail);
    if (s.size() <= n || strcasecmp(s.c_str() + s.size() - n, tail) != 0) return false;
    head = s.substr(0, s.size() - n);
    return true;
}

// One rule into r: nullptr, or what is wrong with it.
const char* one_rule(const std::string& rule, G_PACK_RULES& r) {
    const size_t eq = rule.find('=');
    const std::string name = rule.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : rule.substr(eq + 1);
    if (eq == std::string::npos) {
        if (strcasecmp(name.c_str(), "modbus") == 0) {
            r.b_modbus = true;
            return nullptr;
        }
        return "unknown";
    }
    if (strcasecmp(name.c_str(), "idle") == 0) {
        std::string head;
        uint64_t v = 0;
        if (ends_with(value, "ms", head) && to_milli(head, v) && v > 0 && v <= 60000000) {
            // Thousandths of a millisecond are microseconds, so "20ms" gives 20000. The other form
            // of idle is cleared so that the last idle rule wins; pack_idle_us would otherwise go
            // by idle_mch.
            r.idle_us = uint32_t(v);
            r.idle_mch = 0;
            return nullptr;
        }
        if (ends_with(value, "ch", head) && to_milli(head, v) && v > 0 && v <= 1000000) {
            r.idle_mch = uint32_t(v);
            r.idle_us = 0;
            return nullptr;
        }
        return "not a time (20ms or 3.5ch)";
    }
    if (strcasecmp(name.c_str(), "delim") == 0) {
        if (value.size() != 2 && value.size() != 4) return "not one or two hex bytes";
        for (size_t i = 0; i < value.size(); i += 2) {
            const int hi = hex_digit(value[i]);
            const int lo = hex_digit(value[i + 1]);
            if (hi < 0 || lo < 0) return "not one or two hex bytes";
            r.delim[i / 2] = uint8_t(hi << 4 | lo);
        }
        r.delim_n = uint8_t(value.size() / 2);
        return nullptr;
    }
    if (strcasecmp(name.c_str(), "delim-mode") == 0) {
        struct {
            const char* name;
            G_DELIM_MODE_E mode;
        } const modes[] = {{"keep", DELIM_KEEP}, {"strip", DELIM_STRIP}, {"+1", DELIM_PLUS1}, {"+2", DELIM_PLUS2}};
        for (const auto& m : modes) {
            if (strcasecmp(value.c_str(), m.name) == 0) {
                r.delim_mode = m.mode;
                return nullptr;
            }
        }
        return "not keep, strip, +1 or +2";
    }
    if (strcasecmp(name.c_str(), "max") == 0) {
        uint64_t v = 0;
        bool digits = !value.empty() && value.size() <= 6;
        for (char c : value) {
            if (c < '0' || c > '9') digits = false;
        }
        if (digits) v = strtoull(value.c_str(), nullptr, 10);
        if (!digits || v < 1 || v > PACK_MAX) return "not a length (1..65536)";
        r.max = uint32_t(v);
        return nullptr;
    }
    return "unknown";
}

}  // namespace

int pack_parse(const char* text, G_PACK_RULES& out, char* why, size_t why_n) {
    if (why_n > 0) why[0] = 0;
    // Rules collect in r and out changes only on success, so the rules a caller already has
    // survive a bad text.
    G_PACK_RULES r;
    if (strcasecmp(text, "off") == 0) {
        out = r;
        return 0;
    }
    std::string unknown;
    std::string bad;
    const std::string all(text);
    size_t from = 0;
    for (;;) {
        const size_t comma = all.find(',', from);
        const std::string rule = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // The loop goes on after an error so that unknown rules are named together:
        // "idle=5,foo,bar" gives "unknown rules foo, bar", and the bad idle is not mentioned. A
        // trailing comma counts as an empty rule.
        const char* what = rule.empty() ? "unknown" : one_rule(rule, r);
        if (what != nullptr && strcmp(what, "unknown") == 0) {
            unknown += unknown.empty() ? "" : ", ";
            unknown += rule.empty() ? "(empty)" : rule;
        } else if (what != nullptr && bad.empty()) {
            bad = rule + " is " + what;
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (!unknown.empty()) {
        snprintf(why, why_n, "unknown rule%s %s", unknown.find(',') == std::string::npos ? "" : "s", unknown.c_str());
        return -EINVAL;
    }
    if (!bad.empty()) {
        snprintf(why, why_n, "%s", bad.c_str());
        return -EINVAL;
    }
    // Tested after the loop because delim-mode may stand before delim in the text.
    if (r.delim_mode != DELIM_KEEP && r.delim_n == 0) {
        snprintf(why, why_n, "delim-mode without delim");
        return -EINVAL;
    }
    r.b_on = true;
    out = r;
    return 0;
}

uint32_t pack_char_us(uint32_t baud, unsigned data_bits, bool parity, unsigned stop_tenths) {
    if (baud == 0) return 0;
    // Counted in tenths of a bit to hold 1.5 stop bits. A start bit, 8 data bits, no parity and 1
    // stop bit make 100; at 9600 baud that is 10000000 / 9600, rounded up to 1042 us.
    const uint64_t tenths = 10 + uint64_t(data_bits) * 10 + (parity ? 10 : 0) + stop_tenths;
    return uint32_t((tenths * 100000 + baud - 1) / baud);
}

uint32_t pack_idle_us(const G_PACK_RULES& r, uint32_t baud, uint32_t char_us) {
    uint64_t us = r.idle_us;
    if (r.idle_mch != 0) us = (uint64_t(r.idle_mch) * char_us + 999) / 1000;
    if (r.b_modbus) {
        // 3.5 character times in whole numbers, rounded up: 1042 us gives (36470 + 9) / 10 = 3647.
        // With idle=2ms as well, the shorter 2000 stays.
        const uint64_t rtu = baud > 19200 ? 1750 : (uint64_t(char_us) * 35 + 9) / 10;
        // With another idle rule as well, the first to fire ends the frame.
        if (us == 0 || rtu < us) us = rtu;
    }
    return uint32_t(us > UINT32_MAX ? UINT32_MAX : us);
}

uint16_t modbus_crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

bool modbus_crc_ok(const uint8_t* p, size_t n) {
    if (n < 3) return false;
    const uint16_t c = modbus_crc(p, n - 2);
    return p[n - 2] == uint8_t(c) && p[n - 1] == uint8_t(c >> 8);
}

void G_PACKER::init(const G_PACK_RULES& r) {
    rules = r;
    // A frame without a length rule is cut at the largest one kept.
    buf.assign(r.max != 0 ? r.max : PACK_MAX, 0);
    n_frame = 0;
    tail = 0;
    b_tail = false;
    b_ready = false;
    b_bad = false;
}

void G_PACKER::finish() {
    b_ready = true;
    // Shorter than address, function and CRC is no good frame either.
    b_bad = rules.b_modbus && (n_frame < 4 || !modbus_crc_ok(buf.data(), n_frame));
}

size_t G_PACKER::feed(const uint8_t* p, size_t n, int64_t now_us) {
    if (b_ready) return 0;
    // The gap before these bytes may have ended the pending frame already.
    if (n_frame > 0 && expire(now_us)) return 0;
    size_t i = 0;
    while (i < n) {
        buf[n_frame++] = p[i++];
        last_us = now_us;
        if (b_tail) {
            if (--tail == 0) {
                finish();
                break;
            }
        } else if (rules.delim_n != 0 && n_frame >= rules.delim_n && buf[n_frame - rules.delim_n] == rules.delim[0] &&
                   (rules.delim_n == 1 || buf[n_frame - 1] == rules.delim[1])) {
            // The match is made in buf, so a two-byte delimiter split over two calls is still
            // found. With delim=0d0a and strip, the input 4f 4b 0d 0a 41 ends at its fourth byte
            // with a frame of 2 bytes, and feed returns 4, leaving 41 to the caller.
            if (rules.delim_mode == DELIM_PLUS1 || rules.delim_mode == DELIM_PLUS2) {
                b_tail = true;
                tail = rules.delim_mode == DELIM_PLUS1 ? 1 : 2;
            } else {
                if (rules.delim_mode == DELIM_STRIP) n_frame -= rules.delim_n;
                // A delimiter alone, stripped, is no frame.
                if (n_frame > 0) {
                    finish();
                    break;
                }
                continue;
            }
        }
        // The length also ends a frame whose tail is still owed, and next then forgets that tail.
        // Stopping here keeps n_frame inside buf.
        if (n_frame == buf.size()) {
            finish();
            break;
        }
    }
    return i;
}

int64_t G_PACKER::due_us() const {
    if (b_ready || n_frame == 0 || idle_us == 0) return -1;
    return last_us + idle_us;
}

bool G_PACKER::expire(int64_t now_us) {
    const int64_t due = due_us();
    // Reaching the due time exactly is enough, so a timer set for due_us ends the frame even when
    // it fires on the microsecond.
    if (due < 0 || now_us < due) return false;
    finish();
    return true;
}

void G_PACKER::next() {
    // buf keeps its size and old bytes and only the count starts again. The next feed writes over
    // them, so the caller must be done with frame() by then.
    n_frame = 0;
    tail = 0;
    b_tail = false;
    b_ready = false;
    b_bad = false;
}
