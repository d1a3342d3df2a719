// Which clients a right goes to: line control (--control) and writing to
// the COM port (--write).
#pragma once

#include <cstdint>

enum G_POLICY_E : uint8_t {
    G_POLICY_ALL,    // every client
    G_POLICY_FIRST,  // one client at a time, the earliest
    G_POLICY_NONE,   // no client
};
