// The WebSocket codec of one connection: the receive parser (decode) and
// the output framing state (encode): the frame being sent, an unfinished
// UTF-8 character held back for the next text frame, and a pong or close
// waiting to go out between frames. Pure: no I/O, no locks, no clock of
// its own (the caller passes the time). The connection gathers the pieces
// it names into one send and reports back how much went.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "websocket/ws_parser.h"

class G_WS_CODEC {
public:
    // An unfinished UTF-8 character waits this long for the rest of it.
    static constexpr int64_t HOLD_MS = 50;
    static constexpr unsigned CONTROL_MAX = 2 + G_WS_PARSER::CONTROL_MAX + 9;  // a pong with its header

    G_WS_PARSER parser;        // the client's frames
    bool b_connected = false;  // the handshake succeeded: this connection is framed
    uint32_t version = 0;      // 13 RFC 6455, 8 the older draft framing, 0 none
    uint32_t frame_type = 0;   // outgoing data frames: 0 auto (text when valid UTF-8), 1 text, 2 binary
    bool b_closing = false;    // a close is queued: no data after it

    // The 101 has gone out: framed from now on, everything fresh
    // (frame_type stays as configured).
    void start(uint32_t ws_version);
    // The connection is over: everything of it forgotten.
    void end();

    // ---- decode ----
    // Parses received bytes from the front (unmasking in place); returns
    // the bytes consumed. A WS_DATA piece is payload for the COM side;
    // pings and closes are answered here by queueing their frames.
    uint64_t decode(char* p, uint64_t n, G_WS_PIECE& piece);

    // ---- what the connection's loop asks of any codec ----
    // The stream is never paused for a WebSocket client.
    bool paused() const { return false; }
    // Output of its own still to go (a frame or a control frame).
    bool sending() const { return out.b_open || control_n > 0; }
    // Milliseconds until tick() has something to do; -1 never.
    int64_t wait_ms(int64_t now_ms) const { return out.b_open ? -1 : held_wait(now_ms); }
    // Held bytes whose time is up go out.
    void tick(int64_t now_ms) { open_held(false, now_ms); }
    // The stream is over for this connection: true while there is a last
    // word to queue (held bytes, then a close 1001).
    bool goodbye(int64_t now_ms);

    // ---- encode ----
    // Opens the frame for one record of n bytes. In a text frame an
    // unfinished character at the end is held back for the next frame and
    // held bytes go in front. False: the whole record was held back,
    // nothing to send for it.
    bool open_frame(const char* p, uint32_t n, int64_t now_ms);
    // Held bytes whose character never completed (older than HOLD_MS,
    // or at once with b_now) open a binary frame of their own; false when
    // there are none, a frame is open, or they may still wait.
    bool open_held(bool b_now, int64_t now_ms);
    bool frame_open() const { return out.b_open; }
    // The open frame carries bytes of the current record.
    bool frame_ends_record() const { return out.b_record; }
    uint32_t held() const { return held_n; }
    // Milliseconds the held bytes may still wait; -1 when none are held.
    int64_t held_wait(int64_t now_ms) const;
    // What is left of the open frame, record bytes from rec_p: up to 3
    // pieces into iov; returns the count.
    int pieces(const char* rec_p, iovec* iov) const;
    // n bytes of those pieces went out; true when the frame is complete.
    bool sent(uint64_t n);

    // ---- control frames, between data frames ----
    // Answers the latest ping (only that one needs its pong).
    void queue_pong(const char* p, uint64_t n);
    // A close with code; nothing goes out after it.
    void queue_close(uint16_t code);
    // A close that takes the place of data on a connection that ends
    // anyway; only between frames. False when none can be queued.
    bool queue_last_close(uint16_t code);
    bool control_pending() const { return control_n > 0; }
    iovec control_piece() { return {control + control_off, control_n - control_off}; }
    // n bytes of the control piece went out; the next one moves up.
    void control_sent(uint64_t n);

    // The close frame for code in this connection's framing; its length.
    unsigned close_frame(char* out, uint16_t code) const;

private:
    struct frame_out {
        char head[16];  // header, then any held-back bytes
        uint32_t head_n = 0;
        uint32_t head_off = 0;
        uint64_t body_end = 0;  // the frame's bytes of the record end here
        uint64_t body_off = 0;  // record bytes already sent
        char tail = 0;          // older framing's 0xFF
        bool b_tail = false;
        bool b_open = false;
        bool b_record = false;
    };
    frame_out out;
    char held_bytes[4] = {};
    uint32_t held_n = 0;
    int64_t held_since_ms = 0;
    char control[CONTROL_MAX] = {};
    uint32_t control_n = 0;
    uint32_t control_off = 0;
    char control_next[CONTROL_MAX] = {};  // the next one, while that one is half sent
    uint32_t control_next_n = 0;

    void queue_control(const char* p, uint32_t n);
    bool valid_text(const char* p, uint32_t n) const;
};
