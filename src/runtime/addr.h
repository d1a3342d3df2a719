// IPv4 and IPv6 addresses as the console shows them and as -s and the
// client role's address give them. Literals only: no name is resolved.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

// Room for the longest text addr_format writes, NUL included:
// "[" 45-character IPv6 "%" scope of 15 "]:" 5-digit port.
constexpr uint32_t G_ADDR_TEXT_SIZE = 72;

// "1.2.3.4:5678" for IPv4, "[2001:db8::1]:5678" for IPv6 (with "%eth0"
// behind a link-local address's scope), and an IPv4-mapped IPv6 address
// ("::ffff:1.2.3.4", how a dual-stack socket reports an IPv4 peer) as plain
// IPv4. Returns the length; "?" and 1 for another family.
uint32_t addr_format(const sockaddr_storage& a, char out[G_ADDR_TEXT_SIZE]);

// The address alone, without port or brackets ("1.2.3.4", "::1").
uint32_t addr_format_host(const sockaddr_storage& a, char out[G_ADDR_TEXT_SIZE]);

// An IPv4 literal in dotted form ("192.0.2.1", exactly four decimal parts)
// or an IPv6 literal, bare or in brackets ("::1", "[::1]"), an IPv6 one
// with an optional "%scope" (interface name or number), into out with
// port (host order) set. 0, or -EINVAL for anything else (empty text
// too), with out zeroed.
int addr_parse(const char* text, uint16_t port, sockaddr_storage& out);

// The length to give bind, connect and sendto for a's family (0 for
// another family).
socklen_t addr_length(const sockaddr_storage& a);

// The host of an authority, as in a Host header or an origin: "host",
// "host:port", "[v6]" or "[v6]:port", and a bare IPv6 literal ("::1", more
// than one colon: no port). host is the part without brackets and port.
// False when malformed (empty host, unclosed bracket, a port that is not
// 1 to 5 digits up to 65535).
bool addr_split_authority(const char* p, uint64_t n, const char*& host, uint64_t& host_n, uint32_t& port,
                          bool& has_port);

// The two authorities name the same host, ports aside: "[::1]:8080" and
// "::1" do, as do "[0:0::1]" and "[::1]", and "::ffff:127.0.0.1" and
// "127.0.0.1". IP literals are compared as addresses, names as text
// without regard to case. False when either is malformed.
bool addr_same_host(const char* a, uint64_t a_n, const char* b, uint64_t b_n);
