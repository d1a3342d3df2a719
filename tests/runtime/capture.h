// Runs a piece of code in a forked child whose standard output and standard
// error are pipes, so that exact console text can be compared. The child gets
// fresh, unoriented stdio streams: the test runner has already made the
// parent's stdout byte-oriented, and wide output on it would be dropped.
#pragma once

#include <functional>
#include <string>

struct captured_output {
    std::string out;  // everything written to descriptor 1
    std::string err;  // everything written to descriptor 2
    int status;       // the child's exit status, -1 when it did not exit normally
};

// body runs in the child; its return value becomes the exit status.
captured_output run_captured(const std::function<int()>& body);
