// --reopen: a COM port that goes away is waited for; every client stays
// connected, bytes sent meanwhile are dropped with one line, and once the
// device is back (at the same path, a symlink to a new pty) its line is
// set again and the stream goes on both ways.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

#include "e2e/harness.h"
#include "support/pty.h"

namespace tarvelin_test {
namespace {

TEST(E2EReopen, ADeviceThatComesBackAtItsSymlinkKeepsEveryClient) {
    temp_dir dir;
    const std::string link = dir.file("tty");
    auto first = std::make_unique<pty_pair>();
    ASSERT_EQ(first->open(true), 0);
    ASSERT_EQ(symlink(first->slave_path().c_str(), link.c_str()), 0);
    const int port = free_tcp_port();
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-f", link, "--reopen", "-r", "57600", "-E", "-lp", std::to_string(port)},
                         dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    stream a, c;
    std::string got;
    ASSERT_TRUE(a.connect(port, kWait));
    ASSERT_TRUE(a.send_all("a-up", kWait));
    ASSERT_EQ(first->read_exact(4, &got, kWait), 0) << proc.describe();
    ASSERT_TRUE(c.connect(port, kWait));
    ASSERT_TRUE(c.send_all("c-up", kWait));
    got.clear();
    ASSERT_EQ(first->read_exact(4, &got, kWait), 0) << proc.describe();
    // a got c's greeting forwarded.
    ASSERT_TRUE(next_bytes(a, "c-up"));

    // Unplugged.
    first->close_slave();
    first->close_master();
    ASSERT_TRUE(proc.wait_out("!! COM port lost: waiting for " + link + " to return\n", kWait)) << proc.describe();
    // Bytes for the device meanwhile: dropped, one line for the outage.
    ASSERT_TRUE(a.send_all("lost-1", kWait));
    ASSERT_TRUE(proc.wait_out("!! COM port gone: client bytes are dropped until it returns\n", kWait))
        << proc.describe();
    ASSERT_TRUE(next_bytes(c, "lost-1"));  // still forwarded to the others
    ASSERT_TRUE(c.send_all("lost-2", kWait));
    ASSERT_TRUE(next_bytes(a, "lost-2"));
    EXPECT_EQ(proc.count_out("client bytes are dropped"), 1u) << proc.describe();

    // Plugged in again: a new pty, with the system's cooked defaults, at the same link.
    pty_pair second;
    ASSERT_EQ(second.open(false), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.slave_path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(proc.wait_out(":: COM port back: " + link + "\n", kWait)) << proc.describe();
    termios t{};
    ASSERT_EQ(tcgetattr(second.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600)) << "the line was not set again";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "the line was not made raw again";

    ASSERT_EQ(second.write_all("after-return", kWait), 0);
    EXPECT_TRUE(next_bytes(a, "after-return")) << proc.describe();
    EXPECT_TRUE(next_bytes(c, "after-return")) << proc.describe();
    ASSERT_TRUE(a.send_all("to-new", kWait));
    got.clear();
    EXPECT_EQ(second.read_exact(6, &got, kWait), 0) << proc.describe();
    EXPECT_EQ(got, "to-new");
    EXPECT_EQ(proc.count_out(".fin"), 0u) << "a client was dropped: " << proc.describe();

    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

TEST(E2EReopen, AFifoPeerThatLeavesIsWaitedForUntilItOpensThePairAgain) {
    bridge b;
    ASSERT_TRUE(b.start_server({"--reopen", "-E"})) << b.describe();
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "a-up")) << b.describe();
    ASSERT_EQ(b.com.write("first-peer"), 0);
    ASSERT_TRUE(next_bytes(a, "first-peer"));

    // The other program ends: end of file on the program's side.
    b.com.close_write();
    const std::string name = b.dir.file("com");
    ASSERT_TRUE(b.proc.wait_out("!! COM port lost: waiting for " + name + " to return\n", kWait)) << b.describe();
    // It starts again and opens the pair the program made anew.
    fifo_peer again;
    ASSERT_EQ(again.open_existing(name, kWait), 0) << b.describe();
    ASSERT_TRUE(b.proc.wait_out(":: COM port back: " + name + "\n", kWait)) << b.describe();
    ASSERT_EQ(again.write_all("second-peer", kWait), 0);
    EXPECT_TRUE(next_bytes(a, "second-peer")) << b.describe();
    ASSERT_TRUE(a.send_all("to-second", kWait));
    std::string got;
    EXPECT_EQ(again.read_exact(9, &got, kWait), 0) << b.describe();
    EXPECT_EQ(got, "to-second");
    // Nobody can join the pair: its names are gone again.
    EXPECT_NE(access((name + ".r").c_str(), F_OK), 0);
    EXPECT_NE(access((name + ".w").c_str(), F_OK), 0);
    b.proc.signal(SIGTERM);
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
}

TEST(E2EReopen, WithAnOpenedPairTheProgramWaitsForThePeerToMakeItAgain) {
    temp_dir dir;
    const std::string name = dir.file("pair");
    auto peer = std::make_unique<fifo_peer>();
    ASSERT_EQ(peer->make(name), 0);
    const int port = free_tcp_port();
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-i", name, "--reopen", "-E", "-lp", std::to_string(port)}, dir.path()), 0);
    ASSERT_EQ(peer->connect(kWait), 0) << proc.describe();
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    stream a;
    ASSERT_TRUE(a.connect(port, kWait));
    ASSERT_TRUE(a.send_all("x", kWait));
    std::string got;
    ASSERT_EQ(peer->read_exact(1, &got, kWait), 0) << proc.describe();
    ASSERT_EQ(peer->write_all("p1", kWait), 0);
    ASSERT_TRUE(next_bytes(a, "p1"));

    peer.reset();  // the other program ends
    ASSERT_TRUE(proc.wait_out("!! COM port lost: waiting for " + name + " to return\n", kWait)) << proc.describe();
    fifo_peer again;
    ASSERT_EQ(again.make(name), 0);
    ASSERT_EQ(again.connect(kWait), 0) << proc.describe();
    ASSERT_TRUE(proc.wait_out(":: COM port back: " + name + "\n", kWait)) << proc.describe();
    ASSERT_EQ(again.write_all("p2", kWait), 0);
    EXPECT_TRUE(next_bytes(a, "p2")) << proc.describe();
    ASSERT_TRUE(a.send_all("y", kWait));
    got.clear();
    EXPECT_EQ(again.read_exact(1, &got, kWait), 0) << proc.describe();
    EXPECT_EQ(got, "y");
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

// The udev case: the unit starts before the adapter is plugged in. The
// device is waited for from the start, as one that went away.
TEST(E2EReopen, ADeviceMissingAtTheStartIsWaitedFor) {
    temp_dir dir;
    const std::string link = dir.file("tty");
    const int port = free_tcp_port();
    process proc;
    ASSERT_EQ(proc.start(bridge_exe(), {"-f", link, "--reopen", "-r", "57600", "-E", "-lp", std::to_string(port)},
                         dir.path()),
              0);
    ASSERT_TRUE(proc.wait_out("!! COM port lost: waiting for " + link + " to return\n", kWait)) << proc.describe();
    ASSERT_TRUE(proc.wait_out(":: waiting for client connection...\n\n", kWait)) << proc.describe();
    stream a;
    ASSERT_TRUE(a.connect(port, kWait));
    ASSERT_TRUE(a.send_all("early", kWait));
    ASSERT_TRUE(proc.wait_out("!! COM port gone: client bytes are dropped until it returns\n", kWait))
        << proc.describe();

    pty_pair dev;
    ASSERT_EQ(dev.open(false), 0);
    ASSERT_EQ(symlink(dev.slave_path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(proc.wait_out(":: COM port back: " + link + "\n", kWait)) << proc.describe();
    termios t{};
    ASSERT_EQ(tcgetattr(dev.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600)) << "the command line's line was not set";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "the line was not made raw";
    ASSERT_EQ(dev.write_all("hello", kWait), 0);
    EXPECT_TRUE(next_bytes(a, "hello")) << proc.describe();
    ASSERT_TRUE(a.send_all("to-dev", kWait));
    std::string got;
    EXPECT_EQ(dev.read_exact(6, &got, kWait), 0) << proc.describe();
    EXPECT_EQ(got, "to-dev");
    proc.signal(SIGTERM);
    EXPECT_TRUE(proc.exited_zero(kWait)) << proc.describe();
}

TEST(E2EReopen, WithoutReopenTheEndOfTheComSideEndsTheService) {
    bridge b;
    ASSERT_TRUE(b.start_server({"-E"})) << b.describe();
    stream a;
    ASSERT_TRUE(b.connect_ready(a, "a-up")) << b.describe();
    b.com.close_write();
    EXPECT_TRUE(a.wait_closed(kWait)) << b.describe();
    EXPECT_TRUE(b.proc.exited_zero(kWait)) << b.describe();
    EXPECT_EQ(b.proc.count_out("COM port lost"), 0u) << b.describe();
}

}  // namespace
}  // namespace tarvelin_test
