/*
 * Turns a G_STATUS snapshot into one JSON object. status_format checks the text lengths, the
 * counts and the array pointers first and writes only afterwards, so a status refused with -EINVAL
 * leaves out untouched. The writing is a single pass through one G_JSON_OUT, in the page's fixed
 * order: program and COM port, clients, then the frame, Modbus and MQTT parts as their flags or
 * pointer ask. No write is checked on the way; the closing done() supplies the result.
 */
#include "http/status_msg.h"

#include <errno.h>
#include <string.h>

#include "runtime/json_text.h"
#include "observe/session_log.h"

namespace {

// Indexed by the value of G_STATUS_CLIENT_KIND_E, so the order must follow that enum, and a new
// kind needs its name at the same position.
const char* const KIND_NAMES[] = {"RAW", "TLS", "WS", "WSS", "TELNET", "TELNETS", "UDP", "MODBUS", "MODBUSS"};

// strnlen looks at no more than max + 1 bytes, enough to tell a text that is too long: with max
// 16, 16 bytes pass and 17 fail. Null passes, as an absent text.
bool within(const char* s, uint32_t max) { return s == nullptr || strnlen(s, size_t(max) + 1) <= max; }

template <typename E, uint64_t N>
const char* name_in(const char* const (&names)[N], E v) {
    // A value past the table gets the first name instead of a read out of bounds; a negative one
    // becomes huge in the conversion and ends there too.
    return uint64_t(v) < N ? names[v] : names[0];
}

}  // namespace

const char* status_kind_name(G_STATUS_CLIENT_KIND_E kind) { return name_in(KIND_NAMES, kind); }

int status_format(const G_STATUS& status, char* out, uint64_t room) {
    // The count and the pointer are tested here so that the loop below can index clients without
    // further checks.
    if (!within(status.version, G_STATUS_VERSION_MAX) || !within(status.com.path, G_STATUS_PATH_MAX) ||
        status.client_count > G_STATUS_CLIENTS_MAX || (status.client_count > 0 && status.clients == nullptr) ||
        (status.mqtt != nullptr &&
         (!within(status.mqtt->broker, G_STATUS_BROKER_MAX) || !within(status.mqtt->state, 16))))
        return -EINVAL;
    for (uint32_t i = 0; i < status.client_count; ++i)
        if (!within(status.clients[i].peer, G_STATUS_PEER_MAX) || !within(status.clients[i].user, G_STATUS_PEER_MAX))
            return -EINVAL;
    // The masters are checked even when b_modbus is false and they would not be shown, so their
    // count and pointer must be valid in either case.
    if (status.master_count > G_STATUS_MASTERS_MAX || (status.master_count > 0 && status.masters == nullptr))
        return -EINVAL;
    for (uint32_t i = 0; i < status.master_count; ++i)
        if (!within(status.masters[i].client.peer, G_STATUS_PEER_MAX) ||
            !within(status.masters[i].client.user, G_STATUS_PEER_MAX))
            return -EINVAL;

    G_JSON_OUT w{out, room};
    const G_STATUS_COM& com = status.com;
    // Commas, colons and braces are part of the literals, so each optional piece brings its own
    // leading comma and leaving it out keeps the JSON well formed.
    w.raw("{\"version\":");
    w.text(status.version);
    w.raw(",\"com\":{\"path\":");
    w.text(com.path);
    w.raw(com.b_serial ? ",\"kind\":\"serial\"" : ",\"kind\":\"fifo\"");
    w.key_number(",\"settings\":{\"speed\":", com.line.baud);
    w.key_number(",\"data\":", com.line.data_bits);
    w.raw(",\"parity\":");
    w.text(g_line_name(G_PARITY_NAMES, com.line.parity));
    w.raw(",\"stop\":");
    w.text(g_line_name(G_STOP_NAMES, com.line.stop));
    w.raw(",\"flow\":");
    w.text(g_line_name(G_FLOW_NAMES, com.line.flow));
    // The first brace closes "settings", the last one closes "com".
    w.raw(com.b_open ? "},\"state\":\"open\"}" : "},\"state\":\"gone\"}");
    w.key_number(",\"uptime_s\":", status.uptime_s);
    w.key_number(",\"bytes_from_com\":", status.bytes_from_com);
    w.key_number(",\"bytes_to_com\":", status.bytes_to_com);
    w.raw(",\"clients\":[");
    for (uint32_t i = 0; i < status.client_count; ++i) {
        const G_STATUS_CLIENT& c = status.clients[i];
        if (i > 0) w.put(',');
        w.key_number("{\"slot\":", c.slot);
        w.raw(",\"kind\":");
        w.text(status_kind_name(c.kind));
        w.raw(",\"peer\":");
        w.text(c.peer);
        w.raw(c.b_rw ? ",\"role\":\"rw\"" : ",\"role\":\"ro\"");
        if (c.user != nullptr && c.user[0] != 0) {
            w.raw(",\"user\":");
            w.text(c.user);
        }
        char since[G_LOG_TIME_SIZE];
        // The returned length is the index of the terminator that text() needs, so it has to stay
        // below G_LOG_TIME_SIZE.
        since[log_format_time(c.since, since)] = 0;
        w.raw(",\"since\":");
        w.text(since);
        w.key_number(",\"bytes_in\":", c.bytes_in);
        w.key_number(",\"bytes_out\":", c.bytes_out);
        w.raw(c.b_suspended ? ",\"suspended\":true}" : ",\"suspended\":false}");
    }
    // The bracket that ends the client list travels in this key, so the list is closed for zero
    // clients as well.
    w.key_number("],\"cut_behind\":", status.cut_behind);
    if (status.b_pack) {
        w.key_number(",\"frames\":", status.frames);
        w.key_number(",\"bad_crc\":", status.bad_crc);
    }
    if (status.b_modbus) {
        w.key_number(",\"modbus\":{\"requests\":", status.mb_requests);
        w.key_number(",\"replies\":", status.mb_replies);
        w.key_number(",\"timeouts\":", status.mb_timeouts);
        w.key_number(",\"exceptions\":", status.mb_exceptions);
        w.raw(",\"masters\":[");
        for (uint32_t i = 0; i < status.master_count; ++i) {
            const G_STATUS_MASTER& m = status.masters[i];
            if (i > 0) w.put(',');
            w.key_number("{\"master\":", m.master);
            w.raw(",\"kind\":");
            w.text(status_kind_name(m.client.kind));
            w.raw(",\"peer\":");
            w.text(m.client.peer);
            w.raw(m.client.b_rw ? ",\"role\":\"rw\"" : ",\"role\":\"ro\"");
            if (m.client.user != nullptr && m.client.user[0] != 0) {
                w.raw(",\"user\":");
                w.text(m.client.user);
            }
            char since[G_LOG_TIME_SIZE];
            since[log_format_time(m.client.since, since)] = 0;
            w.raw(",\"since\":");
            w.text(since);
            w.key_number(",\"requests\":", m.requests);
            w.key_number(",\"replies\":", m.replies);
            w.key_number(",\"timeouts\":", m.timeouts);
            w.key_number(",\"exceptions\":", m.exceptions);
            w.put('}');
        }
        w.raw("]}");
    }
    if (status.mqtt != nullptr) {
        const G_STATUS_MQTT& m = *status.mqtt;
        w.raw(",\"mqtt\":{\"broker\":");
        w.text(m.broker);
        w.raw(",\"state\":");
        w.text(m.state);
        w.key_number(",\"published\":", m.published);
        w.key_number(",\"not_published\":", m.not_published);
        w.key_number(",\"received\":", m.received);
        w.key_number(",\"refused\":", m.refused);
        w.put('}');
    }
    w.put('}');
    // The only place where running out of room can surface, since the other returns are all
    // -EINVAL.
    return w.done();
}
