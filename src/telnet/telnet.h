// The telnet side of a connection (RFC 854/855) with BINARY (RFC 856) and
// COM-PORT-OPTION (RFC 2217), as pure code on buffers: the caller feeds each
// receive and gets back COM payload and line-control commands; the codec
// answers option negotiation itself and queues every reply in a bounded
// control buffer that the connection sends between data. No I/O, no locks,
// no allocations; one per connection, used by its owner thread.
#pragma once

#include <sys/uio.h>

#include <cstdint>

// Telnet bytes.
enum : uint8_t {
    TN_SE = 240,
    TN_NOP = 241,
    TN_SB = 250,
    TN_WILL = 251,
    TN_WONT = 252,
    TN_DO = 253,
    TN_DONT = 254,
    TN_IAC = 255,
};
// Options.
enum : uint8_t { TN_OPT_BINARY = 0, TN_OPT_COM_PORT = 44 };

// RFC 2217 commands as the client sends them; the server answers code + 100.
enum G_CPO_E : uint8_t {
    CPO_SIGNATURE = 0,
    CPO_SET_BAUDRATE = 1,
    CPO_SET_DATASIZE = 2,
    CPO_SET_PARITY = 3,
    CPO_SET_STOPSIZE = 4,
    CPO_SET_CONTROL = 5,
    CPO_NOTIFY_LINESTATE = 6,   // from a client: asks for the line state now
    CPO_NOTIFY_MODEMSTATE = 7,  // from a client: asks for the modem state now
    CPO_FLOWCONTROL_SUSPEND = 8,
    CPO_FLOWCONTROL_RESUME = 9,
    CPO_SET_LINESTATE_MASK = 10,
    CPO_SET_MODEMSTATE_MASK = 11,
    CPO_PURGE_DATA = 12,
    CPO_SERVER_OFFSET = 100,
};

// Values of SET-DATASIZE, SET-PARITY, SET-STOPSIZE and PURGE-DATA; 0 asks
// for the value in effect (SET-BAUDRATE too).
enum : uint8_t {
    CPO_QUERY = 0,
    CPO_PARITY_NONE = 1,
    CPO_PARITY_ODD = 2,
    CPO_PARITY_EVEN = 3,
    CPO_PARITY_MARK = 4,
    CPO_PARITY_SPACE = 5,
    CPO_STOP_1 = 1,
    CPO_STOP_2 = 2,
    CPO_STOP_1_5 = 3,
    CPO_PURGE_RX = 1,
    CPO_PURGE_TX = 2,
    CPO_PURGE_BOTH = 3,
};

// Values of SET-CONTROL. The answer to a query or a change is the value of
// the same group that is in effect (e.g. DTR_QUERY -> DTR_ON or DTR_OFF).
enum G_CPO_CONTROL_E : uint8_t {
    CTL_FLOW_QUERY = 0,
    CTL_FLOW_NONE = 1,
    CTL_FLOW_XONXOFF = 2,
    CTL_FLOW_HARDWARE = 3,
    CTL_BREAK_QUERY = 4,
    CTL_BREAK_ON = 5,
    CTL_BREAK_OFF = 6,
    CTL_DTR_QUERY = 7,
    CTL_DTR_ON = 8,
    CTL_DTR_OFF = 9,
    CTL_RTS_QUERY = 10,
    CTL_RTS_ON = 11,
    CTL_RTS_OFF = 12,
    CTL_INFLOW_QUERY = 13,
    CTL_INFLOW_NONE = 14,
    CTL_INFLOW_XONXOFF = 15,
    CTL_INFLOW_HARDWARE = 16,
    CTL_FLOW_DCD = 17,
    CTL_INFLOW_DTR = 18,
    CTL_FLOW_DSR = 19,
};

// NOTIFY-MODEMSTATE bits: the lines, then what changed since the last report.
enum : uint8_t {
    CPO_MODEM_CD = 0x80,
    CPO_MODEM_RI = 0x40,
    CPO_MODEM_DSR = 0x20,
    CPO_MODEM_CTS = 0x10,
    CPO_MODEM_DELTA_CD = 0x08,
    CPO_MODEM_TRAILING_RI = 0x04,
    CPO_MODEM_DELTA_DSR = 0x02,
    CPO_MODEM_DELTA_CTS = 0x01,
};

enum G_TN_EVENT_E { TN_NEED_MORE, TN_DATA, TN_COMMAND };

struct G_TN_PIECE {
    G_TN_EVENT_E event;
    // TN_DATA: bytes for COM, moved in place to the front of what this step
    // consumed (p is the buffer given to step); never empty.
    char* p;
    uint64_t n;
    // TN_COMMAND: the command and its value: SET-BAUDRATE the rate (0 asks),
    // the one-byte commands their byte, others 0.
    G_CPO_E command;
    uint32_t value;
    // SIGNATURE: the client's text, a codec-owned copy valid until the next
    // step; empty asks for ours.
    const char* text;
    uint32_t text_n;
    // The codec has done all there is (the masks, suspend and resume, a
    // client's own signature): nothing to apply, no answer owed.
    bool b_answered;
};

class G_TELNET {
public:
    static constexpr uint32_t SB_MAX = 256;         // longest subnegotiation kept; longer ones are dropped whole
    static constexpr uint32_t CONTROL_MAX = 2048;   // queued replies not yet sent
    static constexpr uint32_t SIGNATURE_MAX = 255;  // text of our SIGNATURE answer
    static constexpr uint32_t REPLY_MAX = 6 + 2 * SIGNATURE_MAX;  // the longest single reply
    static constexpr uint32_t NOTE_MAX = 8;                       // a modem report, its value doubled

    // Resets everything and queues our offers: WILL BINARY, DO BINARY, DO COM-PORT-OPTION.
    void start();

    // Decodes buf[0..n) from the front: returns the bytes consumed and one piece.
    //   for (uint64_t off = 0; off < n;) {
    //     off += t.step(buf + off, n - off, piece); handle(piece);
    //   }
    // TN_NEED_MORE with all bytes consumed: nothing to hand out, receive more.
    // Fewer consumed (a data piece, or TN_NEED_MORE): the control buffer
    // has no room for the next reply; send it (reply_room()) before the
    // next step, so that no reply is ever dropped.
    // Stripped: every command, negotiation and subnegotiation; IAC IAC is one
    // 0xFF; CR NUL is CR until the client has agreed to send BINARY. A data
    // piece ends before a subnegotiation, so a command is never handled
    // ahead of the bytes sent before it. A subnegotiation with IAC and
    // anything but IAC or SE in it is dropped whole, up to its IAC SE.
    uint64_t step(char* buf, uint64_t n, G_TN_PIECE& piece);

    // Answers, each one whole into the control buffer (or dropped whole and
    // counted in dropped when it is full), values IAC-doubled. A command
    // handed out by step always has room for its answer.
    void answer_baud(uint32_t baud);                      // SET-BAUDRATE: 101 and 4 bytes, network order
    void answer(G_CPO_E command, uint8_t value);          // a one-byte command: command + 100 and value
    void answer_signature(const char* text, uint32_t n);  // SIGNATURE: 100 and the text (cut at SIGNATURE_MAX)
    // NOTIFY-MODEMSTATE (107) with lines (CPO_MODEM_CD..CTS bits) and the
    // deltas since the last call, filtered by the client's mask (255 at
    // start); sent when a watched bit changed, or always with b_always (on
    // connect, or when the client asked). Unasked, it never takes the room
    // kept for an answer: it is then owed (modem_owed()) and the next call
    // sends it with the deltas since the last report.
    void notify_modem(uint8_t lines, bool b_always);
    bool modem_owed() const { return b_modem_owed; }
    // NOTIFY-LINESTATE (106) with state filtered by the client's mask (0 at
    // start); sent when anything is left, or always with b_always.
    void notify_line(uint8_t state, bool b_always);

    // The control buffer: what is queued, in order, to go out before the next data.
    const char* control_data() const { return ctl + ctl_head; }
    uint32_t control_size() const { return ctl_tail - ctl_head; }
    // Room for one more reply of any kind and the modem report of a connect.
    bool reply_room() const { return CONTROL_MAX - control_size() >= REPLY_MAX + NOTE_MAX; }
    void control_consume(uint32_t n);
    // Copies up to room queued bytes into out and consumes them; the count.
    uint32_t take_control(char* out, uint32_t room);

    bool binary_in() const { return him_binary == Q_YES; }  // the client sends BINARY
    bool binary_out() const { return us_binary == Q_YES; }  // we send BINARY
    bool com_port() const { return him_com == Q_YES || us_com == Q_YES; }
    bool suspended() const { return b_suspended; }  // FLOWCONTROL-SUSPEND: send the client no data
    uint8_t modem_mask() const { return m_modem_mask; }
    uint8_t line_mask() const { return m_line_mask; }
    uint32_t dropped() const { return m_dropped; }  // replies lost to a full control buffer

private:
    enum STATE_E : uint8_t { ST_DATA, ST_IAC, ST_OPTION, ST_SB, ST_SB_IAC };
    enum Q_E : uint8_t { Q_NO, Q_YES, Q_WANT };  // an option's state (RFC 1143, without the queue)

    void negotiate(uint8_t verb, uint8_t option);
    bool finish_sb(G_TN_PIECE& piece);
    static uint64_t stop_early(G_TN_PIECE& piece, uint64_t r, uint64_t w);
    void send_option(uint8_t verb, uint8_t option);
    void send_sb(uint8_t code, const uint8_t* value, uint32_t n);
    bool queue(const uint8_t* p, uint32_t n);

    STATE_E state = ST_DATA;
    uint8_t verb = 0;
    bool b_cr = false;          // the last data byte was CR (for CR NUL)
    bool b_sb_over = false;     // the open subnegotiation outgrew sb: dropped at its end
    bool b_sb_broken = false;   // ... or held IAC and neither IAC nor SE: dropped too
    bool b_modem_owed = false;  // a modem report waits for room
    bool b_suspended = false;
    bool b_modem_known = false;
    Q_E us_binary = Q_NO, him_binary = Q_NO, us_com = Q_NO, him_com = Q_NO;
    uint8_t m_modem_mask = 255;
    uint8_t m_line_mask = 0;
    uint8_t modem_last = 0;
    uint32_t sb_n = 0;
    uint32_t m_dropped = 0;
    uint32_t ctl_head = 0, ctl_tail = 0;
    uint8_t sb[SB_MAX] = {};
    char ctl[CONTROL_MAX] = {};
};

// Escapes a ring record for a telnet client: every 0xFF doubled, into
// out[0..room); with b_cr_nul (we do not send BINARY) also a CR that is not
// followed by LF in the record sent as CR NUL. Returns the bytes written;
// consumed gets the input bytes taken (a doubled pair is never split;
// room >= 2 always moves).
uint64_t tn_encode(const char* in, uint64_t n, char* out, uint64_t room, uint64_t& consumed, bool b_cr_nul = false);
// For BINARY, the same without copying: up to max (>= 2) iovecs into in[0..n), each
// 0xFF sent as the end of one piece and the start of the next. Returns the
// count; consumed gets the input bytes fully covered.
int tn_encode_iov(const char* in, uint64_t n, iovec* iov, int max, uint64_t& consumed);
