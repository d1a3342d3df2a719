#include "runtime/console.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

int print_format_inline(int err, const wchar_t* text) {
    if (text != nullptr) wprintf(L"%ls\n", text);
    // Callers pass any code they hold, negative ones too: show its 32-bit pattern.
    wprintf(L"   ^ERROR: %u, %s\n\n", (unsigned int)err, strerror(err));
    return err;
}

int print_format_stderr(int err, const wchar_t* text) {
    if (text != nullptr) fwprintf(stderr, L"%ls\n", text);
    fwprintf(stderr, L"   ^ERROR: %u, %s\n\n", (unsigned int)err, strerror(err));
    return err;
}

int print_format_message(int err, const wchar_t* text) {
    // glibc would print "(null)" for a null %ls; an absent text is simply empty.
    wprintf(L"%u %ls%s", (unsigned int)err, text != nullptr ? text : L"", strerror(err));
    return err;
}

// The parts of a millisecond count; hours wrap at 16 bits like the counter
// this format was made for.
struct time_parts {
    unsigned short hours;
    unsigned long long rest;  // milliseconds within the hour
    int minutes;
    int seconds;
    long long thousandths;
};

static time_parts split_time(unsigned long long ms) {
    time_parts t;
    t.hours = (unsigned short)(ms / 3600000ULL);
    t.rest = ms % 3600000ULL;
    t.minutes = (int)(t.rest / 60000ULL);
    t.seconds = (int)((t.rest % 60000ULL) / 1000ULL);
    t.thousandths = (long long)(t.rest % 1000ULL);
    return t;
}

int print_time(unsigned long long ms) {
    time_parts t = split_time(ms);
    if (t.hours != 0)
        return wprintf(L"%2d:%02d:%02d.%03lld [hh:mm:ss.ms]", (int)t.hours, t.minutes, t.seconds, t.thousandths);
    if (t.rest < 60000ULL) return wprintf(L"%2d.%03lld s ", t.seconds, t.thousandths);
    return wprintf(L"%2d:%02d.%03lld [mm:ss.ms]", t.minutes, t.seconds, t.thousandths);
}

int print_time_short(unsigned long long ms) {
    time_parts t = split_time(ms);
    long long tenths = t.thousandths / 100;
    if (t.hours != 0) return wprintf(L"%2d:%02d:%02d.%lld ", (int)t.hours, t.minutes, t.seconds, tenths);
    if (t.rest < 60000ULL) return wprintf(L"%2d.%lld ", t.seconds, tenths);
    return wprintf(L"%2d:%02d.%lld ", t.minutes, t.seconds, tenths);
}

int redirect_stdout_to_stderr() { return dup2(fileno(stderr), fileno(stdout)); }
