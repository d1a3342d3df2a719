/*
 * Starts programs in process groups of their own, stops them, and reads their CPU time and memory
 * from /proc. Child::start and Child::stop keep a small table of running groups, which the signal
 * handler walks without locks to kill them. sample_tree takes one picture of the processes,
 * follows the parent links down from a root and adds up what read_stat and read_mem find.
 */
#include "proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

extern char** environ;

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleep_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

namespace {

// Groups that are running, for the signal handler: plain slots, no locks.
constexpr int max_groups = 16;
// 0 marks a free slot.
std::atomic<pid_t> groups[max_groups];

// Puts p into the first slot that holds old: (p, 0) takes a free slot, (0, pid) gives it back.
// want is set anew for each slot because a failed exchange overwrites it. max_groups must cover
// the groups that run at the same time, as nothing is stored when no slot matches.
void remember(pid_t p, pid_t old) {
    for (auto& g : groups) {
        pid_t want = old;
        if (g.compare_exchange_strong(want, p)) return;
    }
}

// Only lock-free loads, kill and _exit are used, as a handler may interrupt any code. The negative
// pid addresses the whole group. SIGINT gives exit status 130.
void on_signal(int sig) {
    for (auto& g : groups) {
        pid_t p = g.load();
        if (p > 0) kill(-p, SIGKILL);
    }
    _exit(128 + sig);
}

}  // namespace

void stop_children_on_signal() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// Call it only while nothing runs in this Child, since pid is overwritten. argv[0] must be a path,
// because execve does not search PATH. A program that cannot be executed still gives 0 here; the
// child then ends with 127, or with 126 when cwd cannot be entered.
int Child::start(std::vector<std::string> const& argv, std::string const& cwd, std::string const& log,
                 std::vector<std::string> const& env_add) {
    // Everything the child needs is built before fork: only async-signal-safe
    // calls may follow it in a threaded process.
    std::vector<char*> args;
    for (auto const& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envs;
    for (char** e = environ; *e; e++) {
        envs.push_back(*e);
    }
    for (auto const& e : env_add) {
        envs.push_back(const_cast<char*>(e.c_str()));
    }
    envs.push_back(nullptr);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        error = "cannot open " + log;
        if (out >= 0) close(out);
        if (in >= 0) close(in);
        return -1;
    }
    pid_t p = fork();
    if (p == 0) {
        setpgid(0, 0);
        // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive execve while
        // in and out are closed.
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envs.data());
        _exit(127);
    }
    close(out);
    close(in);
    if (p < 0) {
        error = std::string("fork: ") + strerror(errno);
        return -1;
    }
    setpgid(p, p);  // also here, so the group exists before start returns
    pid = p;
    remember(p, 0);
    return 0;
}

// waitpid gives 0 while the child runs. One that has ended is reaped by this call, but pid stays
// set for stop().
bool Child::alive() {
    if (pid <= 0) return false;
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == 0;
}

void Child::stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    int st = 0;
    bool gone = false;
    for (int i = 0; i < 300 && !gone; i++) {  // 3 s
        pid_t r = waitpid(pid, &st, WNOHANG);
        // ECHILD means that alive() has already reaped the leader.
        gone = r == pid || (r < 0 && errno == ECHILD);
        if (!gone) sleep_ms(10);
    }
    // The group may hold forked children even when the leader is gone.
    kill(-pid, SIGKILL);
    if (!gone) waitpid(pid, &st, 0);
    // The slot is freed last, so a signal during the stop still reaches the group.
    remember(0, pid);
    pid = -1;
}

namespace {

struct ProcStat {
    pid_t ppid = 0;
    double own_s = 0;   // utime + stime
    double dead_s = 0;  // cutime + cstime: children already reaped
};

bool read_stat(pid_t pid, ProcStat& ps) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    char* p = std::strrchr(buf, ')');
    if (!p) return false;
    // Skips the parenthesis and the blank, to the state letter.
    p += 2;
    char state = 0;
    long ppid = 0;
    unsigned long long f3[9], ut = 0, st = 0;
    long long cut = 0, cst = 0;
    // State, parent, nine fields that are not used, then the four times: 15 in all.
    int got = std::sscanf(p, "%c %ld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %lld %lld", &state, &ppid,
                          &f3[0], &f3[1], &f3[2], &f3[3], &f3[4], &f3[5], &f3[6], &f3[7], &f3[8], &ut, &st, &cut, &cst);
    if (got != 15) return false;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    ps.ppid = static_cast<pid_t>(ppid);
    ps.own_s = static_cast<double>(ut + st) / tick;
    // The scheduler's nanosecond count of every live thread is far finer
    // than clock ticks; ticks stay the fallback.
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
    if (DIR* d = opendir(dir)) {
        // The sum replaces the ticks only if it is at most 0.05 s below them: with 2.00 s in
        // ticks, 1.97 s is taken, but 1.50 s is not, as ended threads are missing from it.
        double ns = 0;
        bool all = true;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char sp[512];
            std::snprintf(sp, sizeof sp, "%s/%s/schedstat", dir, e->d_name);
            FILE* s = std::fopen(sp, "r");
            double v = 0;
            if (!s || std::fscanf(s, "%lf", &v) != 1) all = false;
            if (s) std::fclose(s);
            ns += v;
        }
        closedir(d);
        // Threads that already ended are only in the ticks.
        if (all && ns > 0 && ns * 1e-9 + 0.05 >= ps.own_s) ps.own_s = ns * 1e-9;
    }
    ps.dead_s = static_cast<double>(cut + cst) / tick;
    return true;
}

// Adds to rss and hwm, so the caller can sum over a tree. The processes may peak at different
// times, so the summed peak can exceed what was resident at one moment.
void read_mem(pid_t pid, double& rss, double& hwm) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        double v = 0;
        if (std::sscanf(line, "VmRSS: %lf", &v) == 1) rss += v;
        if (std::sscanf(line, "VmHWM: %lf", &v) == 1) hwm += v;
    }
    std::fclose(f);
}

}  // namespace

Usage sample_tree(pid_t root) {
    Usage u;
    if (root <= 0) return u;
    std::map<pid_t, ProcStat> all;
    DIR* d = opendir("/proc");
    if (!d) return u;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        // Only names made of digits are processes.
        if (v <= 0 || *end) continue;
        ProcStat ps;
        if (read_stat(static_cast<pid_t>(v), ps)) all[static_cast<pid_t>(v)] = ps;
    }
    closedir(d);
    // The list grows while it is walked: with 11 a child of 10 and 12 a child of 11, it goes from
    // 10 to 10, 11 and then 10, 11, 12. The outer loop uses an index because push_back may move
    // the elements.
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); i++) {
        for (auto const& [pid, ps] : all) {
            if (ps.ppid == tree[i]) tree.push_back(pid);
        }
    }
    for (pid_t p : tree) {
        auto it = all.find(p);
        if (it == all.end()) continue;
        u.cpu_s += it->second.own_s;
        // Reaped children count once: through the parent that waited for them.
        u.cpu_s += it->second.dead_s;
        read_mem(p, u.rss_kib, u.hwm_kib);
    }
    return u;
}

// Looks into the kernel's socket table instead of connecting, so the server sees no trial client.
// Ports stand there in upper-case hex, 8080 as :1F90, and state 0A is LISTEN.
bool wait_listening(int port, int timeout_ms) {
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    double end = now_s() + timeout_ms / 1000.0;
    while (now_s() < end) {
        FILE* f = std::fopen("/proc/net/tcp", "r");
        if (f) {
            char line[512];
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f)) {
                char local[64], remote[64], st[8];
                // The heading does not begin with a number, so it yields no fields and is skipped.
                if (std::sscanf(line, " %*d: %63s %63s %7s", local, remote, st) != 3) continue;
                char const* colon = std::strchr(local, ':');
                found = colon && std::strcmp(colon, want) == 0 && std::strcmp(st, "0A") == 0;
            }
            std::fclose(f);
            if (found) return true;
        }
        sleep_ms(5);
    }
    return false;
}

// sin_port stays 0, which lets the kernel choose; getsockname tells which port it took. Gives -1
// on failure.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}
