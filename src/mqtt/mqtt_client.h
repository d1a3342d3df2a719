// The MQTT front-end: one thread that publishes the COM output to a broker
// and hands what the broker sends to the COM side. It reads the fan-out
// ring like a client, but is never waited for: when it cannot keep up (a
// slow or absent broker) writers cut it at the bound, and it joins again
// at the end and counts what it missed. libmosquitto drives the protocol,
// its socket polled here beside the ring's wake-up and the stop token.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "access/write_right.h"
#include "bridge/front_end_ids.h"
#include "core/com_side.h"
#include "core/fanout.h"
#include "core/stop.h"
#include "line_control/control_msg.h"
#include "mqtt/mqtt_options.h"
#include "runtime/thread.h"

struct mosquitto;
struct mosquitto_message;

// What /status shows of it.
enum G_MQTT_STATE_E : uint8_t { MQTT_STATE_OFF, MQTT_STATE_CONNECTING, MQTT_STATE_CONNECTED, MQTT_STATE_AWAY };

class G_MQTT {
public:
    G_FANOUT_READER reader;  // passive, and the COM side is read for it

    G_MQTT();
    ~G_MQTT();
    G_MQTT(const G_MQTT&) = delete;
    G_MQTT& operator=(const G_MQTT&) = delete;

    // Before the threads start: the settings, the topic base and whether
    // the broker may write to the device and change its line. Reads the
    // credentials file; 0 or its -errno.
    struct G_MQTT_RIGHTS {
        bool b_write = false;          // BASE/tx reaches the device
        bool b_write_first = false;    // only while no client holds the write right
        bool b_control = false;        // BASE/line/set changes the line
        bool b_control_first = false;  // only while no client holds line control
    };
    int configure(const G_MQTT_SETTINGS& s, const char* base, G_MQTT_RIGHTS rights);
    bool configured() const { return b_configured; }
    // Starts the thread, registered as the ring's MQTT_READER; `writers`
    // tells who holds the write right under --write first. 0 or the error number.
    int start(G_FANOUT* fan, G_COM_SIDE* com, G_STOP* stop, const G_WRITE_RIGHT* writers, uint64_t stack_size);
    // After the stop was asked for: the thread says offline, disconnects
    // (for a bounded time) and is joined.
    void stop();

    // For /status, from any thread.
    G_MQTT_STATE_E state() const { return G_MQTT_STATE_E(m_state.load(std::memory_order_relaxed)); }
    uint64_t published_bytes() const { return n_published.load(std::memory_order_relaxed); }
    uint64_t dropped_bytes() const { return n_dropped.load(std::memory_order_relaxed); }
    uint64_t received_bytes() const { return n_received.load(std::memory_order_relaxed); }
    // Bytes on BASE/tx that did not reach the device (ro, too large, behind).
    uint64_t refused_bytes() const { return n_refused.load(std::memory_order_relaxed); }
    const char* broker() const { return broker_text; }

    // Larger messages on BASE/tx are refused.
    static constexpr uint64_t TX_MAX = 1u << 20;

private:
    // Its id in the COM write turn and among the modem-line watchers.
    static constexpr uint32_t TURN_ID = G_ID_MQTT.turn;
    static constexpr int64_t BACKOFF_MIN_MS = 500;
    static constexpr int64_t BACKOFF_MAX_MS = 30000;
    static constexpr int64_t STOP_MS = 2000;  // offline said and sent within this at the end
    static constexpr int KEEPALIVE_S = 10;
    static constexpr int64_t DROP_LINE_MS = 10000;

    G_MQTT_SETTINGS set;
    G_MQTT_RIGHTS rights;
    G_MQTT_LOGIN login;
    bool b_login = false;
    bool b_configured = false;
    char broker_text[300] = {};
    std::string t_rx, t_tx, t_status, t_line, t_line_set;

    G_FANOUT* fan = nullptr;
    G_COM_SIDE* com = nullptr;
    G_STOP* stop_token = nullptr;
    const G_WRITE_RIGHT* write_right = nullptr;
    g_thread thread;
    int fd_wake = -1;
    bool b_watching = false;
    mosquitto* mosq = nullptr;
    std::vector<char> scratch;  // one encoded payload

    // The connection, on the thread only.
    bool b_connected = false;
    bool b_greet = false;         // connected: status, line and subscriptions due
    bool b_started = false;       // connected once or tried: reconnect from here on
    bool b_live = false;          // a connection is being made or in use
    bool b_told_down = false;     // the outage has its line
    bool b_told_refused = false;  // the login refusal has its line
    int64_t backoff_ms = BACKOFF_MIN_MS;
    int64_t next_try_ms = 0;
    uint64_t gone_seen = ~uint64_t(0);  // the device state last published
    uint32_t line_seen = ~0u;
    uint32_t modem_seen = ~0u;

    // The ring, on the thread only.
    uint64_t base = 0;           // payload committed when it last joined
    uint64_t consumed = 0;       // payload read since
    uint64_t drop_run = 0;       // bytes not published in this outage
    int64_t run_start_ms = 0;    // when its first byte was dropped
    bool b_lost_in_run = false;  // the connection was lost meanwhile
    // Bytes handed to libmosquitto but not yet out, by message id.
    struct inflight {
        int mid;
        uint32_t bytes;
    };
    std::deque<inflight> flight;
    uint64_t flight_bytes = 0;
    int pub_mid = -1;  // the message being handed over now
    bool b_in_publish = false;
    bool b_pub_out = false;  // it went out before the call returned

    // What the broker sent for the device, written in the COM write turn.
    // A line change from BASE/line/set waits among them, so it never
    // overtakes bytes that came before it.
    struct tx_entry {
        std::vector<char> data;
        bool b_line = false;
        G_CONTROL_REQUEST req{};
    };
    std::deque<tx_entry> tx;
    uint64_t tx_bytes = 0;
    uint64_t tx_off = 0;  // written of the front message
    bool b_told_ro = false;
    bool b_told_held = false;  // the write right held by a client has its line
    unsigned subscribed = 0;

    std::atomic<uint8_t> m_state{MQTT_STATE_OFF};
    std::atomic<uint64_t> n_published{0};
    std::atomic<uint64_t> n_dropped{0};
    std::atomic<uint64_t> n_received{0};
    std::atomic<uint64_t> n_refused{0};

    static void* bootstrap(void* self);
    void run();
    void connect_now(int64_t now);
    void down(int64_t now, const char* why);
    // Ring records published while the broker takes them, counted as
    // dropped while it is away. True when it did anything.
    bool read_ring();
    void rejoin();
    void drop(uint64_t n);
    // com_bytes: COM output it carries, counted once it is out.
    bool publish(const char* topic, const char* p, uint64_t n, int qos, bool retain, uint32_t com_bytes);
    void publish_status();
    void publish_line();
    void write_tx();
    void on_connect(int rc);
    void greet();
    void on_disconnect(int rc);
    void on_message(const mosquitto_message* m);
    void on_publish(int mid);
    void on_subscribe();
    void line_set(const char* p, uint64_t n);
    void apply_line(const G_CONTROL_REQUEST& q);

    static void cb_connect(mosquitto*, void* self, int rc);
    static void cb_disconnect(mosquitto*, void* self, int rc);
    static void cb_message(mosquitto*, void* self, const mosquitto_message* m);
    static void cb_publish(mosquitto*, void* self, int mid);
    static void cb_subscribe(mosquitto*, void* self, int mid, int n, const int* granted);
};
