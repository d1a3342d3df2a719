// The MQTT tests' peers: a mosquitto of the test's own on a free loopback
// port, mosquitto_sub collecting messages and mosquitto_pub sending one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace tarvelin_test {

bool have_mqtt_tools();

#define NEED_MQTT_TOOLS()                                                                            \
    do {                                                                                             \
        if (!have_mqtt_tools()) GTEST_SKIP() << "mosquitto, mosquitto_sub or mosquitto_pub missing"; \
    } while (0)

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600);

// A mosquitto on 127.0.0.1, ended by PID.
class broker {
public:
    temp_dir dir;
    process proc;
    int port = 0;

    // extra: more lines for its configuration (default: anonymous allowed);
    // at: the port to take (0: a free one, kept across restarts).
    bool start(const std::string& extra = "", int at = 0);
    void stop() { proc.kill_and_reap(); }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
};

// mosquitto_sub on the given topics, each message a line "TOPIC QOS HEX".
class subscriber {
public:
    process proc;
    // qos: the subscriptions' QoS.
    bool start(int broker_port, const std::vector<std::string>& topics, int qos = 0);
    // The messages on `topic` so far, in order.
    std::vector<std::string> messages(const std::string& topic) const;
    // Their QoS as delivered, one digit each.
    std::string qos_of(const std::string& topic) const;
    // The payloads concatenated.
    std::string bytes(const std::string& topic) const;
    bool wait_bytes(const std::string& topic, size_t n, int timeout_ms = kWait) const;
    bool wait_messages(const std::string& topic, size_t n, int timeout_ms = kWait) const;
};

// One message from a file, as mosquitto_pub sends it; true when it exited 0.
bool mqtt_publish(int port, const std::string& topic, const std::string& file, const std::string& dir,
                  const std::vector<std::string>& more = {});

int64_t mqtt_now_ms();

}  // namespace tarvelin_test
