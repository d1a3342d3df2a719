/*
 * Runs a function in a forked child and collects what it writes to descriptors 1 and 2.
 * run_captured makes two pipes, puts their write ends in place of the child's output and closes
 * its own copies, then drain_pipes reads both together until each reports its end. Reading them in
 * turn could block the child on a full pipe.
 */
#include "capture.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Reads both pipes until both ends closed, for at most 20 s.
static void drain_pipes(int out_fd, int err_fd, captured_output* result) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int fds[2] = {out_fd, err_fd};
    std::string* sinks[2] = {&result->out, &result->err};
    bool open_ends[2] = {true, true};
    while (open_ends[0] || open_ends[1]) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 20) return;
        struct pollfd pfd[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; i++) {
            if (!open_ends[i]) continue;
            pfd[n].fd = fds[i];
            pfd[n].events = POLLIN;
            pfd[n].revents = 0;
            which[n] = i;
            n++;
        }
        // The one-second wait brings the loop back to the time check even when the child stays
        // silent.
        if (poll(pfd, (nfds_t)n, 1000) <= 0) continue;
        for (int k = 0; k < n; k++) {
            // A hang-up without data also gets here; read then returns 0 and that end is marked
            // closed.
            if (pfd[k].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(pfd[k].fd, buffer, sizeof(buffer));
            if (got > 0)
                sinks[which[k]]->append(buffer, (size_t)got);
            else
                open_ends[which[k]] = false;
        }
    }
}

captured_output run_captured(const std::function<int()>& body) {
    captured_output result{"", "", -1};
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0) return result;
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    // Text still buffered at the fork would exist in both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Fresh streams without an orientation; the inherited ones stay untouched.
        stdout = fdopen(1, "w");
        stderr = fdopen(2, "w");
        if (stdout == nullptr || stderr == nullptr) _exit(120);
        // A stream from fdopen on a pipe is buffered, unlike the usual stderr.
        setvbuf(stderr, nullptr, _IONBF, 0);
        int status = body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers inherited from the test runner. Only the low 8 bits of the
        // status reach the parent.
        _exit(status);
    }
    // While the parent holds a write end, its reads would never see the end of the pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid > 0) {
        drain_pipes(out_pipe[0], err_pipe[0], &result);
        int status = 0;
        // A child that outlived the read time limit is ended here.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
}
