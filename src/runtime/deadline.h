// Absolute CLOCK_REALTIME deadlines for the timed waits of this library,
// and a monotonic clock for intervals.
#pragma once

#include <limits.h>
#include <time.h>

// Now plus ms; truncate_now first cuts now to whole milliseconds. Clamped
// instead of overflowing for limits that are practically "forever".
inline struct timespec realtime_after(unsigned long long ms, bool truncate_now) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (truncate_now) now.tv_nsec = (now.tv_nsec / 1000000) * 1000000;
    unsigned long long seconds = ms / 1000;
    if (seconds > (unsigned long long)(LONG_MAX - now.tv_sec - 1))
        seconds = (unsigned long long)(LONG_MAX - now.tv_sec - 1);
    long nanos = now.tv_nsec + (long)(ms % 1000) * 1000000;
    now.tv_sec += (time_t)seconds + nanos / 1000000000;
    now.tv_nsec = nanos % 1000000000;
    return now;
}

// ms as a relative time, clamped the same way.
inline struct timespec relative_ms(unsigned long long ms) {
    struct timespec limit;
    limit.tv_sec = (time_t)(ms / 1000 > (unsigned long long)LONG_MAX ? LONG_MAX : ms / 1000);
    limit.tv_nsec = (long)(ms % 1000) * 1000000;
    return limit;
}

// Milliseconds on CLOCK_MONOTONIC, for measuring intervals.
inline long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
