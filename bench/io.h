#pragma once
// Bounded reads and writes on non-blocking descriptors: a peer that stops
// moving bytes turns into an error after a time-out, never into a hang.

#include <cstddef>
#include <cstdint>

void set_nonblock(int fd, bool on);
// Up to n bytes once some are there: the count, 0 at end of stream, -1 on
// failure or when nothing came for timeout_ms (errno ETIMEDOUT).
std::int64_t read_some(int fd, char* buf, std::size_t n, int timeout_ms);
// All n bytes, or -1 (errno ETIMEDOUT when the peer stalled for timeout_ms).
int write_all(int fd, char const* p, std::size_t n, int timeout_ms);
// Exactly n bytes, or -1.
int read_exact(int fd, char* buf, std::size_t n, int timeout_ms);
