/*
 * Carries client connections to a bridge on the loopback address over plain TCP, TLS, WebSocket or
 * telnet, so that callers see payload bytes only. Conn::open connects and does the handshake, and
 * keeps bytes that arrive too early in pending. Conn::recv drains pending before the socket and
 * runs both through WsDecoder or TelnetDecoder, which work in place and keep their state between
 * calls, so a header or command may be split over reads. Conn::send_msg does the reverse and ends
 * in send_all. The functions at the end make the TLS contexts and a test certificate.
 */
#include "conn.h"

#include "proc.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int io_timeout_s = 15;  // a stalled peer fails the run instead of hanging it

// Takes the oldest entry off OpenSSL's error queue of this thread, so a second call reports the
// next one.
std::string ssl_text() {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

}  // namespace

// Strips frame headers in place and returns how many payload bytes now stand at the front of buf.
// For 82 03 'a' 'b' 'c' the two header bytes set remaining to 3, and the next pass moves "abc"
// down to offset 0 and returns 3. A result of 0 can mean that only header bytes came; closed tells
// a real end from that.
std::size_t WsDecoder::decode(char* buf, std::size_t n) {
    std::size_t in = 0, out = 0;
    while (in < n && !closed) {
        if (remaining > 0) {
            std::size_t take = n - in;
            if (take > remaining) take = static_cast<std::size_t>(remaining);
            if (!skip) {
                // Source and target can overlap, since the payload moves down by just the header
                // bytes, so memcpy would not do.
                if (out != in) std::memmove(buf + out, buf + in, take);
                out += take;
            }
            in += take;
            remaining -= take;
            continue;
        }
        // Headers are gathered a byte at a time in hdr, which outlives the call, so one cut off at
        // the end of buf goes on with the next read.
        hdr[hdr_len++] = static_cast<unsigned char>(buf[in++]);
        if (hdr_len < 2) continue;
        unsigned len7 = hdr[1] & 0x7F;
        // The first two bytes tell the full length: 2, plus 2 or 8 for an extended length, plus 4
        // for a mask key. That makes 4 for an unmasked frame with len7 of 126, and 14 at most.
        std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr[1] & 0x80) ? 4 : 0);
        if (hdr_len < need) continue;
        std::uint64_t len = len7;
        // Extended lengths are big-endian: 01 2C gives 300.
        if (len7 == 126) len = (std::uint64_t{hdr[2]} << 8) | hdr[3];
        if (len7 == 127) {
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | hdr[2 + i];
        }
        unsigned op = hdr[0] & 0x0F;
        // A close frame ends the loop after its header; whatever follows it in buf is ignored.
        if (op == 8) closed = true;
        // Servers do not mask; a masked frame would be a fault the checker catches.
        skip = op >= 8;
        // Control frames such as ping have a length too, so their payload is counted down here
        // but, with skip set, not copied out.
        remaining = len;
        hdr_len = 0;
    }
    return out;
}

namespace {

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr unsigned char OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;
// How long a telnet server may take to answer our offer before the bridge
// counts as one that does not speak telnet.
constexpr int telnet_probe_ms = 1500;

bool wanted_option(unsigned char o) { return o == OPT_BINARY || o == OPT_SGA || o == OPT_COM_PORT; }

void put3(std::string& s, unsigned char a, unsigned char b) {
    s.push_back(static_cast<char>(IAC));
    s.push_back(static_cast<char>(a));
    s.push_back(static_cast<char>(b));
}

}  // namespace

// Returns the nine bytes that open the negotiation. Marking the options as said keeps step() from
// repeating the offer when the server answers with DO or WILL for them.
std::string TelnetDecoder::offer() {
    std::string s;
    put3(s, WILL, OPT_BINARY);
    put3(s, DO, OPT_BINARY);
    put3(s, WILL, OPT_COM_PORT);
    said_will[OPT_BINARY] = said_do[OPT_BINARY] = said_will[OPT_COM_PORT] = true;
    return s;
}

namespace {

// Binary data 64 bytes at a time: a quarter of the stream is 0xFF, so runs
// between IACs are a few bytes long and neither a byte-wise state machine
// nor memchr per run keeps up with the bridge. The block's IAC positions
// give, as bit masks, which bytes to drop; the rest is packed down.
constexpr std::size_t block = 64;
// Bits 0, 2, 4 and so on up to 62.
constexpr std::uint64_t even_bits = 0x5555555555555555ull;

std::uint64_t iac_mask(unsigned char const* p) {
    std::uint64_t m = 0;
#if defined(__x86_64__)
    // Sets bit i of the result when byte i of the block is 0xFF: the compare turns matches into
    // all-ones bytes, and movemask collects 16 of their top bits at a time.
    const __m128i ff = _mm_set1_epi8(-1);
    for (int i = 0; i < 4; i++) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 16 * i));
        m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff)))) << (16 * i);
    }
#else
    for (int i = 0; i < 8; i++) {
        std::uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        const std::uint64_t v = ~w;  // 0xFF bytes become zero bytes
        // Adding 0x7F to the low seven bits sets a byte's top bit unless those bits are all zero,
        // and no carry leaves the byte. After the OR with v and the inversion, only bytes that
        // were 0xFF keep their top bit.
        const std::uint64_t hi = ~(((v & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | v) & 0x8080808080808080ull;
        // Gathers the eight flags into one byte: the flag of byte i, at bit 8i, is moved by the
        // multiplier to bit 56 + i, and the shift brings it down to bit i.
        m |= (((hi >> 7) * 0x0102040810204080ull) >> 56) << (8 * i);
    }
#endif
    return m;
}

// Which bytes of a block of binary data to keep, given its IAC mask: the
// first IAC of each pair goes. pend says the byte before the block was an
// IAC waiting for its pair, and is updated. Returns false when the block
// holds a command (an IAC not followed by IAC), for the state machine.
bool keep_mask(std::uint64_t m, bool& pend, std::uint64_t& keep) {
    const std::uint64_t carried = pend ? 1 : 0;
    // The carried IAC needs an IAC as the first byte here, or it began a command. Both false
    // returns leave pend as it was, and decode() relies on that to hand the block to step().
    if (pend && !(m & 1)) return false;
    // A run of IACs that starts at an even bit drops its even bits, any
    // other run (also the one carried in) its odd bits. Adding the even
    // starts clears exactly the runs they start.
    const std::uint64_t starts = m & ~(m << 1) & ~carried;
    // The carry of the addition runs through a run and stops in the gap above it. With IACs at
    // bytes 0, 1, 5 and 6, m is 0x63 and starts is 0x21; only the start at bit 0 is even, so m + 1
    // is 0x64 and even_runs is 0x03. drop becomes 0x21, the first IAC of each pair.
    const std::uint64_t even_runs = m & ~(m + (starts & even_bits));
    const std::uint64_t drop = (even_runs & even_bits) | ((m ^ even_runs) & ~even_bits);
    // A dropped IAC must have its partner in the next byte. Bit 63 is exempt, because its partner
    // is in the next block; pend carries it over.
    if (drop & ~(m >> 1) & ~(1ull << 63)) return false;
    pend = drop >> 63;
    keep = ~drop;
    return true;
}

// Stores every byte but advances only past kept ones, so a dropped byte is overwritten by the next
// store and no branch depends on the data.
std::size_t pack_scalar(char* dst, unsigned char const* src, std::uint64_t keep) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < block; i++) {
        dst[o] = static_cast<char>(src[i]);
        o += (keep >> i) & 1;
    }
    return o;
}

#if defined(__x86_64__)
// Built at compile time. For the mask 00000101 the row is 0, 2 and then six times 0x80, which the
// shuffle turns into zero bytes, and the count is 2.
struct PackTable {
    unsigned char shuffle[256][8];  // for each 8-bit keep mask: the kept byte indexes, packed
    unsigned char count[256];
    constexpr PackTable() : shuffle{}, count{} {
        for (int k = 0; k < 256; k++) {
            int o = 0;
            for (int i = 0; i < 8; i++) {
                if ((k >> i) & 1) shuffle[k][o++] = static_cast<unsigned char>(i);
            }
            count[k] = static_cast<unsigned char>(o);
            for (; o < 8; o++) shuffle[k][o] = 0x80;
        }
    }
};
constexpr PackTable pack_table;

// Writes 8 bytes per lane; dst is at most src, and src is a copy, so the
// overshoot lands on bytes already read.
__attribute__((target("ssse3"))) std::size_t pack_ssse3(char* dst, unsigned char const* src, std::uint64_t keep) {
    // o is never above 8 * j, so each 8-byte store stays within the 64 bytes of the block even
    // when few bytes are kept.
    std::size_t o = 0;
    for (std::size_t j = 0; j < block / 8; j++) {
        const unsigned k = (keep >> (8 * j)) & 0xFF;
        __m128i v = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(src + 8 * j));
        __m128i sh = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(pack_table.shuffle[k]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + o), _mm_shuffle_epi8(v, sh));
        o += pack_table.count[k];
    }
    return o;
}
#endif

using PackFn = std::size_t (*)(char*, unsigned char const*, std::uint64_t);

PackFn pick_pack() {
#if defined(__x86_64__)
    // SSSE3 is not part of the x86-64 baseline, so the processor is asked at run time.
    if (__builtin_cpu_supports("ssse3")) return pack_ssse3;
#endif
    return pack_scalar;
}

}  // namespace

// Removes telnet commands and escapes in place and returns the payload length. Output never
// overtakes input, since each byte read yields at most one byte written. Answers for the server
// collect in replies, which Conn::recv sends.
std::size_t TelnetDecoder::decode(char* buf, std::size_t n) {
    static const PackFn pack = pick_pack();
    std::size_t in = 0, out = 0;
    while (in < n) {
        // The block path knows only plain data and a pending IAC. In the middle of an option or
        // subnegotiation the state machine has to finish first.
        if (server_binary && (st == St::data || st == St::iac)) {
            bool pend = st == St::iac;
            std::uint64_t keep = 0;
            unsigned char b[block];
            for (; n - in >= block; in += block) {
                std::memcpy(b, buf + in, block);
                // On a break, in still points at this block and pend at the state before it, so
                // the loop below can redo it from its first byte.
                if (!keep_mask(iac_mask(b), pend, keep)) break;
                out += pack(buf + out, b, keep);
            }
            st = pend ? St::iac : St::data;
        }
        // The tail, a block with a command in it, or text mode: byte by byte.
        const std::size_t end = n - in < block ? n : in + block;
        // Covers one block at most before the outer loop tries the fast path again, so a WILL
        // BINARY met here takes effect from the next block on.
        for (; in < end; in++) {
            step(static_cast<unsigned char>(buf[in]), buf, out);
        }
    }
    return out;
}

// Takes one input byte, writes at most one to buf, and queues answers in replies. Each option is
// accepted or refused once per direction; without the said and refused flags, two peers could
// answer each other for ever.
void TelnetDecoder::step(unsigned char c, char* buf, std::size_t& out) {
    switch (st) {
    case St::cr:
        st = St::data;
        if (c == 0) break;  // CR NUL is a bare CR outside binary mode
        [[fallthrough]];
    case St::data:
        if (c == IAC) {
            st = St::iac;
        } else {
            buf[out++] = static_cast<char>(c);
            if (c == '\r' && !server_binary) st = St::cr;
        }
        break;
    case St::iac:
        // Commands without an option byte, such as NOP, end here: the byte is dropped and data
        // goes on.
        st = St::data;
        if (c == IAC) {
            buf[out++] = static_cast<char>(c);
        } else if (c >= WILL && c <= DONT) {
            cmd = c;
            st = St::opt;
        } else if (c == SB) {
            st = St::sb;
        }
        break;
    case St::opt:
        st = St::data;
        if (cmd == WILL || cmd == WONT) {
            // The server's WILL or WONT decides how its own bytes are read: binary mode opens the
            // block path and stops the CR NUL handling.
            if (c == OPT_BINARY) server_binary = cmd == WILL;
            if (cmd == WILL && wanted_option(c) && !said_do[c]) {
                said_do[c] = true;
                put3(replies, DO, c);
            } else if (cmd == WILL && !wanted_option(c) && !refused_do[c]) {
                refused_do[c] = true;
                put3(replies, DONT, c);
            }
        } else if (cmd == DO) {
            if (wanted_option(c) && !said_will[c]) {
                said_will[c] = true;
                put3(replies, WILL, c);
            } else if (!wanted_option(c) && !refused_will[c]) {
                refused_will[c] = true;
                put3(replies, WONT, c);
            }
        }
        break;
    case St::sb:  // subnegotiations (RFC 2217 notifications, signature) carry no data
        if (c == IAC) st = St::sb_iac;
        break;
    // Only IAC SE ends a subnegotiation. A doubled IAC inside it goes back to skipping.
    case St::sb_iac: st = c == SE ? St::data : St::sb; break;
    }
}

// Retries a refused connect every 5 ms until the deadline, because the bridge may still be
// starting; other errors fail at once. A handshake that fails later leaves fd and ssl set, for
// close() to release.
int Conn::open(int port, NetKind kind, SSL_CTX* client_ctx, int timeout_ms) {
    double deadline = now_s() + timeout_ms / 1000.0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + strerror(errno);
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        int e = errno;
        ::close(fd);
        fd = -1;
        if (e != ECONNREFUSED || now_s() > deadline) {
            error = std::string("connect: ") + strerror(e);
            return -1;
        }
        sleep_ms(5);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{io_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (kind == NetKind::tls) {
        ssl = SSL_new(client_ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (SSL_connect(ssl) != 1) {
            error = "TLS handshake: " + ssl_text();
            return -1;
        }
    }
    if (kind == NetKind::ws) {
        char req[512];
        int n = std::snprintf(req, sizeof req,
                              "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: binary\r\n\r\n",
                              port);
        if (send_all(req, static_cast<std::size_t>(n)) != 0) return -1;
        std::string head;
        char buf[4096];
        std::size_t end = std::string::npos;
        while (end == std::string::npos && head.size() < 16384) {
            std::int64_t r = recv_raw(buf, sizeof buf);
            if (r <= 0) {
                error = "WebSocket handshake: no answer";
                return -1;
            }
            head.append(buf, static_cast<std::size_t>(r));
            end = head.find("\r\n\r\n");
        }
        if (end == std::string::npos || head.compare(0, 12, "HTTP/1.1 101") != 0) {
            error = "WebSocket handshake refused: " + head.substr(0, head.find('\r'));
            return -1;
        }
        // Frames may arrive in the same read as the end of the HTTP answer; recv() decodes them
        // from here first.
        pending = head.substr(end + 4);
        ws = true;
    }
    if (kind == NetKind::telnet) {
        // A telnet server answers the offer at once; one that does not is
        // taking our bytes as data.
        std::string o = tel.offer();
        if (send_all(o.data(), o.size()) != 0) return -1;
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t r = poll(&p, 1, telnet_probe_ms) == 1 ? ::recv(fd, buf, sizeof buf, 0) : 0;
        if (r <= 0 || static_cast<unsigned char>(buf[0]) != IAC) {
            na = true;
            error = "n/a: the bridge does not speak telnet (no answer to IAC DO BINARY within 1.5 s)";
            return -1;
        }
        // The answer that proved telnet still has to go through the decoder, since it holds the
        // server's options and perhaps data.
        pending.assign(buf, static_cast<std::size_t>(r));
        telnet = true;
    }
    return 0;
}

std::int64_t Conn::recv_raw(char* buf, std::size_t cap) {
    if (ssl) {
        // SSL_read takes an int, so the size is capped at 1 GiB.
        int r = SSL_read(ssl, buf, static_cast<int>(cap > (1 << 30) ? (1 << 30) : cap));
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        // Only a proper TLS close counts as the end of the stream; other failures, a receive
        // timeout among them, return -1.
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        error = "TLS read failed (" + std::to_string(e) + ") " + strerror(errno);
        return -1;
    }
    for (;;) {
        ssize_t r = ::recv(fd, buf, cap, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        error = std::string("recv: ") + strerror(errno);
        return -1;
    }
}

// Returns decoded bytes, 0 at the end or -1 on failure. In telnet mode it also writes to the
// socket, because the decoder's answers go out from here.
std::int64_t Conn::recv(char* buf, std::size_t cap) {
    for (;;) {
        std::int64_t r;
        if (!pending.empty()) {
            std::size_t k = pending.size() < cap ? pending.size() : cap;
            std::memcpy(buf, pending.data(), k);
            pending.erase(0, k);
            r = static_cast<std::int64_t>(k);
        } else {
            r = recv_raw(buf, cap);
        }
        if (r <= 0 || (!ws && !telnet)) return r;
        if (telnet) {
            std::size_t got = tel.decode(buf, static_cast<std::size_t>(r));
            if (!tel.replies.empty()) {
                std::string out;
                out.swap(tel.replies);
                if (send_all(out.data(), out.size()) != 0) return -1;
            }
            if (got > 0) return static_cast<std::int64_t>(got);
            continue;  // only commands came
        }
        std::size_t got = dec.decode(buf, static_cast<std::size_t>(r));
        // Payload that came ahead of a close frame is handed out first; the end is reported by a
        // later call.
        if (got > 0) return static_cast<std::int64_t>(got);
        if (dec.closed) return 0;
        // Only header bytes came: not an end, read on.
    }
}

int Conn::send_all(char const* p, std::size_t n) {
    while (n > 0) {
        if (ssl) {
            int w = SSL_write(ssl, p, static_cast<int>(n > (1 << 30) ? (1 << 30) : n));
            if (w <= 0) {
                error = "TLS write: " + ssl_text();
                return -1;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the generator.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = std::string("send: ") + strerror(errno);
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Telnet data goes out with each IAC doubled. WebSocket data is cut into frames of at most
// ws_frame_max bytes, each a complete message; the do loop sends one empty frame when n is 0.
int Conn::send_msg(char const* p, std::size_t n) {
    if (telnet) {
        frame.clear();
        for (std::size_t i = 0; i < n; i++) {
            frame.push_back(static_cast<unsigned char>(p[i]));
            if (frame.back() == IAC) frame.push_back(IAC);
        }
        return send_all(reinterpret_cast<char*>(frame.data()), frame.size());
    }
    if (!ws) return send_all(p, n);
    // The most a frame needs ahead of its payload: 2 header bytes, 2 of extended length and 4 of
    // mask.
    frame.resize(4 + 4 + ws_frame_max);
    do {
        std::size_t k = n < ws_frame_max ? n : ws_frame_max;
        std::size_t h = 0;
        frame[h++] = 0x82;
        if (k < 126) {
            frame[h++] = static_cast<unsigned char>(0x80 | k);
        } else {
            // There is no 64-bit length form, so ws_frame_max must not go above 65535. A payload
            // of 300 is sent as FE 01 2C.
            frame[h++] = 0x80 | 126;
            frame[h++] = static_cast<unsigned char>(k >> 8);
            frame[h++] = static_cast<unsigned char>(k);
        }
        // A different mask for every frame, as a browser sends them.
        std::uint32_t m = 0x37A15C08u ^ (++frames_sent * 0x9E3779B9u);
        unsigned char const mask[4] = {static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16),
                                       static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m | 1)};
        std::memcpy(frame.data() + h, mask, 4);
        h += 4;
        unsigned char* out = frame.data() + h;
        for (std::size_t i = 0; i < k; i++) {
            out[i] = static_cast<unsigned char>(p[i]) ^ mask[i & 3];
        }
        if (send_all(reinterpret_cast<char*>(frame.data()), h + k) != 0) return -1;
        p += k;
        n -= k;
    } while (n > 0);
    return 0;
}

void Conn::close() {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it. Both
    // members are reset, which makes a second call do nothing.
    if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
}

SSL_CTX* make_client_ctx() {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    // No verification, so that a self-signed certificate like that of write_test_pem() is
    // accepted.
    if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
}

SSL_CTX* make_server_ctx(std::string const& pem) {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (!c) return nullptr;
    // Certificate and key come from the same file, in the layout write_test_pem() writes. On
    // failure the context is freed and the caller gets null.
    if (SSL_CTX_use_certificate_chain_file(c, pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, pem.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(c);
        return nullptr;
    }
    return c;
}

int write_test_pem(std::string const& path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    int rc = -1;
    if (key && x) {
        // Versions count from zero, so 2 means X.509 version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("localhost"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, which makes it self-signed. The signature covers
        // all fields, so X509_sign has to come after the last change.
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        if (X509_sign(x, key, EVP_sha256()) > 0) {
            FILE* f = std::fopen(path.c_str(), "w");
            if (f) {
                if (PEM_write_X509(f, x) == 1 &&
                    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
                    rc = 0;
                }
                std::fclose(f);
            }
        }
    }
    // Both free functions accept null, so this also serves the path where making the key or
    // certificate failed.
    X509_free(x);
    EVP_PKEY_free(key);
    return rc;
}
