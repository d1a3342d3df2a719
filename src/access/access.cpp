#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "access/access.h"

#include "runtime/deadline.h"
#include "tls/tls.h"

namespace {

// A failed login's answer waits this long at least: guessing costs time.
constexpr int64_t FAILED_LOGIN_MS = 1000;

// When a failure is answered: one step after the request was whole, a step
// being twice the dearest hashing seen (so that a hashing a little slower
// than before still ends inside it), and a whole step more for each one
// the check ran past (waiting for its turn). What the hashing took, or
// against which user, never shows in the time.
int64_t failure_answer_ms(int64_t arrived, int64_t now, uint64_t slowest_hash_ms) {
    int64_t step = int64_t(slowest_hash_ms) * 2;
    if (step < FAILED_LOGIN_MS) step = FAILED_LOGIN_MS;
    // One millisecond more: the clock's count may be most of one behind.
    ++step;
    const int64_t steps = now < arrived ? 1 : (now - arrived) / step + 1;
    return arrived + steps * step;
}

// Printable ASCII only: a byte wprintf cannot convert would lose the line.
struct shown_text {
    char text[G_AUTH_NAME_MAX + 1];
    explicit shown_text(const char* p) {
        uint32_t k = 0;
        for (; p[k] != 0 && k < G_AUTH_NAME_MAX; ++k) {
            const unsigned char c = static_cast<unsigned char>(p[k]);
            text[k] = c >= 0x20 && c < 0x7F ? char(c) : '?';
        }
        text[k] = 0;
    }
};

// The peer of a connection as the hashing turns tell peers apart.
G_AUTH_PEER peer_of(int so) {
    G_AUTH_PEER peer;
    sockaddr_storage a{};
    socklen_t size = sizeof(a);
    if (getpeername(so, reinterpret_cast<sockaddr*>(&a), &size) != 0) return peer;
    if (a.ss_family == AF_INET6) {
        memcpy(peer.addr, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
    } else if (a.ss_family == AF_INET) {
        peer.addr[10] = 0xFF;
        peer.addr[11] = 0xFF;
        memcpy(peer.addr + 12, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    }
    return peer;
}

void copy_name(char (&to)[G_AUTH_NAME_MAX + 1], const char* from) {
    const size_t n = strnlen(from, G_AUTH_NAME_MAX);
    memcpy(to, from, n);
    to[n] = 0;
}

}  // namespace

int access_start(const G_SETTINGS& cfg, G_AUTH& auth) {
    // Logins and certificates are asked of the clients of a server.
    if (!cfg.b_listen) return 0;
    const char* ca = cfg.client_ca_file;
    if (ca != nullptr) {
        if (g_tls_t::set_client_ca(ca) != 0) {
            wprintf(L"!! --client-ca %s: no CA certificate could be read from it\n\n", ca);
            return -1;
        }
        if (!g_tls_t::server_valid) {
            wprintf(L"!! --client-ca without TLS (no usable brantlow.pem): no client can present a certificate\n\n");
        }
    }
    const char* file = cfg.auth_file;
    if (file != nullptr) {
        G_AUTH_ERROR error;
        if (auth.load(file, error) != 0) {
            char text[512];
            auth_error_text(error, file, text, sizeof(text));
            wprintf(L"!! --auth %s\n\n", text);
            return -1;
        }
        if (!g_tls_t::server_valid) {
            wprintf(L"!! --auth without TLS (no usable brantlow.pem): passwords cross the network in clear\n\n");
        }
    }
    return 0;
}

int access_reload(const G_SETTINGS& cfg, G_AUTH& auth, std::atomic<bool>& b_line_open) {
    const char* file = cfg.auth_file;
    if (file == nullptr || !cfg.b_listen) return 0;
    G_AUTH_ERROR error;
    const int r = auth.load(file, error);
    b_line_open = false;
    if (r == 0) {
        wprintf(L"\n:: --auth %s read again\n", file);
    } else {
        char text[512];
        auth_error_text(error, file, text, sizeof(text));
        wprintf(L"\n!! --auth %s: the users read before stay in force\n", text);
    }
    return r;
}

bool access_required(const G_SETTINGS& cfg, bool b_datagram_server) {
    return cfg.b_listen && !b_datagram_server && (cfg.auth_file != nullptr || cfg.client_ca_file != nullptr);
}

int access_take_certificate(const G_ACCESS_SLOT& a, g_tls_t& tls, G_PEER_ID& peer) {
    if (a.cfg.client_ca_file == nullptr || peer.b_authenticated || tls.get_status() != 0) return 0;
    char cn[G_AUTH_NAME_MAX + 1];
    const int n = tls.peer_common_name(cn, sizeof(cn));
    a.b_line_open = false;
    if (n <= 0) {
        wprintf(L"\n!! server_%02u  refused: the client certificate names no user\n", a.id);
        return -1;
    }
    G_ROLE_E role = ROLE_RW;
    if (a.auth.loaded()) {
        role = a.auth.role_of(cn, uint64_t(n));
        if (role == ROLE_NONE) {
            wprintf(L"\n!! server_%02u  refused: %s of the client certificate is no user of --auth\n", a.id,
                    shown_text(cn).text);
            return -1;
        }
    }
    peer.role = role;
    copy_name(peer.name, cn);
    peer.b_authenticated = true;
    return 0;
}

int access_check_login(const G_ACCESS_SLOT& a, g_tls_t& tls, const G_ACCESS_REQUEST& req, G_PEER_ID& peer,
                       G_ACCESS_REPLY& reply) {
    reply.n = 0;
    reply.not_before_ms = 0;
    if (!access_required(a.cfg, false)) return 1;
    if (!a.auth.loaded()) {
        // Certificates only: a browser without one is a plain client.
        if (peer.b_authenticated || a.cfg.plain != G_PLAIN_REFUSE) return 1;
        a.b_line_open = false;
        wprintf(L"\n!! server_%02u  refused: not authenticated\n", a.id);
        return 0;
    }
    // Every failure is answered at a fixed time after the request was
    // whole, however long its hashing took or waited: the time tells nothing.
    const int64_t arrived = monotonic_ms();
    // The step as it was before this check: a hashing slowed by a busy
    // moment then lands on the same grid as the others, not on one of its own.
    const uint64_t slowest_ms = a.auth.slowest_hash_ms();
    const char* value = nullptr;
    uint64_t value_n = 0;
    const int found = auth_find_authorization(req.p, req.n, value, value_n);
    G_AUTH_CHECK check{};
    check.result = AUTH_NONE;
    const bool plain_refused = tls.get_status() != 0 && g_tls_t::server_valid && !a.cfg.b_plain_login;
    if (found == 1 && !plain_refused) {
        check = a.auth.check_basic(value, value_n, peer_of(tls.so), a.stop);
    } else if (found < 0) {
        check.result = AUTH_MALFORMED;  // several Authorization headers
    }
    // Where TLS is offered a password goes over it: a plain request is
    // shown the way there instead of being asked for one.
    if (plain_refused) {
        if (found != 0) {
            a.b_line_open = false;
            wprintf(L"\n!! server_%02u  refused: a login over plain HTTP, where https:// is offered\n", a.id);
        }
        reply.n = auth_reply_https(reply.text, sizeof(reply.text), req.host, req.host_n, req.b_head);
        return 0;
    }
    if (check.result == AUTH_OK) {
        peer.role = check.role;
        copy_name(peer.name, check.name);
        peer.b_authenticated = true;
        return 1;
    }
    if (check.result != AUTH_NONE) {
        a.b_line_open = false;
        wprintf(L"\n!! server_%02u  authentication failed for %s\n", a.id, shown_text(check.name).text);
        reply.not_before_ms = failure_answer_ms(arrived, monotonic_ms(), slowest_ms);
    }
    const bool head_only = req.n >= 5 && memcmp(req.p, "HEAD ", 5) == 0;
    reply.n = auth_reply_401(reply.text, sizeof(reply.text), head_only);
    return 0;
}

bool access_admit(const G_ACCESS_SLOT& a, bool b_datagram_server, G_PEER_ID& peer) {
    if (!access_required(a.cfg, b_datagram_server) || peer.b_authenticated) return true;
    switch (a.cfg.plain) {
    case G_PLAIN_RO: peer.role = ROLE_RO; return true;
    case G_PLAIN_RW: peer.role = ROLE_RW; return true;
    case G_PLAIN_REFUSE: break;
    }
    a.b_line_open = false;
    // Such a client has no login to give: say what would let it in.
    wprintf(
        L"\n!! server_%02u  refused: not authenticated (raw and telnet clients need --plain, or a client "
        L"certificate with --client-ca)\n",
        a.id);
    return false;
}
