// Who may connect to a server: the --auth users, HTTP Basic logins, client
// certificates (--client-ca) and what becomes of a client that is neither
// (--plain). A slot's classification calls these and does the sending and
// waiting; they decide and print the refusals.
#pragma once

#include <atomic>
#include <cstdint>

#include "access/auth.h"
#include "core/settings.h"

class g_tls_t;

// Who a server connection is, as classification found it; the data phase
// reads it (a viewer's bytes are its to drop). Reset at every accept.
struct G_PEER_ID {
    G_ROLE_E role = ROLE_RW;              // ROLE_RO: a viewer
    char name[G_AUTH_NAME_MAX + 1] = {};  // the login or certificate CN; empty when none
    bool b_authenticated = false;         // over HTTP Basic or a client certificate
};

// What the checks of one slot use besides its connection.
struct G_ACCESS_SLOT {
    const G_SETTINGS& cfg;
    G_AUTH& auth;
    std::atomic<bool>& b_line_open;  // a SYN line is open: a refusal starts a line of its own
    const std::atomic<bool>* stop;   // set when the service ends (cuts a hash wait short)
    uint32_t id;                     // slot number in the lines
};

// An answer a check leaves for the slot to send, not before not_before_ms
// (monotonic; 0: at once).
struct G_ACCESS_REPLY {
    char text[2048];
    uint32_t n = 0;
    int64_t not_before_ms = 0;
};

// At start: the CA (--client-ca) and the users file (--auth) of a server
// read, with their warnings. 0, or -1 after the line that stops the start.
int access_start(const G_SETTINGS& cfg, G_AUTH& auth);
// SIGHUP: the --auth file read again, with its line; the users in force
// stay when it cannot be read. 0 or the load's -errno; 0 at once without
// --auth or outside the server role.
int access_reload(const G_SETTINGS& cfg, G_AUTH& auth, std::atomic<bool>& b_line_open);

// A server connection under --auth or --client-ca (not the UDP server's).
bool access_required(const G_SETTINGS& cfg, bool b_datagram_server);
// A TLS connection under --client-ca: the handshake verified the chain, the
// CN names the user. 0, or -1 when it names nobody this server knows (the
// connection is to be closed).
int access_take_certificate(const G_ACCESS_SLOT& a, g_tls_t& tls, G_PEER_ID& peer);
// A whole HTTP request as the slot read it: its bytes, and from its parse
// the Host (null when it did not parse) and whether it is a HEAD.
struct G_ACCESS_REQUEST {
    const char* p;
    uint64_t n;
    const char* host;
    uint64_t host_n;
    bool b_head;
};
// A request under --auth or --client-ca (or neither: 1 at once). 1: it may
// be answered (peer holds the login); 0: it is refused or answered with
// `reply`, and the connection is done.
int access_check_login(const G_ACCESS_SLOT& a, g_tls_t& tls, const G_ACCESS_REQUEST& req, G_PEER_ID& peer,
                       G_ACCESS_REPLY& reply);
// The last step of classification, for a connection it would serve: one
// that authenticated neither over HTTP nor with a certificate is what
// --plain makes it. False when it is refused.
bool access_admit(const G_ACCESS_SLOT& a, bool b_datagram_server, G_PEER_ID& peer);
