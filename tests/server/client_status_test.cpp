// The kind /status names for a connection, by its codec and transport.
#include <gtest/gtest.h>

#include "server/client_status.h"

namespace {

TEST(ClientStatus, KindByCodecAndTransport) {
    struct {
        G_CODEC_KIND_E codec;
        bool b_secure, b_datagram;
        G_STATUS_CLIENT_KIND_E kind;
    } const cases[] = {
        {CODEC_RAW, false, false, STATUS_CLIENT_RAW},
        {CODEC_RAW, true, false, STATUS_CLIENT_TLS},
        {CODEC_WS, false, false, STATUS_CLIENT_WS},
        {CODEC_WS, true, false, STATUS_CLIENT_WSS},
        {CODEC_TELNET, false, false, STATUS_CLIENT_TELNET},
        {CODEC_TELNET, true, false, STATUS_CLIENT_TELNETS},
        // A UDP client is UDP whatever it carries.
        {CODEC_RAW, false, true, STATUS_CLIENT_UDP},
        {CODEC_WS, true, true, STATUS_CLIENT_UDP},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_kind(c.codec, c.b_secure, c.b_datagram), c.kind)
            << int(c.codec) << " secure " << c.b_secure << " datagram " << c.b_datagram;
    }
}

}  // namespace
