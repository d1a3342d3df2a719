// What /status shows of a server or client connection, as its slot
// publishes it: the kind follows the codec and the transport.
#pragma once

#include "bridge/shared.h"
#include "observe/status.h"
#include "server/codec.h"

// The kind /status names: by codec, TLS or not; a UDP client is UDP
// whatever its codec.
G_STATUS_CLIENT_KIND_E status_kind(G_CODEC_KIND_E codec, bool b_secure, bool b_datagram);

// Shown from the first data phase of a connection on (a late
// classification serves it again: same peer, same since, its new kind);
// the slot ends it. Pages are told the list changed.
void status_publish(G_CLIENT_STATUS& status, G_SHARED& shared, int so, G_STATUS_CLIENT_KIND_E kind, const char* user,
                    const char* page_mark);
