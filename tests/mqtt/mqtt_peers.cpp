/*
 * Runs the Mosquitto broker and its command-line clients as child processes and reads their text
 * output back. A broker is started first, since the subscriber and the publisher need its port.
 * The subscriber prints one line for each message, and every query parses the output collected so
 * far from the beginning, so no parsed state is kept between calls. The waiting methods simply
 * repeat such a query until it is satisfied or the time is up.
 */
#include "mqtt/mqtt_peers.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tarvelin_test {

bool have_mqtt_tools() {
    return !find_on_path("mosquitto").empty() && !find_on_path("mosquitto_sub").empty() &&
           !find_on_path("mosquitto_pub").empty();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes, and a mode without write permission cannot block the writing.
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

int64_t mqtt_now_ms() {
    timespec t;
    // The monotonic clock keeps deadlines steady when the system time is set.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool broker::start(const std::string& extra, int at) {
    // A port once chosen is kept, so a later start listens on the same one and ignores `at`.
    if (port == 0) port = at != 0 ? at : free_tcp_port();
    const std::string conf = dir.file("broker.conf");
    // `extra` replaces the anonymous access line instead of adding to it, so a caller who passes
    // settings must also say who may connect. The log goes to stderr because the wait below looks
    // for its text there.
    write_file(conf, "listener " + std::to_string(port) +
                         " 127.0.0.1\npersistence false\nlog_dest stderr\nlog_type all\n" +
                         (extra.empty() ? "allow_anonymous true\n" : extra));
    if (proc.start(find_on_path("mosquitto"), {"-c", conf}, dir.path()) != 0) return false;
    return proc.wait_err(" running", kWait);
}

bool subscriber::start(int broker_port, const std::vector<std::string>& topics, int qos) {
    // The payload is printed in hex, so binary data and newlines stay within one line.
    std::vector<std::string> args = {"-h", "127.0.0.1",         "-p", std::to_string(broker_port),
                                     "-q", std::to_string(qos), "-F", "%t %q %x"};
    for (const auto& t : topics) {
        args.push_back("-t");
        args.push_back(t);
    }
    return proc.start(find_on_path("mosquitto_sub"), args) == 0;
}

namespace {

// Every whole line "TOPIC QOS HEX" for `topic`: QOS and the payload.
template <class F>
void each_message(const std::string& all, const std::string& topic, F&& f) {
    // The space keeps topic "a" from matching lines of "ab".
    const std::string head = topic + " ";
    size_t at = 0;
    // Text after the last newline is left alone, as the rest of that line may still be coming.
    for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = all.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 2) continue;
        std::string payload;
        // With head "t " the line "t 1 4869" has its hex at index 4, and 48 and 69 become "Hi". An
        // empty payload passes the check above and skips this loop.
        for (size_t i = head.size() + 2; i + 1 < line.size(); i += 2)
            payload.push_back(char(strtol(line.substr(i, 2).c_str(), nullptr, 16)));
        f(line[head.size()], payload);
    }
}

}  // namespace

std::vector<std::string> subscriber::messages(const std::string& topic) const {
    std::vector<std::string> out;
    each_message(proc.out(), topic, [&](char, const std::string& p) { out.push_back(p); });
    return out;
}

// One digit for each message in order of arrival, such as "011" for three messages.
std::string subscriber::qos_of(const std::string& topic) const {
    std::string out;
    each_message(proc.out(), topic, [&](char q, const std::string&) { out.push_back(q); });
    return out;
}

std::string subscriber::bytes(const std::string& topic) const {
    std::string out;
    each_message(proc.out(), topic, [&](char, const std::string& p) { out += p; });
    return out;
}

bool subscriber::wait_bytes(const std::string& topic, size_t n, int timeout_ms) const {
    const int64_t until = mqtt_now_ms() + timeout_ms;
    // The output is checked before the clock, so even a timeout of 0 gets one look.
    while (bytes(topic).size() < n) {
        if (mqtt_now_ms() > until) return false;
        usleep(20000);
    }
    return true;
}

// Counts messages, so empty payloads count here, though they add nothing in wait_bytes.
bool subscriber::wait_messages(const std::string& topic, size_t n, int timeout_ms) const {
    const int64_t until = mqtt_now_ms() + timeout_ms;
    while (messages(topic).size() < n) {
        if (mqtt_now_ms() > until) return false;
        usleep(20000);
    }
    return true;
}

bool mqtt_publish(int port, const std::string& topic, const std::string& file, const std::string& dir,
                  const std::vector<std::string>& more) {
    process p;
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-f", file};
    args.insert(args.end(), more.begin(), more.end());
    if (p.start(find_on_path("mosquitto_pub"), args, dir) != 0) return false;
    return p.exited_zero(kWait);
}

}  // namespace tarvelin_test
