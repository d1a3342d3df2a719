// The one way a front-end changes the line: RFC 2217 commands, the web
// console's /control requests and MQTT's line/set all build a wanted line
// (line_control.h), take the write turn, and hand it here. The client
// applies --control, puts the change into effect through the line owner,
// says on the console what changed or was refused, and returns what the
// asker answers with: the line in effect and what the device refused.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/com_side.h"
#include "core/policy.h"
#include "line_control/line_control.h"

// Who asks, as the console names it, and what it may do.
struct G_LINE_ASKER {
    uint32_t id = 0;             // its write-turn id, and the number of its refusals
    uint32_t named = 0;          // the number of its change lines (a page's change is its data slot's)
    const char* role = nullptr;  // the role of its console lines; null: nothing is said (MQTT)
    bool b_may = false;          // it may change the line by its role and the write right
};

// What came of one change.
struct G_LINE_OUTCOME {
    G_LINE before;
    G_LINE after;            // the line in effect: the answer
    bool b_applied = false;  // put into effect (what the device took of it)
    bool b_held = false;     // asked for and not allowed (--control)
    uint32_t refused_n = 0;  // the length of refused, 0: the device took all of it
    char refused[160] = {};  // "the device refused 7 data bits, DTR off"
};

class G_LINE_CLIENT {
public:
    // print_open: a SYN line is open on the console (ended before a line of ours).
    G_LINE_CLIENT(G_COM_SIDE& com, G_POLICY_E control, std::atomic<bool>* print_open)
        : com(com), control(control), print_open(print_open) {}

    // Whether `who` may change the line now; under --control first the
    // first one to ask claims it.
    bool allowed(const G_LINE_ASKER& who);
    // In who's write turn: the change, when --control allows it (b_own:
    // the asker ends what it set itself, allowed without asking), said
    // on the console.
    G_LINE_OUTCOME apply(const G_LINE_ASKER& who, const G_LINE_CHANGE& change, bool b_own = false);
    // In who's write turn, when it ends: its break released and, once no
    // one that changed the line is left, the start-up line put back
    // unless `keep`; both said on the console.
    void leave(const G_LINE_ASKER& who, bool keep);

private:
    G_COM_SIDE& com;
    G_POLICY_E control;
    std::atomic<bool>* print_open;

    void end_open_line();
    // One line a change, as it is in effect now.
    void report_change(const G_LINE_ASKER& who, const G_LINE& before, const G_LINE& after, uint8_t purge,
                       bool b_fifo_told);
    // What the device did not take of a change: one line, and the same
    // text for the asker in out.refused.
    void report_refused(const G_LINE_ASKER& who, const G_LINE& want, G_LINE_OUTCOME& out);
    // Under --control first a change from one who may control, refused
    // because another holds the line.
    void report_held(const G_LINE_ASKER& who, const G_LINE& before, const G_LINE& want);
};
