/*
 * Applies a client's line change when the policy lets it, and tells the console what came of it.
 * apply() takes the record before, sets the wanted one and reports from the difference to the
 * record after, so messages follow what took effect and not what was asked. leave() is the
 * counterpart when a client goes: it ends the client's break, then lets the line go back. An asker
 * without a role gets the same treatment but no console lines.
 */
#include "line_control/line_client.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

bool G_LINE_CLIENT::allowed(const G_LINE_ASKER& who) {
    if (!who.b_may) return false;
    switch (control) {
    case G_POLICY_ALL: return true;
    // Asking here is also claiming, so this is no mere query; apply() comes here only with a
    // change in hand.
    case G_POLICY_FIRST: return com.line.claim_control(who.id);
    case G_POLICY_NONE: return false;
    }
    return false;
}

G_LINE_OUTCOME G_LINE_CLIENT::apply(const G_LINE_ASKER& who, const G_LINE_CHANGE& change, bool b_own) {
    G_LINE_OUTCOME out;
    out.before = com.line.now();
    out.after = out.before;
    // Nothing to set is neither applied nor held, and claims nothing.
    if (!change.b_set) return out;
    // b_own skips policy and claim: control_conn.cpp uses it to end a page's own break, which must
    // work even if control was lost meanwhile.
    if (!b_own && !allowed(who)) {
        out.b_held = true;
        report_held(who, out.before, change.want);
        return out;
    }
    bool told = false;
    out.after = com.line.set(change.want, change.purge, told, who.id);
    out.b_applied = true;
    report_change(who, out.before, out.after, change.purge, told);
    report_refused(who, change.want, out);
    return out;
}

void G_LINE_CLIENT::leave(const G_LINE_ASKER& who, bool keep) {
    const G_LINE before = com.line.now();
    bool b_released = false;
    // The break goes first, with its own before and after, so its report is not mixed with the
    // line going back.
    const G_LINE after = com.line.leave_break(who.id, b_released);
    if (b_released) report_change(who, before, after, 0, false);
    const bool b_back = com.line.leave(who.id, keep);
    // A FIFO pair has no line to put back: it was only remembered.
    if (!b_back || !com.serial() || who.role == nullptr) return;
    char l[64];
    g_line_format(com.line.start(), l, sizeof(l));
    end_open_line();
    wprintf(L":: line back to %s: no client that changed it is left\n", l);
}

void G_LINE_CLIENT::end_open_line() {
    // exchange() reads and clears the flag in one step, so an open line gets a single newline
    // however many reports follow.
    if (print_open != nullptr && print_open->exchange(false)) wprintf(L"\n");
}

void G_LINE_CLIENT::report_change(const G_LINE_ASKER& who, const G_LINE& before, const G_LINE& after, uint8_t purge,
                                  bool b_fifo_told) {
    if (who.role == nullptr) return;
    if (b_fifo_told) {
        end_open_line();
        wprintf(L":: line control on a FIFO pair: answered, not applied\n");
    }
    if (!com.serial()) return;
    wchar_t what[96];
    what[0] = 0;
    auto say = [&](const wchar_t* text) {
        end_open_line();
        wprintf(L":: %s_%02u  %ls\n", who.role, who.named, text);
    };
    // These four share one message; the others get one each. A change of speed and DTR together
    // prints two lines.
    if (after.baud != before.baud || after.data_bits != before.data_bits || after.parity != before.parity ||
        after.stop != before.stop) {
        char l[64];
        g_line_format(after, l, sizeof(l));
        swprintf(what, 96, L"line %s", l);
        say(what);
    }
    if (after.flow != before.flow)
        say(after.flow == FLOW_NONE ? L"flow none" : after.flow == FLOW_XONXOFF ? L"flow XON/XOFF" : L"flow RTS/CTS");
    if (after.b_dtr != before.b_dtr) say(after.b_dtr ? L"DTR on" : L"DTR off");
    if (after.b_rts != before.b_rts) say(after.b_rts ? L"RTS on" : L"RTS off");
    if (after.b_break != before.b_break) say(after.b_break ? L"break on" : L"break off");
    // Purges are reported from the request, as they leave no difference between the two records.
    if (purge == PURGE_RX) say(L"purge receive buffer");
    if (purge == PURGE_TX) say(L"purge transmit buffer");
    if (purge == PURGE_BOTH) say(L"purge both buffers");
}

void G_LINE_CLIENT::report_refused(const G_LINE_ASKER& who, const G_LINE& want, G_LINE_OUTCOME& out) {
    static const char lead[] = "the device refused ";
    constexpr uint32_t room = sizeof(out.refused);
    if (!com.serial() || who.role == nullptr) return;
    memcpy(out.refused, lead, sizeof(lead));
    // sizeof(lead) is 20 with its zero, so the refusal text starts at offset 19, over that zero.
    const uint32_t n =
        line_refusal(out.before, want, out.after, out.refused + sizeof(lead) - 1, room - uint32_t(sizeof(lead) - 1));
    if (n == 0) {
        // Takes the lead back, so no half sentence remains when nothing was refused.
        out.refused[0] = 0;
        return;
    }
    end_open_line();
    wprintf(L"!! %s_%02u  %s\n", who.role, who.id, out.refused);
    out.refused_n = uint32_t(sizeof(lead) - 1) + n;
}

void G_LINE_CLIENT::report_held(const G_LINE_ASKER& who, const G_LINE& before, const G_LINE& want) {
    if (control != G_POLICY_FIRST || !who.b_may || want == before || who.role == nullptr) return;
    const int32_t holder = com.line.control_holder();
    // No holder, or the asker itself: there is nobody else to name.
    if (holder < 0 || holder == int32_t(who.id)) return;
    end_open_line();
    wprintf(L"!! %s_%02u  line change refused: %s_%02u holds the line\n", who.role, who.id, who.role, unsigned(holder));
}
