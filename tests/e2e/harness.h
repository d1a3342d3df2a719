// The bridge as the end-to-end tests see it: the program spawned in a
// temporary directory, a FIFO peer as its COM side with a background
// collector, and small helpers for data that checks itself.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "support/fifo.h"
#include "support/net.h"
#include "support/process.h"

namespace tarvelin_test {

// Every wait of the suite: long enough for a loaded machine and the
// sanitizer builds, short enough that a hang fails instead of stalling.
constexpr int kWait = 20000;

// Path of the program under test.
const char* bridge_exe();

// A fresh directory, removed with its contents at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The test's end of the COM FIFO pair. Everything the program writes to
// its COM side is collected in the background.
class com_side {
public:
    com_side() = default;
    ~com_side();

    // Meets a program that makes the pair (-I path).
    int open(const std::string& path, int timeout_ms);
    // Starts collecting; call once the program has opened its write end.
    void start_collect();

    int write(const std::string& data, int timeout_ms = kWait) { return fifo.write_all(data, timeout_ms); }
    void close_write() { fifo.close_write(); }

    std::string data() const;
    size_t size() const;
    // Waits until the collected bytes contain `text` `times` times.
    bool wait_for(const std::string& text, int timeout_ms = kWait, size_t times = 1);
    bool wait_size(size_t n, int timeout_ms = kWait);

    fifo_peer fifo;

private:
    void collect();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string got_;
    bool stop_ = false;
    std::thread reader_;
};

// One spawned bridge with a FIFO COM side.
class bridge {
public:
    temp_dir dir;
    process proc;
    com_side com;
    int port = 0;        // listening port (server role)
    cert_set certs;      // made by install_cert
    bool udp = false;    // the server role serves datagrams
    int end_status = 0;  // the exit status finish expects: 1 for a start that fails
    // Run under this command (e.g. a namespace's shell script): the
    // program's path and its arguments follow it.
    std::vector<std::string> wrapper;
    // False: the device never reads, so the COM side's FIFO fills and stays full.
    bool collect = true;

    // Makes the test certificates in the working directory, among them
    // "brantlow.pem", the file the program loads.
    void install_cert();

    // Spawns the program with `args` and "-I <dir>/com" added, meets the
    // FIFO pair and waits for `ready` on standard output (empty: no wait).
    bool start(const std::vector<std::string>& args, const std::string& ready);
    // Server role on a free port: `extra` and "-lp PORT"; waits for the
    // banner's last line.
    bool start_server(const std::vector<std::string>& extra = {});

    // Ends the program through its COM side (end of file) unless it ended
    // by itself, and records a failure unless it exits with end_status. Runs
    // at destruction too, so every test also checks a clean end (and, in
    // the sanitizer builds, the leak report).
    void finish();
    ~bridge() { finish(); }
    // The test ended the program itself (a kill): no clean end is owed.
    void abandon() { finished_ = true; }

    // A plain client that is connected and served: it sends `hello` and
    // waits until the COM side has it (so the slot is ready).
    bool connect_ready(stream& s, const std::string& hello);

    std::string describe() const { return proc.describe(); }

private:
    bool finished_ = false;
};

// Bytes that name their sender: byte i of client `id` is (id << 3) | (i & 7),
// so that a stream in which several clients' blocks interleave, even split
// anywhere, can be taken apart again. `id` is below 32.
std::string tagged_bytes(int id, size_t n);
// Checks that `mixed` holds, for every id in [0, clients), exactly `n`
// bytes in order. The empty text when it does, else what is wrong.
std::string check_tagged(const std::string& mixed, int clients, size_t n);
// The same with a count per id (index = id; 0 and ids past the end must
// not occur; kAnyCount: any number, in order).
constexpr size_t kAnyCount = ~size_t(0);
std::string check_tagged_counts(const std::string& mixed, const std::vector<size_t>& want);

// Random bytes (reproducible from `seed`).
std::string random_bytes(size_t n, unsigned seed);

// A short description of where two byte strings first differ.
std::string first_difference(const std::string& want, const std::string& got);

// A real ClientHello, as an OpenSSL client would send it first.
std::string client_hello();

// The next bytes on `s` are exactly `want`.
::testing::AssertionResult next_bytes(stream& s, const std::string& want, int timeout_ms = kWait);

}  // namespace tarvelin_test
