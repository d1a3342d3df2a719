/*
 * Finds a process's established TCP socket to a loopback peer and reports its timer and its
 * keepalive settings. /proc gives the inodes of the process's sockets, the kernel's socket dump
 * over netlink is matched against them, and the descriptor found is copied into this process to
 * read the options. A failed search is returned as an errno value; a failed copy goes into
 * getfd_error instead, and the timer values still stand.
 */
#include "support/sockinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

namespace tarvelin_test {

namespace {

// Socket inode -> descriptor number, for the process's sockets.
int socket_inodes(pid_t pid, std::map<unsigned long, int>& out) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return errno;
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        std::string link = dir + "/" + e->d_name;
        // readlink adds no terminator, so one byte of the zeroed buffer is left free. Entries that
        // cannot be read, such as a descriptor closed meanwhile, are passed over.
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        unsigned long inode = 0;
        // An entry "7" linking to "socket:[4242]" gives out[4242] = 7; files and pipes do not
        // match the pattern.
        if (sscanf(target, "socket:[%lu]", &inode) == 1) out[inode] = atoi(e->d_name);
    }
    closedir(d);
    return 0;
}

// The peer is 127.0.0.1, on a dual-stack socket as ::ffff:127.0.0.1.
bool peer_is_loopback(const inet_diag_msg* m, int family) {
    if (family == AF_INET) return m->id.idiag_dst[0] == htonl(INADDR_LOOPBACK);
    return m->id.idiag_dst[0] == 0 && m->id.idiag_dst[1] == 0 && m->id.idiag_dst[2] == htonl(0xFFFF) &&
           m->id.idiag_dst[3] == htonl(INADDR_LOOPBACK);
}

// The established TCP socket of that family among `inodes` with those
// ports; its timer into `out` and its descriptor number into `fd`.
int find_by_diag(int family, const std::map<unsigned long, int>& inodes, int local_port, int peer_port,
                 tcp_liveness* out, int* fd) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return errno;
    struct {
        nlmsghdr nh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nh.nlmsg_len = sizeof msg;
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A dump lists every socket of the family and state, not just this process's, so the matching
    // by inode, peer and ports is done below.
    msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = uint8_t(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << TCP_ESTABLISHED;
    if (send(nl, &msg, sizeof msg, 0) < 0) {
        int e = errno;
        close(nl);
        return e;
    }
    // Stays ENOENT when the dump ends without a match, which the caller takes as the sign to try
    // the other family.
    int result = ENOENT;
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n <= 0) {
            result = n < 0 ? errno : result;
            break;
        }
        // One datagram can carry several messages, and the dump can span several datagrams; only a
        // DONE or ERROR message, or a failed or empty recv, ends the outer loop.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                // Netlink reports errors as negative errno values, so the sign is turned.
                if (h->nlmsg_type == NLMSG_ERROR) result = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
                done = true;
                break;
            }
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            auto it = inodes.find(m->idiag_inode);
            if (it == inodes.end()) continue;
            if (!peer_is_loopback(m, family)) continue;
            // A port of 0 matches any. The message holds ports in network byte order, hence ntohs.
            // The scan does not stop at a match, so of several the last one counts.
            if (local_port != 0 && ntohs(m->id.idiag_sport) != local_port) continue;
            if (peer_port != 0 && ntohs(m->id.idiag_dport) != peer_port) continue;
            out->timer = m->idiag_timer;
            out->expires_ms = m->idiag_expires;
            *fd = it->second;
            result = 0;
        }
    }
    close(nl);
    return result;
}

// The options, through a copy of the descriptor: 0 or the errno value.
int read_options(pid_t pid, int fd, tcp_liveness* out) {
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno;
    // The copy refers to the same open socket, so the options read are the program's own, and
    // closing the copy leaves its connection open.
    int copy = int(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    int e = copy < 0 ? errno : 0;
    close(pidfd);
    if (copy < 0) return e;
    socklen_t len = sizeof(int);
    getsockopt(copy, SOL_SOCKET, SO_KEEPALIVE, &out->keepalive, &len);
    // getsockopt writes the length it used back into len, so it is set again before each call.
    len = sizeof(int);
    getsockopt(copy, IPPROTO_TCP, TCP_KEEPIDLE, &out->idle_s, &len);
    len = sizeof(int);
    getsockopt(copy, IPPROTO_TCP, TCP_KEEPINTVL, &out->interval_s, &len);
    len = sizeof(int);
    getsockopt(copy, IPPROTO_TCP, TCP_KEEPCNT, &out->probes, &len);
    len = sizeof(int);
    getsockopt(copy, IPPROTO_TCP, TCP_USER_TIMEOUT, &out->user_timeout_ms, &len);
    close(copy);
    return 0;
}

}  // namespace

int socket_liveness(pid_t pid, int local_port, int peer_port, tcp_liveness* out) {
    std::map<unsigned long, int> inodes;
    int rc = socket_inodes(pid, inodes);
    if (rc != 0) return rc;
    int fd = -1;
    rc = find_by_diag(AF_INET, inodes, local_port, peer_port, out, &fd);
    // A dual-stack server holds its IPv4 peers on IPv6 sockets.
    if (rc == ENOENT) rc = find_by_diag(AF_INET6, inodes, local_port, peer_port, out, &fd);
    if (rc != 0) return rc;
    out->getfd_error = read_options(pid, fd, out);
    return 0;
}

}  // namespace tarvelin_test
