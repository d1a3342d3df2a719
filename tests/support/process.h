// A spawned program under test: its output is collected in the background so
// that tests can wait for a text, and every wait is bounded.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin_test {

class process {
public:
    process() = default;
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Starts `path` with `args` (without argv[0]) in `cwd` (empty: ours).
    // Standard input is /dev/null. Standard output goes to a pseudo-terminal
    // so that the program's stdio is line-buffered as on a console; standard
    // error goes to a pipe. Returns 0 or an errno value.
    int start(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = std::string());

    // Before start: the program leads a process group of its own, and the
    // signals below go to that group (for programs that start helpers of
    // their own, such as a browser).
    void set_own_group(bool on) { own_group_ = on; }
    // Before start: "NAME=value" for the program's environment, in place
    // of what the test process has under that name.
    void set_env(const std::string& entry) { env_.push_back(entry); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    // Everything read so far from standard output / standard error.
    std::string out() const;
    std::string err() const;

    // How often `text` occurs in the output so far.
    size_t count_out(const std::string& text) const;
    size_t count_err(const std::string& text) const;

    // Waits until `text` occurs at least `times` times in the output.
    bool wait_out(const std::string& text, int timeout_ms, size_t times = 1);
    bool wait_err(const std::string& text, int timeout_ms, size_t times = 1);
    // Waits until standard error holds at least `n` bytes.
    bool wait_err_size(size_t n, int timeout_ms);

    // Waits for the program to end. Returns true when it ended within the
    // time; `status` then holds the waitpid status.
    bool wait_exit(int timeout_ms, int* status);

    // Convenience: true when it ended in time with exit status 0.
    bool exited_zero(int timeout_ms);

    // Sends `sig` to the program by its PID, if it still runs.
    void signal(int sig);

    // SIGKILL by PID (or its group) and reap; the output readers are joined.
    void kill_and_reap();

    // Number of entries in /proc/PID/fd and /proc/PID/task, -1 when unknown.
    int fd_count() const;
    int thread_count() const;
    // Resident size (VmRSS) in KiB, -1 when unknown.
    long rss_kib() const;

    // Output, for failure messages.
    std::string describe() const;

private:
    void reader(int fd, std::string* into);
    bool wait_for(const std::string* which, const std::string& text, size_t times, int timeout_ms);
    void join_readers();

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool own_group_ = false;
    std::vector<std::string> env_;
    int status_ = 0;
    int out_fd_ = -1;  // pty master
    int err_fd_ = -1;  // read end of the stderr pipe
    std::string cmdline_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
};

// Counts occurrences of `needle` in `hay`.
size_t count_of(const std::string& hay, const std::string& needle);

// The full path of an executable regular file `name` on PATH, or "".
std::string find_on_path(const std::string& name);

// What a shell command writes on standard output, once it ended.
std::string command_output(const std::string& cmd);

}  // namespace tarvelin_test
