// Runs a piece of a test in a forked child whose standard output and error
// are pipes, so that the wide console output of the code under test can be
// checked without mixing into the test runner's own narrow output.
#pragma once

#include <functional>
#include <string>

namespace tarvelin_test {

struct child_result {
    bool exited = false;  // ended by itself within the time
    int code = -1;        // its exit code
    std::string out;      // everything it wrote on descriptor 1
    std::string err;      // everything it wrote on descriptor 2
};

// fn runs in the child; its result is the child's exit code. `input`, when
// not null, is what the child finds on standard input. The child is killed
// (by its PID) when it runs longer than timeout_ms.
child_result run_in_child(const std::function<int()>& fn, int timeout_ms = 20000, const std::string* input = nullptr);

}  // namespace tarvelin_test
