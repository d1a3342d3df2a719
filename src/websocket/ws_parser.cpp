// The client's frames, parsed in place as they arrive: payload bytes are
// unmasked where they lie and handed out at once, whatever the length of
// the frame; only a header or a control payload cut by a receive boundary
// is kept in the parser.
#include "websocket/ws_parser.h"

#include <cstring>

namespace {

constexpr uint16_t CLOSE_NORMAL = 1000;
constexpr uint16_t CLOSE_PROTOCOL = 1002;
constexpr uint16_t CLOSE_BAD_DATA = 1007;

constexpr uint8_t OP_CONTINUATION = 0x0;
constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_CLOSE = 0x8;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

// XOR with the key, rotated to the payload position, repeated over a 64-bit
// word; memcpy keeps the word accesses legal at any alignment and compiles
// to plain loads and stores (vectorised at -O2).
void unmask(unsigned char* p, uint64_t n, const uint8_t key[4], uint8_t offset) {
    unsigned char key8[8];
    for (int i = 0; i < 8; i++) key8[i] = key[(offset + i) & 3];
    uint64_t k;
    memcpy(&k, key8, sizeof(k));
    uint64_t i = 0;
    for (; n - i >= 32; i += 32) {
        uint64_t w[4];
        memcpy(w, p + i, sizeof(w));
        w[0] ^= k, w[1] ^= k, w[2] ^= k, w[3] ^= k;
        memcpy(p + i, w, sizeof(w));
    }
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof(w));
        w ^= k;
        memcpy(p + i, &w, sizeof(w));
    }
    for (; i < n; i++) p[i] ^= key8[i & 7];
}

// Codes a client may send (RFC 6455 7.4 and the IANA registry); the rest
// (0-999, 1004-1006, 1015, unassigned, above 4999) is a protocol error.
bool valid_close_code(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

void G_WS_PARSER::reset(uint32_t v) {
    *this = G_WS_PARSER();
    version = v;
    state = v == 8 ? ST_OLD_START : ST_HEADER;
}

void G_WS_PARSER::finish(G_WS_PIECE& piece, G_WS_EVENT_E event, uint16_t code) {
    state = ST_DONE;
    final_event = event;
    final_code = code;
    piece = {event, nullptr, 0, code};
}

uint64_t G_WS_PARSER::step(char* buf, uint64_t n, G_WS_PIECE& piece) {
    piece = {WS_NEED_MORE, nullptr, 0, 0};
    if (state == ST_DONE) {
        piece.event = final_event;
        piece.code = final_code;
        return n;
    }
    uint64_t off = 0;
    while (off < n && piece.event == WS_NEED_MORE) {
        unsigned char* p = reinterpret_cast<unsigned char*>(buf + off);
        switch (state) {
        case ST_HEADER: off += step_header(p, n - off, piece); break;
        case ST_PAYLOAD: off += step_payload(buf + off, n - off, piece); break;
        case ST_CONTROL: off += step_control(p, n - off, piece); break;
        default: off += step_old(buf + off, n - off, piece); break;
        }
    }
    return off;
}

// Everything byte 0 and byte 1 can tell, checked before the rest of the
// header arrives.
bool G_WS_PARSER::check_first_bytes() const {
    const uint8_t op = hdr[0] & 0x0F;
    const bool fin = (hdr[0] & 0x80) != 0;
    if ((hdr[0] & 0x70) != 0) return false;  // no extension was negotiated
    if ((hdr[1] & 0x80) == 0) return false;  // clients must mask
    if (op >= 8) return op <= OP_PONG && fin && (hdr[1] & 0x7F) <= CONTROL_MAX;
    if (op > OP_BINARY) return false;
    // A continuation needs an open message; a new message must not cut into one.
    return op == OP_CONTINUATION ? b_fragment : !b_fragment;
}

uint64_t G_WS_PARSER::step_header(const unsigned char* p, uint64_t n, G_WS_PIECE& piece) {
    uint64_t used = 0;
    while (used < n) {
        hdr[hdr_n++] = p[used++];
        if (hdr_n < 2) continue;
        if (hdr_n == 2 && !check_first_bytes()) {
            finish(piece, WS_FAIL, CLOSE_PROTOCOL);
            return used;
        }
        const uint8_t len7 = hdr[1] & 0x7F;
        const unsigned size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        if (hdr_n == size) {
            start_frame(piece);
            return used;
        }
    }
    return used;
}

void G_WS_PARSER::start_frame(G_WS_PIECE& piece) {
    const uint8_t len7 = hdr[1] & 0x7F;
    uint64_t length = len7;
    unsigned at = 2;
    if (len7 == 126) {
        length = (uint64_t{hdr[2]} << 8) | hdr[3];
        at = 4;
    } else if (len7 == 127) {
        length = 0;
        for (int i = 0; i < 8; i++) length = (length << 8) | hdr[2 + i];
        at = 10;
        if (length >> 63) {
            finish(piece, WS_FAIL, CLOSE_PROTOCOL);
            return;
        }
    }
    memcpy(mask, hdr + at, 4);
    mask_off = 0;
    hdr_n = 0;
    opcode = hdr[0] & 0x0F;
    b_fin = (hdr[0] & 0x80) != 0;
    remaining = length;

    if (opcode >= 8) {
        ctl_n = 0;
        if (length == 0)
            control_done(piece);
        else
            state = ST_CONTROL;
        return;
    }
    if (opcode != OP_CONTINUATION) {
        b_text = opcode == OP_TEXT;
        utf8.reset();
    }
    b_fragment = !b_fin;
    if (length != 0) {
        state = ST_PAYLOAD;
        return;
    }
    // An empty frame carries nothing, but may end a text message that is
    // still inside a character.
    state = ST_HEADER;
    if (b_fin && b_text && !utf8.complete()) finish(piece, WS_FAIL, CLOSE_BAD_DATA);
}

uint64_t G_WS_PARSER::step_payload(char* buf, uint64_t n, G_WS_PIECE& piece) {
    const uint64_t m = remaining < n ? remaining : n;
    unsigned char* p = reinterpret_cast<unsigned char*>(buf);
    unmask(p, m, mask, mask_off);
    mask_off = static_cast<uint8_t>((mask_off + m) & 3);
    remaining -= m;
    if (b_text && !utf8.feed(p, m)) {
        finish(piece, WS_FAIL, CLOSE_BAD_DATA);
        return m;
    }
    if (remaining == 0) {
        state = ST_HEADER;
        if (b_fin && b_text && !utf8.complete()) {
            finish(piece, WS_FAIL, CLOSE_BAD_DATA);
            return m;
        }
    }
    piece = {WS_DATA, buf, m, 0};
    return m;
}

uint64_t G_WS_PARSER::step_control(const unsigned char* p, uint64_t n, G_WS_PIECE& piece) {
    const uint64_t m = remaining < n ? remaining : n;
    for (uint64_t i = 0; i < m; i++) {
        ctl[ctl_n++] = static_cast<char>(p[i] ^ mask[mask_off]);
        mask_off = (mask_off + 1) & 3;
    }
    remaining -= m;
    if (remaining == 0) control_done(piece);
    return m;
}

void G_WS_PARSER::control_done(G_WS_PIECE& piece) {
    state = ST_HEADER;
    if (opcode == OP_PING || opcode == OP_PONG) {
        piece = {opcode == OP_PING ? WS_PING : WS_PONG, ctl, ctl_n, 0};
        return;
    }
    // Close: no body, or a valid code and a UTF-8 reason.
    if (ctl_n == 0) {
        finish(piece, WS_CLOSE, CLOSE_NORMAL);
        return;
    }
    const uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(ctl[0]) << 8) | static_cast<uint8_t>(ctl[1]));
    if (ctl_n == 1 || !valid_close_code(code)) {
        finish(piece, WS_FAIL, CLOSE_PROTOCOL);
        return;
    }
    G_UTF8_CHECK reason;
    if (!reason.feed(reinterpret_cast<const unsigned char*>(ctl + 2), ctl_n - 2u) || !reason.complete()) {
        finish(piece, WS_FAIL, CLOSE_BAD_DATA);
        return;
    }
    finish(piece, WS_CLOSE, code);
    piece.p = ctl + 2;
    piece.n = ctl_n - 2u;
}

uint64_t G_WS_PARSER::step_old(char* buf, uint64_t n, G_WS_PIECE& piece) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
    if (state == ST_OLD_START) {
        if (p[0] == 0x00) {
            state = ST_OLD_DATA;
            old_n = 0;
        } else if (p[0] == 0xFF) {
            finish(piece, WS_CLOSE, CLOSE_NORMAL);  // the draft's closing handshake
        } else {
            finish(piece, WS_FAIL, CLOSE_PROTOCOL);
        }
        return 1;
    }
    const void* end = memchr(buf, 0xFF, n);
    if (end == nullptr) {
        old_n += n;
        piece = {WS_DATA, buf, n, 0};
        return n;
    }
    const uint64_t m = static_cast<uint64_t>(static_cast<const char*>(end) - buf);
    state = ST_OLD_START;
    if (m == 0) {
        // The empty message ends the connection in this framing.
        if (old_n == 0) finish(piece, WS_CLOSE, CLOSE_NORMAL);
        return 1;
    }
    old_n += m;
    piece = {WS_DATA, buf, m, 0};
    return m + 1;
}

unsigned ws_frame_header(char* out, uint8_t opcode, uint64_t n) {
    unsigned char* h = reinterpret_cast<unsigned char*>(out);
    h[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
    if (n <= 125) {
        h[1] = static_cast<unsigned char>(n);
        return 2;
    }
    if (n <= 65535) {
        h[1] = 126;
        h[2] = static_cast<unsigned char>(n >> 8);
        h[3] = static_cast<unsigned char>(n);
        return 4;
    }
    h[1] = 127;
    for (int i = 0; i < 8; i++) h[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    return 10;
}

unsigned ws_close_frame(char* out, uint16_t code) {
    out[0] = static_cast<char>(0x80 | OP_CLOSE);
    out[1] = 2;
    out[2] = static_cast<char>(code >> 8);
    out[3] = static_cast<char>(code);
    return 4;
}

unsigned ws_old_frame_prefix(char* out) {
    out[0] = 0x00;
    return 1;
}

unsigned ws_old_frame_suffix(char* out) {
    out[0] = static_cast<char>(0xFF);
    return 1;
}
