/*
 * Names a connection's kind and publishes its status entry: the first call fills in the whole
 * entry, a later one on a live entry changes the kind alone.
 */
#include "server/client_status.h"

#include <sys/socket.h>

G_STATUS_CLIENT_KIND_E status_kind(G_CODEC_KIND_E codec, bool b_secure, bool b_datagram) {
    if (b_datagram) return STATUS_CLIENT_UDP;
    switch (codec) {
    case CODEC_WS: return b_secure ? STATUS_CLIENT_WSS : STATUS_CLIENT_WS;
    case CODEC_TELNET: return b_secure ? STATUS_CLIENT_TELNETS : STATUS_CLIENT_TELNET;
    case CODEC_RAW: break;
    }
    return b_secure ? STATUS_CLIENT_TLS : STATUS_CLIENT_RAW;
}

void status_publish(G_CLIENT_STATUS& status, G_SHARED& shared, int so, G_STATUS_CLIENT_KIND_E kind, const char* user,
                    const char* page_mark) {
    shared.clients_gen.fetch_add(1);
    if (status.live()) {
        status.set_kind(kind);
        return;
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    // Without a peer address the entry still goes live, its family AF_UNSPEC.
    if (getpeername(so, reinterpret_cast<sockaddr*>(&peer), &size) != 0) peer.ss_family = AF_UNSPEC;
    status.begin(peer, kind, user, page_mark);
    // Set last, once begin() has filled the entry.
    status.set_live(true);
}
