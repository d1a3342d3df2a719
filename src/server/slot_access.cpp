// A slot's side of the access checks (access/access.h): it hands them its
// connection and sends or waits as they decide.
#include <poll.h>

#include "http/http_request.h"
#include "runtime/deadline.h"
#include "server/slot.h"

G_ACCESS_SLOT G_SO_TASK::access_slot() const {
    return G_ACCESS_SLOT{*cfg, sh->auth, sh->b_print_was_active, &sh->stop.flag(), id};
}

int G_SO_TASK::take_certificate() { return access_take_certificate(access_slot(), tls, peer_id); }

int G_SO_TASK::check_login(uint64_t request_n, const timespec& deadline) {
    G_HTTP_REQUEST parsed;
    const bool b_parsed = http_parse_request(page, request_n, parsed) == HTTP_PARSE_DONE;
    const G_ACCESS_REQUEST req{page, request_n, b_parsed ? parsed.host.p : nullptr, b_parsed ? parsed.host.n : 0,
                               b_parsed && parsed.method.is("HEAD")};
    G_ACCESS_REPLY reply;
    const int r = access_check_login(access_slot(), tls, req, peer_id, reply);
    if (r != 0) return r;
    // The stop token cuts the wait short when the service ends.
    for (int64_t left = reply.not_before_ms - monotonic_ms(); left > 0 && b_run && !sh->stop.requested();
         left = reply.not_before_ms - monotonic_ms()) {
        pollfd f = {sh->stop.fd(), POLLIN, 0};
        poll(&f, 1, int(left));
    }
    if (reply.n > 0) send_whole(tls, reply.text, reply.n, deadline);
    return 0;
}

// The last step of classification, for a connection to serve; a refused
// one is done (its line printed).
G_CLASSIFY_E G_SO_TASK::admit(G_CLASSIFY_E r) {
    if (r != CLASSIFY_SERVE) return r;
    return access_admit(access_slot(), b_datagram_server, peer_id) ? CLASSIFY_SERVE : CLASSIFY_DONE;
}
