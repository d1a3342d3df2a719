// The --pack rules as a client sees them, one table for every way a
// frame leaves the bridge (a datagram, a WebSocket message, an MQTT message).
#pragma once

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace tarvelin_test {

using FRAMES = std::vector<std::string>;

struct PACK_CASE {
    const char* name;
    const char* rules;
    FRAMES writes;  // what the device writes, one write each
    int pause_ms;   // between the writes
    FRAMES frames;  // what a client gets, one datagram or message each
};

// A failure names the case, not its bytes.
inline void PrintTo(const PACK_CASE& c, std::ostream* os) { *os << c.name; }

inline std::vector<PACK_CASE> pack_cases() {
    const std::string big = random_bytes(2048, 7);
    return {
        {"DelimKeep",
         "delim=0d0a",
         {"one\r\ntw", "o\r\n\r\nthree\r", "\n"},
         0,
         {"one\r\n", "two\r\n", "\r\n", "three\r\n"}},
        {"DelimStrip",
         "delim=0d0a,delim-mode=strip",
         {"one\r\ntw", "o\r\n\r\nthree\r", "\n"},
         0,
         {"one", "two", "three"}},
        {"DelimPlus1", "delim=0d0a,delim-mode=+1", {"one\r\nAtwo\r", "\nB"}, 0, {"one\r\nA", "two\r\nB"}},
        {"DelimPlus2", "delim=0d0a,delim-mode=+2", {"one\r\nABtwo\r\nC", "D"}, 0, {"one\r\nAB", "two\r\nCD"}},
        {"Max",
         "max=1024",
         {big.substr(0, 700), big.substr(700, 700), big.substr(1400)},
         0,
         {big.substr(0, 1024), big.substr(1024)}},
        // Far apart, each write its own frame; a write arrives whole.
        {"Idle",
         "idle=20ms",
         {"first write", big.substr(0, 900), "third"},
         300,
         {"first write", big.substr(0, 900), "third"}},
    };
}

// The device's writes, with their pauses.
inline void pack_write_all(bridge& b, const PACK_CASE& c) {
    for (const std::string& w : c.writes) {
        ASSERT_EQ(b.com.write(w), 0);
        if (c.pause_ms > 0) usleep(unsigned(c.pause_ms) * 1000);
    }
}

}  // namespace tarvelin_test
