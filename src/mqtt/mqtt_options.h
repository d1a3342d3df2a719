// What the command line says about the MQTT front-end, and the pure
// pieces around it: the broker URL, the credentials file, the payload
// encodings. No allocation, nothing printed; a call returns a count, 0
// or -errno (the URL: why it is refused).
#pragma once

#include <cstdint>

#include "core/settings.h"

// mqtt://host[:port] or mqtts://host[:port]; a host is a name, an IPv4
// literal or [IPv6]. Null when taken, else why not.
const char* mqtt_parse_url(const char* text, G_MQTT_URL& out);

// The credentials: the file's one "user:password" line. -EPERM when the
// group or others may read or write it, -EINVAL when it holds no such
// line, else open's -errno.
struct G_MQTT_LOGIN {
    char user[256] = {};
    char password[256] = {};
};
int mqtt_read_login(const char* path, G_MQTT_LOGIN& out);

// A message's payload for n bytes of COM output; `unix_ms` is its time
// (the json encoding's "t"). The size it takes, and the encoding into
// out (room at least mqtt_encoded_size), returning its length.
uint64_t mqtt_encoded_size(G_MQTT_PAYLOAD_E e, uint64_t n);
uint64_t mqtt_encode(G_MQTT_PAYLOAD_E e, const char* p, uint64_t n, int64_t unix_ms, char* out);

// The default topic base: tarvelin/HOST/DEVICE, the device by its last
// path part, and wildcard and separator characters replaced by '_'.
void mqtt_default_topic(const char* host, const char* device, char* out, uint64_t room);
