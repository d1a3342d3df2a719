// A network namespace of the test's own, joined to ours by a veth link: a
// peer in it can be cut off (every packet dropped) without a FIN or a
// reset, as a peer that vanished. Needs root (also a container's), `ip`
// and `nft`. The namespace is made by unshare and held by a descriptor,
// never named in /run/netns (which a container may not let us mount), so
// it goes with the object, also after a failed test.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvelin_test {

class net_namespace {
public:
    net_namespace() = default;
    ~net_namespace();
    net_namespace(const net_namespace&) = delete;
    net_namespace& operator=(const net_namespace&) = delete;

    // Makes the namespace and the link. The empty text on success, else
    // why not.
    std::string create();

    // Our address on the link, and the namespace's.
    const std::string& outer_address() const { return outer_; }
    const std::string& inner_address() const { return inner_; }

    // A TCP connection made from inside the namespace to
    // outer_address():port; the descriptor (blocking), or -1.
    int connect_from_inside(int port, int timeout_ms);

    // Drops every packet into and out of the namespace from now on.
    bool drop_all();

private:
    bool run(const std::string& tool, const std::vector<std::string>& args, std::string* why = nullptr);
    // Runs `step` on a thread that has joined the namespace (what it
    // starts runs there too); false when it could not join.
    bool inside(const std::function<void()>& step);

    std::string veth_outer_, veth_inner_, outer_, inner_;
    int ns_fd_ = -1;  // holds the namespace
    bool linked_ = false;
};

}  // namespace tarvelin_test
