// The request reader on any bytes: the line reader gives the same verdict
// byte by byte as at once, decides at one byte and never changes its mind;
// a whole request line is what the grammar says; the parsed request is the
// same whatever follows its blank line, and incomplete before it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_request.h"

namespace {

// Stops the fuzzer at the broken check, with its name on stderr.
void fail(const char* why) {
    fprintf(stderr, "contract broken: %s\n", why);
    __builtin_trap();
}

// An absent view has no place to check; a view may end exactly at p + n.
bool inside(const G_HTTP_VIEW& v, const char* p, uint64_t n) {
    return !v.present() || (v.p >= p && v.p + v.n <= p + n);
}

// The views in r point into buf, which is freed on return, so callers may use only plain values
// such as head_n, hosts and the flags.
G_HTTP_PARSE_E parse(const std::string& s, uint64_t n, G_HTTP_REQUEST& r) {
    std::vector<char> buf(s.begin(), s.begin() + static_cast<long>(n));  // exact size: overreads show
    const G_HTTP_PARSE_E e = http_parse_request(buf.data(), n, r);
    const G_HTTP_VIEW views[] = {r.method, r.target, r.host, r.key, r.version, r.protocol, r.origin, r.key1, r.key2};
    for (const G_HTTP_VIEW& v : views)
        if (!inside(v, buf.data(), n)) fail("a view outside the request");
    if (e == HTTP_PARSE_DONE && (r.head_n == 0 || r.head_n > n)) fail("head_n");
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint64_t cut = in.ConsumeIntegral<uint16_t>();
    const std::string s = in.ConsumeRemainingBytesAsString();

    G_REQUEST_LINE whole;
    uint64_t used = 0;
    // used counts through the deciding byte; without a decision it must cover everything.
    const G_REQUEST_LINE_E v = whole.feed(s.data(), s.size(), used);
    if (used > s.size() || (v == REQUEST_LINE_MORE && used != s.size())) fail("bytes taken");
    G_REQUEST_LINE bytes;
    // Byte i is number i + 1. "GET /\r\n" is refused with used 6, so i = 0 to 4 must give MORE,
    // and i = 5 and 6 the refusal.
    for (uint64_t i = 0; i < s.size(); i++) {
        const G_REQUEST_LINE_E b = bytes.feed(s[i]);
        if (i + 1 < used && b != REQUEST_LINE_MORE) fail("decided before the deciding byte");
        if (i + 1 >= used && b != v) fail("byte by byte differs, or changed its mind");
    }
    if (v == REQUEST_LINE_DONE) {
        const std::string line = s.substr(0, used);
        const bool crlf = used >= 2 && line[used - 2] == '\r';
        // The shortest line, "A / HTTP/1.1", has 12 characters. That test comes before the
        // compare, where text_n - 8 would wrap around for a shorter text.
        const uint64_t text_n = used - (crlf ? 2 : 1);
        if (line[used - 1] != '\n' || text_n < 12 || line.compare(text_n - 8, 5, "HTTP/") != 0)
            fail("not a request line");
        for (uint64_t i = 0; i < text_n; i++)
            if (static_cast<unsigned char>(line[i]) < 0x20 || static_cast<unsigned char>(line[i]) > 0x7E)
                fail("control byte");
    }

    G_HTTP_REQUEST r;
    const G_HTTP_PARSE_E e = parse(s, s.size(), r);
    if ((e == HTTP_PARSE_NOT) != (v == REQUEST_LINE_NOT)) fail("the parser and the line reader disagree");
    if (e != HTTP_PARSE_DONE) return 0;
    // k runs from 0 to the full size, both included.
    const uint64_t k = cut % (s.size() + 1);
    G_HTTP_REQUEST p;
    const G_HTTP_PARSE_E ek = parse(s, k, p);
    if (k < r.head_n && ek != HTTP_PARSE_MORE) fail("decided before the blank line");
    // The views are left out of this comparison because their buffers are gone.
    if (k >= r.head_n && (ek != HTTP_PARSE_DONE || p.head_n != r.head_n || p.b_malformed != r.b_malformed ||
                          p.b_gzip != r.b_gzip || p.hosts != r.hosts || p.b_upgrade_ws != r.b_upgrade_ws))
        fail("bytes after the blank line changed the request");
    return 0;
}
