#include "support/netns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/process.h"

namespace tarvelin_test {

namespace {

// The tool's path from PATH, or from the system directories that a
// non-root PATH often lacks.
std::string find_tool(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string p = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    return std::string();
}

}  // namespace

bool net_namespace::run(const std::string& tool, const std::vector<std::string>& args, std::string* why) {
    std::string path = find_tool(tool);
    if (path.empty()) {
        if (why) *why = tool + " not found";
        return false;
    }
    process p;
    if (p.start(path, args) != 0 || !p.exited_zero(10000)) {
        if (why) *why = p.describe();
        p.kill_and_reap();
        return false;
    }
    return true;
}

bool net_namespace::inside(const std::function<void()>& step) {
    bool joined = false;
    // setns changes only the calling thread, and a process it starts.
    std::thread t([&] {
        if (setns(ns_fd_, CLONE_NEWNET) != 0) return;
        joined = true;
        step();
    });
    t.join();
    return joined;
}

std::string net_namespace::create() {
    if (geteuid() != 0) return "not root";
    if (find_tool("nft").empty()) return "nft not found";
    if (find_tool("ip").empty()) return "ip not found";
    // Names and addresses from our PID, so that parallel runs never meet.
    const int id = int(getpid() % 60000);
    veth_outer_ = "tvo" + std::to_string(id);
    veth_inner_ = "tvi" + std::to_string(id);
    const std::string net = "10." + std::to_string(200 + id / 16384) + "." + std::to_string((id / 64) % 256) + ".";
    const int base = (id % 64) * 4;
    outer_ = net + std::to_string(base + 1);
    inner_ = net + std::to_string(base + 2);
    std::string why;
    int err = 0;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        ns_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (ns_fd_ < 0) err = errno;
    });
    t.join();
    if (ns_fd_ < 0) return std::string("unshare of the network: ") + strerror(err);
    // Made inside, its outer end handed to our process's namespace by PID
    // (the kernel resolves it: no path of ours to open).
    const std::vector<std::vector<std::string>> in_steps = {
        {"link", "add", veth_inner_, "type", "veth", "peer", "name", veth_outer_, "netns", std::to_string(getpid())},
        {"addr", "add", inner_ + "/30", "dev", veth_inner_},
        {"link", "set", veth_inner_, "up"},
        {"link", "set", "lo", "up"},
    };
    bool ok = true;
    if (!inside([&] {
            for (const auto& s : in_steps) {
                if (!run("ip", s, &why)) {
                    ok = false;
                    return;
                }
                linked_ = true;
            }
        }))
        return std::string("setns: ") + strerror(errno);
    if (!ok) return why;
    const std::vector<std::vector<std::string>> out_steps = {
        {"addr", "add", outer_ + "/30", "dev", veth_outer_},
        {"link", "set", veth_outer_, "up"},
    };
    for (const auto& s : out_steps) {
        if (!run("ip", s, &why)) return why;
    }
    return std::string();
}

net_namespace::~net_namespace() {
    // The outer end goes with its peer, and the namespace with its last
    // holder; deleting the link first also covers a namespace that a
    // socket still keeps.
    if (linked_) run("ip", {"link", "del", veth_outer_});
    if (ns_fd_ >= 0) close(ns_fd_);
}

int net_namespace::connect_from_inside(int port, int timeout_ms) {
    int fd = -1;
    // setns changes only the calling thread; the socket keeps the
    // namespace it was made in, whichever thread uses it later.
    inside([&] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, outer_.c_str(), &a.sin_addr);
        int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            err = ETIMEDOUT;
            if (poll(&p, 1, timeout_ms) == 1) {
                socklen_t len = sizeof err;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err != 0) {
            close(s);
            return;
        }
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd = s;
    });
    return fd;
}

bool net_namespace::drop_all() {
    bool ok = false;
    inside([&] {
        ok = run("nft", {"add table inet tarvelin_drop; "
                         "add chain inet tarvelin_drop in { type filter hook input priority 0; policy drop; }; "
                         "add chain inet tarvelin_drop out { type filter hook output priority 0; policy drop; }"});
    });
    return ok;
}

}  // namespace tarvelin_test
