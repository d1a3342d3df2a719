// Peer addresses on the console, -s literals, and host comparison for the
// origin check: tables, and real sockets bound and accepted over ::1 and
// a dual-stack socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "runtime/addr.h"

namespace {

// Builds the address in zeroed storage, so the fields not set here have a known value. A bad
// literal is reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
sockaddr_storage v4(const char* text, uint16_t port) {
    sockaddr_storage a{};
    sockaddr_in& s = reinterpret_cast<sockaddr_in&>(a);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &s.sin_addr), 1) << text;
    return a;
}

sockaddr_storage v6(const char* text, uint16_t port, uint32_t scope = 0) {
    sockaddr_storage a{};
    sockaddr_in6& s = reinterpret_cast<sockaddr_in6&>(a);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    // The scope is an interface index in host byte order, unlike the port. 0 means that no
    // interface is given.
    s.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &s.sin6_addr), 1) << text;
    return a;
}

std::string format(const sockaddr_storage& a) {
    char out[G_ADDR_TEXT_SIZE];
    const uint32_t n = addr_format(a, out);
    // Each address formatted through this helper also checks that the returned length leaves out
    // the terminating zero.
    EXPECT_EQ(n, strlen(out));
    return out;
}

TEST(AddrFormat, AsTheConsoleShowsPeers) {
    // if_nametoindex gives 0 when there is no such interface, so the cases with %lo need a
    // loopback interface of that name.
    const unsigned lo = if_nametoindex("lo");
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    const struct {
        sockaddr_storage a;
        const char* text;
    } cases[] = {
        {v4("1.2.3.4", 5678), "1.2.3.4:5678"},
        {v4("0.0.0.0", 0), "0.0.0.0:0"},
        {v4("255.255.255.255", 65535), "255.255.255.255:65535"},
        {v6("::1", 8080), "[::1]:8080"},
        {v6("2001:db8:0:0:0:0:0:1", 1), "[2001:db8::1]:1"},
        {v6("::ffff:192.0.2.7", 40112), "192.0.2.7:40112"},  // an IPv4 peer of a dual-stack socket
        {v6("::192.0.2.7", 9), "[::192.0.2.7]:9"},           // not mapped: stays IPv6
        {v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535), "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {v6("fe80::1", 22, lo), "[fe80::1%lo]:22"},
        {v6("fe80::1", 22, 4000000000u), "[fe80::1%4000000000]:22"},
        {unix_family, "?"},
    };
    // A scope is shown by interface name when it has one and as a number otherwise, as with
    // 4000000000. A family that is neither IPv4 nor IPv6 gives "?" and no port.
    for (const auto& c : cases) EXPECT_EQ(format(c.a), c.text);

    char host[G_ADDR_TEXT_SIZE];
    // The comma expression fills host first and then hands the same buffer to the comparison. The
    // host form has neither port nor brackets, and a mapped IPv4 address is reduced to plain IPv4
    // here too.
    EXPECT_STREQ((addr_format_host(v6("::ffff:10.0.0.1", 1), host), host), "10.0.0.1");
    EXPECT_STREQ((addr_format_host(v6("::1", 1), host), host), "::1");
    EXPECT_STREQ((addr_format_host(v4("10.0.0.1", 1), host), host), "10.0.0.1");
}

// IPv4 exactly as the SYN line has always printed it.
TEST(AddrFormat, IPv4AsBefore) {
    for (const char* text : {"127.0.0.1", "10.20.30.40", "192.168.192.77"}) {
        for (uint16_t port : {uint16_t(1), uint16_t(81), uint16_t(50000)}) {
            const sockaddr_storage a = v4(text, port);
            // s_addr is in network byte order, so b[0] is the first octet on any machine and the
            // expected text does not depend on endianness.
            const unsigned char* b =
                reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
            char old[64];
            snprintf(old, sizeof old, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], unsigned(port));
            EXPECT_EQ(format(a), old);
        }
    }
}

TEST(AddrParse, Literals) {
    const unsigned lo = if_nametoindex("lo");
    const struct {
        const char* text;
        int family;
        // Null where the text cannot be foretold: index 7 may or may not belong to a named
        // interface on the machine running the test, so only its scope is checked.
        const char* shown;  // addr_format with port 81
        uint32_t scope;
    } good[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1:81", 0},
        {"0.0.0.0", AF_INET, "0.0.0.0:81", 0},
        {"::1", AF_INET6, "[::1]:81", 0},
        {"[::1]", AF_INET6, "[::1]:81", 0},
        {"[2001:DB8::a]", AF_INET6, "[2001:db8::a]:81", 0},
        {"::", AF_INET6, "[::]:81", 0},
        {"::ffff:127.0.0.1", AF_INET6, "127.0.0.1:81", 0},
        {"fe80::1%lo", AF_INET6, "[fe80::1%lo]:81", lo},
        {"[fe80::1%7]", AF_INET6, nullptr, 7},
    };
    for (const auto& c : good) {
        sockaddr_storage a;
        ASSERT_EQ(addr_parse(c.text, 81, a), 0) << c.text;
        EXPECT_EQ(a.ss_family, c.family) << c.text;
        if (c.shown != nullptr) {
            EXPECT_EQ(format(a), c.shown) << c.text;
        }
        if (c.family == AF_INET6) {
            EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(a).sin6_scope_id, c.scope) << c.text;
            // The length follows the family, not the size of sockaddr_storage, so it can be passed
            // straight to bind and connect.
            EXPECT_EQ(addr_length(a), sizeof(sockaddr_in6));
        } else {
            EXPECT_EQ(addr_length(a), sizeof(sockaddr_in));
        }
    }

    // Only the full dotted form and IPv6 literals are taken, with no port, space or leading zero.
    // A well-formed literal whose interface does not exist gives -ENODEV, so it can be told apart
    // from malformed text, which gives -EINVAL.
    const struct {
        const char* text;
        int result;
    } bad[] = {
        {"", -EINVAL},
        {"[]", -EINVAL},
        {"1.2.3", -EINVAL},  // inet_addr would take it as 1.2.0.3
        {"1.2.3.4.5", -EINVAL},
        {"256.1.1.1", -EINVAL},
        {"01.2.3.4", -EINVAL},
        {"0x7f.0.0.1", -EINVAL},
        {" 1.2.3.4", -EINVAL},
        {"1.2.3.4 ", -EINVAL},
        {"[1.2.3.4]", -EINVAL},
        {"1.2.3.4:80", -EINVAL},
        {"[::1]:80", -EINVAL},
        {"::1]", -EINVAL},
        {"[::1", -EINVAL},
        {"::1::2", -EINVAL},
        {"localhost", -EINVAL},  // never resolved
        {"fe80::1%", -EINVAL},
        {"1.2.3.4%lo", -EINVAL},
        {"fe80::1%no-such-if9", -ENODEV},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%aaaaaaaaaaaaaaaaaaaa", -EINVAL},
    };
    for (const auto& c : bad) {
        sockaddr_storage a;
        // The storage is filled with a nonzero pattern, so a family of 0 afterwards proves that
        // addr_parse cleared it on failure and did not just leave it alone.
        memset(&a, 0xAB, sizeof(a));
        EXPECT_EQ(addr_parse(c.text, 81, a), c.result) << c.text;
        EXPECT_EQ(a.ss_family, 0) << c.text;
    }
    sockaddr_storage a;
    EXPECT_EQ(addr_parse(nullptr, 81, a), -EINVAL);
    // After a failed parse the family is 0 and the length is 0 as well, so the result cannot pass
    // for a usable address.
    EXPECT_EQ(addr_length(a), 0u);
}

// What -s gives is what bind takes; a dual-stack socket shows an IPv4
// client as plain IPv4 and an IPv6 one in brackets.
TEST(AddrParse, BindAndAcceptOnRealSockets) {
    sockaddr_storage any;
    // Port 0 lets the kernel choose a free port, which getsockname reads back below. A fixed port
    // could clash with another process.
    ASSERT_EQ(addr_parse("::", 0, any), 0);
    const int server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    const int zero = 0;
    ASSERT_EQ(setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero), 0);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&any), addr_length(any)), 0);
    ASSERT_EQ(listen(server, 4), 0);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);

    for (const char* text : {"127.0.0.1", "[::1]"}) {
        sockaddr_storage to;
        ASSERT_EQ(addr_parse(text, port, to), 0) << text;
        const int client = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        // The kernel completes the handshake against the listen backlog, so connect returns before
        // accept4 is called and one thread can play both sides.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), addr_length(to)), 0) << text;
        sockaddr_storage mine{};
        socklen_t mine_n = sizeof mine;
        ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_n), 0);
        sockaddr_storage peer{};
        socklen_t peer_n = sizeof peer;
        const int so = accept4(server, reinterpret_cast<sockaddr*>(&peer), &peer_n, SOCK_CLOEXEC);
        ASSERT_GE(so, 0);
        EXPECT_EQ(peer.ss_family, AF_INET6);  // mapped, for the IPv4 client too
        // The client's own name and the server's view of the peer are the same endpoint. For IPv4
        // one is AF_INET and the other a mapped AF_INET6, and both must print alike.
        EXPECT_EQ(format(peer), format(mine)) << text;
        // Checks the form itself, since the comparison above would also hold if both texts were
        // wrong in the same way.
        const std::string expected = text[0] == '[' ? "[::1]:" : "127.0.0.1:";
        EXPECT_EQ(format(peer).rfind(expected, 0), 0u) << format(peer);
        close(so);
        close(client);
    }
    close(server);
}

TEST(AddrHost, SplitsAuthorities) {
    // Text with several colons and no brackets is a bare IPv6 host, so the last group of
    // 2001:db8::1 is not taken for a port. A port needs 1 to 5 digits and at most 65535, and %25
    // in a zone is passed on undecoded.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        bool has_port;
        uint32_t port;
    } cases[] = {
        {"example.org", true, "example.org", false, 0},
        {"example.org:8080", true, "example.org", true, 8080},
        {"1.2.3.4:0", true, "1.2.3.4", true, 0},
        {"[::1]", true, "::1", false, 0},
        {"[::1]:8080", true, "::1", true, 8080},
        {"::1", true, "::1", false, 0},
        {"2001:db8::1", true, "2001:db8::1", false, 0},
        {"[fe80::1%25eth0]:1", true, "fe80::1%25eth0", true, 1},
        {"host:65535", true, "host", true, 65535},
        {"host:65536", false, "", false, 0},
        {"host:", false, "", false, 0},
        {"host:123456", false, "", false, 0},
        {"host:8o", false, "", false, 0},
        {":80", false, "", false, 0},
        {"[]:80", false, "", false, 0},
        {"[::1", false, "", false, 0},
        {"[::1]x", false, "", false, 0},
        {"[::1]:", false, "", false, 0},
        {"", false, "", false, 0},
    };
    for (const auto& c : cases) {
        const char* host = nullptr;
        uint64_t host_n = 0;
        // port and has_port start with values that no case without a port expects, so the function
        // must write both even when there is no port.
        uint32_t port = 7;
        bool has_port = true;
        const bool ok = addr_split_authority(c.text, strlen(c.text), host, host_n, port, has_port);
        EXPECT_EQ(ok, c.ok) << c.text;
        // Nothing is checked about the outputs after a refusal, so callers should look at them
        // only when the result is true.
        if (!ok || !c.ok) continue;
        // The host is a pointer with a length: for "[::1]:8080" it covers the three characters
        // ::1, and the length is needed to stop there.
        EXPECT_EQ(std::string(host, host_n), c.host) << c.text;
        EXPECT_EQ(has_port, c.has_port) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(AddrHost, SameHost) {
    // Literals are compared by address, so different spellings and a mapped IPv4 address match,
    // and ports are ignored. Names match without regard to case, but a trailing dot makes a
    // different name. Text that does not split into a host matches nothing, not even an equal
    // empty string.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"[::1]:8080", "::1", true},
        {"[::1]:8080", "[::1]", true},
        {"[::1]", "[0:0:0:0:0:0:0:1]:81", true},
        {"[2001:DB8::1]", "2001:db8::1", true},
        {"::ffff:127.0.0.1", "127.0.0.1:80", true},
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"Example.ORG:80", "example.org", true},
        {"[fe80::1%lo]:1", "fe80::1", true},  // the scope is no part of the host
        {"[::1]", "::2", false},
        {"127.0.0.1", "127.0.0.2", false},
        {"[::1]", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},  // names are never resolved
        {"localhost", "[::1]", false},
        {"[localhost]", "localhost", false},
        {"[1.2.3.4]", "1.2.3.4", false},
        {"example.org", "example.org.", false},
        {"", "", false},
        {"[::1", "::1", false},
        {"host:99999", "host", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addr_same_host(c.a, strlen(c.a), c.b, strlen(c.b)), c.same) << c.a << " / " << c.b;
        // The same pair in the other order, since the answer must not depend on which side holds
        // the brackets, the port or the mapped form.
        EXPECT_EQ(addr_same_host(c.b, strlen(c.b), c.a, strlen(c.a)), c.same) << c.b << " / " << c.a;
    }
}

}  // namespace
