#include "bridge/status.h"

#include <cstring>

#include "bridge/auth.h"
#include "bridge/shared.h"
#include "runtime/deadline.h"

#ifndef TARVELIN_VERSION
#define TARVELIN_VERSION ""
#endif

namespace {

void store_text(std::atomic<uint64_t>* words, uint32_t n, const char* text) {
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t w;
        memcpy(&w, text + i * 8, 8);
        words[i].store(w, std::memory_order_release);
    }
}

void load_text(const std::atomic<uint64_t>* words, uint32_t n, char* text) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t w = words[i].load(std::memory_order_acquire);
        memcpy(text + i * 8, &w, 8);
    }
    text[n * 8 - 1] = 0;
}

}  // namespace

static_assert(G_AUTH_NAME_MAX < G_ADDR_TEXT_SIZE, "a user name fits the peer's room");

void G_CLIENT_STATUS::begin(const sockaddr_storage& peer, G_STATUS_CLIENT_KIND_E k, const char* user,
                            const char* page) {
    char mark[PAGE_MAX + 1] = {};
    if (page != nullptr) memcpy(mark, page, strnlen(page, PAGE_MAX));
    char text[G_ADDR_TEXT_SIZE] = {};
    addr_format(peer, text);
    char login[G_ADDR_TEXT_SIZE] = {};
    if (user != nullptr) memcpy(login, user, strnlen(user, G_AUTH_NAME_MAX));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    // Each field a release store: a reader that sees one of them also sees
    // the odd word before it (no fences: the thread sanitizer knows none).
    store_text(peer_text, PEER_WORDS, text);
    store_text(user_text, PEER_WORDS, login);
    store_text(page_text, (PAGE_MAX + 1) / 8, mark);
    since_s.store(now.tv_sec, std::memory_order_release);
    since_ns.store(now.tv_nsec, std::memory_order_release);
    kind.store(k, std::memory_order_release);
    bytes_in.store(0, std::memory_order_release);
    bytes_out.store(0, std::memory_order_release);
    b_suspended.store(false, std::memory_order_release);
    seq.store(s + 2, std::memory_order_release);
}

void G_CLIENT_STATUS::set_kind(G_STATUS_CLIENT_KIND_E k) { kind.store(k, std::memory_order_release); }

bool G_CLIENT_STATUS::read(G_STATUS_CLIENT& c, char (&peer)[G_ADDR_TEXT_SIZE], char (&user)[G_ADDR_TEXT_SIZE]) const {
    const uint32_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0 || !b_live.load(std::memory_order_acquire)) return false;
    // Acquire loads: the word read again below is read after all of them.
    load_text(peer_text, PEER_WORDS, peer);
    c.peer = peer;
    load_text(user_text, PEER_WORDS, user);
    c.user = user;
    c.since.tv_sec = since_s.load(std::memory_order_acquire);
    c.since.tv_nsec = long(since_ns.load(std::memory_order_acquire));
    c.kind = G_STATUS_CLIENT_KIND_E(kind.load(std::memory_order_acquire));
    c.bytes_in = bytes_in.load(std::memory_order_acquire);
    c.bytes_out = bytes_out.load(std::memory_order_acquire);
    c.b_suspended = b_suspended.load(std::memory_order_acquire);
    return seq.load(std::memory_order_relaxed) == s;
}

bool G_CLIENT_STATUS::name(char (&out)[G_ADDR_TEXT_SIZE]) const {
    const uint32_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0 || !b_live.load(std::memory_order_acquire)) return false;
    load_text(user_text, PEER_WORDS, out);
    if (out[0] == 0) load_text(peer_text, PEER_WORDS, out);
    return seq.load(std::memory_order_relaxed) == s;
}

bool G_CLIENT_STATUS::is_page(const char* page, const char* user) const {
    if (page == nullptr || page[0] == 0) return false;
    const uint32_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0 || !b_live.load(std::memory_order_acquire)) return false;
    char mark[PAGE_MAX + 1];
    char login[G_ADDR_TEXT_SIZE];
    load_text(page_text, (PAGE_MAX + 1) / 8, mark);
    load_text(user_text, PEER_WORDS, login);
    const bool same = strcmp(mark, page) == 0 && strcmp(login, user != nullptr ? user : "") == 0;
    return same && seq.load(std::memory_order_relaxed) == s;
}

int status_collect(const G_SHARED& sh, char* out, uint64_t room) {
    G_STATUS st{};
    st.version = TARVELIN_VERSION;
    const G_LINE line = sh.com.line();
    st.com.path = sh.com.path;
    st.com.b_serial = sh.com.serial();
    st.com.speed = line.baud;
    st.com.data = line.data_bits;
    st.com.parity = G_CONTROL_PARITY_E(line.parity);
    st.com.stop = G_CONTROL_STOP_E(line.stop);
    st.com.flow = G_CONTROL_FLOW_E(line.flow);
    st.com.b_open = !sh.com.gone();
    const int64_t up_ms = monotonic_ms() - sh.started_ms;
    st.uptime_s = up_ms > 0 ? uint64_t(up_ms) / 1000 : 0;
    st.bytes_from_com = sh.com.bytes_from_com();
    st.bytes_to_com = sh.com.bytes_to_com();
    st.cut_behind = sh.fan.cut_count();
    st.b_pack = sh.com.pack.b_on;
    st.frames = sh.com.frames();
    st.bad_crc = sh.com.bad_crcs();
    if (sh.gateway != nullptr) {
        st.b_modbus = true;
        st.mb_requests = sh.gateway->requests();
        st.mb_replies = sh.gateway->replies();
        st.mb_timeouts = sh.gateway->timeouts();
        st.mb_exceptions = sh.gateway->exceptions();
    }
    G_STATUS_MQTT mqtt{};
    if (sh.mqtt.configured()) {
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
    for (uint32_t slot = 0; slot < G_STATUS_CLIENTS_MAX; ++slot) {
        const G_CLIENT_STATUS* cs = sh.clients[slot];
        if (cs == nullptr || !cs->live()) continue;
        G_STATUS_CLIENT& c = clients[n];
        // One that began anew meanwhile is read once more; a third change
        // within one read is a connection too short-lived to show.
        bool b_read = false;
        for (int tries = 0; tries < 3 && !b_read; ++tries) b_read = cs->read(c, peers[n], users[n]);
        if (!b_read) continue;
        c.slot = slot;
        c.b_rw = sh.write_right.may_write(slot);
        ++n;
    }
    st.clients = clients;
    st.client_count = n;
    return status_format(st, out, room);
}
