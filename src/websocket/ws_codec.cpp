/*
 * Turns records into WebSocket frames and queues the control frames that answer the peer. A record
 * goes through open_frame, then pieces and sent in turn until sent returns true; out holds the
 * progress between those calls. A character cut at the end of a text record moves to held_bytes
 * and leads the next frame, or leaves alone through open_held. Pongs and closes wait in their own
 * buffers, which control_sent advances.
 */
#include "websocket/ws_codec.h"

#include <cstring>

void G_WS_CODEC::start(uint32_t ws_version) {
    // Comes first because it zeroes version and b_connected, which are set below.
    end();
    version = ws_version;
    parser.reset(ws_version);
    b_connected = true;
}

void G_WS_CODEC::end() {
    b_connected = false;
    version = 0;
    out = frame_out();
    held_n = 0;
    control_n = control_off = control_next_n = 0;
    b_closing = false;
}

uint64_t G_WS_CODEC::decode(char* p, uint64_t n, G_WS_PIECE& piece) {
    const uint64_t used = parser.step(p, n, piece);
    switch (piece.event) {
    case WS_PING: queue_pong(piece.p, piece.n); break;
    case WS_CLOSE:
    case WS_FAIL: queue_close(piece.code); break;
    default: break;
    }
    return used;
}

bool G_WS_CODEC::goodbye(int64_t now_ms) {
    // Meant to be called until it returns false: held bytes go first, the next call queues the
    // close, and b_closing then ends the sequence.
    if (open_held(true, now_ms)) return true;
    if (b_closing) return false;
    queue_close(1001);
    return true;
}

bool G_WS_CODEC::valid_text(const char* p, uint32_t n) const {
    G_UTF8_CHECK check;
    // One checker sees both parts, so a character split across records counts as whole: held 0xE2
    // 0x82 followed by a record starting with 0xAC is valid.
    return check.feed(reinterpret_cast<const unsigned char*>(held_bytes), held_n) &&
           check.feed(reinterpret_cast<const unsigned char*>(p), n);
}

bool G_WS_CODEC::open_frame(const char* p, uint32_t n, int64_t now_ms) {
    out = frame_out();
    if (version == 8) {
        out.head_n = ws_old_frame_prefix(out.head);
        out.b_tail = ws_old_frame_suffix(&out.tail) == 1;
        out.body_end = n;
        out.b_open = true;
        out.b_record = true;
        return true;
    }
    // Auto: each block on its own, text exactly when it is UTF-8 (an
    // unfinished character at its end included).
    const uint32_t opcode = frame_type != 0 ? frame_type : valid_text(p, n) ? 1 : 2;
    const uint64_t total = held_n + uint64_t(n);
    uint64_t keep = 0;
    if (opcode == 1) {
        // The last bytes of held + record, in order, to find a cut character.
        char last[4];
        const uint32_t k = total < 4 ? uint32_t(total) : 4;
        for (uint32_t i = 0; i < k; ++i) {
            const uint64_t at = total - k + i;
            last[i] = at < held_n ? held_bytes[at] : p[at - held_n];
        }
        // If the last four bytes are two letters and then 0xE2 0x82, the complete prefix is 2 and
        // keep is 2. keep never exceeds 4, the size of held_bytes.
        keep = k - utf8_complete_prefix(last, k);
    }
    const uint64_t payload = total - keep;
    // Copied aside first, since the old held_bytes are still needed for the head before the new
    // tail overwrites them.
    char tail[4];
    for (uint64_t i = 0; i < keep; ++i) {
        const uint64_t at = payload + i;
        tail[i] = at < held_n ? held_bytes[at] : p[at - held_n];
    }
    if (payload == 0) {
        memcpy(held_bytes, tail, keep);
        held_n = uint32_t(keep);
        held_since_ms = now_ms;
        return false;
    }
    out.head_n = ws_frame_header(out.head, uint8_t(opcode), payload);
    // With 2 bytes held, a 10-byte record and keep 1, payload is 11: 2 bytes come from held_bytes,
    // body_end is 9, and the record's last byte becomes the held one.
    const uint32_t from_held = payload < held_n ? uint32_t(payload) : held_n;
    memcpy(out.head + out.head_n, held_bytes, from_held);
    out.head_n += from_held;
    out.body_end = payload - from_held;
    memcpy(held_bytes, tail, keep);
    held_n = uint32_t(keep);
    if (keep > 0) held_since_ms = now_ms;
    out.b_open = true;
    out.b_record = true;
    return true;
}

int64_t G_WS_CODEC::held_wait(int64_t now_ms) const {
    if (held_n == 0) return -1;
    // Held since 1000, at 1030 this leaves 20 ms; from 1050 on the result is 0.
    const int64_t left = HOLD_MS - (now_ms - held_since_ms);
    return left > 0 ? left : 0;
}

bool G_WS_CODEC::open_held(bool b_now, int64_t now_ms) {
    if (held_n == 0 || out.b_open) return false;
    if (!b_now && held_wait(now_ms) > 0) return false;
    out = frame_out();
    // Binary, because an unfinished character is not valid text. b_record stays false, so pieces
    // and sent leave the caller's current record alone.
    out.head_n = ws_frame_header(out.head, 2, held_n);
    memcpy(out.head + out.head_n, held_bytes, held_n);
    out.head_n += held_n;
    out.b_open = true;
    held_n = 0;
    return true;
}

int G_WS_CODEC::pieces(const char* rec_p, iovec* iov) const {
    int count = 0;
    if (out.head_off < out.head_n) {
        iov[count].iov_base = const_cast<char*>(out.head + out.head_off);
        iov[count++].iov_len = out.head_n - out.head_off;
    }
    if (out.b_record && out.body_off < out.body_end) {
        // body_off is added here, so rec_p must stay at the record's start across partial sends.
        iov[count].iov_base = const_cast<char*>(rec_p + out.body_off);
        iov[count++].iov_len = out.body_end - out.body_off;
    }
    if (out.b_tail) {
        iov[count].iov_base = const_cast<char*>(&out.tail);
        iov[count++].iov_len = 1;
    }
    return count;
}

bool G_WS_CODEC::sent(uint64_t n) {
    // Spends n in the order pieces lists them. With a 1-byte head, 5 record bytes and a tail, n of
    // 3 leaves 3 record bytes and the tail; only a remainder after head and body clears the tail.
    uint64_t step = out.head_n - out.head_off < n ? out.head_n - out.head_off : n;
    out.head_off += uint32_t(step);
    n -= step;
    if (out.b_record) {
        step = out.body_end - out.body_off < n ? out.body_end - out.body_off : n;
        out.body_off += step;
        n -= step;
    }
    if (n > 0) out.b_tail = false;
    if (out.head_off < out.head_n || (out.b_record && out.body_off < out.body_end) || out.b_tail) return false;
    out.b_open = false;
    return true;
}

void G_WS_CODEC::queue_control(const char* p, uint32_t n) {
    // One half sent is never replaced: the new one waits behind it (only
    // the latest pong is kept, and a close takes the place of any pong).
    if (control_off > 0) {
        memcpy(control_next, p, n);
        control_next_n = n;
        return;
    }
    // Nothing of the current one has gone out yet, so it can be overwritten whole.
    memcpy(control, p, n);
    control_n = n;
}

void G_WS_CODEC::queue_pong(const char* p, uint64_t n) {
    if (b_closing) return;
    char pong[CONTROL_MAX];
    // Keeps the copy below within pong, which has room for this limit plus the header.
    if (n > G_WS_PARSER::CONTROL_MAX) n = G_WS_PARSER::CONTROL_MAX;
    const uint32_t head = ws_frame_header(pong, 10, n);
    memcpy(pong + head, p, n);
    queue_control(pong, head + uint32_t(n));
}

void G_WS_CODEC::queue_close(uint16_t code) {
    if (b_closing) return;
    char frame[4];
    queue_control(frame, close_frame(frame, code));
    b_closing = true;
}

bool G_WS_CODEC::queue_last_close(uint16_t code) {
    // An open data frame must be finished first, or the close would land inside its payload.
    if (!b_connected || out.b_open) return false;
    char frame[4];
    queue_control(frame, close_frame(frame, code));
    return true;
}

void G_WS_CODEC::control_sent(uint64_t n) {
    control_off += uint32_t(n);
    if (control_off < control_n) return;
    // What came while it was on its way goes next.
    memcpy(control, control_next, control_next_n);
    // With nothing waiting this becomes 0, and control_pending turns false.
    control_n = control_next_n;
    control_next_n = 0;
    control_off = 0;
}

unsigned G_WS_CODEC::close_frame(char* frame, uint16_t code) const {
    if (version == 13) return ws_close_frame(frame, code);
    if (version != 8) return 0;
    frame[0] = static_cast<char>(0xFF);
    frame[1] = 0;
    return 2;
}
