// One --announce value, PRESET[:key=value,...], read into the service type
// and TXT records it announces. Pure: no allocation, no output.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned G_ANNOUNCE_MAX = 8;       // --announce options on one command line
constexpr unsigned G_TXT_MAX = 16;           // TXT records of one service
constexpr unsigned G_TXT_LEN_MAX = 255;      // one record's bytes, key=value (a DNS string)
constexpr unsigned G_SERVICE_NAME_MAX = 63;  // an instance name is one DNS label

enum G_PRESET_E : uint8_t {
    PRESET_ZIGBEE,    // _zigbee-coordinator._tcp: ZHA, zigbee2mqtt
    PRESET_ZWAVE,     // _zwave._tcp: Z-Wave JS
    PRESET_IOSTREAM,  // _iostream._tcp: openHAB, gensio
    PRESET_HTTP,      // _http._tcp: the web console
    PRESET_CUSTOM,    // _name._tcp as given
};

struct G_TXT {
    char text[G_TXT_LEN_MAX + 1] = {};  // key=value, terminated
    uint8_t key_len = 0;
    bool b_given = false;  // from the command line, not a default
};

struct G_ANNOUNCE_REQ {
    G_PRESET_E preset = PRESET_CUSTOM;
    char type[32] = {};  // the service type, "_zwave._tcp"
    G_TXT txt[G_TXT_MAX];
    unsigned n_txt = 0;
    char why[256] = {};  // why the value was refused (ASCII)

    // The record's value, or null when there is none of that key.
    const char* get(const char* key) const;
    bool given(const char* key) const;
    // Adds or replaces a record: null, or why not (also in `why`).
    const char* set(const char* key, size_t key_len, const char* value, size_t value_len, bool b_given);
    const char* set(const char* key, const char* value, bool b_given = false);
};

// Reads `text` into `out`: null when it is taken, else why not (out.why).
// A value may hold ',' or '\' escaped with '\'.
const char* announce_parse(const char* text, G_ANNOUNCE_REQ& out);

// The name to try after `name` was taken: "NAME (2)", then "NAME (3)", ...
// kept within G_SERVICE_NAME_MAX bytes.
void announce_next_name(const char* name, char* out, size_t size);

// What the command line asks (the values point into the arguments).
struct G_ANNOUNCE_OPTS {
    const char* list[G_ANNOUNCE_MAX] = {};  // each --announce value, already checked
    unsigned n = 0;
    const char* name = nullptr;                  // --announce-name; null: "DEVICE on HOST"
    const char* interface = nullptr;             // --announce-interface; null: every one
    char why[sizeof(G_ANNOUNCE_REQ::why)] = {};  // the last refusal's text
};

// For --announce: checks and keeps one more value; null or why not.
const char* announce_add(G_ANNOUNCE_OPTS& o, const char* value);
// For --announce-name.
const char* announce_set_name(G_ANNOUNCE_OPTS& o, const char* value);
