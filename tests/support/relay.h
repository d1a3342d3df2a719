// A TCP relay on 127.0.0.1 that holds every piece of data for a fixed time
// in each direction, as a link with a long round trip does. A connection
// reaches the target port on 127.0.0.1 one delay after it reached the
// relay, so that the client's first bytes come right behind it, as on a
// real link; every later piece, and the end of each direction, is as late.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace tarvelin_test {

class delay_relay {
public:
    delay_relay() = default;
    ~delay_relay() { stop(); }
    delay_relay(const delay_relay&) = delete;
    delay_relay& operator=(const delay_relay&) = delete;

    // Listens on a free port and relays to `target_port`, each direction
    // delayed by `delay_ms`. False when the port could not be opened.
    bool start(int target_port, int delay_ms);
    int port() const { return port_; }
    // Ends the relay and closes every connection it holds.
    void stop();

private:
    using clock_type = std::chrono::steady_clock;
    struct piece {
        clock_type::time_point due;
        std::string bytes;  // empty: the end of this direction
    };
    struct direction {
        int from = -1, to = -1;
        std::deque<piece> queue;
        bool read_end = false;   // `from` has ended
        bool write_end = false;  // the end went on to `to`
    };
    struct link {
        direction up, down;  // client to target, target to client
        clock_type::time_point connect_due;
        bool dead = false;
    };

    void run();
    void accept_one();
    void connect_target(link& l);
    void read_side(direction& d, link& l);
    void write_side(direction& d, link& l);
    void close_link(link& l);
    int poll_timeout() const;

    int listen_fd_ = -1;
    int port_ = 0;
    int target_port_ = 0;
    std::chrono::milliseconds delay_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<link> links_;  // the relay thread's own
};

}  // namespace tarvelin_test
