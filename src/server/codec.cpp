/*
 * Starts WebSocket on a connection and decodes received bytes step by step: the caller moves on by
 * piece.used and calls again while input is left.
 */
#include "server/codec.h"

void G_CODEC::start_ws(uint32_t version) {
    G_WS_CODEC& w = codec_.emplace<G_WS_CODEC>();
    // The codec was just built anew, so the configured frame type is copied in again.
    w.frame_type = frame_type;
    w.start(version);
}

bool G_CODEC::decode(char* p, uint64_t n, uint64_t raw_max, G_CODEC_PIECE& piece) {
    piece = G_CODEC_PIECE{};
    switch (kind()) {
    case CODEC_RAW:
        // Held first bytes may be more than a receive: one ring record is
        // never larger.
        piece.used = n < raw_max ? n : raw_max;
        // With raw_max 4096, 10000 bytes take three calls: 4096, 4096, 1808.
        piece.p = p;
        piece.n = piece.used;
        return true;
    case CODEC_WS: {
        G_WS_PIECE ws_piece;
        piece.used = ws().decode(p, n, ws_piece);
        if (ws_piece.event == WS_DATA) {
            piece.p = ws_piece.p;
            piece.n = ws_piece.n;
        }
        return true;
    }
    case CODEC_TELNET: {
        G_TELNET& t = tn().t;
        if (!t.reply_room()) return false;
        piece.used = t.step(p, n, piece.tn);
        if (piece.tn.event == TN_DATA) {
            piece.p = piece.tn.p;
            piece.n = piece.tn.n;
        }
        // A command already answered while decoding is not handed to the caller.
        piece.b_command = piece.tn.event == TN_COMMAND && !piece.tn.b_answered;
        return true;
    }
    }
    return false;
}
