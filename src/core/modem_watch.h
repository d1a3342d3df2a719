// Who watches the device (telnet clients that asked for the modem state,
// the web console's /control pages, the MQTT front-end): the modem input
// lines as last read, and a poke for every watcher at each change of them,
// of the line in effect or of the device's presence. The COM thread reads
// the lines while anyone watches (G_COM_SIDE::watch).
#pragma once

#include <atomic>
#include <cstdint>

class G_MODEM_WATCH {
public:
    static constexpr unsigned WATCHERS_MAX = 64;

    G_MODEM_WATCH();
    // wake_fd (an eventfd) is poked at each change until remove(who).
    void add(uint32_t who, int wake_fd);
    void remove(uint32_t who);
    bool watched() const { return watchers.load(std::memory_order_relaxed) != 0; }
    // The lines (G_MODEM_E bits), and a count that moves on at each change
    // (a watcher that saw another count reads them again).
    uint8_t lines() const { return uint8_t(modem_lines.load(std::memory_order_acquire)); }
    uint32_t count() const { return modem_gen.load(std::memory_order_acquire); }
    // The lines read from the device; true when they changed (counted).
    bool update(uint8_t m);
    // The device went away: CD drops while it is gone. back() gives the
    // lines it had, until the next read.
    void lost();
    void back();
    // Every watcher's wake_fd.
    void poke();

private:
    std::atomic<uint64_t> watchers{0};  // bit per watcher
    std::atomic<int> wake_fds[WATCHERS_MAX];
    std::atomic<uint32_t> modem_lines{0};
    std::atomic<uint32_t> modem_gen{0};
    uint32_t before_loss = 0;  // the lines when the device went away
};
