// A telnet connection's codec as the bridge's connection drives it: decode
// is G_TELNET::step (data and RFC 2217 commands); encode sends ring records
// with 0xFF doubled, straight from ring memory up to each 0xFF and through
// a small copy from there, and the telnet replies between records.
// One per connection, used by its owner thread only.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "telnet/telnet.h"

struct G_TN_CODEC {
    static constexpr uint32_t OUT_MAX = 16384;  // one escaped frame

    G_TELNET t;
    bool b_closing = false;  // never: a telnet client ends by closing its socket

    // Resets the encoder and starts the telnet side (our offers queued).
    void start();

    // The framing interface of the connection's pump (see connection.h).
    bool open_frame(const char* p, uint64_t n, int64_t now);
    bool frame_open() const { return frame_n > 0; }
    bool frame_ends_record() const;
    int pieces(const char* rec_p, iovec* iov);
    bool sent(uint64_t n);
    bool control_pending() const { return t.control_size() > 0; }
    iovec control_piece() const;
    void control_sent(uint64_t n) { t.control_consume(uint32_t(n)); }

    // FLOWCONTROL-SUSPEND: the stream waits in the ring until RESUME (the
    // replies still go out).
    bool paused() const { return t.suspended(); }
    bool sending() const { return frame_open() || control_pending(); }
    int64_t wait_ms(int64_t) const { return -1; }
    void tick(int64_t) {}
    bool goodbye(int64_t) { return false; }

private:
    uint64_t rec_n = 0;      // the record being sent
    uint64_t rec_used = 0;   // its bytes covered by frames so far
    uint64_t frame_at = 0;   // a direct frame: its offset in the record
    uint64_t frame_n = 0;    // bytes of the frame; 0 when none is open
    uint64_t frame_off = 0;  // of them sent
    bool b_copy = false;     // the frame is in out, not in the ring
    char out[OUT_MAX];
};
