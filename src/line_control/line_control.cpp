/*
 * Turns requests to change the serial line into plain line values, and a line back into the answer
 * an RFC 2217 client gets. Each conversion starts from a copy of the line in effect and alters
 * just what was asked, so an untouched field keeps its present value, and a flag tells a real
 * change from a query. The telnet answers read the line they are handed, so they have to come
 * after the change was tried. The refusal text compares the line before, as wanted and as it came
 * out. No state is kept between calls.
 */
#include "line_control/line_control.h"

#include <cstdio>

namespace {

uint8_t flow_value(G_FLOW_E f) {
    return f == FLOW_NONE ? CTL_FLOW_NONE : f == FLOW_XONXOFF ? CTL_FLOW_XONXOFF : CTL_FLOW_HARDWARE;
}

uint8_t stop_value(G_STOP_E s) { return s == STOP_1 ? CPO_STOP_1 : s == STOP_2 ? CPO_STOP_2 : CPO_STOP_1_5; }

// The answer of SET-CONTROL: the value of the asked group in effect.
uint8_t control_value(uint8_t v, const G_LINE& now) {
    // Query and set codes of a group share a case, so a set that was refused is answered with the
    // truth: CTL_DTR_OFF while DTR is still on gets CTL_DTR_ON.
    switch (v) {
    case CTL_FLOW_QUERY:
    case CTL_FLOW_NONE:
    case CTL_FLOW_XONXOFF:
    case CTL_FLOW_HARDWARE: return flow_value(now.flow);
    case CTL_BREAK_QUERY:
    case CTL_BREAK_ON:
    case CTL_BREAK_OFF: return now.b_break ? CTL_BREAK_ON : CTL_BREAK_OFF;
    case CTL_DTR_QUERY:
    case CTL_DTR_ON:
    case CTL_DTR_OFF: return now.b_dtr ? CTL_DTR_ON : CTL_DTR_OFF;
    case CTL_RTS_QUERY:
    case CTL_RTS_ON:
    case CTL_RTS_OFF: return now.b_rts ? CTL_RTS_ON : CTL_RTS_OFF;
    default:
        // Inbound flow is the outbound one on a tty; the other groups are
        // not kept: none.
        if (v >= CTL_INFLOW_QUERY && v <= CTL_INFLOW_HARDWARE)
            return now.flow == FLOW_NONE      ? CTL_INFLOW_NONE
                   : now.flow == FLOW_XONXOFF ? CTL_INFLOW_XONXOFF
                                              : CTL_INFLOW_HARDWARE;
        return CTL_INFLOW_NONE;
    }
}

}  // namespace

G_LINE_CHANGE line_change_from_telnet(const G_TN_PIECE& cmd, const G_LINE& now) {
    G_LINE_CHANGE c;
    c.want = now;
    // The speed is read from the full value below; the other commands carry one byte.
    const uint8_t v = uint8_t(cmd.value);
    switch (cmd.command) {
    case CPO_SET_BAUDRATE:
        // RFC 2217 uses speed 0 as the query, so it leaves b_set false and the line as it is.
        if (cmd.value != 0) c.want.baud = cmd.value, c.b_set = true;
        break;
    case CPO_SET_DATASIZE:
        if (v >= 5 && v <= 8) c.want.data_bits = v, c.b_set = true;
        break;
    case CPO_SET_PARITY:
        // The wire codes sit one above the enum: CPO_PARITY_NONE is 1 and becomes 0.
        // line_answer_telnet adds the 1 back.
        if (v >= CPO_PARITY_NONE && v <= CPO_PARITY_SPACE) c.want.parity = G_PARITY_E(v - 1), c.b_set = true;
        break;
    case CPO_SET_STOPSIZE:
        if (v == CPO_STOP_1 || v == CPO_STOP_2 || v == CPO_STOP_1_5) {
            c.want.stop = v == CPO_STOP_1 ? STOP_1 : v == CPO_STOP_2 ? STOP_2 : STOP_1_5;
            c.b_set = true;
        }
        break;
    case CPO_SET_CONTROL:
        // Taken as a change until the inner default undoes it for queries and unknown codes.
        // Asking for the state already in effect still counts, unlike in line_change_from_control.
        c.b_set = true;
        switch (v) {
        case CTL_FLOW_NONE: c.want.flow = FLOW_NONE; break;
        case CTL_FLOW_XONXOFF: c.want.flow = FLOW_XONXOFF; break;
        case CTL_FLOW_HARDWARE: c.want.flow = FLOW_HARDWARE; break;
        case CTL_BREAK_ON: c.want.b_break = true; break;
        case CTL_BREAK_OFF: c.want.b_break = false; break;
        case CTL_DTR_ON: c.want.b_dtr = true; break;
        case CTL_DTR_OFF: c.want.b_dtr = false; break;
        case CTL_RTS_ON: c.want.b_rts = true; break;
        case CTL_RTS_OFF: c.want.b_rts = false; break;
        default: c.b_set = false; break;
        }
        break;
    case CPO_PURGE_DATA:
        // A purge leaves `want` equal to `now`; b_set alone makes it count as a change.
        if (v >= CPO_PURGE_RX && v <= CPO_PURGE_BOTH) c.purge = v, c.b_set = true;
        break;
    default: break;
    }
    return c;
}

G_LINE_CHANGE line_change_from_control(const G_CONTROL_REQUEST& q, const G_LINE& now) {
    G_LINE_CHANGE c;
    c.want = now;
    switch (q.kind) {
    case CONTROL_SET:
        // Fields without their bit keep the value of `now`. The values are cast as they come, so q
        // must hold valid ones already.
        if (q.fields & CONTROL_SET_SPEED) c.want.baud = q.speed;
        if (q.fields & CONTROL_SET_DATA) c.want.data_bits = q.data;
        if (q.fields & CONTROL_SET_PARITY) c.want.parity = G_PARITY_E(q.parity);
        if (q.fields & CONTROL_SET_STOP) c.want.stop = G_STOP_E(q.stop);
        if (q.fields & CONTROL_SET_FLOW) c.want.flow = G_FLOW_E(q.flow);
        break;
    case CONTROL_DTR: c.want.b_dtr = q.b_on; break;
    case CONTROL_RTS: c.want.b_rts = q.b_on; break;
    case CONTROL_BREAK: c.want.b_break = true; break;
    }
    // A repeated break leaves want equal to now, so the comparison alone would lose it.
    c.b_set = !(c.want == now) || q.kind == CONTROL_BREAK;
    return c;
}

G_LINE_CHANGE line_change_break_end(const G_LINE& now) {
    G_LINE_CHANGE c;
    c.want = now;
    c.want.b_break = false;
    c.b_set = now.b_break;
    return c;
}

void line_answer_telnet(G_TELNET& t, const G_TN_PIECE& cmd, const G_LINE& now) {
    const uint8_t v = uint8_t(cmd.value);
    switch (cmd.command) {
    case CPO_SET_BAUDRATE: t.answer_baud(now.baud); break;
    case CPO_SET_DATASIZE: t.answer(cmd.command, now.data_bits); break;
    // The reverse of the v - 1 in line_change_from_telnet: enum value 0 goes out as 1.
    case CPO_SET_PARITY: t.answer(cmd.command, uint8_t(now.parity + 1)); break;
    case CPO_SET_STOPSIZE: t.answer(cmd.command, stop_value(now.stop)); break;
    case CPO_SET_CONTROL: t.answer(cmd.command, control_value(v, now)); break;
    case CPO_PURGE_DATA: t.answer(cmd.command, v); break;
    default: break;
    }
}

// `out` needs room for at least the terminator, which is written before anything is compared.
uint32_t line_refusal(const G_LINE& before, const G_LINE& want, const G_LINE& after, char* out, uint32_t room) {
    static const char* const flow[] = {"none", "XON/XOFF", "RTS/CTS"};
    uint32_t n = 0;
    out[0] = 0;
    // Parts past the room are dropped whole.
    auto add = [&](const char* text) {
        // snprintf returns the length it needed, not what it wrote. With room 20, "7 data bits"
        // takes 11 and ", DTR off" needs 9 more: 20 leaves no byte for the terminator, so the text
        // is cut back to 11. A shorter part may still follow.
        const int k = snprintf(out + n, room - n, "%s%s", n == 0 ? "" : ", ", text);
        if (k > 0 && n + uint32_t(k) < room) {
            n += uint32_t(k);
        } else {
            out[n] = 0;
        }
    };
    char piece[32];
    // A part counts when it was asked to change and did not arrive: 8 data bits before, 7 wanted,
    // 8 after is refused; 8 wanted was no request at all.
    auto refused = [](auto asked, auto was, auto got) { return asked != was && got != asked; };
    if (refused(want.baud, before.baud, after.baud)) {
        snprintf(piece, sizeof(piece), "speed %u", unsigned(want.baud));
        add(piece);
    }
    if (refused(want.data_bits, before.data_bits, after.data_bits)) {
        snprintf(piece, sizeof(piece), "%u data bits", unsigned(want.data_bits));
        add(piece);
    }
    if (refused(want.parity, before.parity, after.parity)) {
        snprintf(piece, sizeof(piece), "parity %s", g_line_name(G_PARITY_NAMES, want.parity));
        add(piece);
    }
    if (refused(want.stop, before.stop, after.stop)) {
        snprintf(piece, sizeof(piece), "%s stop bits", g_line_name(G_STOP_NAMES, want.stop));
        add(piece);
    }
    if (refused(want.flow, before.flow, after.flow)) {
        // The index is checked because the table has three names; any other value shows as "none".
        snprintf(piece, sizeof(piece), "flow %s", flow[want.flow < 3 ? want.flow : 0]);
        add(piece);
    }
    if (refused(want.b_dtr, before.b_dtr, after.b_dtr)) add(want.b_dtr ? "DTR on" : "DTR off");
    if (refused(want.b_rts, before.b_rts, after.b_rts)) add(want.b_rts ? "RTS on" : "RTS off");
    if (refused(want.b_break, before.b_break, after.b_break)) add(want.b_break ? "break on" : "break off");
    return n;
}
