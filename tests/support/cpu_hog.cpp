#include "support/cpu_hog.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvelin_test {

int cpu_hog::start(int count, unsigned limit_s) {
    if (count <= 0) count = int(sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            // Only what is safe after fork in a threaded process: the
            // alarm ends it should the owner never come back.
            alarm(limit_s);
            for (;;) asm volatile("" ::: "memory");
        }
        pids_.push_back(pid);
    }
    return int(pids_.size());
}

void cpu_hog::stop() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
}

}  // namespace tarvelin_test
