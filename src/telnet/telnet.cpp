#include "telnet/telnet.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace {

// Plain bytes in a row after which memchr pays again.
constexpr unsigned PLAIN_RUN = 16;

bool supported(uint8_t option) { return option == TN_OPT_BINARY || option == TN_OPT_COM_PORT; }

// Appends v to out with 0xFF doubled; the new length.
uint32_t put_escaped(uint8_t* out, uint32_t at, const uint8_t* v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        out[at++] = v[i];
        if (v[i] == TN_IAC) out[at++] = TN_IAC;
    }
    return at;
}

}  // namespace

void G_TELNET::start() {
    *this = G_TELNET{};
    us_binary = him_binary = him_com = Q_WANT;
    send_option(TN_WILL, TN_OPT_BINARY);
    send_option(TN_DO, TN_OPT_BINARY);
    send_option(TN_DO, TN_OPT_COM_PORT);
}

uint64_t G_TELNET::step(char* buf, uint64_t n, G_TN_PIECE& piece) {
    piece = G_TN_PIECE{TN_NEED_MORE, buf, 0, CPO_SIGNATURE, 0, nullptr, 0, false};
    unsigned char* in = reinterpret_cast<unsigned char*>(buf);
    uint64_t r = 0, w = 0;
    while (r < n) {
        const unsigned char c = in[r];
        switch (state) {
        case ST_DATA: {
            if (c == TN_IAC) {
                state = ST_IAC;
                r++;
                break;
            }
            if (binary_in()) {
                // The common case: one run up to the next IAC, moved once.
                const void* iac = memchr(in + r, TN_IAC, n - r);
                uint64_t end = iac ? (uint64_t)(static_cast<const unsigned char*>(iac) - in) : n;
                if (w != r) memmove(in + w, in + r, end - r);
                w += end - r;
                r = end;
                // Data rich in 0xFF: doubled pairs and short runs byte by
                // byte, until a run long enough for memchr shows up again.
                for (unsigned plain = 0; r + 1 < n && plain < PLAIN_RUN;) {
                    // Arithmetic, not branches: 0xFF here is as likely as not.
                    const unsigned char b = in[r];
                    const unsigned ff = b == TN_IAC;
                    if (ff & (in[r + 1] != TN_IAC)) break;  // a command: the state machine's
                    in[w++] = b;
                    r += 1 + ff;
                    plain = (plain + 1) & (ff - 1u);
                }
                b_cr = in[w - 1] == '\r';
                break;
            }
            // RFC 854: outside BINARY a bare CR is sent as CR NUL.
            if (!(c == 0 && b_cr)) in[w++] = c;
            b_cr = c == '\r';
            r++;
            break;
        }
        case ST_IAC:
            if (c == TN_SB) {
                // Hand out the data first: the command applies after it.
                if (w > 0) {
                    piece.event = TN_DATA;
                    piece.n = w;
                    return r;
                }
                state = ST_SB;
                sb_n = 0;
                b_sb_over = false;
                b_sb_broken = false;
            } else if (c == TN_IAC) {
                in[w++] = TN_IAC;
                b_cr = false;
                state = ST_DATA;
            } else if (c >= TN_WILL) {
                verb = c;
                state = ST_OPTION;
            } else {
                state = ST_DATA;  // NOP, GA, AYT, a stray SE...: nothing for the line
            }
            r++;
            break;
        case ST_OPTION:
            // Its reply must fit whole: the caller sends what waits first.
            if (!reply_room()) return stop_early(piece, r, w);
            negotiate(verb, c);
            state = ST_DATA;
            r++;
            break;
        case ST_SB:
            if (c == TN_IAC)
                state = ST_SB_IAC;
            else if (sb_n < SB_MAX)
                sb[sb_n++] = c;
            else
                b_sb_over = true;
            r++;
            break;
        case ST_SB_IAC:
            if (c == TN_IAC) {
                if (sb_n < SB_MAX)
                    sb[sb_n++] = TN_IAC;
                else
                    b_sb_over = true;
                state = ST_SB;
                r++;
            } else if (c == TN_SE) {
                // A command's answer or a mask's echo must fit whole.
                if (!b_sb_broken && !reply_room()) return stop_early(piece, r, w);
                state = ST_DATA;
                r++;
                if (finish_sb(piece)) return r;
            } else {
                // Anything else after IAC is a protocol error: the rest up
                // to IAC SE is still the subnegotiation, dropped whole, so
                // none of it reaches the device.
                b_sb_broken = true;
                state = ST_SB;
                r++;
            }
            break;
        }
    }
    if (w > 0) {
        piece.event = TN_DATA;
        piece.n = w;
    }
    return n;
}

// RFC 1143 without the queue: we never change our mind after start, so a
// request is answered only when it changes the state, and nothing loops.
void G_TELNET::negotiate(uint8_t v, uint8_t option) {
    if (!supported(option)) {
        // Refuse politely; WONT and DONT for them need no answer (already off).
        if (v == TN_DO)
            send_option(TN_WONT, option);
        else if (v == TN_WILL)
            send_option(TN_DONT, option);
        return;
    }
    Q_E& q = (v == TN_DO || v == TN_DONT) ? (option == TN_OPT_BINARY ? us_binary : us_com)
                                          : (option == TN_OPT_BINARY ? him_binary : him_com);
    const bool on = v == TN_DO || v == TN_WILL;
    if (on) {
        if (q == Q_NO) send_option(v == TN_DO ? TN_WILL : TN_DO, option);
        q = Q_YES;
    } else {
        if (q == Q_YES) send_option(v == TN_DONT ? TN_WONT : TN_DONT, option);
        q = Q_NO;
    }
}

// Stopped before byte r for want of room in the control buffer: the data
// so far is handed out, the rest waits for the caller to send replies.
uint64_t G_TELNET::stop_early(G_TN_PIECE& piece, uint64_t r, uint64_t w) {
    if (w > 0) {
        piece.event = TN_DATA;
        piece.n = w;
    }
    return r;
}

bool G_TELNET::finish_sb(G_TN_PIECE& piece) {
    if (b_sb_over || b_sb_broken || sb_n < 2 || sb[0] != TN_OPT_COM_PORT) return false;
    const uint8_t code = sb[1];
    const uint8_t* v = sb + 2;
    const uint32_t len = sb_n - 2;
    piece.command = (G_CPO_E)code;
    switch (code) {
    case CPO_SIGNATURE:
        piece.text = reinterpret_cast<const char*>(v);
        piece.text_n = len;
        piece.b_answered = len > 0;
        break;
    case CPO_SET_BAUDRATE:
        if (len != 4) return false;
        piece.value = (uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3];
        break;
    case CPO_SET_DATASIZE:
    case CPO_SET_PARITY:
    case CPO_SET_STOPSIZE:
    case CPO_SET_CONTROL:
    case CPO_PURGE_DATA:
        if (len != 1) return false;
        piece.value = v[0];
        break;
    case CPO_SET_LINESTATE_MASK:
    case CPO_SET_MODEMSTATE_MASK:
        if (len != 1) return false;
        piece.value = v[0];
        (code == CPO_SET_LINESTATE_MASK ? m_line_mask : m_modem_mask) = v[0];
        answer((G_CPO_E)code, v[0]);
        piece.b_answered = true;
        break;
    case CPO_FLOWCONTROL_SUSPEND:
    case CPO_FLOWCONTROL_RESUME:
        b_suspended = code == CPO_FLOWCONTROL_SUSPEND;
        piece.b_answered = true;
        break;
    case CPO_NOTIFY_LINESTATE:
    case CPO_NOTIFY_MODEMSTATE: break;
    default: return false;  // not a client command
    }
    piece.event = TN_COMMAND;
    return true;
}

void G_TELNET::send_option(uint8_t v, uint8_t option) {
    const uint8_t msg[3] = {TN_IAC, v, option};
    queue(msg, 3);
}

void G_TELNET::send_sb(uint8_t code, const uint8_t* value, uint32_t n) {
    uint8_t msg[6 + 2 * SIGNATURE_MAX];
    msg[0] = TN_IAC, msg[1] = TN_SB, msg[2] = TN_OPT_COM_PORT, msg[3] = code;
    uint32_t at = put_escaped(msg, 4, value, n);
    msg[at++] = TN_IAC;
    msg[at++] = TN_SE;
    queue(msg, at);
}

bool G_TELNET::queue(const uint8_t* p, uint32_t n) {
    if (control_size() + n > CONTROL_MAX) {
        m_dropped++;
        return false;
    }
    if (ctl_tail + n > CONTROL_MAX) {
        memmove(ctl, ctl + ctl_head, control_size());
        ctl_tail -= ctl_head;
        ctl_head = 0;
    }
    memcpy(ctl + ctl_tail, p, n);
    ctl_tail += n;
    return true;
}

void G_TELNET::answer_baud(uint32_t baud) {
    const uint8_t v[4] = {(uint8_t)(baud >> 24), (uint8_t)(baud >> 16), (uint8_t)(baud >> 8), (uint8_t)baud};
    send_sb(CPO_SERVER_OFFSET + CPO_SET_BAUDRATE, v, 4);
}

void G_TELNET::answer(G_CPO_E command, uint8_t value) { send_sb((uint8_t)(CPO_SERVER_OFFSET + command), &value, 1); }

void G_TELNET::answer_signature(const char* text, uint32_t n) {
    send_sb(CPO_SERVER_OFFSET + CPO_SIGNATURE, reinterpret_cast<const uint8_t*>(text),
            n < SIGNATURE_MAX ? n : SIGNATURE_MAX);
}

void G_TELNET::notify_modem(uint8_t lines, bool b_always) {
    lines &= CPO_MODEM_CD | CPO_MODEM_RI | CPO_MODEM_DSR | CPO_MODEM_CTS;
    uint8_t delta = 0;
    bool b_due = b_always || b_modem_owed;
    if (b_modem_known) {
        const uint8_t changed = lines ^ modem_last;
        if (changed & CPO_MODEM_CTS) delta |= CPO_MODEM_DELTA_CTS;
        if (changed & CPO_MODEM_DSR) delta |= CPO_MODEM_DELTA_DSR;
        if (changed & CPO_MODEM_CD) delta |= CPO_MODEM_DELTA_CD;
        if ((modem_last & CPO_MODEM_RI) && !(lines & CPO_MODEM_RI)) delta |= CPO_MODEM_TRAILING_RI;
        // Any watched line or delta that changed is worth a report.
        if (((changed | delta) & m_modem_mask) != 0) b_due = true;
    }
    if (!b_due) {
        modem_last = lines;
        b_modem_known = true;
        return;
    }
    // Unasked, it leaves the room of the next answer: else it waits, and
    // modem_last stays so that the deltas add up until it goes.
    if (!b_always && CONTROL_MAX - control_size() < NOTE_MAX + REPLY_MAX + NOTE_MAX) {
        b_modem_owed = true;
        return;
    }
    b_modem_owed = false;
    modem_last = lines;
    b_modem_known = true;
    answer(CPO_NOTIFY_MODEMSTATE, (uint8_t)((lines | delta) & m_modem_mask));
}

void G_TELNET::notify_line(uint8_t line_state, bool b_always) {
    const uint8_t v = line_state & m_line_mask;
    if (v != 0 || b_always) answer(CPO_NOTIFY_LINESTATE, v);
}

void G_TELNET::control_consume(uint32_t n) {
    if (n >= control_size()) {
        ctl_head = ctl_tail = 0;
        return;
    }
    ctl_head += n;
}

uint32_t G_TELNET::take_control(char* out, uint32_t room) {
    uint32_t n = control_size() < room ? control_size() : room;
    memcpy(out, control_data(), n);
    control_consume(n);
    return n;
}

#if defined(__x86_64__)
namespace {

// Sixteen bytes at a time: each half of eight goes through a shuffle that
// repeats its 0xFF bytes, picked by the half's 0xFF mask.
struct ff_table {
    alignas(16) unsigned char ctl[256][16];
    unsigned char len[256];
};

constexpr ff_table make_ff_table() {
    ff_table t{};
    for (int m = 0; m < 256; m++) {
        int k = 0;
        for (int i = 0; i < 8; i++) {
            t.ctl[m][k++] = (unsigned char)i;
            if ((m >> i) & 1) t.ctl[m][k++] = (unsigned char)i;
        }
        t.len[m] = (unsigned char)k;
        for (; k < 16; k++) t.ctl[m][k] = 0x80;
    }
    return t;
}

constexpr ff_table FF_TABLE = make_ff_table();

bool wide_encoder() {
    static const bool ok = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return ok;
}

// While 16 input bytes and 32 bytes of room are left; returns the input
// taken, w the output written.
__attribute__((target("ssse3"))) uint64_t encode_wide(const unsigned char* p, uint64_t n, char* out, uint64_t room,
                                                      uint64_t& w) {
    const __m128i ff = _mm_set1_epi8((char)0xFF);
    uint64_t r = 0;
    while (r + 16 <= n && room - w >= 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r));
        const unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff));
        if (m == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
            w += 16;
        } else {
            const unsigned lo = m & 0xFF, hi = m >> 8;
            const __m128i a = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(FF_TABLE.ctl[lo])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), a);
            w += FF_TABLE.len[lo];
            const __m128i b = _mm_shuffle_epi8(_mm_srli_si128(v, 8),
                                               _mm_load_si128(reinterpret_cast<const __m128i*>(FF_TABLE.ctl[hi])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), b);
            w += FF_TABLE.len[hi];
        }
        r += 16;
    }
    return r;
}

}  // namespace
#endif

// Outside BINARY: CR not followed by LF goes as CR NUL (RFC 854). Rare
// enough for a byte loop.
static uint64_t encode_cr_nul(const unsigned char* p, uint64_t n, char* out, uint64_t room, uint64_t& consumed) {
    uint64_t r = 0, w = 0;
    for (; r < n; r++) {
        const unsigned char b = p[r];
        const bool two = b == TN_IAC || (b == '\r' && (r + 1 == n || p[r + 1] != '\n'));
        if (room - w < (two ? 2u : 1u)) break;
        out[w++] = (char)b;
        if (two) out[w++] = b == TN_IAC ? (char)TN_IAC : '\0';
    }
    consumed = r;
    return w;
}

uint64_t tn_encode(const char* in, uint64_t n, char* out, uint64_t room, uint64_t& consumed, bool b_cr_nul) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    if (b_cr_nul) return encode_cr_nul(p, n, out, room, consumed);
    uint64_t r = 0, w = 0;
#if defined(__x86_64__)
    // Where the CPU has byte shuffles, 0xFF-rich data is escaped several
    // bytes a cycle; the loop below does the rest.
    if (wide_encoder() && n >= 16 && room >= 32) r = encode_wide(p, n, out, room, w);
#endif
    while (r < n && w < room && !(p[r] == TN_IAC && room - w < 2)) {
        const void* ff = memchr(p + r, TN_IAC, n - r);
        const uint64_t run = (ff ? (uint64_t)(static_cast<const unsigned char*>(ff) - p) : n) - r;
        const uint64_t take = run < room - w ? run : room - w;
        memcpy(out + w, p + r, take);
        w += take;
        r += take;
        if (take < run || !ff) break;
        // Data rich in 0xFF: byte by byte until a long plain run again.
        for (unsigned plain = 0; r < n && room - w >= 2 && plain < PLAIN_RUN; r++) {
            // Both bytes written, the second kept only for 0xFF: no branch to mispredict.
            const unsigned char b = p[r];
            const unsigned ff = b == TN_IAC;
            out[w] = (char)b;
            out[w + 1] = (char)b;
            w += 1 + ff;
            plain = (plain + 1) & (ff - 1u);
        }
    }
    consumed = r;
    return w;
}

int tn_encode_iov(const char* in, uint64_t n, iovec* iov, int max, uint64_t& consumed) {
    int count = 0;
    uint64_t start = 0, from = 0;
    while (true) {
        const void* ff = from < n ? memchr(in + from, TN_IAC, n - from) : nullptr;
        if (!ff) {
            if (n > start) iov[count++] = iovec{const_cast<char*>(in + start), n - start};
            start = n;
            break;
        }
        const uint64_t at = (uint64_t)(static_cast<const char*>(ff) - in);
        if (count == max - 1) {
            // No room for the second copy: stop before this 0xFF.
            if (at > start) iov[count++] = iovec{const_cast<char*>(in + start), at - start};
            start = at;
            break;
        }
        // This piece ends with the 0xFF; the next one starts with it again.
        iov[count++] = iovec{const_cast<char*>(in + start), at + 1 - start};
        start = at;
        from = at + 1;
    }
    consumed = start;
    return count;
}
