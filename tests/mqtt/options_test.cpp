// The broker URL, the credentials file and the payload encodings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mqtt/mqtt_options.h"

namespace {

// Runs the MQTT URL, login, payload and topic functions over tables of input and expected result.
// Each test loops over its rows with EXPECT checks that print the row, so one failing row does not
// hide the next. The parsers refuse by return value: a reason text for a URL, a negative errno for
// a login file. The login rows share one temporary file, which the fixture makes and removes.
TEST(MqttUrl, TakesHostAndPortAndRefusesTheRest) {
    struct row {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        // Without a port in the text the scheme decides: 1883 for mqtt, 8883 for mqtts. The 0 of a
        // refused row is never compared.
        unsigned port;
    } const rows[] = {
        {"mqtt://127.0.0.1", true, false, "127.0.0.1", 1883},
        {"mqtts://broker.example:8884", true, true, "broker.example", 8884},
        {"mqtt://[::1]:1999", true, false, "::1", 1999},
        {"mqtts://host/", true, true, "host", 8883},
        {"mqtt://", false, false, "", 0},
        {"mqtt://:1883", false, false, "", 0},
        {"http://host", false, false, "", 0},
        {"mqtt://host:0", false, false, "", 0},
        {"mqtt://host:65536", false, false, "", 0},
        {"mqtt://host:12x", false, false, "", 0},
        {"mqtt://host:", false, false, "", 0},
        {"mqtt://[::1", false, false, "", 0},
        {"mqtt://[]:1", false, false, "", 0},
        {"mqtt://user@host", false, false, "", 0},
        {"mqtt://host/topic", false, false, "", 0},
        {"mqtt://ho st", false, false, "", 0},
    };
    for (const row& r : rows) {
        G_MQTT_URL u;
        const char* why = mqtt_parse_url(r.text, u);
        EXPECT_EQ(why == nullptr, r.ok) << r.text << ": " << (why ? why : "taken");
        if (!r.ok || why != nullptr) continue;
        EXPECT_EQ(u.b_tls, r.tls) << r.text;
        EXPECT_STREQ(u.host, r.host) << r.text;
        EXPECT_EQ(u.port, r.port) << r.text;
    }
    G_MQTT_URL u;
    const std::string long_host = "mqtt://" + std::string(300, 'a');
    EXPECT_NE(mqtt_parse_url(long_host.c_str(), u), nullptr);
}

class login_file : public ::testing::Test {
protected:
    std::string path;
    void SetUp() override {
        char t[] = "/tmp/tarvelin-mqtt-login-XXXXXX";
        const int fd = mkstemp(t);
        ASSERT_NE(fd, -1);
        close(fd);
        path = t;
    }
    void TearDown() override { unlink(path.c_str()); }
    void write(const std::string& text, mode_t mode) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        // chmod is not cut by the umask, so group and other bits such as 0640 are really set.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
};

// The first colon ends the user, so "alice:s3cr:et" has the password "s3cr:et"; the newline is
// dropped and may be absent. Bits for group or others give -EPERM, a missing colon or an empty
// user -EINVAL.
TEST_F(login_file, OneLineOfAFileOnlyTheOwnerMayRead) {
    struct row {
        const char* text;
        mode_t mode;
        int result;
        const char* user;
        const char* password;
    } const rows[] = {
        {"alice:s3cr:et\n", 0600, 0, "alice", "s3cr:et"},
        {"bob:pw", 0400, 0, "bob", "pw"},
        {"alice:pw\n", 0644, -EPERM, "", ""},
        {"alice:pw\n", 0640, -EPERM, "", ""},
        {"alice:pw\n", 0606, -EPERM, "", ""},
        {"no colon\n", 0600, -EINVAL, "", ""},
        {":pw\n", 0600, -EINVAL, "", ""},
        {"", 0600, -EINVAL, "", ""},
    };
    for (const row& r : rows) {
        write(r.text, r.mode);
        G_MQTT_LOGIN l;
        EXPECT_EQ(mqtt_read_login(path.c_str(), l), r.result) << r.text << " mode " << std::oct << r.mode;
        // A refusal must leave both fields as empty strings, with nothing half parsed.
        EXPECT_STREQ(l.user, r.user) << r.text;
        EXPECT_STREQ(l.password, r.password) << r.text;
    }
    G_MQTT_LOGIN l;
    EXPECT_EQ(mqtt_read_login((path + ".none").c_str(), l), -ENOENT);
}

TEST(MqttPayload, EncodingsOfEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    struct row {
        G_MQTT_PAYLOAD_E e;
        std::string in;
        // Lengths 1, 2 and 3 give two, one and no padding signs. The bytes fb ff bf split into the
        // 6-bit values 62, 63, 62, 63, the + and / of standard base64.
        std::string want;
    } const rows[] = {
        {MQTT_PAYLOAD_RAW, all, all},
        {MQTT_PAYLOAD_HEX, std::string("\x00\x7f\x80\xff", 4), "007f80ff"},
        {MQTT_PAYLOAD_BASE64, "", ""},
        {MQTT_PAYLOAD_BASE64, "f", "Zg=="},
        {MQTT_PAYLOAD_BASE64, "fo", "Zm8="},
        {MQTT_PAYLOAD_BASE64, "foo", "Zm9v"},
        {MQTT_PAYLOAD_BASE64, std::string("\xfb\xff\xbf", 3), "+/+/"},
        {MQTT_PAYLOAD_JSON, "hi", "{\"t\":\"2026-12-19T05:56:44.007Z\",\"data\":\"aGk=\"}"},
    };
    const int64_t when = 1797659804007LL;  // 2026-12-19T05:56:44.007Z
    for (const row& r : rows) {
        // The size is an upper bound and n the bytes written. The 16 spare bytes let a small
        // overrun show as n above room instead of writing past the string.
        const uint64_t room = mqtt_encoded_size(r.e, r.in.size());
        std::string out(room + 16, '?');
        const uint64_t n = mqtt_encode(r.e, r.in.data(), r.in.size(), when, out.data());
        EXPECT_LE(n, room) << int(r.e);
        EXPECT_EQ(out.substr(0, n), r.want) << int(r.e);
    }
    // Every byte value through hex, both nibbles.
    std::string hex(512, '?');
    ASSERT_EQ(mqtt_encode(MQTT_PAYLOAD_HEX, all.data(), all.size(), when, hex.data()), 512u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16), i);
}

// The device's last path part becomes the level; "/dev/" has none, so the whole path is used with
// its slashes turned into _. The wildcards + and # also become _, since MQTT forbids them in a
// published topic.
TEST(MqttTopic, DefaultBaseIsOneLevelEachForHostAndDevice) {
    struct row {
        const char* host;
        const char* device;
        const char* want;
    } const rows[] = {
        {"box", "/dev/ttyUSB0", "tarvelin/box/ttyUSB0"},
        {"", "/tmp/com", "tarvelin/localhost/com"},
        {"a+b", "dev#1", "tarvelin/a_b/dev_1"},
        {"h", "/dev/", "tarvelin/h/_dev_"},
    };
    for (const row& r : rows) {
        char out[256];
        mqtt_default_topic(r.host, r.device, out, sizeof(out));
        EXPECT_STREQ(out, r.want) << r.host << " " << r.device;
    }
}

}  // namespace
