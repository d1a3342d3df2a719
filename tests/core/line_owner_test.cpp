// The line owner on a FIFO pair (remembered, never applied) and on a pty
// standing in for a serial device (applied, read back): who changed the
// line and whose break is on, and what each gives back when it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/line_owner.h"
#include "support/pty.h"

namespace {

G_LINE line_of(uint32_t baud, uint8_t data, G_PARITY_E parity) {
    G_LINE l;
    l.baud = baud;
    l.data_bits = data;
    l.parity = parity;
    return l;
}

struct seen_lines {
    std::vector<G_LINE> lines;
    static void hook(void* self, const G_LINE& l) { static_cast<seen_lines*>(self)->lines.push_back(l); }
};

TEST(LineOwner, FifoRemembersAndSaysSoOnce) {
    G_LINE_OWNER owner;
    std::atomic<uint64_t> presence{0};
    owner.init(line_of(115200, 8, PARITY_NONE), -1, &presence);
    bool told = false;
    G_LINE after = owner.set(line_of(9600, 7, PARITY_EVEN), 0, told, 3);
    EXPECT_TRUE(told);
    EXPECT_EQ(after, line_of(9600, 7, PARITY_EVEN));
    EXPECT_EQ(owner.now(), after);
    owner.set(line_of(19200, 7, PARITY_EVEN), 0, told, 3);
    EXPECT_FALSE(told);
    EXPECT_EQ(owner.start(), line_of(115200, 8, PARITY_NONE));
}

// Who changed the line gives it back only as the last one to leave, and
// only the speed and framing: a break another holds stays on.
TEST(LineOwner, LastChangerPutsStartLineBackButNotAnothersBreak) {
    G_LINE_OWNER owner;
    std::atomic<uint64_t> presence{0};
    seen_lines seen;
    owner.on_line(&seen_lines::hook, &seen);
    const G_LINE start = line_of(115200, 8, PARITY_NONE);
    owner.init(start, -1, &presence);
    bool told = false;
    owner.set(line_of(9600, 8, PARITY_NONE), 0, told, 1);
    owner.set(line_of(9600, 7, PARITY_ODD), 0, told, 2);
    G_LINE brk = owner.now();
    brk.b_break = true;
    owner.set(brk, 0, told, 5);  // a break alone is no change of the line
    EXPECT_TRUE(owner.owes(1));
    EXPECT_TRUE(owner.owes(2));
    EXPECT_TRUE(owner.owes(5));
    EXPECT_FALSE(owner.owes(4));
    const uint32_t count = owner.count();
    EXPECT_EQ(seen.lines.size(), 3u);

    EXPECT_FALSE(owner.leave(1, false));  // 2 is still there
    EXPECT_EQ(owner.now().baud, 9600u);
    EXPECT_TRUE(owner.leave(2, false));
    G_LINE back = start;
    back.b_break = true;
    EXPECT_EQ(owner.now(), back);
    EXPECT_EQ(owner.count(), count + 1);
    EXPECT_EQ(seen.lines.back(), back);

    // The breaker only releases its break; it changed nothing else.
    bool released = false;
    EXPECT_EQ(owner.leave_break(2, released), back);
    EXPECT_FALSE(released);
    EXPECT_TRUE(owner.owes(5));
    EXPECT_EQ(owner.leave_break(5, released), start);
    EXPECT_TRUE(released);
    EXPECT_FALSE(owner.leave(5, false));
    EXPECT_FALSE(owner.owes(5));
}

TEST(LineOwner, KeepAndForgetLeaveTheLineAsItIs) {
    G_LINE_OWNER owner;
    std::atomic<uint64_t> presence{0};
    owner.init(line_of(115200, 8, PARITY_NONE), -1, &presence);
    bool told = false;
    owner.set(line_of(9600, 8, PARITY_NONE), 0, told, 1);
    EXPECT_FALSE(owner.leave(1, true));
    EXPECT_EQ(owner.now().baud, 9600u);
    EXPECT_FALSE(owner.owes(1));

    owner.set(line_of(4800, 8, PARITY_NONE), 0, told, 2);
    G_LINE brk = owner.now();
    brk.b_break = true;
    owner.set(brk, 0, told, 2);
    owner.forget(2);
    EXPECT_FALSE(owner.owes(2));
    EXPECT_EQ(owner.now(), brk);
}

TEST(LineOwner, ControlIsHeldByTheFirstUntilItReleases) {
    G_LINE_OWNER owner;
    EXPECT_EQ(owner.control_holder(), -1);
    EXPECT_TRUE(owner.control_free_for(4));
    EXPECT_TRUE(owner.claim_control(4));
    EXPECT_TRUE(owner.claim_control(4));
    EXPECT_FALSE(owner.claim_control(6));
    EXPECT_FALSE(owner.control_free_for(6));
    EXPECT_EQ(owner.control_holder(), 4);
    owner.release_control(6);  // not its to give back
    EXPECT_EQ(owner.control_holder(), 4);
    owner.release_control(4);
    EXPECT_TRUE(owner.claim_control(6));
}

// A pty takes a speed but keeps CS8 without parity and refuses DTR: the
// line in effect is what the device read back, not what was asked.
TEST(LineOwner, DeviceGetsTheChangeAndTheRecordItsReadBack) {
    tarvelin_test::pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    G_LINE start;
    ASSERT_EQ(g_line_read(pty.slave(), start), 0);
    G_LINE_OWNER owner;
    std::atomic<uint64_t> presence{0};
    owner.init(start, pty.slave(), &presence);
    G_LINE want = start;
    want.baud = 9600;
    want.data_bits = 7;
    want.parity = PARITY_EVEN;
    want.b_dtr = false;
    bool told = true;
    const G_LINE after = owner.set(want, 0, told, 1);
    EXPECT_FALSE(told);
    EXPECT_EQ(after.baud, 9600u);
    EXPECT_EQ(after.data_bits, 8);
    EXPECT_EQ(after.parity, PARITY_NONE);
    EXPECT_TRUE(after.b_dtr);
    EXPECT_EQ(owner.now(), after);
    G_LINE on_device;
    ASSERT_EQ(g_line_read(pty.slave(), on_device), 0);
    EXPECT_EQ(on_device.baud, 9600u);
}

// While the device is gone the start line is remembered for its return,
// not applied to the descriptor that stands in for it.
TEST(LineOwner, GoneDeviceGetsTheStartLineOnlyInTheRecord) {
    tarvelin_test::pty_pair pty;
    ASSERT_EQ(pty.open(true), 0);
    G_LINE start;
    ASSERT_EQ(g_line_read(pty.slave(), start), 0);
    G_LINE_OWNER owner;
    std::atomic<uint64_t> presence{0};
    owner.init(start, pty.slave(), &presence);
    G_LINE want = start;
    want.baud = 9600;
    bool told = false;
    owner.set(want, 0, told, 1);
    presence.store(1);
    EXPECT_TRUE(owner.leave(1, false));
    EXPECT_EQ(owner.now(), start);
    G_LINE on_device;
    ASSERT_EQ(g_line_read(pty.slave(), on_device), 0);
    EXPECT_EQ(on_device.baud, 9600u);
}

}  // namespace
