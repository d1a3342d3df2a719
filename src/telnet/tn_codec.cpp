#include "telnet/tn_codec.h"

#include <cstring>

void G_TN_CODEC::start() {
    t.start();
    rec_n = rec_used = frame_at = frame_n = frame_off = 0;
    b_copy = false;
}

namespace {
// A run without 0xFF at least this long goes out from the ring as it is;
// shorter ones are copied with their neighbours (a send per short run
// would cost far more than the copy).
constexpr uint64_t DIRECT_MIN = 4096;
}  // namespace

// A frame of the record's next bytes: a long run before the next 0xFF as
// it lies in the ring, else an escaped copy of as much as fits. A record
// may take several frames; it is used up when rec_used reaches its length.
bool G_TN_CODEC::open_frame(const char* p, uint64_t n, int64_t) {
    if (n == 0) return false;
    if (rec_used >= rec_n || rec_n != n) {
        rec_n = n;
        rec_used = 0;
    }
    const char* from = p + rec_used;
    const uint64_t left = n - rec_used;
    const void* ff = memchr(from, 0xFF, left);
    uint64_t plain = ff == nullptr ? left : uint64_t(static_cast<const char*>(ff) - from);
    // Outside BINARY a CR may need its NUL.
    const bool cr_nul = !t.binary_out();
    if (cr_nul) {
        const void* cr = memchr(from, '\r', plain);
        if (cr != nullptr) plain = uint64_t(static_cast<const char*>(cr) - from);
    }
    frame_off = 0;
    if (plain == left || plain >= DIRECT_MIN) {
        b_copy = false;
        frame_at = rec_used;
        frame_n = plain;
        rec_used += plain;
        return true;
    }
    uint64_t used = 0;
    frame_n = tn_encode(from, left, out, OUT_MAX, used, cr_nul);
    b_copy = true;
    rec_used += used;
    return true;
}

bool G_TN_CODEC::frame_ends_record() const { return frame_n == 0 && rec_used >= rec_n; }

int G_TN_CODEC::pieces(const char* rec_p, iovec* iov) {
    const char* base = b_copy ? out : rec_p + frame_at;
    iov[0].iov_base = const_cast<char*>(base + frame_off);
    iov[0].iov_len = frame_n - frame_off;
    return 1;
}

bool G_TN_CODEC::sent(uint64_t n) {
    frame_off += n;
    if (frame_off < frame_n) return false;
    frame_n = 0;
    frame_off = 0;
    return true;
}

iovec G_TN_CODEC::control_piece() const { return {const_cast<char*>(t.control_data()), t.control_size()}; }
