/*
 * Converts between socket addresses and their text, and decides whether two authorities name the
 * same host. Formatting picks the form by address family and reduces an IPv4-mapped IPv6 address
 * to plain IPv4; addr_format puts the port behind the text that addr_format_host makes. Comparison
 * runs in three steps: addr_split_authority cuts out the host, host_address tries it as a literal
 * through addr_parse, and hosts that are no literals are compared as text. Nothing here keeps
 * state between calls, and results go into the caller's buffers.
 */
#include "runtime/addr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// An IPv4 peer on a dual-stack socket: ::ffff:a.b.c.d.
bool is_v4_mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// Returns 0 on failure, otherwise the length snprintf wanted, which can exceed what fitted in
// room; the caller has to clamp it.
uint32_t format_v6(const sockaddr_in6& a, char* out, uint32_t room) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text)) == nullptr) return 0;
    if (a.sin6_scope_id == 0) {
        const int r = snprintf(out, room, "%s", text);
        return r < 0 ? 0 : uint32_t(r);
    }
    char name[IF_NAMESIZE];
    int r;
    // An index that no longer has an interface is shown as a number, so scope 7 gives "%7".
    if (if_indextoname(a.sin6_scope_id, name) != nullptr)
        r = snprintf(out, room, "%s%%%s", text, name);
    else
        r = snprintf(out, room, "%s%%%u", text, unsigned(a.sin6_scope_id));
    return r < 0 ? 0 : uint32_t(r);
}

// snprintf reports the untruncated length. With room 72, a result of 80 becomes 71, the characters
// really stored before the NUL. room must not be 0, or room - 1 would wrap.
uint32_t clamp(int r, uint32_t room) {
    if (r < 0) return 0;
    return uint32_t(r) < room ? uint32_t(r) : room - 1;
}

uint32_t unknown(char* out) {
    out[0] = '?';
    out[1] = 0;
    return 1;
}

}  // namespace

uint32_t addr_format_host(const sockaddr_storage& a, char out[G_ADDR_TEXT_SIZE]) {
    if (a.ss_family == AF_INET) {
        const sockaddr_in& v4 = reinterpret_cast<const sockaddr_in&>(a);
        if (inet_ntop(AF_INET, &v4.sin_addr, out, G_ADDR_TEXT_SIZE) == nullptr) return unknown(out);
        return uint32_t(strlen(out));
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (is_v4_mapped(v6.sin6_addr)) {
            // The IPv4 address is the last four of the sixteen bytes, already in network order as
            // inet_ntop expects.
            if (inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, out, G_ADDR_TEXT_SIZE) == nullptr) return unknown(out);
            return uint32_t(strlen(out));
        }
        const uint32_t n = format_v6(v6, out, G_ADDR_TEXT_SIZE);
        return n == 0 ? unknown(out) : clamp(int(n), G_ADDR_TEXT_SIZE);
    }
    return unknown(out);
}

uint32_t addr_format(const sockaddr_storage& a, char out[G_ADDR_TEXT_SIZE]) {
    char host[G_ADDR_TEXT_SIZE];
    if (a.ss_family == AF_INET) {
        addr_format_host(a, host);
        const unsigned port = ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
        return clamp(snprintf(out, G_ADDR_TEXT_SIZE, "%s:%u", host, port), G_ADDR_TEXT_SIZE);
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        addr_format_host(a, host);
        const unsigned port = ntohs(v6.sin6_port);
        // Brackets keep the colons of an IPv6 address apart from the port's; a mapped address was
        // written in dotted form and needs none.
        const char* shape = is_v4_mapped(v6.sin6_addr) ? "%s:%u" : "[%s]:%u";
        return clamp(snprintf(out, G_ADDR_TEXT_SIZE, shape, host, port), G_ADDR_TEXT_SIZE);
    }
    return unknown(out);
}

int addr_parse(const char* text, uint16_t port, sockaddr_storage& out) {
    // Also clears the fields that are not set below, such as the flow information and the scope of
    // an address without one.
    memset(&out, 0, sizeof(out));
    if (text == nullptr) return -EINVAL;
    uint64_t n = strlen(text);
    bool bracketed = false;
    // The length test keeps a lone "[" from reading before the text. "[]" passes here with n = 0
    // and is refused below.
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        bracketed = true;
        ++text;
        n -= 2;
    }
    // The longest literal with a scope still fits; anything longer is none.
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
    if (n == 0 || n >= sizeof(host)) return -EINVAL;
    memcpy(host, text, n);
    host[n] = 0;

    if (!bracketed && strchr(host, ':') == nullptr) {
        sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(out);
        if (inet_pton(AF_INET, host, &v4.sin_addr) != 1) {
            memset(&out, 0, sizeof(out));
            return -EINVAL;
        }
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return 0;
    }

    sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(out);
    char* scope = strchr(host, '%');
    // inet_pton takes no scope, so the text is cut in two: "fe80::1%eth0" becomes "fe80::1" and
    // "eth0". A "%" with nothing behind it is an error.
    if (scope != nullptr) *scope++ = 0;
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) != 1 || (scope != nullptr && *scope == 0)) {
        memset(&out, 0, sizeof(out));
        return -EINVAL;
    }
    if (scope != nullptr) {
        char* end = nullptr;
        const unsigned long number = strtoul(scope, &end, 10);
        // strtoul would also accept leading blanks or a sign, hence the test for a first digit. A
        // name such as "3lan" stops the conversion early, leaves *end non-zero and is looked up as
        // an interface.
        if (*scope >= '0' && *scope <= '9' && *end == 0 && number <= 0xFFFFFFFFul) {
            v6.sin6_scope_id = uint32_t(number);
        } else {
            v6.sin6_scope_id = if_nametoindex(scope);
            // Index 0 means there is no such interface. The separate code tells this from
            // malformed text.
            if (v6.sin6_scope_id == 0) {
                memset(&out, 0, sizeof(out));
                return -ENODEV;
            }
        }
    }
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return 0;
}

socklen_t addr_length(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (a.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

bool addr_split_authority(const char* p, uint64_t n, const char*& host, uint64_t& host_n, uint32_t& port,
                          bool& has_port) {
    host = p;
    host_n = 0;
    port = 0;
    has_port = false;
    if (p == nullptr || n == 0) return false;
    uint64_t rest = 0;  // where ":port" starts, or n
    if (p[0] == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', n));
        if (close == nullptr) return false;
        host = p + 1;
        host_n = uint64_t(close - p) - 1;
        // For "[::1]:80", n is 8 and the bracket closes at 4, so host_n is 3, rest is 5 and two
        // digits follow. rest equal to n means no port.
        rest = uint64_t(close - p) + 1;
        if (rest < n && p[rest] != ':') return false;
    } else {
        uint64_t colons = 0;
        for (uint64_t i = 0; i < n; ++i) colons += p[i] == ':';
        rest = n;
        // Exactly one colon separates a port: "host:8080" gives rest 4 and four digits. "::1" has
        // more, so the whole text stays the host.
        if (colons == 1) rest = uint64_t(static_cast<const char*>(memchr(p, ':', n)) - p);
        host_n = rest;
    }
    if (host_n == 0) return false;
    if (rest >= n) return true;
    const uint64_t digits = n - rest - 1;
    // Refuses "host:" and, with at most five digits, keeps port at or below 99999, so the sum
    // cannot overflow.
    if (digits == 0 || digits > 5) return false;
    for (uint64_t k = rest + 1; k < n; ++k) {
        if (p[k] < '0' || p[k] > '9') return false;
        port = port * 10 + uint32_t(p[k] - '0');
    }
    // The outputs count only when the result is true: "host:70000" leaves port at 70000 and
    // has_port set, yet returns false.
    has_port = true;
    return port <= 65535;
}

namespace {

// An IP literal host as an IPv6 address (IPv4 as mapped), scope ignored.
bool host_address(const char* host, uint64_t n, in6_addr& out) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
    if (n >= sizeof(text)) return false;
    memcpy(text, host, n);
    text[n] = 0;
    sockaddr_storage a;
    if (addr_parse(text, 0, a) != 0) {
        // An unknown interface does not make it another host.
        char* scope = strchr(text, '%');
        // Only an IPv6 literal carries a scope. "fe80::1%nope" is cut to "fe80::1" and parsed once
        // more.
        if (scope == nullptr || strchr(text, ':') == nullptr) return false;
        *scope = 0;
        if (addr_parse(text, 0, a) != 0) return false;
    }
    if (a.ss_family == AF_INET6) {
        out = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        return true;
    }
    memset(&out, 0, sizeof(out));
    out.s6_addr[10] = 0xFF;
    out.s6_addr[11] = 0xFF;
    memcpy(out.s6_addr + 12, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    return true;
}

}  // namespace

bool addr_same_host(const char* a, uint64_t a_n, const char* b, uint64_t b_n) {
    const char *ha, *hb;
    uint64_t ha_n, hb_n;
    uint32_t port;
    bool has_port;
    if (!addr_split_authority(a, a_n, ha, ha_n, port, has_port) ||
        !addr_split_authority(b, b_n, hb, hb_n, port, has_port))
        return false;
    // Brackets hold an IPv6 literal and nothing else.
    if ((a[0] == '[' && memchr(ha, ':', ha_n) == nullptr) || (b[0] == '[' && memchr(hb, ':', hb_n) == nullptr))
        return false;
    in6_addr x, y;
    const bool x_ip = host_address(ha, ha_n, x);
    const bool y_ip = host_address(hb, hb_n, y);
    if (x_ip && y_ip) return memcmp(&x, &y, sizeof(x)) == 0;
    if (x_ip || y_ip) return false;
    return ha_n == hb_n && strncasecmp(ha, hb, ha_n) == 0;
}
