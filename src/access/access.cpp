// Who may connect: the --auth users file, HTTP Basic logins, client
// certificates (--client-ca) and what becomes of a client that is neither
// (--plain). Classification fills the slot's G_PEER_ID; the data phase
// reads it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "bridge/g_socket.h"
#include "runtime/deadline.h"
#include "tls/tls.h"
#include "websocket/http_request.h"

namespace {

// A failed login's answer waits this long: guessing costs time.
constexpr int FAILED_LOGIN_MS = 1000;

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

int G_SOCKET::start_access() {
    // Logins and certificates are asked of the clients of a server.
    if (!settings.b_listen) return 0;
    const char* ca = settings.client_ca_file;
    if (ca != nullptr) {
        if (g_tls_t::set_client_ca(ca) != 0) {
            wprintf(L"!! --client-ca %s: no CA certificate could be read from it\n\n", ca);
            return -1;
        }
        if (!g_tls_t::server_valid) {
            wprintf(L"!! --client-ca without TLS (no usable brantlow.pem): no client can present a certificate\n\n");
        }
    }
    const char* file = settings.auth_file;
    if (file != nullptr) {
        G_AUTH_ERROR error;
        if (shared.auth.load(file, error) != 0) {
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

int reload_auth(G_SHARED& shared, const G_SETTINGS& settings) {
    const char* file = settings.auth_file;
    if (file == nullptr || !settings.b_listen) return 0;
    G_AUTH_ERROR error;
    const int r = shared.auth.load(file, error);
    shared.b_print_was_active = false;
    if (r == 0) {
        wprintf(L"\n:: --auth %s read again\n", file);
    } else {
        char text[512];
        auth_error_text(error, file, text, sizeof(text));
        wprintf(L"\n!! --auth %s: the users read before stay in force\n", text);
    }
    return r;
}

bool G_SO_TASK::access_required() const {
    return cfg->b_listen && !b_datagram_server && (cfg->auth_file != nullptr || cfg->client_ca_file != nullptr);
}

// A TLS connection under --client-ca: the handshake verified the chain, the
// CN names the user. 0, or -1 when it names nobody this server knows (the
// connection is closed).
int G_SO_TASK::take_certificate() {
    if (cfg->client_ca_file == nullptr || peer_id.b_authenticated || tls.get_status() != 0) return 0;
    char cn[G_AUTH_NAME_MAX + 1];
    const int n = tls.peer_common_name(cn, sizeof(cn));
    sh->b_print_was_active = false;
    if (n <= 0) {
        wprintf(L"\n!! server_%02u  refused: the client certificate names no user\n", id);
        return -1;
    }
    G_ROLE_E role = ROLE_RW;
    if (sh->auth.loaded()) {
        role = sh->auth.role_of(cn, uint64_t(n));
        if (role == ROLE_NONE) {
            wprintf(L"\n!! server_%02u  refused: %s of the client certificate is no user of --auth\n", id,
                    shown_text(cn).text);
            return -1;
        }
    }
    peer_id.role = role;
    copy_name(peer_id.name, cn);
    peer_id.b_authenticated = true;
    return 0;
}

// A whole HTTP request in page[0..request_n) under --auth or
// --client-ca. 1: it may be answered (peer_id holds the login); 0: it was
// answered here (401) or refused, and the connection is done.
int G_SO_TASK::check_login(uint64_t request_n, const timespec& deadline) {
    if (!access_required()) return 1;
    if (!sh->auth.loaded()) {
        // Certificates only: a browser without one is a plain client.
        if (peer_id.b_authenticated || cfg->plain != G_PLAIN_REFUSE) return 1;
        sh->b_print_was_active = false;
        wprintf(L"\n!! server_%02u  refused: not authenticated\n", id);
        return 0;
    }
    // Every failure is answered this long after the request was whole,
    // however long its hashing took or waited: the time tells nothing. One
    // millisecond more: the clock's count may be most of one behind.
    const int64_t until = monotonic_ms() + FAILED_LOGIN_MS + 1;
    const char* value = nullptr;
    uint64_t value_n = 0;
    const int found = auth_find_authorization(page, request_n, value, value_n);
    G_AUTH_CHECK check{};
    check.result = AUTH_NONE;
    const bool plain_refused = tls.get_status() != 0 && g_tls_t::server_valid && !cfg->b_plain_login;
    if (found == 1 && !plain_refused) {
        check = sh->auth.check_basic(value, value_n, peer_of(tls.so), &sh->stop.flag());
    } else if (found < 0) {
        check.result = AUTH_MALFORMED;  // several Authorization headers
    }
    // Where TLS is offered a password goes over it: a plain request is
    // shown the way there instead of being asked for one.
    if (plain_refused) {
        if (found != 0) {
            sh->b_print_was_active = false;
            wprintf(L"\n!! server_%02u  refused: a login over plain HTTP, where https:// is offered\n", id);
        }
        G_HTTP_REQUEST r;
        const bool parsed = http_parse_request(page, request_n, r) == HTTP_PARSE_DONE;
        char reply[2048];
        const bool head = parsed && r.method.is("HEAD");
        const uint32_t n =
            auth_reply_https(reply, sizeof(reply), parsed ? r.host.p : nullptr, parsed ? r.host.n : 0, head);
        if (n > 0) send_whole(tls, reply, n, deadline);
        return 0;
    }
    if (check.result == AUTH_OK) {
        peer_id.role = check.role;
        copy_name(peer_id.name, check.name);
        peer_id.b_authenticated = true;
        return 1;
    }
    if (check.result != AUTH_NONE) {
        sh->b_print_was_active = false;
        wprintf(L"\n!! server_%02u  authentication failed for %s\n", id, shown_text(check.name).text);
        // The stop token cuts the wait short when the service ends.
        for (int64_t left = until - monotonic_ms(); left > 0 && b_run && !sh->stop.requested();
             left = until - monotonic_ms()) {
            pollfd f = {sh->stop.fd(), POLLIN, 0};
            poll(&f, 1, int(left));
        }
    }
    char reply[512];
    const bool head_only = request_n >= 5 && memcmp(page, "HEAD ", 5) == 0;
    const uint32_t n = auth_reply_401(reply, sizeof(reply), head_only);
    if (n > 0) send_whole(tls, reply, n, deadline);
    return 0;
}

// The last step of classification: a connection to serve (r 1) that
// authenticated neither over HTTP nor with a certificate is what --plain
// makes it. Returns r, or 0 when it is refused.
int G_SO_TASK::admit(int r) {
    if (r != 1 || !access_required() || peer_id.b_authenticated) return r;
    switch (cfg->plain) {
    case G_PLAIN_RO: peer_id.role = ROLE_RO; return 1;
    case G_PLAIN_RW: peer_id.role = ROLE_RW; return 1;
    case G_PLAIN_REFUSE: break;
    }
    sh->b_print_was_active = false;
    // Such a client has no login to give: say what would let it in.
    wprintf(
        L"\n!! server_%02u  refused: not authenticated (raw and telnet clients need --plain, or a client "
        L"certificate with --client-ca)\n",
        id);
    return 0;
}
