// The MQTT thread. A COM record goes from the ring into libmosquitto's
// queue while the reader is marked in_send, as a client sends from it; the
// queue is bounded by the ring's own bound, so a broker that takes nothing
// holds only this thread's place, which the writers cut. Nothing here ever
// waits for the broker: a connection is made without blocking, and while
// none is up the COM output is counted and let go.
#include "mqtt/mqtt_client.h"

#include <errno.h>
#include <mosquitto.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cwchar>

#include "endpoints/line.h"
#include "line_control/control_msg.h"
#include "line_control/line_client.h"
#include "runtime/console.h"
#include "runtime/deadline.h"

namespace {

int64_t unix_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void poke(int fd) {
    uint64_t one = 1;
    if (fd != -1 && write(fd, &one, sizeof(one)) < 0) {
        // Saturated: the thread is awake anyway.
    }
}

// Without --mqtt-ca the broker is checked against the system's store,
// where its OpenSSL keeps it (and as OpenSSL moves it by environment).
// libmosquitto's own switch for that store fails every reconnect, and it
// refuses a file or a folder that is not there.
void system_store(const char*& file, const char*& dir) {
    file = getenv(X509_get_default_cert_file_env());
    if (file == nullptr) file = X509_get_default_cert_file();
    dir = getenv(X509_get_default_cert_dir_env());
    if (dir == nullptr) dir = X509_get_default_cert_dir();
    if (access(file, R_OK) != 0) file = nullptr;
    // A path list ("a:b") is OpenSSL's own: only one folder is taken.
    if (strchr(dir, ':') != nullptr || access(dir, X_OK) != 0) dir = nullptr;
}

}  // namespace

G_MQTT::G_MQTT() {
    reader.b_passive = true;
    reader.b_feed = true;
}

G_MQTT::~G_MQTT() {
    stop();
    if (fd_wake != -1) close(fd_wake);
    explicit_bzero(&login, sizeof(login));
}

int G_MQTT::configure(const G_MQTT_SETTINGS& s, const char* topic_base, G_MQTT_RIGHTS r) {
    set = s;
    rights = r;
    if (s.auth_file != nullptr) {
        const int e = mqtt_read_login(s.auth_file, login);
        if (e != 0) return e;
        b_login = true;
    }
    const std::string b = topic_base;
    t_rx = b + "/rx";
    t_tx = b + "/tx";
    t_status = b + "/status";
    t_line = b + "/line";
    t_line_set = b + "/line/set";
    const bool v6 = strchr(s.url.host, ':') != nullptr;
    snprintf(broker_text, sizeof(broker_text), "%s://%s%s%s:%u", s.url.b_tls ? "mqtts" : "mqtt", v6 ? "[" : "",
             s.url.host, v6 ? "]" : "", unsigned(s.url.port));
    b_configured = true;
    return 0;
}

int G_MQTT::start(G_FANOUT* ring, G_COM_SIDE* com_side, G_STOP* stop, const G_WRITE_RIGHT* writers,
                  uint64_t stack_size) {
    fan = ring;
    com = com_side;
    stop_token = stop;
    write_right = writers;
    fd_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_wake == -1) return errno;
    reader.fd_wake = fd_wake;
    mosquitto_lib_init();
    char id[64];
    char host[40] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
    snprintf(id, sizeof(id), "tarvelin-%s-%ld", host, long(getpid()));
    mosq = mosquitto_new(id, true, this);
    if (mosq == nullptr) return ENOMEM;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    static const char will[] = "{\"state\":\"offline\"}";
    mosquitto_will_set(mosq, t_status.c_str(), int(sizeof(will) - 1), will, 1, true);
    if (b_login) mosquitto_username_pw_set(mosq, login.user, login.password);
    if (set.url.b_tls) {
        const char* ca_file = set.ca_file;
        const char* ca_dir = nullptr;
        if (ca_file == nullptr) system_store(ca_file, ca_dir);
        const int r = mosquitto_tls_set(mosq, ca_file, ca_dir, set.cert_file, set.cert_file, nullptr);
        if (r != MOSQ_ERR_SUCCESS) {
            wprintf(L"!! mqtt: TLS settings refused: %s\n", mosquitto_strerror(r));
            return EINVAL;
        }
        mosquitto_tls_opts_set(mosq, 1, "tlsv1.2", nullptr);
    }
    mosquitto_connect_callback_set(mosq, cb_connect);
    mosquitto_disconnect_callback_set(mosq, cb_disconnect);
    mosquitto_message_callback_set(mosq, cb_message);
    mosquitto_publish_callback_set(mosq, cb_publish);
    mosquitto_subscribe_callback_set(mosq, cb_subscribe);
    // The modem lines are polled while somebody watches them: BASE/line
    // does; a watcher is woken by the device's going and return too
    // (BASE/status).
    com->watch(TURN_ID, fd_wake);
    b_watching = true;
    base = fan->attach_end(reader);
    consumed = 0;
    com->wake();
    thread.conf_stack(stack_size, false);
    return thread.create(bootstrap, this);
}

void G_MQTT::stop() {
    if (thread.b_valid) {
        poke(fd_wake);
        if (thread.wait_time(STOP_MS + 3000) != 0) {
            thread.kill();
            thread.wait();
        }
        thread.close();
    }
    if (b_watching) {
        com->unwatch(TURN_ID);
        b_watching = false;
    }
    if (fan != nullptr) {
        fan->detach(reader);
        fan = nullptr;
    }
    if (mosq != nullptr) {
        mosquitto_destroy(mosq);
        mosq = nullptr;
        mosquitto_lib_cleanup();
    }
}

void G_MQTT::cb_connect(mosquitto*, void* self, int rc) { static_cast<G_MQTT*>(self)->on_connect(rc); }
void G_MQTT::cb_disconnect(mosquitto*, void* self, int rc) { static_cast<G_MQTT*>(self)->on_disconnect(rc); }
void G_MQTT::cb_message(mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<G_MQTT*>(self)->on_message(m);
}
void G_MQTT::cb_publish(mosquitto*, void* self, int mid) { static_cast<G_MQTT*>(self)->on_publish(mid); }
void G_MQTT::cb_subscribe(mosquitto*, void* self, int, int, const int*) { static_cast<G_MQTT*>(self)->on_subscribe(); }

void* G_MQTT::bootstrap(void* self) {
    static_cast<G_MQTT*>(self)->run();
    return nullptr;
}

void G_MQTT::connect_now(int64_t now) {
    m_state.store(MQTT_STATE_CONNECTING, std::memory_order_relaxed);
    const int r = b_started ? mosquitto_reconnect_async(mosq)
                            : mosquitto_connect_async(mosq, set.url.host, set.url.port, KEEPALIVE_S);
    b_started = true;
    b_live = true;
    if (r != MOSQ_ERR_SUCCESS) down(now, r == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(r));
}

// The connection is gone or could not be made: one line per outage, the
// next try after the backoff.
void G_MQTT::down(int64_t now, const char* why) {
    const bool was = b_connected;
    b_connected = false;
    b_live = false;
    b_greet = false;
    b_lost_in_run = true;
    m_state.store(MQTT_STATE_AWAY, std::memory_order_relaxed);
    // What libmosquitto still held for the broker is not going out.
    drop(flight_bytes);
    flight.clear();
    flight_bytes = 0;
    if (!b_told_down) {
        b_told_down = true;
        if (was) {
            wprintf(L"!! mqtt: lost %s (%s): retrying\n", broker_text, why);
        } else {
            wprintf(L"!! mqtt: cannot reach %s (%s): retrying\n", broker_text, why);
        }
    }
    next_try_ms = now + backoff_ms;
    backoff_ms = backoff_ms * 2 > BACKOFF_MAX_MS ? BACKOFF_MAX_MS : backoff_ms * 2;
}

void G_MQTT::on_connect(int rc) {
    if (rc != 0) {
        if (!b_told_refused) {
            b_told_refused = true;
            b_told_down = true;
            wprintf(L"!! mqtt: %s refused the connection: %s\n", broker_text, mosquitto_connack_string(rc));
        }
        return;  // libmosquitto closes it; the disconnect follows
    }
    b_connected = true;
    b_told_down = false;
    b_told_refused = false;
    backoff_ms = BACKOFF_MIN_MS;
    m_state.store(MQTT_STATE_CONNECTED, std::memory_order_relaxed);
    wprintf(L":: mqtt: connected to %s\n", broker_text);
    subscribed = 0;
    // Published and subscribed from the loop: libmosquitto holds its own
    // locks around a callback, in another order than a call takes them.
    b_greet = true;
}

void G_MQTT::greet() {
    b_greet = false;
    gone_seen = ~uint64_t(0);
    line_seen = ~0u;
    modem_seen = ~0u;
    publish_status();
    publish_line();
    mosquitto_subscribe(mosq, nullptr, t_tx.c_str(), set.qos);
    mosquitto_subscribe(mosq, nullptr, t_line_set.c_str(), set.qos);
}

void G_MQTT::on_subscribe() {
    if (++subscribed == 2) wprintf(L":: mqtt: subscribed to %s and %s\n", t_tx.c_str(), t_line_set.c_str());
}

void G_MQTT::on_disconnect(int rc) {
    if (!b_live) return;
    if (stop_token->requested()) {
        b_live = false;
        b_connected = false;
        return;
    }
    down(monotonic_ms(), rc == 0 ? "closed" : mosquitto_strerror(rc));
}

// Messages go out in order: one that is out says those before it are too.
// The status and the line are not in the list.
void G_MQTT::on_publish(int mid) {
    if (b_in_publish && mid == pub_mid) {
        b_pub_out = true;
        return;
    }
    size_t i = 0;
    while (i < flight.size() && flight[i].mid != mid) ++i;
    if (i == flight.size()) return;
    for (size_t k = 0; k <= i; ++k) {
        flight_bytes -= flight.front().bytes;
        n_published.fetch_add(flight.front().bytes, std::memory_order_relaxed);
        flight.pop_front();
    }
}

bool G_MQTT::publish(const char* topic, const char* p, uint64_t n, int qos, bool retain, uint32_t com_bytes) {
    // libmosquitto writes at once when it can, and may say the message is
    // out before it returns: its id is known by then (it fills pub_mid first).
    pub_mid = -1;
    b_in_publish = true;
    b_pub_out = false;
    const int r = mosquitto_publish(mosq, &pub_mid, topic, int(n), p, qos, retain);
    b_in_publish = false;
    if (r != MOSQ_ERR_SUCCESS) return false;
    if (b_pub_out) {
        n_published.fetch_add(com_bytes, std::memory_order_relaxed);
    } else if (com_bytes > 0) {
        flight.push_back({pub_mid, com_bytes});
        flight_bytes += com_bytes;
    }
    return true;
}

void G_MQTT::publish_status() {
    const uint64_t g = com->state_count();
    if (g == gone_seen) return;
    gone_seen = g;
    const char* text =
        (g & 1) ? "{\"state\":\"online\",\"device\":\"gone\"}" : "{\"state\":\"online\",\"device\":\"present\"}";
    publish(t_status.c_str(), text, strlen(text), 1, true, 0);
}

void G_MQTT::publish_line() {
    const uint32_t lc = com->line.count();
    const uint32_t mc = com->modem.count();
    if (lc == line_seen && mc == modem_seen) return;
    line_seen = lc;
    modem_seen = mc;
    // The line and the modem lines in one object, as /control gives them
    // in two: the "type" of the first, the modem members added behind.
    char body[2 * G_CONTROL_REPLY_MAX];
    const int n = control_format_line(control_line_of(com->line.now(), com->serial(), rights.b_control), body,
                                      G_CONTROL_REPLY_MAX);
    if (n < 2) return;
    const uint8_t m = com->modem.lines();
    const G_CONTROL_MODEM mm{(m & MODEM_CTS) != 0, (m & MODEM_DSR) != 0, (m & MODEM_CD) != 0, (m & MODEM_RI) != 0};
    char modem[G_CONTROL_REPLY_MAX];
    const int k = control_format_modem(mm, modem, sizeof(modem));
    int len = n;
    const char* members = k > 0 ? static_cast<const char*>(memchr(modem, ',', size_t(k))) : nullptr;
    if (members != nullptr) {
        // {"type":"modem",<members>} : <members>} goes in place of the line's "}".
        const int rest = int(modem + k - members);
        memcpy(body + n - 1, members, size_t(rest));
        len = n - 1 + rest;
    }
    publish(t_line.c_str(), body, uint64_t(len), 1, true, 0);
}

void G_MQTT::on_message(const mosquitto_message* m) {
    const uint64_t n = m->payloadlen > 0 ? uint64_t(m->payloadlen) : 0;
    if (strcmp(m->topic, t_line_set.c_str()) == 0) {
        line_set(static_cast<const char*>(m->payload), n);
        return;
    }
    if (strcmp(m->topic, t_tx.c_str()) != 0) return;
    if (!rights.b_write) {
        n_refused.fetch_add(n, std::memory_order_relaxed);
        if (!b_told_ro) {
            b_told_ro = true;
            wprintf(L"!! mqtt: %s is read-only here: its messages do not reach the COM port\n", t_tx.c_str());
        }
        return;
    }
    // Under --write first the broker is a writer only while no client is.
    if (rights.b_write_first && write_right->writers_now() != 0) {
        n_refused.fetch_add(n, std::memory_order_relaxed);
        if (!b_told_held) {
            b_told_held = true;
            wprintf(L"!! mqtt: %s refused: the write right is held by a client\n", t_tx.c_str());
        }
        return;
    }
    b_told_held = false;
    if (n > TX_MAX) {
        wprintf(L"!! mqtt: a message of %llu bytes on %s is over 1 MiB: dropped\n", (unsigned long long)n,
                t_tx.c_str());
        n_refused.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    if (n == 0) return;
    if (tx_bytes + n > 4 * TX_MAX) {
        wprintf(L"!! mqtt: the COM port is behind by %llu bytes: a message on %s dropped\n",
                (unsigned long long)tx_bytes, t_tx.c_str());
        n_refused.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    const char* p = static_cast<const char*>(m->payload);
    tx_entry e;
    e.data.assign(p, p + n);
    tx.push_back(std::move(e));
    tx_bytes += n;
}

void G_MQTT::line_set(const char* p, uint64_t n) {
    if (!rights.b_control) {
        wprintf(L"!! mqtt: %s refused: line control is not allowed here\n", t_line_set.c_str());
        return;
    }
    G_CONTROL_REQUEST q{};
    const G_CONTROL_PARSE_E r = control_parse(p, n, q);
    if (r != CONTROL_PARSE_OK) {
        wprintf(L"!! mqtt: %s refused: %s\n", t_line_set.c_str(), control_parse_text(r));
        return;
    }
    if (q.kind == CONTROL_BREAK) {
        wprintf(L"!! mqtt: %s refused: a break is not sent from the broker\n", t_line_set.c_str());
        return;
    }
    // Behind the messages for the device before it, in the same turn.
    tx_entry e;
    e.b_line = true;
    e.req = q;
    tx.push_back(std::move(e));
}

void G_MQTT::apply_line(const G_CONTROL_REQUEST& q) {
    if (rights.b_control_first && !com->line.control_free_for(TURN_ID)) {
        wprintf(L"!! mqtt: %s refused: line control is held by a client\n", t_line_set.c_str());
        return;
    }
    // Said on the broker, not on the console: the asker has no role there.
    G_LINE_ASKER who;
    who.id = TURN_ID;
    who.b_may = true;
    G_LINE_CLIENT(*com, G_POLICY_ALL, nullptr).apply(who, line_change_from_control(q, com->line.now()));
}

void G_MQTT::drop(uint64_t n) {
    if (n == 0) return;
    if (drop_run == 0) run_start_ms = monotonic_ms();
    drop_run += n;
    n_dropped.fetch_add(n, std::memory_order_relaxed);
}

void G_MQTT::rejoin() {
    fan->detach(reader);
    const uint64_t now = fan->attach_end(reader);
    // Cut, it was nobody the COM side read for: with no client it may have
    // stopped reading, and nothing else would wake it.
    com->wake();
    drop(now - base - consumed);
    base = now;
    consumed = 0;
}

bool G_MQTT::read_ring() {
    if (!reader.attached.load() || reader.lapped.load()) {
        rejoin();
        return true;
    }
    // libmosquitto's queue is held within the ring's bound: past it the
    // ring holds this reader's place, and the writers cut it there.
    if (b_connected && flight_bytes >= fan->limits.bound) return false;
    reader.in_send.store(true, std::memory_order_seq_cst);
    if (reader.lapped.load(std::memory_order_seq_cst)) {
        reader.in_send.store(false, std::memory_order_release);
        rejoin();
        return true;
    }
    G_FANOUT_RECORD rec = fan->record(reader.pos.load());
    if (rec.p == nullptr) {
        reader.in_send.store(false, std::memory_order_release);
        if (rec.next != reader.pos.load()) fan->advance(reader, rec.next);
        return false;
    }
    bool b_sent = false;
    if (rec.source == 0) {
        if (b_connected) {
            const char* p = rec.p;
            uint64_t n = rec.n;
            if (set.payload != MQTT_PAYLOAD_RAW) {
                const uint64_t room = mqtt_encoded_size(set.payload, n);
                if (scratch.size() < room) scratch.resize(room);
                n = mqtt_encode(set.payload, rec.p, rec.n, unix_ms(), scratch.data());
                p = scratch.data();
            }
            b_sent = publish(t_rx.c_str(), p, n, set.qos, false, rec.n);
        }
    }
    const uint32_t n_com = rec.source == 0 ? rec.n : 0;
    consumed += rec.n;
    fan->advance(reader, rec.next);
    reader.in_send.store(false, std::memory_order_release);
    if (reader.lapped.load()) fan->detach(reader);
    if (n_com > 0 && !b_sent) drop(n_com);
    // One line per outage once publishing resumes; a broker that only
    // falls behind (cut at the bound while connected) gets one at most
    // every DROP_LINE_MS for all it missed since.
    if (b_sent && drop_run > 0 && (b_lost_in_run || monotonic_ms() - run_start_ms >= DROP_LINE_MS)) {
        wprintf(L"!! mqtt: %llu bytes not published while the broker was away\n", (unsigned long long)drop_run);
        drop_run = 0;
        b_lost_in_run = false;
    }
    return true;
}

// The front message to the device, whole, in the write turn: as much as
// the COM handle takes now; the rest when it turns writable.
void G_MQTT::write_tx() {
    while (!tx.empty()) {
        if (!com->turn.take(TURN_ID, fd_wake)) return;
        tx_entry& e = tx.front();
        if (e.b_line) apply_line(e.req);
        const std::vector<char>& m = e.data;
        while (tx_off < m.size()) {
            const int64_t r = com->write_some(m.data() + tx_off, m.size() - tx_off);
            if (r == -EAGAIN) return;
            if (r < 0) break;  // the device failed: the message is lost with it
            tx_off += uint64_t(r);
            n_received.fetch_add(uint64_t(r), std::memory_order_relaxed);
        }
        tx_bytes -= m.size();
        tx.pop_front();
        tx_off = 0;
        com->turn.give(TURN_ID);
    }
}

void G_MQTT::run() {
    connect_now(monotonic_ms());
    int64_t stop_until = 0;
    bool b_offline_sent = false;
    for (;;) {
        const int64_t now = monotonic_ms();
        if (stop_token->requested()) {
            if (stop_until == 0) {
                stop_until = now + STOP_MS;
                // An orderly end says offline itself: the will is for a bridge that dies.
                if (b_connected) {
                    static const char off[] = "{\"state\":\"offline\"}";
                    b_offline_sent = publish(t_status.c_str(), off, sizeof(off) - 1, 1, true, 0);
                }
                if (!tx.empty() && com->turn.holds(TURN_ID)) com->turn.give(TURN_ID);
                tx.clear();
            }
            if (!b_connected || now >= stop_until) break;
            if (b_offline_sent && !mosquitto_want_write(mosq)) {
                mosquitto_disconnect(mosq);
                b_connected = false;
                break;
            }
        } else {
            if (!b_live && now >= next_try_ms) connect_now(now);
            if (b_greet && b_connected) greet();
            if (b_connected) {
                publish_status();
                publish_line();
            }
            // A bounded batch, so the broker's socket is served in between.
            for (int i = 0; i < 256 && read_ring(); ++i) {}
            write_tx();
        }
        const int so = mosquitto_socket(mosq);
        if (so == -1 && b_live) down(now, "closed");
        pollfd f[4];
        nfds_t nf = 0;
        f[nf++] = {fd_wake, POLLIN, 0};
        f[nf++] = {stop_until == 0 ? stop_token->fd() : -1, POLLIN, 0};
        if (so != -1) {
            f[nf++] = {so, short(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0};
        }
        const bool b_tx_wait = !tx.empty() && com->turn.holds(TURN_ID);
        if (b_tx_wait) f[nf++] = {com->write_fd(), POLLOUT, 0};
        // Sleep only when the ring has nothing for it (or it may not read now).
        int timeout = 1000;
        if (stop_until == 0) {
            const bool b_blocked = b_connected && flight_bytes >= fan->limits.bound;
            if (!b_blocked && !fan->prepare_sleep(reader)) timeout = 0;
        } else {
            timeout = 50;
        }
        if (!b_live && next_try_ms > now && next_try_ms - now < timeout) timeout = int(next_try_ms - now);
        poll(f, nf, timeout);
        reader.sleeping.store(false);
        if (f[0].revents & POLLIN) {
            uint64_t count;
            if (read(fd_wake, &count, sizeof(count)) < 0) {
                // Another wake-up took it.
            }
            fan->pass_wake(reader);
        }
        if (so != -1 && nf > 2) {
            const short ev = f[2].revents;
            if (ev & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(mosq, 1);
            if ((ev & POLLOUT) && mosquitto_socket(mosq) != -1) mosquitto_loop_write(mosq, 1);
        }
        if (mosquitto_socket(mosq) != -1) mosquitto_loop_misc(mosq);
    }
    m_state.store(MQTT_STATE_OFF, std::memory_order_relaxed);
    if (!tx.empty() && com->turn.holds(TURN_ID)) com->turn.give(TURN_ID);
    // What was missed since the last line is said before the end.
    if (drop_run > 0)
        wprintf(L"!! mqtt: %llu bytes not published while the broker was away\n", (unsigned long long)drop_run);
}
