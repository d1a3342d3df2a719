// The MQTT front-end's pure parsing: the broker URL and the payload
// encodings. A URL that is taken names a host of allowed characters, a
// port in range, and parses again to the same; an encoding never writes
// past the size it announced.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mqtt/mqtt_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    G_MQTT_URL u;
    if (mqtt_parse_url(text.c_str(), u) == nullptr) {
        const size_t n = strlen(u.host);
        if (n == 0 || n >= sizeof(u.host) || u.port == 0) __builtin_trap();
        for (size_t i = 0; i < n; ++i) {
            const char c = u.host[i];
            if (c == '/' || c == '@' || c == ' ' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x21)
                __builtin_trap();
        }
        const bool v6 = strchr(u.host, ':') != nullptr;
        const std::string again = std::string(u.b_tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + u.host +
                                  (v6 ? "]" : "") + ":" + std::to_string(u.port);
        G_MQTT_URL w;
        if (mqtt_parse_url(again.c_str(), w) != nullptr || strcmp(w.host, u.host) != 0 || w.port != u.port ||
            w.b_tls != u.b_tls)
            __builtin_trap();
    }
    for (int e = 0; e < 4; ++e) {
        const G_MQTT_PAYLOAD_E kind = static_cast<G_MQTT_PAYLOAD_E>(e);
        const uint64_t room = mqtt_encoded_size(kind, size);
        std::vector<char> out(room + 1, '\x5a');
        const uint64_t n = mqtt_encode(kind, text.data(), size, int64_t(size) * 7919, out.data());
        if (n > room || out[room] != '\x5a') __builtin_trap();
    }
    return 0;
}
