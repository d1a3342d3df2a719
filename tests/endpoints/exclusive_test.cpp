// The exclusive lock on a device, and the holder found through /proc,
// against a real pty and a second process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "endpoints/exclusive.h"
#include "support/pty.h"

namespace {

TEST(Exclusive, ASecondOpenIsRefusedAndItsHolderNamed) {
    tarvelin_test::pty_pair p;
    ASSERT_EQ(p.open(true), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(p.slave_path().c_str(), O_RDWR | O_NOCTTY);
        const char ok = fd >= 0 && g_device_lock(fd) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
        if (read(done[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    const int fd = open(p.slave_path().c_str(), O_RDWR | O_NOCTTY);
    // Root passes TIOCEXCL; the flock still holds it.
    if (fd >= 0) {
        EXPECT_EQ(g_device_lock(fd), -EWOULDBLOCK);
        close(fd);
    } else {
        EXPECT_EQ(errno, EBUSY);
    }
    char name[64];
    EXPECT_EQ(g_device_holder(p.slave_path().c_str(), "/proc", name, sizeof(name)), child);
    char comm[64] = {};
    const int c = open(("/proc/" + std::to_string(child) + "/comm").c_str(), O_RDONLY);
    ASSERT_GE(c, 0);
    ASSERT_GT(read(c, comm, sizeof(comm) - 1), 0);
    close(c);
    std::string want = comm;
    want.pop_back();
    EXPECT_EQ(name, want);

    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The holder gone, the lock is free again.
    const int again = open(p.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    EXPECT_EQ(g_device_lock(again), 0);
    EXPECT_EQ(g_device_holder(p.slave_path().c_str(), "/proc", name, sizeof(name)), 0);
    close(again);
    for (int f : {ready[0], ready[1], done[0], done[1]}) close(f);
}

}  // namespace

namespace {

// A regular file stands in for a device in some tests and setups: nothing
// to lock, never "in use".
TEST(Exclusive, WhatIsNoDeviceIsNeverInUse) {
    char path[] = "/tmp/tarvelin-notty-XXXXXX";
    const int a = mkstemp(path);
    ASSERT_GE(a, 0);
    const int b = open(path, O_RDWR);
    ASSERT_GE(b, 0);
    EXPECT_EQ(g_device_lock(a), 0);
    EXPECT_EQ(g_device_lock(b), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(g_device_lock(p[0]), 0);
    for (int f : {a, b, p[0], p[1]}) close(f);
    unlink(path);
}

}  // namespace
