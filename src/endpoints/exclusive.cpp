/*
 * Claims an open character device for this process and, given a path, finds which other process
 * has it. The search reads the lock table under `proc` first and falls back to walking the
 * processes' descriptors. Both steps compare against one stat of the path and skip this process;
 * the PID found then gives the name.
 */
#include "endpoints/exclusive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Needs size of at least 1, which the caller checks; a process that has already gone leaves the
// name empty.
void read_comm(const char* proc, pid_t pid, char* name, size_t size) {
    name[0] = 0;
    char path[64];
    snprintf(path, sizeof(path), "%s/%d/comm", proc, int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    ssize_t n = read(fd, name, size - 1);
    close(fd);
    if (n < 0) n = 0;
    while (n > 0 && name[n - 1] == '\n') --n;
    name[n] = 0;
}

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF", the
// device of the file's inode in hex, the inode in decimal.
pid_t lock_holder(const char* proc, const struct stat& st, pid_t self) {
    char path[64];
    snprintf(path, sizeof(path), "%s/locks", proc);
    FILE* f = fopen(path, "re");
    if (f == nullptr) return 0;
    char line[256];
    pid_t found = 0;
    while (found == 0 && fgets(line, sizeof(line), f) != nullptr) {
        if (strstr(line, "->") != nullptr) continue;  // a waiter, not the holder
        char kind[16], mode[16], access[16];
        int pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        const char* colon = strchr(line, ':');
        if (colon == nullptr) continue;
        // Parsing starts after the colon, so the entry number is skipped; the sample above gives
        // pid 1234, device 0:5 and inode 87.
        if (sscanf(colon + 1, "%15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &maj, &min, &ino) != 7) {
            continue;
        }
        // Locks owned by an open file description are listed with pid -1, which names no process.
        if (pid > 0 && pid != self && maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) {
            found = pid;
        }
    }
    fclose(f);
    return found;
}

// A process with a descriptor on the same device.
pid_t open_holder(const char* proc, const struct stat& st, pid_t self) {
    DIR* d = opendir(proc);
    if (d == nullptr) return 0;
    pid_t found = 0;
    while (found == 0) {
        const dirent* e = readdir(d);
        if (e == nullptr) break;
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        // Keeps purely numeric entries: "self" parses as 0 and is skipped.
        if (pid <= 0 || *end != 0 || pid == self) continue;
        char dir[64];
        snprintf(dir, sizeof(dir), "%s/%ld/fd", proc, pid);
        DIR* fds = opendir(dir);
        // Another user's process may refuse this listing, so a result of 0 does not prove the
        // device is free.
        if (fds == nullptr) continue;
        while (const dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            char path[352];
            snprintf(path, sizeof(path), "%s/%s", dir, f->d_name);
            struct stat other;
            // stat follows the descriptor's link, and comparing device numbers rather than inodes
            // also matches a device opened through another node.
            if (stat(path, &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == st.st_rdev) {
                found = pid_t(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(d);
    return found;
}

}  // namespace

int g_device_lock(int fd) {
    // A regular file or a pipe handed in stands for no device.
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    if (!S_ISCHR(st.st_mode)) return 0;
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return -errno;
    // A character device that is no terminal keeps the flock alone.
    if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        const int e = errno;
        flock(fd, LOCK_UN);
        return -e;
    }
    return 0;
}

pid_t g_device_holder(const char* path, const char* proc, char* name, size_t size) {
    if (size > 0) name[0] = 0;
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    const pid_t self = getpid();
    pid_t pid = lock_holder(proc, st, self);
    // The walk compares st_rdev, which identifies only device nodes, so other files get the lock
    // lookup alone.
    if (pid == 0 && S_ISCHR(st.st_mode)) pid = open_holder(proc, st, self);
    if (pid != 0 && size > 0) read_comm(proc, pid, name, size);
    return pid;
}
