/*
 * Forks and runs the callback in the child with its standard streams on pipes, while the parent
 * gathers both outputs until they close, the deadline passes or poll fails. The child is then
 * reaped against the same deadline and killed if still running. A failed setup, a timeout or death
 * by a signal leaves exited false and code -1.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace tarvelin_test {

child_result run_in_child(const std::function<int()>& fn, int timeout_ms, const std::string* input) {
    child_result res;
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe(out) != 0 || ::pipe(err) != 0) return res;
    if (input) {
        // Written before the fork, so that a child that never reads cannot
        // leave the parent writing into a pipe without reader. Small inputs
        // only: they must fit in the pipe buffer.
        if (::pipe(in) != 0) return res;
        ssize_t w = ::write(in[1], input->data(), input->size());
        (void)w;
        ::close(in[1]);
        // Makes the child's close loop skip this end. With no writer left, the child finds end of
        // file after the input.
        in[1] = -1;
    }
    // Text still buffered here would be copied by the fork and appear again in the captured
    // output.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return res;
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (input) ::dup2(in[0], 0);
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            if (fd > 2) ::close(fd);
        // The runner has already made stdout narrow; reopening clears the
        // orientation so that wprintf works in the child.
        if (!std::freopen(nullptr, "w", stdout)) ::_exit(126);
        int code = fn();
        // _exit does not flush stdio, so buffered output must leave here.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (input) ::close(in[0]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&res.out, &res.err};
    int open_count = 2;
    bool timed_out = false;
    while (open_count > 0) {
        // The cast truncates: 0.7 ms left becomes 0 and counts as a timeout.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int r = ::poll(pf, 2, (int)left);
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP without POLLIN must be read too: that read returns 0, which closes the end
            // and lowers open_count.
            if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(pf[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                ::close(pf[i].fd);
                // poll skips negative descriptors, so the other pipe goes on alone.
                pf[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& p : pf)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    for (;;) {
        // A child can close its outputs and keep running, so the wait polls every 5 ms until the
        // deadline; after SIGKILL it may block.
        if (timed_out) ::kill(pid, SIGKILL);
        pid_t w = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                timed_out = true;
            else
                ::poll(nullptr, 0, 5);
        }
    }
    if (!timed_out && WIFEXITED(status)) {
        res.exited = true;
        res.code = WEXITSTATUS(status);
    }
    return res;
}

}  // namespace tarvelin_test
