// Remote line control as plain values: what an RFC 2217 command or a
// /control or MQTT request asks of the line (the G_LINE to put into
// effect), and the answer a telnet client gets from the line in effect.
// Pure; the line client (line_client.h) applies the change.
#pragma once

#include <cstdint>

#include "endpoints/line.h"
#include "line_control/control_msg.h"
#include "telnet/telnet.h"

// What a command asks for, beside the line to have.
struct G_LINE_CHANGE {
    G_LINE want;         // the line in effect with the command's change
    uint8_t purge = 0;   // G_PURGE_E to carry out, 0 none
    bool b_set = false;  // a change was asked (not a query, not a value out of range)
};

// The change cmd asks of the line `now`. A command that is not for the
// line (a signature, a notification request) asks for nothing.
G_LINE_CHANGE line_change_from_telnet(const G_TN_PIECE& cmd, const G_LINE& now);

// The change a /control or MQTT request asks of the line `now`: a
// change is asked when the line would differ, and by every break.
G_LINE_CHANGE line_change_from_control(const G_CONTROL_REQUEST& q, const G_LINE& now);
// A page's break ends by itself: break off, asked while a break is on.
G_LINE_CHANGE line_change_break_end(const G_LINE& now);

// Queues the answer to cmd (code + 100) with the values of `now`, the line
// in effect after the command; a purge is echoed as asked.
void line_answer_telnet(G_TELNET& t, const G_TN_PIECE& cmd, const G_LINE& now);

// What the device did not take of a change: each part of `want` that
// differs from `before` and is not so in `after`, e.g. "7 data bits, DTR
// off". The text's length; 0 when the device took all of it.
uint32_t line_refusal(const G_LINE& before, const G_LINE& want, const G_LINE& after, char* out, uint32_t room);
