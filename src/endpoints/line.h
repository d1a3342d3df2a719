// The serial line as one record, and the few device calls that carry it out.
// Start-up fills the record from the command line; remote line control
// changes it later. The COM side owns it and applies it to the device.
#pragma once

#include <cstdint>

struct termios2;

// Numbered as the command line numbers them (-Y, -S).
enum G_PARITY_E : uint8_t { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2, PARITY_MARK = 3, PARITY_SPACE = 4 };
enum G_STOP_E : uint8_t { STOP_1 = 0, STOP_1_5 = 1, STOP_2 = 2 };
enum G_FLOW_E : uint8_t { FLOW_NONE = 0, FLOW_XONXOFF = 1, FLOW_HARDWARE = 2 };
enum G_PURGE_E : uint8_t { PURGE_RX = 1, PURGE_TX = 2, PURGE_BOTH = 3 };

// Modem input lines, in the bit positions RFC 2217's modem-state byte gives
// them, so they pass to a telnet client unchanged.
enum G_MODEM_E : uint8_t { MODEM_CTS = 0x10, MODEM_DSR = 0x20, MODEM_RI = 0x40, MODEM_CD = 0x80 };

struct G_LINE {
    uint32_t baud = 115200;
    uint8_t data_bits = 8;  // 5..8
    G_PARITY_E parity = PARITY_NONE;
    G_STOP_E stop = STOP_1;
    G_FLOW_E flow = FLOW_NONE;
    // Output lines: not part of termios; the COM side remembers what it set.
    // Opening a tty raises DTR and RTS, hence the defaults.
    bool b_dtr = true;
    bool b_rts = true;
    bool b_break = false;

    bool operator==(const G_LINE&) const = default;
};

// The names of the values, as the web console's messages and /status
// give them: "none", "odd", ...; "1", "1.5", "2"; "none", "xonxoff",
// "hardware". Indexed by the enums; g_line_name gives the first name for
// a value outside them.
extern const char* const G_PARITY_NAMES[5];
extern const char* const G_STOP_NAMES[3];
extern const char* const G_FLOW_NAMES[3];
template <typename E, unsigned N>
const char* g_line_name(const char* const (&names)[N], E v) {
    return unsigned(v) < N ? names[v] : names[0];
}

// The line as the console shows it, e.g. "9600 7E2" or "115200 8N1.5".
void g_line_format(const G_LINE& line, char* out, uint32_t room);

// The record onto the device's current settings in t: the raw line of
// g_com_line_settings plus the flow control. Pure.
void g_line_to_termios(const G_LINE& line, termios2& t);
// What t puts into effect: speed, size, parity, stop bits and flow control
// replace those of line; DTR, RTS and break are left as they are. Two stop
// bits with five data bits are one and a half on the wire, and read so.
void g_line_from_termios(const termios2& t, G_LINE& line);

// Device calls on a descriptor; each returns 0 or -errno.
// Applies the line settings (TCSETS2), then reads back what is in effect
// into line (a driver may round the speed or refuse a size).
int g_line_apply(int fd, G_LINE& line);
// Reads the settings in effect into line (DTR, RTS, break untouched).
int g_line_read(int fd, G_LINE& line);
int g_line_set_dtr(int fd, bool on);
int g_line_set_rts(int fd, bool on);
int g_line_set_break(int fd, bool on);
int g_line_purge(int fd, G_PURGE_E which);
// The modem input lines as G_MODEM_E bits (0..0xF0), or -errno.
int g_line_modem(int fd);
