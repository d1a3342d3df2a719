// The /status record of the whole bridge, gathered from what every part
// of it counts.
#include "bridge/shared.h"
#include "runtime/deadline.h"

// A connection's status record keeps its login in a peer text's room.
static_assert(G_AUTH_NAME_MAX < G_ADDR_TEXT_SIZE, "a user name fits the peer's room");

#ifndef TARVELIN_VERSION
#define TARVELIN_VERSION ""
#endif

// The record only points at the arrays below, which live on this stack, so status_format must turn
// it into text before the return. The counters are read one after another while the threads run,
// so they need not belong to one instant.
int status_collect(const G_SHARED& sh, char* out, uint64_t room) {
    G_STATUS st{};
    st.version = TARVELIN_VERSION;
    st.com.path = sh.com.path;
    st.com.b_serial = sh.com.serial();
    st.com.line = sh.com.line.now();
    st.com.b_open = !sh.com.gone();
    const int64_t up_ms = monotonic_ms() - sh.started_ms;
    // Whole seconds, cut down: 90500 ms gives 90. The test comes before the cast, as a negative
    // difference would turn into a huge unsigned number.
    st.uptime_s = up_ms > 0 ? uint64_t(up_ms) / 1000 : 0;
    st.bytes_from_com = sh.com.bytes_from_com();
    st.bytes_to_com = sh.com.bytes_to_com();
    st.cut_behind = sh.fan.cut_count();
    st.b_pack = sh.com.pack.b_on;
    st.frames = sh.com.frames();
    st.bad_crc = sh.com.bad_crcs();
    // Set at start-up only for a listening bridge with a Modbus port; otherwise these fields keep
    // the zeros of st{}.
    if (sh.gateway != nullptr) {
        st.b_modbus = true;
        st.mb_requests = sh.gateway->requests();
        st.mb_replies = sh.gateway->replies();
        st.mb_timeouts = sh.gateway->timeouts();
        st.mb_exceptions = sh.gateway->exceptions();
    }
    // Declared outside the condition because st.masters still points here when status_format runs.
    G_STATUS_MASTER masters[G_MODBUS_GATEWAY::MASTERS_MAX];
    char master_peers[G_MODBUS_GATEWAY::MASTERS_MAX][G_ADDR_TEXT_SIZE];
    char master_users[G_MODBUS_GATEWAY::MASTERS_MAX][G_ADDR_TEXT_SIZE];
    if (sh.gateway != nullptr) {
        st.master_count = sh.gateway->masters_now(masters, master_peers, master_users);
        st.masters = masters;
    }
    G_STATUS_MQTT mqtt{};
    if (sh.mqtt.configured()) {
        // Indexed by state(), so the order must follow its values, and a new state needs its text
        // here.
        static const char* const states[] = {"off", "connecting", "connected", "away"};
        mqtt.broker = sh.mqtt.broker();
        mqtt.state = states[sh.mqtt.state()];
        mqtt.published = sh.mqtt.published_bytes();
        mqtt.not_published = sh.mqtt.dropped_bytes();
        mqtt.received = sh.mqtt.received_bytes();
        mqtt.refused = sh.mqtt.refused_bytes();
        st.mqtt = &mqtt;
    }

    G_STATUS_CLIENT clients[G_STATUS_CLIENTS_MAX];
    char peers[G_STATUS_CLIENTS_MAX][G_ADDR_TEXT_SIZE];
    char users[G_STATUS_CLIENTS_MAX][G_ADDR_TEXT_SIZE];
    uint32_t n = 0;
    // Live slots are packed together: with only slots 0 and 2 live, clients[1] has slot 2 and n
    // ends at 2.
    for (uint32_t slot = 0; slot < G_STATUS_CLIENTS_MAX; ++slot) {
        const G_CLIENT_STATUS* cs = sh.clients[slot];
        if (cs == nullptr || !cs->live()) continue;
        G_STATUS_CLIENT& c = clients[n];
        // One that began anew meanwhile is read once more; a third change
        // within one read is a connection too short-lived to show.
        bool b_read = false;
        for (int tries = 0; tries < 3 && !b_read; ++tries) b_read = cs->read(c, peers[n], users[n]);
        // n stays as it is, so the next live slot reuses this entry.
        if (!b_read) continue;
        c.slot = slot;
        // The write right goes by slot number, not by the place n in the list.
        c.b_rw = sh.write_right.may_write(slot);
        ++n;
    }
    st.clients = clients;
    st.client_count = n;
    return status_format(st, out, room);
}
