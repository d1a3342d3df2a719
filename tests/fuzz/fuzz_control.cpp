// The /control request parser on any bytes: it never reads past its input,
// and what it accepts is in range and comes out the same when written back
// as JSON and parsed again. The formatter on any text: its error message is
// valid UTF-8 and a well-formed object to the same parser.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "line_control/control_msg.h"
#include "websocket/ws_parser.h"

namespace {

void fail(const char* why) {
    fprintf(stderr, "contract broken: %s\n", why);
    __builtin_trap();
}

const char* const PARITY[] = {"none", "odd", "even", "mark", "space"};
const char* const STOP[] = {"1", "1.5", "2"};
const char* const FLOW[] = {"none", "xonxoff", "hardware"};

std::string write_back(const G_CONTROL_REQUEST& q) {
    switch (q.kind) {
    case CONTROL_DTR: return std::string("{\"type\":\"dtr\",\"on\":") + (q.b_on ? "true}" : "false}");
    case CONTROL_RTS: return std::string("{\"type\":\"rts\",\"on\":") + (q.b_on ? "true}" : "false}");
    case CONTROL_BREAK: return "{\"type\":\"break\",\"ms\":" + std::to_string(q.ms) + "}";
    case CONTROL_SET: break;
    }
    std::string s = "{\"type\":\"set\"";
    if (q.fields & CONTROL_SET_SPEED) s += ",\"speed\":" + std::to_string(q.speed);
    if (q.fields & CONTROL_SET_DATA) s += ",\"data\":" + std::to_string(q.data);
    if (q.fields & CONTROL_SET_PARITY) s += std::string(",\"parity\":\"") + PARITY[q.parity] + "\"";
    if (q.fields & CONTROL_SET_STOP) s += std::string(",\"stop\":\"") + STOP[q.stop] + "\"";
    if (q.fields & CONTROL_SET_FLOW) s += std::string(",\"flow\":\"") + FLOW[q.flow] + "\"";
    return s + "}";
}

bool same(const G_CONTROL_REQUEST& a, const G_CONTROL_REQUEST& b) {
    return a.kind == b.kind && a.fields == b.fields && a.speed == b.speed && a.data == b.data && a.parity == b.parity &&
           a.stop == b.stop && a.flow == b.flow && a.b_on == b.b_on && a.ms == b.ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of the exact size, so that a read beyond it is caught.
    std::vector<char> in(data, data + size);
    G_CONTROL_REQUEST q{};
    G_CONTROL_PARSE_E r = control_parse(in.data(), in.size(), q);
    if ((size > G_CONTROL_REQUEST_MAX) != (r == CONTROL_PARSE_TOO_LONG)) fail("the length bound");
    if (r == CONTROL_PARSE_OK) {
        if (q.kind > CONTROL_BREAK) fail("kind out of range");
        if (q.kind == CONTROL_SET) {
            if (q.fields & ~0x1Fu) fail("unknown field bit");
            if ((q.fields & CONTROL_SET_SPEED) && q.speed == 0) fail("speed 0");
            if ((q.fields & CONTROL_SET_DATA) && (q.data < 5 || q.data > 8)) fail("data bits");
            if (q.parity > PARITY_SPACE || q.stop > STOP_2 || q.flow > FLOW_HARDWARE) fail("a name out of range");
        }
        if (q.kind == CONTROL_BREAK && (q.ms == 0 || q.ms > G_CONTROL_BREAK_MS_MAX)) fail("break length");
        std::string again = write_back(q);
        G_CONTROL_REQUEST q2{};
        if (control_parse(again.data(), again.size(), q2) != CONTROL_PARSE_OK || !same(q, q2)) fail("round trip");
    }

    // The input as a text, up to its first zero byte.
    std::string text(in.begin(), in.end());
    text.resize(strlen(text.c_str()));
    std::vector<char> out(6 * text.size() + 64);
    int n = control_format_error(text.c_str(), out.data(), out.size());
    if (n <= 0) fail("the error message does not fit its bound");
    G_UTF8_CHECK check;
    if (!check.feed(reinterpret_cast<const unsigned char*>(out.data()), uint64_t(n)) || !check.complete())
        fail("the error message is not UTF-8");
    if (uint64_t(n) <= G_CONTROL_REQUEST_MAX && control_parse(out.data(), uint64_t(n), q) != CONTROL_PARSE_NO_TYPE)
        fail("the error message is not one well-formed object");
    if (control_format_error(text.c_str(), out.data(), uint64_t(n - 1)) != -ENOSPC) fail("a short buffer taken");
    return 0;
}
