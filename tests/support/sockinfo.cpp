#include "support/sockinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace tarvelin_test {

namespace {

bool is_the_one(int fd, int local_port, int peer_port) {
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    return peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && (peer_port == 0 || ntohs(peer.sin_port) == peer_port) &&
           (local_port == 0 || ntohs(local.sin_port) == local_port);
}

void read_options(int fd, tcp_liveness* out) {
    socklen_t len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &out->keepalive, &len);
    len = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &out->idle_s, &len);
    len = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &out->interval_s, &len);
    len = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &out->probes, &len);
    len = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &out->user_timeout_ms, &len);
}

} // namespace

int socket_liveness(pid_t pid, int local_port, int peer_port, tcp_liveness* out) {
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) {
        int e = errno;
        close(pidfd);
        return e;
    }
    int result = ENOENT;
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target).rfind("socket:", 0) != 0)
            continue;
        int copy = int(syscall(SYS_pidfd_getfd, pidfd, atoi(e->d_name), 0));
        if (copy < 0) {
            result = errno;
            continue;
        }
        bool found = is_the_one(copy, local_port, peer_port);
        if (found) read_options(copy, out);
        close(copy);
        if (found) {
            result = 0;
            break;
        }
    }
    closedir(d);
    close(pidfd);
    return result;
}

} // namespace tarvelin_test
