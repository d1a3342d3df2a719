// The WebSocket server's GET /status page: one JSON object with the
// program, the COM port and every connected client. Formatted from plain
// values into the caller's buffer; pure and allocation-free.
//
//   {"version":"1.0.0",
//    "com":{"path":"/dev/ttyUSB0","kind":"serial",
//           "settings":{"speed":115200,"data":8,"parity":"none","stop":"1","flow":"none"},
//           "state":"open"},
//    "uptime_s":12,"bytes_from_com":4096,"bytes_to_com":17,
//    "clients":[{"slot":1,"kind":"WS","peer":"127.0.0.1:40112","role":"rw",
//                "since":"2026-12-18T21:49:03.512Z","bytes_in":17,"bytes_out":4096,
//                "suspended":false}],
//    "cut_behind":0}
//
// With --pack, "frames" and "bad_crc" follow "cut_behind"; with the Modbus
// gateway, "modbus":{"requests":..,"replies":..,"timeouts":..,"exceptions":..,
// "masters":[{"master":0,"kind":"MODBUS","peer":"127.0.0.1:40114","role":"rw",
// "since":"...","requests":..,"replies":..,"timeouts":..,"exceptions":..}]}
// ("user" after "role" when a certificate named one).
//
// (written without blanks or line breaks). The setting names are those of
// the /control line message.
#pragma once

#include <stdint.h>
#include <time.h>

#include "endpoints/line.h"
#include "observe/status.h"

// Bounds of the texts, in bytes without a NUL; a longer one is refused.
constexpr uint32_t G_STATUS_VERSION_MAX = 64;
constexpr uint32_t G_STATUS_PATH_MAX = 4096;
constexpr uint32_t G_STATUS_PEER_MAX = 72;  // G_ADDR_TEXT_SIZE; a user name too
constexpr uint32_t G_STATUS_CLIENTS_MAX = 31;

struct G_STATUS_COM {
    const char* path;  // as given on the command line; null: ""
    bool b_serial;     // false: a FIFO pair ("kind":"fifo")
    G_LINE line;       // its speed, size, parity, stop bits and flow are shown
    bool b_open;       // false: the device is gone ("state":"gone")
};

// The MQTT front-end (--mqtt): "mqtt":{"broker":"mqtt://host:1883",
// "state":"connected","published":N,"not_published":N,"received":N,"refused":N}.
constexpr uint32_t G_STATUS_BROKER_MAX = 300;
struct G_STATUS_MQTT {
    const char* broker;      // as the console names it
    const char* state;       // "connecting", "connected", "away" or "off"
    uint64_t published;      // COM bytes the broker took
    uint64_t not_published;  // COM bytes dropped while it was away or slow
    uint64_t received;       // bytes from BASE/tx written to the COM port
    uint64_t refused;        // bytes from BASE/tx that did not reach it
};

struct G_STATUS {
    const char* version;  // null: ""
    G_STATUS_COM com;
    uint64_t uptime_s;
    uint64_t bytes_from_com;
    uint64_t bytes_to_com;
    const G_STATUS_CLIENT* clients;
    uint32_t client_count;
    uint64_t cut_behind;  // clients cut for falling behind, since start
    bool b_pack;          // --pack: the frame counts below are shown
    uint64_t frames;      // COM frames ended by the rules
    uint64_t bad_crc;     // of them Modbus frames with a bad CRC
    bool b_modbus;        // the gateway: its counts are shown
    uint64_t mb_requests, mb_replies, mb_timeouts, mb_exceptions;
    const G_STATUS_MASTER* masters;
    uint32_t master_count;
    const G_STATUS_MQTT* mqtt;  // null: no MQTT front-end
};

// Room for any status within the bounds above: every text byte may grow to
// six when escaped ("\u001f", or "\ufffd" for a byte that is not UTF-8),
// every number may take 20 digits.
constexpr uint64_t G_STATUS_FIXED_MAX = 560;         // the page without texts and clients
constexpr uint64_t G_STATUS_CLIENT_FIXED_MAX = 220;  // one client without its peer and user
constexpr uint64_t G_STATUS_MQTT_FIXED_MAX = 240;    // the mqtt object without its broker
constexpr uint64_t G_STATUS_MASTER_FIXED_MAX = 260;  // one master without its peer and user
constexpr uint64_t G_STATUS_REPLY_MAX = G_STATUS_FIXED_MAX + 6 * (G_STATUS_VERSION_MAX + G_STATUS_PATH_MAX) +
                                        G_STATUS_MQTT_FIXED_MAX + 6 * G_STATUS_BROKER_MAX +
                                        G_STATUS_CLIENTS_MAX * (G_STATUS_CLIENT_FIXED_MAX + 2 * 6 * G_STATUS_PEER_MAX) +
                                        G_STATUS_MASTERS_MAX * (G_STATUS_MASTER_FIXED_MAX + 2 * 6 * G_STATUS_PEER_MAX);

// Writes the page into out[0..room) without a terminating zero and returns
// its length; -ENOSPC when it does not fit (out is then undefined), -EINVAL
// when a text is longer than its bound or there are more than
// G_STATUS_CLIENTS_MAX clients or G_STATUS_MASTERS_MAX masters. Control characters and DEL are escaped, and bytes
// that are not UTF-8 become U+FFFD, so the page is always valid JSON.
int status_format(const G_STATUS& status, char* out, uint64_t room);

// The kind's name, e.g. "WSS".
const char* status_kind_name(G_STATUS_CLIENT_KIND_E kind);
