// ws_examine_request on any bytes, in a buffer of their exact size: the
// answer fits and is well-formed, buf is never changed, and a request is
// recognised the same way whatever follows it, and only once it is whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/ws_handshake.h"

namespace {

void fail(const char* why) {
    fprintf(stderr, "contract broken: %s\n", why);
    __builtin_trap();
}

G_WS_REQUEST_E examine(const std::string& s, uint64_t n, const char* origins, G_WS_ANSWER& a) {
    std::vector<char> buf(s.begin(), s.begin() + static_cast<long>(n));
    const G_WS_REQUEST_E r = ws_examine_request(buf.data(), n, origins, a);
    if (n > 0 && memcmp(buf.data(), s.data(), n) != 0) fail("the request was changed");
    if (a.out_n > sizeof(a.out)) fail("answer beyond its room");
    if (a.origin != nullptr && (a.origin < buf.data() || a.origin + a.origin_n > buf.data() + n))
        fail("origin outside the request");
    a.origin = nullptr;  // buf is gone
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string origins = in.ConsumeRandomLengthString(64);
    const bool no_list = in.ConsumeBool();
    const uint64_t cut = in.ConsumeIntegral<uint16_t>();
    const std::string request = in.ConsumeRemainingBytesAsString();
    const char* list = no_list ? nullptr : origins.c_str();

    G_WS_ANSWER a;
    const G_WS_REQUEST_E r = examine(request, request.size(), list, a);
    const G_WS_ANSWER whole = a;
    switch (r) {
    case WS_REQ_UPGRADE:
        if (memcmp(a.out, "HTTP/1.1 101 ", 13) != 0 || (a.version != 13 && a.version != 8)) fail("upgrade answer");
        break;
    case WS_REQ_REFUSED:
        if (a.status != 400 && a.status != 403 && a.status != 426) fail("refusal status");
        if (a.out_n == 0 || memcmp(a.out + a.out_n - 4, "\r\n\r\n", 4) != 0) fail("refusal answer");
        break;
    case WS_REQ_HTTP:
        if (a.request_n == 0 || a.request_n > request.size()) fail("http request_n");
        break;
    default: return 0;
    }
    if (r == WS_REQ_UPGRADE || r == WS_REQ_REFUSED) {
        if (a.request_n == 0 || a.request_n > request.size()) fail("request_n");
    }
    // Shorter: still incomplete. Longer (frames behind it): the same answer.
    const uint64_t k = cut % (request.size() + 1);
    G_WS_ANSWER b;
    const G_WS_REQUEST_E rk = examine(request, k, list, b);
    if (k < whole.request_n && rk != WS_REQ_INCOMPLETE) fail("decided before the request was whole");
    if (k >= whole.request_n && (rk != r || b.request_n != whole.request_n || b.out_n != whole.out_n ||
                                 (b.out_n > 0 && memcmp(b.out, whole.out, b.out_n) != 0)))
        fail("bytes after the request changed the answer");
    return 0;
}
