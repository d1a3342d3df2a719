// The line client on a real COM side: a FIFO pair (remembered) and a pty
// standing in for a serial device (applied, read back). What --control
// lets through, what a viewer and a second client under --control first
// get, and what the asker answers with; the builders of the JSON request.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>

#include "core/com_side.h"
#include "line_control/line_client.h"

namespace {

// A COM side on a pty's slave, or on no device at all (a FIFO pair).
struct com_fixture {
    G_STOP stop;
    G_COM_SIDE com{stop};
    int master = -1;
    G_LINE start;

    explicit com_fixture(bool b_device) {
        com.b_fifo = !b_device;
        com.path = b_device ? "/dev/pts/test" : "pair";
        if (b_device) {
            int slave = -1;
            if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
            g_file f;
            f.h_fd = slave;
            f.b_open = true;
            com.h_pipe.init_move(f);
            g_line_read(slave, start);
        }
        com.init_line(start);
    }
    ~com_fixture() {
        if (master != -1) close(master);
    }
};

G_LINE_ASKER asker(uint32_t id, bool b_may = true) {
    G_LINE_ASKER a;
    a.id = id;
    a.named = id;
    a.role = "so";
    a.b_may = b_may;
    return a;
}

G_CONTROL_REQUEST set_speed(uint32_t speed) {
    G_CONTROL_REQUEST q{};
    q.kind = CONTROL_SET;
    q.fields = CONTROL_SET_SPEED;
    q.speed = speed;
    return q;
}

TEST(LineClient, ControlDecidesWhoseChangeIsApplied) {
    struct row {
        const char* name;
        G_POLICY_E control;
        bool b_may;
        bool b_applied;
    };
    const row rows[] = {
        {"all", G_POLICY_ALL, true, true},     {"all_viewer", G_POLICY_ALL, false, false},
        {"first", G_POLICY_FIRST, true, true}, {"first_viewer", G_POLICY_FIRST, false, false},
        {"none", G_POLICY_NONE, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        com_fixture f(false);
        G_LINE_CLIENT client(f.com, r.control, nullptr);
        const G_LINE now = f.com.line.now();
        const G_LINE_OUTCOME o = client.apply(asker(2, r.b_may), line_change_from_control(set_speed(9600), now));
        EXPECT_EQ(o.b_applied, r.b_applied);
        EXPECT_EQ(o.b_held, !r.b_applied);
        EXPECT_EQ(o.before, now);
        EXPECT_EQ(o.after.baud, r.b_applied ? 9600u : now.baud);
        EXPECT_EQ(f.com.line.now(), o.after);
        EXPECT_EQ(f.com.line.owes(2), r.b_applied);
        EXPECT_EQ(f.com.line.control_holder(), r.control == G_POLICY_FIRST && r.b_may ? 2 : -1);
    }
}

// Under --control first the first who changes the line holds it; another
// is held off, a request that changes nothing is no change at all, and
// the holder's own break end needs no leave.
TEST(LineClient, FirstHolderKeepsOthersOffUntilItLeaves) {
    com_fixture f(false);
    G_LINE_CLIENT client(f.com, G_POLICY_FIRST, nullptr);
    ASSERT_TRUE(client.apply(asker(1), line_change_from_control(set_speed(9600), f.com.line.now())).b_applied);
    G_LINE_OUTCOME o = client.apply(asker(4), line_change_from_control(set_speed(4800), f.com.line.now()));
    EXPECT_TRUE(o.b_held);
    EXPECT_EQ(o.after.baud, 9600u);
    o = client.apply(asker(4), line_change_from_control(set_speed(9600), f.com.line.now()));
    EXPECT_FALSE(o.b_held);
    EXPECT_FALSE(o.b_applied);

    G_CONTROL_REQUEST brk{};
    brk.kind = CONTROL_BREAK;
    brk.ms = 100;
    EXPECT_TRUE(client.apply(asker(1), line_change_from_control(brk, f.com.line.now())).after.b_break);
    // Another's timer ends it as its own.
    o = client.apply(asker(4), line_change_break_end(f.com.line.now()), true);
    EXPECT_TRUE(o.b_applied);
    EXPECT_FALSE(o.after.b_break);

    client.leave(asker(1), false);
    f.com.line.release_control(1);
    EXPECT_EQ(f.com.line.now(), f.start);
    EXPECT_TRUE(client.apply(asker(4), line_change_from_control(set_speed(4800), f.com.line.now())).b_applied);
}

// A pty keeps CS8 without parity: the asker gets the line in effect and
// the text of what was refused, the part the device took stays applied.
TEST(LineClient, WhatTheDeviceRefusedIsAnswered) {
    com_fixture f(true);
    ASSERT_NE(f.master, -1);
    G_LINE_CLIENT client(f.com, G_POLICY_ALL, nullptr);
    G_CONTROL_REQUEST q = set_speed(19200);
    q.fields |= CONTROL_SET_DATA | CONTROL_SET_PARITY;
    q.data = 7;
    q.parity = PARITY_EVEN;
    const G_LINE_OUTCOME o = client.apply(asker(3), line_change_from_control(q, f.com.line.now()));
    EXPECT_TRUE(o.b_applied);
    EXPECT_EQ(o.after.baud, 19200u);
    EXPECT_EQ(o.after.data_bits, 8);
    EXPECT_STREQ(o.refused, "the device refused 7 data bits, parity even");
    EXPECT_EQ(o.refused_n, strlen(o.refused));

    // A FIFO pair takes everything, as remembered.
    com_fixture pair(false);
    G_LINE_CLIENT remembered(pair.com, G_POLICY_ALL, nullptr);
    const G_LINE_OUTCOME r = remembered.apply(asker(3), line_change_from_control(q, pair.com.line.now()));
    EXPECT_EQ(r.after.data_bits, 7);
    EXPECT_EQ(r.refused_n, 0u);
}

TEST(LineClient, ControlRequestsBuildTheWantedLine) {
    G_LINE now;
    now.b_break = false;
    struct row {
        const char* name;
        G_CONTROL_REQUEST q;
        bool b_set;
        G_LINE want;
    };
    G_CONTROL_REQUEST all = set_speed(300);
    all.fields = CONTROL_SET_SPEED | CONTROL_SET_DATA | CONTROL_SET_PARITY | CONTROL_SET_STOP | CONTROL_SET_FLOW;
    all.data = 5;
    all.parity = PARITY_SPACE;
    all.stop = STOP_1_5;
    all.flow = FLOW_HARDWARE;
    G_LINE all_want = now;
    all_want.baud = 300;
    all_want.data_bits = 5;
    all_want.parity = PARITY_SPACE;
    all_want.stop = STOP_1_5;
    all_want.flow = FLOW_HARDWARE;
    G_CONTROL_REQUEST dtr{}, brk{}, nothing{};
    dtr.kind = CONTROL_DTR;  // off
    brk.kind = CONTROL_BREAK;
    nothing.kind = CONTROL_SET;
    G_LINE dtr_want = now, brk_want = now;
    dtr_want.b_dtr = false;
    brk_want.b_break = true;
    const row rows[] = {
        {"every_field", all, true, all_want}, {"same_speed", set_speed(now.baud), false, now},
        {"no_field", nothing, false, now},    {"dtr_off", dtr, true, dtr_want},
        {"break", brk, true, brk_want},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const G_LINE_CHANGE c = line_change_from_control(r.q, now);
        EXPECT_EQ(c.b_set, r.b_set);
        EXPECT_EQ(c.want, r.want);
        EXPECT_EQ(c.purge, 0);
    }
    // A break asked while one is on is asked again (its time starts anew).
    EXPECT_TRUE(line_change_from_control(brk, brk_want).b_set);
    EXPECT_FALSE(line_change_break_end(now).b_set);
    const G_LINE_CHANGE end = line_change_break_end(brk_want);
    EXPECT_TRUE(end.b_set);
    EXPECT_EQ(end.want, now);
}

}  // namespace
