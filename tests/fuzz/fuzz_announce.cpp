// The --announce parser on any text: it never reads past its input, what
// it accepts is a valid DNS-SD type with records that each fit a DNS
// string, and a refusal's text is printable ASCII (it is printed before
// the locale is set). The name after a conflict stays one DNS label.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "announce/announce_args.h"

namespace {

void fail(const char* why) {
    fprintf(stderr, "contract broken: %s\n", why);
    __builtin_trap();
}

bool printable(const char* p) {
    for (; *p != 0; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL as argv would
    G_ANNOUNCE_REQ r;
    const char* why = announce_parse(text.c_str(), r);
    if (why != nullptr) {
        if (why != r.why) fail("the refusal is not the record's own text");
        if (!printable(why) || strlen(why) == 0) fail("refusal not printable ASCII");
    } else {
        const size_t tn = strlen(r.type);
        if (tn < 7 || r.type[0] != '_') fail("bad type");
        if (strcmp(r.type + tn - 5, "._tcp") != 0 && strcmp(r.type + tn - 5, "._udp") != 0) fail("bad protocol");
        if (r.n_txt > G_TXT_MAX) fail("too many records");
        for (unsigned i = 0; i < r.n_txt; ++i) {
            const size_t n = strlen(r.txt[i].text);
            if (n > G_TXT_LEN_MAX) fail("record over 255 bytes");
            if (r.txt[i].key_len == 0 || r.txt[i].text[r.txt[i].key_len] != '=') fail("record without key");
            if (memchr(r.txt[i].text, '=', r.txt[i].key_len) != nullptr) fail("= in a key");
            for (unsigned j = 0; j < i; ++j) {
                if (r.txt[j].key_len == r.txt[i].key_len &&
                    memcmp(r.txt[j].text, r.txt[i].text, r.txt[i].key_len) == 0) {
                    fail("a key twice");
                }
            }
        }
    }
    char next[G_SERVICE_NAME_MAX + 1];
    const std::string name = text.substr(0, G_SERVICE_NAME_MAX);
    announce_next_name(name.c_str(), next, sizeof(next));
    if (strlen(next) > G_SERVICE_NAME_MAX) fail("next name over 63 bytes");
    if (strcmp(next, name.c_str()) == 0) fail("next name is the same");
    return 0;
}
