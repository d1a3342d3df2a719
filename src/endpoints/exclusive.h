// A serial device that is ours alone: two programs reading one tty split
// its bytes between them. An exclusive flock (which also stops root, whom
// TIOCEXCL lets through) and TIOCEXCL (for programs that never flock).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Locks the open device: 0 (also for what is no character device, which
// has nothing to lock), -EWOULDBLOCK when another holds it, or -errno.
int g_device_lock(int fd);

// The process, other than this one, that holds the lock on the device at
// `path`, or else has it open: its PID with its name from /proc in `name`,
// or 0 when none is found. `proc` is "/proc".
pid_t g_device_holder(const char* path, const char* proc, char* name, size_t size);
