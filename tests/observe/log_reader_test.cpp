// The session log's reader on a real ring: every kind of record becomes its
// line with the right source (the device, a named connection, a viewer's
// dropped input, a tag older than the names kept), in the ring's order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "observe/log_reader.h"

namespace {

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 25 ? line.substr(25) : line);
    return out;
}

TEST(LogReader, EveryRecordIsOneLineWithItsSource) {
    char dir[] = "/tmp/tarvelin-log-reader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/session.log";
    G_FANOUT fan;
    ASSERT_EQ(fan.init(64 * 1024, 4096), 0);
    G_FANOUT_READER client;
    fan.readers[0] = &client;
    G_LOG_READER log;
    fan.readers[G_FANOUT::LOG_READER] = &log.reader;
    ASSERT_EQ(log.open(path.c_str()), 0);
    ASSERT_EQ(log.start(&fan, 4096, 256 * 1024), 0);
    fan.attach(client);
    std::atomic<bool> stop{false};
    auto put = [&](const std::string& bytes, uint32_t source) {
        fan.lock();
        char* p = fan.reserve(uint32_t(bytes.size()), false, stop, nullptr);
        ASSERT_NE(p, nullptr);
        memcpy(p, bytes.data(), bytes.size());
        fan.commit(uint32_t(bytes.size()), source);
        fan.unlock();
    };
    sockaddr_storage peer{};
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(40112);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    log.name_source(3, "server", 3, peer);
    put("boot: ok\r\n", 0);
    put("ls\r", fan.client_tag(client, 3, false));
    log.dropped(fan, client, 3, "x", 1, stop);
    put("old", (3 + 64 * 5) | G_FANOUT_LOG_ONLY);  // its name was never kept
    log.stop();
    const std::vector<std::string> want = {
        "COM \"boot: ok\\r\\n\"",
        "server_03 192.0.2.7:40112 \"ls\\r\"",
        "server_03 192.0.2.7:40112 dropped \"x\"",
        "connection_323 \"old\"",
    };
    EXPECT_EQ(lines_of(path), want);
    // The client saw the device's output only.
    G_FANOUT_RECORD rec = fan.record(client.pos.load());
    ASSERT_NE(rec.p, nullptr);
    EXPECT_EQ(std::string(rec.p, rec.n), "boot: ok\r\n");
    EXPECT_EQ(fan.record(rec.next).p, nullptr);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
