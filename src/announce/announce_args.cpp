/*
 * Turns an announcement argument, a preset or service type with optional key=value items after a
 * colon, into a service type and TXT records. The preset's defaults go in first and the user's
 * items then pass through the same set(), so they replace defaults of the same key. A refusal is
 * written into the request's own why buffer and returned; null means success. Apart from that,
 * announce_next_name derives a numbered variant of a service name.
 */
#include "announce/announce_args.h"

#include <cstdio>
#include <cstring>

namespace {

struct preset_row {
    const char* name;
    G_PRESET_E preset;
    const char* type;
};

constexpr preset_row PRESETS[] = {
    {"zigbee", PRESET_ZIGBEE, "_zigbee-coordinator._tcp"},
    {"zwave", PRESET_ZWAVE, "_zwave._tcp"},
    {"iostream", PRESET_IOSTREAM, "_iostream._tcp"},
    {"http", PRESET_HTTP, "_http._tcp"},
};

// What Home Assistant's ZHA takes as a radio type.
constexpr const char* RADIOS[] = {"ezsp", "znp", "deconz", "zigate", "xbee"};

// Up to 40 bytes of the user's text for a refusal, non-ASCII as \xNN:
// the line is printed before the locale is set.
void shown(char* out, size_t size, const char* p, size_t n) {
    size_t k = 0;
    // Room for one 4-byte escape and the terminator is kept at every step, so snprintf never
    // truncates and k stays the true length.
    for (size_t i = 0; i < n && i < 40 && k + 5 < size; ++i) {
        const unsigned char b = static_cast<unsigned char>(p[i]);
        // A quote is escaped too, since refuse() puts the text between quotes.
        if (b >= 0x20 && b < 0x7F && b != '"') {
            out[k++] = char(b);
        } else {
            k += size_t(snprintf(out + k, size - k, "\\x%02X", b));
        }
    }
    if (n > 40 && k + 3 < size) {
        memcpy(out + k, "...", 3);
        k += 3;
    }
    out[k] = 0;
}

// The returned pointer is into r, so it is good only as long as r lives and why is not rewritten.
const char* refuse(G_ANNOUNCE_REQ& r, const char* what, const char* p, size_t n) {
    // 40 bytes, each at most \xNN, and the dots.
    char item[40 * 4 + 4];
    shown(item, sizeof(item), p, n);
    snprintf(r.why, sizeof(r.why), "%s \"%s\"", what, item);
    return r.why;
}

// RFC 6335: 1 to 15 letters, digits and hyphens, a letter in it, no
// hyphen at either end or two in a row.
bool service_name_ok(const char* p, size_t n) {
    if (n < 1 || n > 15 || p[0] == '-' || p[n - 1] == '-') return false;
    bool letter = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = p[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        letter = letter || alpha;
        if (!alpha && !(c >= '0' && c <= '9') && c != '-') return false;
        if (c == '-' && i > 0 && p[i - 1] == '-') return false;
    }
    return letter;
}

// "_name._tcp" or "_name._udp".
bool custom_type_ok(const char* p, size_t n) {
    // Seven bytes is the shortest form: underscore, one letter, five bytes of tail. The check also
    // keeps the tail pointer inside the text.
    if (n < 7 || p[0] != '_') return false;
    const char* tail = p + n - 5;
    if (memcmp(tail, "._tcp", 5) != 0 && memcmp(tail, "._udp", 5) != 0) return false;
    // Drops the underscore and the tail: "_foo._tcp" has 9 bytes, leaving the 3 of "foo".
    return service_name_ok(p + 1, n - 6);
}

bool key_ok(const char* p, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // A backslash is refused because escapes are undone only in values, never in keys.
        if (c <= 0x20 || c >= 0x7F || c == '=' || c == '\\') return false;
    }
    return true;
}

// Comparing lengths first keeps "radio" from matching a record "radio_type=...". Case matters.
bool same_key(const G_TXT& t, const char* key, size_t n) { return t.key_len == n && memcmp(t.text, key, n) == 0; }

// The preset's own spelling of a key: zigbee takes radio= and serial=.
void zigbee_key(const char*& key, size_t& n) {
    if (n == 5 && memcmp(key, "radio", 5) == 0) {
        key = "radio_type";
        n = 10;
    } else if (n == 6 && memcmp(key, "serial", 6) == 0) {
        key = "serial_number";
        n = 13;
    }
}

}  // namespace

const char* G_ANNOUNCE_REQ::get(const char* key) const {
    const size_t n = strlen(key);
    for (unsigned i = 0; i < n_txt; ++i) {
        // Skips the key and its '='. The value is NUL-terminated but lives in the record, so a
        // later set() of that key changes it.
        if (same_key(txt[i], key, n)) return txt[i].text + n + 1;
    }
    return nullptr;
}

// False both for a missing key and for one that holds only a preset's default.
bool G_ANNOUNCE_REQ::given(const char* key) const {
    const size_t n = strlen(key);
    for (unsigned i = 0; i < n_txt; ++i) {
        if (same_key(txt[i], key, n)) return txt[i].b_given;
    }
    return false;
}

const char* G_ANNOUNCE_REQ::set(const char* key, size_t key_len, const char* value, size_t value_len, bool b_given) {
    // Checked before anything is written, so a refusal leaves the records as they were; it also
    // makes key_len fit its uint8_t.
    if (key_len + 1 + value_len > G_TXT_LEN_MAX) return refuse(*this, "TXT record over 255 bytes:", key, key_len);
    unsigned at = 0;
    while (at < n_txt && !same_key(txt[at], key, key_len)) ++at;
    if (at == n_txt) {
        // Only a new key needs a free place; a full table still accepts a new value for a key it
        // holds.
        if (n_txt == G_TXT_MAX) return refuse(*this, "more than 16 TXT records at", key, key_len);
        ++n_txt;
    }
    G_TXT& t = txt[at];
    memcpy(t.text, key, key_len);
    t.text[key_len] = '=';
    memcpy(t.text + key_len + 1, value, value_len);
    t.text[key_len + 1 + value_len] = 0;
    t.key_len = uint8_t(key_len);
    t.b_given = b_given;
    return nullptr;
}

const char* G_ANNOUNCE_REQ::set(const char* key, const char* value, bool b_given) {
    return set(key, strlen(key), value, strlen(value), b_given);
}

const char* announce_parse(const char* text, G_ANNOUNCE_REQ& out) {
    out = G_ANNOUNCE_REQ{};
    const char* colon = strchr(text, ':');
    // Without a colon the whole text is the type.
    const size_t n = colon != nullptr ? size_t(colon - text) : strlen(text);
    bool known = false;
    for (const preset_row& p : PRESETS) {
        if (strlen(p.name) == n && memcmp(p.name, text, n) == 0) {
            out.preset = p.preset;
            snprintf(out.type, sizeof(out.type), "%s", p.type);
            known = true;
        }
    }
    if (!known) {
        if (!custom_type_ok(text, n)) {
            return refuse(out, "not zigbee, zwave, iostream, http or _name._tcp:", text, n);
        }
        out.preset = PRESET_CUSTOM;
        // custom_type_ok has limited n to 21 bytes: underscore, a 15-byte name and the tail.
        memcpy(out.type, text, n);
        out.type[n] = 0;
    }
    // Must run before the items are read, or the defaults would overwrite what the user gave.
    switch (out.preset) {
    case PRESET_IOSTREAM:
        out.set("provider", "tarvelin");
        out.set("gensiostack", "telnet(rfc2217),tcp");
        out.set("devicetype", "serialusb");
        break;
    case PRESET_HTTP: out.set("path", "/"); break;
    default: break;
    }

    if (colon != nullptr) {
        const char* p = colon + 1;
        // Runs once per item, so nothing after the colon or after a last comma is an empty item,
        // refused for its missing '='.
        for (;;) {
            // One item, up to a ',' that is not escaped.
            const char* start = p;
            const char* eq = nullptr;
            char value[G_TXT_LEN_MAX + 1];
            size_t vn = 0;
            bool too_long = false;
            while (*p != 0 && *p != ',') {
                // Only the first '=' splits: "a=b=c" is key a, value "b=c". Before it a backslash
                // has no effect, and a comma ends the item.
                if (eq == nullptr) {
                    if (*p == '=') eq = p;
                    ++p;
                    continue;
                }
                // The byte after a backslash is taken literally, so "a=x\,y" gives "x,y". A
                // backslash at the very end stands for itself; skipping it would carry p past the
                // terminator.
                if (*p == '\\' && p[1] != 0) ++p;
                if (vn < G_TXT_LEN_MAX) {
                    value[vn++] = *p;
                } else {
                    // Scanning goes on to the end of the item, so that a bad key is reported ahead
                    // of the length.
                    too_long = true;
                }
                ++p;
            }
            const size_t item_n = size_t(p - start);
            if (eq == nullptr || !key_ok(start, size_t(eq - start))) {
                return refuse(out, "not key=value:", start, item_n);
            }
            const char* key = start;
            size_t kn = size_t(eq - start);
            if (too_long) return refuse(out, "TXT record over 255 bytes:", key, kn);
            // Renamed before set(), so radio= and radio_type= share one record and the later one
            // wins. From here key may point to a literal, no longer into text.
            if (out.preset == PRESET_ZIGBEE) zigbee_key(key, kn);
            if (out.set(key, kn, value, vn, true) != nullptr) return out.why;
            if (*p == 0) break;
            ++p;
        }
    }

    if (out.preset == PRESET_ZIGBEE) {
        // Looked up only after all items, since radio= may stand anywhere among them.
        const char* radio = out.get("radio_type");
        if (radio == nullptr) {
            snprintf(out.why, sizeof(out.why), "zigbee needs radio=ezsp|znp|deconz|zigate|xbee");
            return out.why;
        }
        bool ok = false;
        for (const char* r : RADIOS) ok = ok || strcmp(r, radio) == 0;
        if (!ok) return refuse(out, "not a radio ZHA knows (ezsp, znp, deconz, zigate, xbee):", radio, strlen(radio));
    }
    return nullptr;
}

void announce_next_name(const char* name, char* out, size_t size) {
    if (size == 0) return;
    size_t n = strlen(name);
    unsigned next = 2;
    // "NAME (k)" becomes "NAME (k+1)".
    if (n >= 4 && name[n - 1] == ')') {
        size_t i = n - 1;
        unsigned k = 0, digits = 0;
        // Six digits at most keep k + 1 from overflowing and the suffix within its buffer. A
        // longer number is not taken as a counter, so the name gets " (2)" appended.
        while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9' && digits < 6) {
            --i;
            ++digits;
        }
        if (digits > 0 && i >= 2 && name[i - 1] == '(' && name[i - 2] == ' ') {
            // For "COM3 (9)" i is 6, k becomes 9 and n drops to 4, which gives "COM3 (10)".
            for (size_t d = i; d < n - 1; ++d) k = k * 10 + unsigned(name[d] - '0');
            n = i - 2;
            next = k + 1;
        }
    }
    char suffix[16];
    const int sn = snprintf(suffix, sizeof(suffix), " (%u)", next);
    size_t limit = size - 1;
    if (limit > G_SERVICE_NAME_MAX) limit = G_SERVICE_NAME_MAX;
    size_t keep = n;
    // The base gives way, not the number: with a limit of 10, a 9-byte base and " (2)", 6 bytes
    // are kept.
    if (keep + size_t(sn) > limit) keep = limit > size_t(sn) ? limit - size_t(sn) : 0;
    // Never cut a UTF-8 sequence in two.
    while (keep > 0 && keep < n && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    // memcpy requires that name and out do not overlap, so a name cannot be renumbered in place.
    memcpy(out, name, keep);
    snprintf(out + keep, size - keep, "%s", suffix);
}
