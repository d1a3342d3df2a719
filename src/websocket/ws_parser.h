// The receive side of a WebSocket connection as a pure state machine: the
// caller feeds each receive and gets back payload pieces and control events.
// No I/O and no locks; one parser per connection, used by one thread.
#pragma once

#include <cstdint>

#include "runtime/utf8.h"

enum G_WS_EVENT_E { WS_NEED_MORE, WS_DATA, WS_PING, WS_PONG, WS_CLOSE, WS_FAIL };

struct G_WS_PIECE {
    G_WS_EVENT_E event;
    // WS_DATA: payload bytes, unmasked in place inside the caller's buffer
    // (never empty: empty frames yield nothing). WS_PING, WS_PONG: the control
    // payload, a parser-owned copy of at most 125 bytes that may have arrived
    // across receives; valid until the next step.
    char* p;
    uint64_t n;  // length of p
    // WS_CLOSE: status to send back (the client's code, 1000 when it sent
    // none). WS_FAIL: close code to send (1002 protocol error, 1007 bad UTF-8
    // in a text message or close reason). Pieces go out as they arrive, so
    // the bytes of a text message before its offending byte (the start of a
    // bad character included) may already have been handed out.
    uint16_t code;
};

class G_WS_PARSER {
public:
    static constexpr uint32_t CONTROL_MAX = 125;

    void reset(uint32_t version);  // 13: RFC 6455 framing; 8: the older draft framing (0x00 payload 0xFF)
    // Parses buf[0..n) from the front: returns the bytes consumed and one piece.
    //   for (uint64_t off = 0; off < n;) {
    //     off += p.step(buf + off, n - off, piece); handle(piece);
    //     if (piece.event == WS_CLOSE || piece.event == WS_FAIL) break;
    //   }
    // WS_NEED_MORE with all bytes consumed: everything absorbed, receive more.
    // After WS_CLOSE or WS_FAIL the parser is finished: later calls consume
    // everything and repeat that event and code until the next reset.
    // Older framing: WS_DATA pieces of each message; its closing 0xFF 0x00 or
    // the empty message 0x00 0xFF gives WS_CLOSE, any other byte between
    // messages WS_FAIL (no close frame exists there; code is 1002).
    uint64_t step(char* buf, uint64_t n, G_WS_PIECE& piece);
    // Right after a WS_DATA piece: it was the last of its message.
    bool message_ends() const { return state == ST_HEADER && b_fin; }

private:
    enum STATE_E : uint8_t { ST_HEADER, ST_PAYLOAD, ST_CONTROL, ST_OLD_START, ST_OLD_DATA, ST_DONE };

    uint64_t step_header(const unsigned char* p, uint64_t n, G_WS_PIECE& piece);
    uint64_t step_payload(char* buf, uint64_t n, G_WS_PIECE& piece);
    uint64_t step_control(const unsigned char* p, uint64_t n, G_WS_PIECE& piece);
    uint64_t step_old(char* buf, uint64_t n, G_WS_PIECE& piece);
    void start_frame(G_WS_PIECE& piece);
    bool check_first_bytes() const;
    void control_done(G_WS_PIECE& piece);
    void finish(G_WS_PIECE& piece, G_WS_EVENT_E event, uint16_t code);

    uint32_t version = 13;
    STATE_E state = ST_HEADER;
    uint8_t hdr[14] = {};  // header bytes so far (a header cut by a receive boundary)
    uint8_t hdr_n = 0;
    uint8_t opcode = 0;  // of the current frame
    bool b_fin = false;
    bool b_fragment = false;  // a fragmented data message is open
    bool b_text = false;      // the open (or current) data message is text
    uint8_t mask[4] = {};
    uint8_t mask_off = 0;    // key byte for the next payload byte
    uint64_t remaining = 0;  // payload bytes of the current frame still to come
    uint64_t old_n = 0;      // older framing: payload bytes of the open message so far
    G_UTF8_CHECK utf8;       // text message validator
    G_WS_EVENT_E final_event = WS_NEED_MORE;
    uint16_t final_code = 0;
    uint8_t ctl_n = 0;
    char ctl[CONTROL_MAX] = {};  // control payload being assembled
};

// Server frame header (unmasked, FIN set) for a payload of n bytes; 2..10
// bytes into out; returns the count.
unsigned ws_frame_header(char* out, uint8_t opcode, uint64_t n);
// A close frame with its status code (4 bytes) into out; returns 4.
unsigned ws_close_frame(char* out, uint16_t code);
// The older framing: a message is 0x00, payload, 0xFF. One byte each.
unsigned ws_old_frame_prefix(char* out);
unsigned ws_old_frame_suffix(char* out);
