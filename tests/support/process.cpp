/*
 * Starts a program with a pty on its output and a pipe on its errors, and lets two reader threads
 * gather both into strings guarded by one mutex. Each arrival wakes the waiting calls, which
 * recount the whole text, so text that came before the wait counts too. The program is reaped
 * once, by the timed wait or by the kill; from then on signals and /proc reads are refused, since
 * the PID may belong to another process. The readers are joined after the reap and before their
 * descriptors are closed.
 */
#include "support/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace tarvelin_test {

namespace {

// Entries of a /proc directory, without "." and "..".
int count_dir(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// The text is returned only after pclose has waited for the command. Its exit status is dropped,
// and a failed popen gives the same empty text as a silent command.
std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string find_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    const std::string all = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // The bound includes the size itself so that the loop ends by `at` passing it: for "/a:/b"
    // (size 5) `at` goes 0, 3, 6.
    while (at <= all.size()) {
        size_t end = all.find(':', at);
        if (end == std::string::npos) end = all.size();
        const std::string candidate = all.substr(at, end - at) + "/" + name;
        struct stat st {};
        // `end > at` skips empty PATH entries, which would otherwise turn into "/name" in the root
        // directory.
        if (end > at && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return std::string();
}

size_t count_of(const std::string& hay, const std::string& needle) {
    // An empty needle is found at every position and would never move the search on, so the loop
    // below would not end.
    if (needle.empty()) return 0;
    size_t n = 0;
    // Matches do not overlap, because the search goes on behind the whole match: "aa" occurs once
    // in "aaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

process::~process() { kill_and_reap(); }

int process::start(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
    // pid_ keeps its value after the program has ended, so one object starts at most one program
    // successfully. After a failed start it is still unset and another try is allowed.
    if (pid_ > 0) return EBUSY;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return errno;
    // Raw, so that the program's "\n" is not turned into "\r\n" and the
    // texts compare as printed.
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    int errp[2];
    if (pipe2(errp, O_CLOEXEC) != 0) {
        int e = errno;
        close(master);
        close(slave);
        return e;
    }
    set_cloexec(master);
    set_cloexec(slave);

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed in a threaded parent.
    std::vector<std::string> argv_s;
    argv_s.push_back(path);
    for (const auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    // These pointers go into argv_s, so they are taken only once it is complete; a later push_back
    // could move the strings.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    cmdline_.clear();
    for (const auto& a : argv_s) cmdline_ += (cmdline_.empty() ? "" : " ") + a;
    const char* dir = cwd.empty() ? nullptr : cwd.c_str();
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Only the part before '=' is compared: an entry "HOME=/tmp" displaces the inherited HOME
        // and leaves HOMEPAGE alone.
        for (const auto& x : env_) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env_s.push_back(entry);
    }
    for (const auto& x : env_) env_s.push_back(x);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(master);
        close(slave);
        close(errp[0]);
        close(errp[1]);
        return e;
    }
    if (pid == 0) {
        if (own_group_) setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(slave, 1);
        dup2(errp[1], 2);
        // Nothing of the test process (sockets, FIFO ends) may leak into
        // the program: it would keep peers open behind the test's back.
        close_range(3, ~0U, 0);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives fork and exec, so signals blocked in the starting thread would
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // By now start may have returned 0 in the parent, so these failures show only in the exit
        // status: 126 when the directory could not be entered, 127 when exec failed.
        if (dir && chdir(dir) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent gives up its copies of the writing ends; while it held them, the readers would
    // see no end of the output after the program is gone.
    close(slave);
    close(errp[1]);
    // Also here, so that a signal sent right after start reaches the group.
    if (own_group_) setpgid(pid, pid);
    pid_ = pid;
    reaped_ = false;
    out_fd_ = master;
    err_fd_ = errp[0];
    out_reader_ = std::thread(&process::reader, this, out_fd_, &out_);
    err_reader_ = std::thread(&process::reader, this, err_fd_, &err_);
    return 0;
}

// Runs on each of the two reader threads. The read itself happens without the lock, so a silent
// program does not block those who look at the text.
void process::reader(int fd, std::string* into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EOF, or EIO on the pty once the program is gone
        std::lock_guard<std::mutex> lock(mu_);
        into->append(buf, size_t(n));
        cv_.notify_all();
    }
}

std::string process::out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string process::err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

size_t process::count_out(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_of(out_, text);
}

size_t process::count_err(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_of(err_, text);
}

// `which` points at out_ or err_ and is read only under mu_, which the wait gives up while it
// sleeps. The count runs over everything collected, so to wait for a second occurrence a caller
// asks for two.
bool process::wait_for(const std::string* which, const std::string& text, size_t times, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_of(*which, text) >= times; });
}

bool process::wait_out(const std::string& text, int timeout_ms, size_t times) {
    return wait_for(&out_, text, times, timeout_ms);
}

bool process::wait_err(const std::string& text, int timeout_ms, size_t times) {
    return wait_for(&err_, text, times, timeout_ms);
}

bool process::wait_err_size(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return err_.size() >= n; });
}

// Polls every 10 ms, as waitpid has no timeout of its own; a timeout of 0 still checks once. After
// a success the stored status is handed out again without waiting. On a timeout nothing changes,
// and the program runs on.
bool process::wait_exit(int timeout_ms, int* status) {
    if (pid_ <= 0) return false;
    if (!reaped_) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = st;
                // Helpers left behind would hold the output open for ever.
                if (own_group_) ::kill(-pid_, SIGKILL);
                break;
            }
            if (r < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            timespec ts{0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        // The readers stop at the end of the streams, so on return the collected output is
        // complete. mu_ must not be held here, since they need it for their last pieces.
        join_readers();
    }
    if (status) *status = status_;
    return true;
}

bool process::exited_zero(int timeout_ms) {
    int st = 0;
    if (!wait_exit(timeout_ms, &st)) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void process::signal(int sig) {
    // A reaped PID may be given to another process, so nothing is sent after the reap. A negative
    // number addresses the whole group.
    if (pid_ > 0 && !reaped_) ::kill(own_group_ ? -pid_ : pid_, sig);
}

// Also the destructor's work, so it must cope with each state: never started, still running, or
// already reaped by wait_exit. In the last case no signal is sent and only the join remains, which
// does nothing the second time.
void process::kill_and_reap() {
    if (pid_ > 0 && !reaped_) {
        ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        reaped_ = true;
        status_ = st;
    }
    join_readers();
}

void process::join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // Closed only after the joins: a number closed earlier could be reused while a reader still
    // reads from it.
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

int process::fd_count() const {
    if (pid_ <= 0 || reaped_) return -1;
    return count_dir("/proc/" + std::to_string(pid_) + "/fd");
}

int process::thread_count() const {
    if (pid_ <= 0 || reaped_) return -1;
    return count_dir("/proc/" + std::to_string(pid_) + "/task");
}

long process::rss_kib() const {
    if (pid_ <= 0 || reaped_) return -1;
    FILE* f = fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (!f) return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        // Lines other than VmRSS convert nothing and leave kib at -1, which is then the result if
        // the field is absent.
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    fclose(f);
    return kib;
}

std::string process::describe() const {
    // Reads the strings directly, because out() and err() would lock the same non-recursive mutex
    // again.
    std::lock_guard<std::mutex> lock(mu_);
    std::string s = "command: " + cmdline_ + "\n--- stdout ---\n" + out_.substr(0, 8192);
    // Keeps both ends of a long text: of 5000 bytes the first and last 2048 are shown and the 904
    // between them dropped.
    std::string e = err_.size() > 4096 ? err_.substr(0, 2048) + "\n[...]\n" + err_.substr(err_.size() - 2048) : err_;
    s += "\n--- stderr (" + std::to_string(err_.size()) + " bytes) ---\n" + e + "\n";
    return s;
}

}  // namespace tarvelin_test
