#pragma once
// Processes that a run starts (the bridge under test and its peers) and
// what the kernel tells about them: CPU time and resident memory.

#include <sys/types.h>
#include <string>
#include <vector>

// A started program in a process group of its own, so that whatever it
// forks (websockify serves each client in a child) is stopped with it.
class Child {
public:
    pid_t pid = -1;     // leader of the group; -1 when nothing runs
    std::string error;  // why start failed

    ~Child() { stop(); }
    // Runs argv in cwd with extra "NAME=value" entries in its environment;
    // standard output and error go to log. 0 on success.
    int start(std::vector<std::string> const& argv, std::string const& cwd, std::string const& log,
              std::vector<std::string> const& env_add);
    bool alive();
    // SIGTERM to the group, SIGKILL after 3 s, then reaps the leader.
    void stop();
};

// Makes SIGINT and SIGTERM stop every started group before the generator
// exits, since the groups do not get the terminal's signals themselves.
void stop_children_on_signal();

// What the kernel reports for a process and all its descendants.
struct Usage {
    double cpu_s = 0;    // user + system seconds, reaped children included
    double rss_kib = 0;  // resident now
    double hwm_kib = 0;  // resident at most (the high-water mark)
};

Usage sample_tree(pid_t root);
// Waits until something listens on 127.0.0.1 or 0.0.0.0 at port.
bool wait_listening(int port, int timeout_ms);
// A TCP port that was free a moment ago.
int free_port();
// Monotonic seconds.
double now_s();
void sleep_ms(int ms);
