// A connection's codec, one of three: the raw byte stream, WebSocket or
// telnet. Classification starts WebSocket, the data phase telnet when the
// stream begins with IAC; everything else is raw. One per connection,
// used by its owner thread only.
//
// decode turns received bytes into one kind of piece whatever the codec;
// the loop's questions (closing, paused, sending, wait_ms, tick, goodbye)
// go to the codec in use through visit. Encoding stays with the
// connection's pump (connection.h), which asks a framing codec for the
// pieces of each frame.
#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>

#include "telnet/tn_codec.h"
#include "websocket/ws_codec.h"

// In the order of G_CODEC's alternatives.
enum G_CODEC_KIND_E { CODEC_RAW, CODEC_WS, CODEC_TELNET };

// A plain or TLS byte stream: every received byte is COM payload, the
// stream goes out as it is, nothing of its own.
struct G_RAW_CODEC {
    bool b_closing = false;
    bool paused() const { return false; }
    bool sending() const { return false; }
    int64_t wait_ms(int64_t) const { return -1; }
    void tick(int64_t) {}
    bool goodbye(int64_t) { return false; }
};

// What one decode step made of received bytes: the bytes it used and,
// among them, payload for COM (n > 0) or a telnet command the connection
// is to run (b_command, the command in tn).
struct G_CODEC_PIECE {
    uint64_t used = 0;
    char* p = nullptr;
    uint64_t n = 0;
    bool b_command = false;
    G_TN_PIECE tn{};
};

using G_CODEC_ANY = std::variant<G_RAW_CODEC, G_WS_CODEC, G_TN_CODEC>;
static_assert(std::is_same_v<std::variant_alternative_t<CODEC_WS, G_CODEC_ANY>, G_WS_CODEC> &&
                  std::is_same_v<std::variant_alternative_t<CODEC_TELNET, G_CODEC_ANY>, G_TN_CODEC>,
              "the kinds name the alternatives");

class G_CODEC {
public:
    uint32_t frame_type = 0;  // WebSocket data frames as configured (G_WS_CODEC::frame_type)

    G_CODEC_KIND_E kind() const { return G_CODEC_KIND_E(codec_.index()); }
    // Each forgets the codec before it.
    void start_raw() { codec_.emplace<G_RAW_CODEC>(); }
    void start_ws(uint32_t version);
    void start_telnet() { codec_.emplace<G_TN_CODEC>().start(); }
    // The codec of that kind; only while it is the one in use.
    G_WS_CODEC& ws() { return std::get<G_WS_CODEC>(codec_); }
    G_TN_CODEC& tn() { return std::get<G_TN_CODEC>(codec_); }

    // One step over received bytes (n > 0), a raw piece at most raw_max
    // bytes. False when the codec takes nothing now: telnet answers wait
    // for room to go out before more is decoded.
    bool decode(char* p, uint64_t n, uint64_t raw_max, G_CODEC_PIECE& piece);

    // f called with the codec in use (a generic lambda).
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(static_cast<F&&>(f), codec_);
    }
    bool closing() {
        return visit([](auto& c) { return c.b_closing; });
    }
    bool paused() {
        return visit([](auto& c) { return c.paused(); });
    }
    bool sending() {
        return visit([](auto& c) { return c.sending(); });
    }

private:
    G_CODEC_ANY codec_;
};
