// Busy processes beside the program under test, one per core: a loaded
// machine on demand. Each child ends by itself after its time limit, and
// the owner kills and reaps them by PID.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tarvelin_test {

class cpu_hog {
public:
    cpu_hog() = default;
    ~cpu_hog() { stop(); }
    cpu_hog(const cpu_hog&) = delete;
    cpu_hog& operator=(const cpu_hog&) = delete;

    // `count` spinning children (0: one per online core), each gone after
    // `limit_s` seconds at the latest. The number started.
    int start(int count, unsigned limit_s);
    void stop();

private:
    std::vector<pid_t> pids_;
};

}  // namespace tarvelin_test
