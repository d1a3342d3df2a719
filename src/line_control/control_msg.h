// The web console's line-control messages on /control: JSON text, one flat
// object per message. Formats what the server tells the page from plain
// values into the caller's buffer, and parses what the page asks for. Pure
// and allocation-free; no JSON library.
#pragma once

#include <cstdint>

#include "endpoints/line.h"

// The line as one client sees it: {"type":"line",...}. The values are
// the line record's, named as G_PARITY_NAMES, G_STOP_NAMES and
// G_FLOW_NAMES name them.
struct G_CONTROL_LINE {
    G_LINE line;
    bool b_serial;   // false: a FIFO pair, where settings are answered and remembered only
    bool b_applied;  // the values are in effect on the device
    bool b_control;  // this client may change the line ("control":"yes")
};

// The line record as a page is told it; on a FIFO pair (not b_serial) the
// values are remembered, not applied.
G_CONTROL_LINE control_line_of(const G_LINE& l, bool b_serial, bool b_control);

// {"type":"modem",...}
struct G_CONTROL_MODEM {
    bool b_cts;
    bool b_dsr;
    bool b_cd;
    bool b_ri;
};

// A buffer this large holds any line, modem or device message, a role
// message whose names are at most 64 bytes each, and an error message of
// at most 128 bytes of text (every byte may grow to six when escaped).
constexpr uint64_t G_CONTROL_REPLY_MAX = 1024;

// Each writes one message into out[0..room) without a terminating zero and
// returns its length, or -ENOSPC when it does not fit (out is then
// undefined). Text arguments may be null (empty); control characters and
// DEL are escaped, and bytes that are not UTF-8 become U+FFFD, so the message is
// always a valid text frame.
int control_format_line(const G_CONTROL_LINE& line, char* out, uint64_t room);
int control_format_modem(const G_CONTROL_MODEM& modem, char* out, uint64_t room);
int control_format_device(bool b_gone, char* out, uint64_t room);  // "gone" or "back"
// b_writing: the page's own data socket is a writer now; b_history: a new
// data socket gets the history first.
int control_format_role(bool b_rw, const char* user, const char* writer, bool b_writing, bool b_history, char* out,
                        uint64_t room);
// The clients changed (one came, went, changed kind, or the writers
// changed): the page reads GET /status again.
int control_format_clients(char* out, uint64_t room);
int control_format_error(const char* text, char* out, uint64_t room);

// The longest request parsed; the page's are below 100 bytes.
constexpr uint64_t G_CONTROL_REQUEST_MAX = 512;
// The longest break a request may ask for.
constexpr uint32_t G_CONTROL_BREAK_MS_MAX = 10000;

enum G_CONTROL_KIND_E : uint8_t { CONTROL_SET, CONTROL_DTR, CONTROL_RTS, CONTROL_BREAK };

// What a "set" names (bits of G_CONTROL_REQUEST::fields).
enum : uint8_t {
    CONTROL_SET_SPEED = 1,
    CONTROL_SET_DATA = 2,
    CONTROL_SET_PARITY = 4,
    CONTROL_SET_STOP = 8,
    CONTROL_SET_FLOW = 16,
};

// One request of the page. The members its kind does not name are zero.
struct G_CONTROL_REQUEST {
    G_CONTROL_KIND_E kind;
    uint8_t fields;  // set: CONTROL_SET_* bits of the members given (0: nothing to change)
    uint32_t speed;  // set: 1..UINT32_MAX
    uint8_t data;    // set: 5..8
    G_PARITY_E parity;
    G_STOP_E stop;
    G_FLOW_E flow;
    bool b_on;    // dtr, rts
    uint32_t ms;  // break: 1..G_CONTROL_BREAK_MS_MAX
};

enum G_CONTROL_PARSE_E : uint8_t {
    CONTROL_PARSE_OK,
    CONTROL_PARSE_TOO_LONG,   // more than G_CONTROL_REQUEST_MAX bytes
    CONTROL_PARSE_MALFORMED,  // not one flat JSON object: bad syntax, nesting, a known key twice, bytes behind it
    CONTROL_PARSE_NO_TYPE,    // no "type", or not one of set, dtr, rts, break
    CONTROL_PARSE_BAD_VALUE,  // a member of its type missing ("on", "ms"), of the wrong kind, or out of range
};

// Parses p[0..n): one JSON object whose values are strings, numbers, true,
// false or null. Keys other than type, speed, data, parity, stop, flow, on
// and ms are ignored, and so are known keys that the type does not use.
// out is written only on CONTROL_PARSE_OK.
G_CONTROL_PARSE_E control_parse(const char* p, uint64_t n, G_CONTROL_REQUEST& out);

// A short text for an error message to the page, e.g. "malformed message".
const char* control_parse_text(G_CONTROL_PARSE_E result);
