// The command line: the option rows, the argument scan, the corrections,
// the summary and the decision whether the bridge can start.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "bridge/g_socket.h"
#include "bridge/options.h"
#include "core/settings.h"

namespace {

// Text fields hold at most 63 characters and are always terminated.
void copy_text(char (&field)[64], const char* text) {
    // A text of 63 characters or more fills all the room strncpy is given and gets no terminator
    // from it, so the next line has to set the last byte. Longer text is cut without a message: of
    // an 80-character address the first 63 stay.
    strncpy(field, text, sizeof(field) - 1);
    field[sizeof(field) - 1] = 0;
}

// The refusal a setter returns when it has to name a range. The scan runs
// on the main thread alone and prints a refusal before it reads on.
char why_text[160];

// The one number reader: decimal digits only, nothing else, and within
// [lo, hi]. A typo or a value too large must not become another number.
const char* to_number(const char* text, uint64_t lo, uint64_t hi, const char* what, uint64_t& out) {
    // The first character is tested by hand because strtoull skips leading blanks and takes a
    // sign: "-1" would come back as 18446744073709551615 rather than as an error. An empty text
    // fails here too.
    uint64_t v = 0;
    bool ok = text[0] >= '0' && text[0] <= '9';
    if (ok) {
        // strtoull sets errno when the value overflows but never clears it, so an error left by an
        // earlier call would make a good number look too large.
        errno = 0;
        char* end = nullptr;
        const unsigned long long n = strtoull(text, &end, 10);
        // Four ways to fail: overflow, characters after the digits ("115200x" stops at the x),
        // below lo, above hi. The base is fixed at 10, so "010" is ten and not eight.
        ok = errno == 0 && *end == 0 && n >= lo && n <= hi;
        v = n;
    }
    if (!ok) {
        snprintf(why_text, sizeof(why_text), "not a %s (%llu..%llu)", what, static_cast<unsigned long long>(lo),
                 static_cast<unsigned long long>(hi));
        // The returned text lives in why_text and holds only until the next refusal is written
        // there.
        return why_text;
    }
    // Written on success alone; after a refusal the caller's variable keeps what it had.
    out = v;
    return nullptr;
}

// Port 0 is refused, which lets scan() and config() read a port field of 0 as "not given yet". The
// upper bound of 65535 makes the cast to 16 bits lossless.
const char* to_port(const char* text, uint16_t& out) {
    uint64_t v = 0;
    const char* why = to_number(text, 1, 65535, "port", v);
    if (why == nullptr) out = static_cast<uint16_t>(v);
    return why;
}

// The most --backlog and --history take: far beyond any memory, yet the
// ring's size computed from them cannot wrap.
constexpr uint64_t MAX_BYTES = uint64_t(1) << 40;

// The member a row writes.
template <class T>
T& field(G_SETTINGS& c, T G_SETTINGS::*m) {
    return c.*m;
}

// Generic setters; a row names one with its field.
template <auto M, auto V>
const char* set_to(G_SETTINGS& c, const char*) {
    // Both the member and the value are template arguments, so every pair becomes a function of
    // its own and a row needs just a plain function pointer. The text argument is ignored; for an
    // option without a value it is null.
    field(c, M) = V;
    return nullptr;
}
// A number within [LO, HI]; the field holds every value of the range.
template <auto M, uint64_t LO, uint64_t HI, const char* WHAT>
const char* set_number(G_SETTINGS& c, const char* v) {
    auto& f = field(c, M);
    using T = std::remove_reference_t<decltype(f)>;
    // ~ on a narrow type yields an int, so the cast back to T is what gives the field's largest
    // value: for uint8_t, ~0 is -1 and becomes 255. A row whose HI exceeds that does not compile,
    // which keeps the cast below from cutting a number.
    static_assert(HI <= uint64_t(T(~T(0))), "the field cannot hold the range");
    uint64_t n = 0;
    const char* why = to_number(v, LO, HI, WHAT, n);
    // A refused number leaves the field as it was, whether default or set by an earlier option.
    if (why == nullptr) f = static_cast<T>(n);
    return why;
}
// The empty text arrives from a form such as "--log=", where scan() passes on what follows the
// equals sign even if that is nothing.
template <auto M>
const char* set_file(G_SETTINGS& c, const char* v) {
    if (v[0] == 0) return "needs a file name";
    field(c, M) = v;
    return nullptr;
}
// The position in names is cast straight to G_POLICY_E, so the order of the words must stay that
// of the enum's values: "none" stores 2. Upper and lower case are alike.
template <auto M>
const char* set_policy(G_SETTINGS& c, const char* v) {
    static const char* const names[] = {"all", "first", "none"};
    for (unsigned i = 0; i < 3; ++i) {
        if (strcasecmp(v, names[i]) == 0) {
            field(c, M) = static_cast<G_POLICY_E>(i);
            return nullptr;
        }
    }
    return "not all, first or none";
}

// Here each word carries its enum value, so the rows can be reordered freely, unlike the lists in
// set_policy and set_mqtt_payload.
const char* set_plain(G_SETTINGS& c, const char* v) {
    struct {
        const char* name;
        G_PLAIN_E value;
    } const names[] = {{"refuse", G_PLAIN_REFUSE}, {"ro", G_PLAIN_RO}, {"rw", G_PLAIN_RW}};
    for (const auto& n : names) {
        if (strcasecmp(v, n.name) == 0) {
            c.plain = n.value;
            return nullptr;
        }
    }
    return "not ro, rw or refuse";
}

// pack_parse puts its own reason into why_text, the same buffer to_number uses, and any result but
// 0 makes that text the refusal.
const char* set_pack(G_SETTINGS& c, const char* v) {
    return pack_parse(v, c.pack, why_text, sizeof(why_text)) == 0 ? nullptr : why_text;
}

const char* set_modbus_port(G_SETTINGS& c, const char* v) { return to_port(v, c.modbus.port); }

// One range serves the two times and the retry count: 0 to 3600000, which is an hour where the
// unit is milliseconds. It fits the 32-bit cast. M points into G_MODBUS_CONFIG, not G_SETTINGS, so
// set_number cannot be used for these fields.
template <auto M>
const char* set_count(G_SETTINGS& c, const char* v) {
    uint64_t n = 0;
    const char* why = to_number(v, 0, 3600000, "number", n);
    if (why == nullptr) c.modbus.*M = uint32_t(n);
    return why;
}

// The text of the URL is recorded only once it has parsed, so url_text is not set from a refused
// argument.
const char* set_mqtt(G_SETTINGS& c, const char* v) {
    const char* why = mqtt_parse_url(v, c.mqtt.url);
    if (why == nullptr) c.mqtt.url_text = v;
    return why;
}

template <auto M>
const char* set_mqtt_file(G_SETTINGS& c, const char* v) {
    if (v[0] == 0) return "needs a file name";
    c.mqtt.*M = v;
    return nullptr;
}

// The test for an empty text comes first in the chain because strlen(v) - 1 would wrap for it and
// index far outside the string. "a/b" passes; "/a", "a/" and "a//b" are each refused for an empty
// level.
const char* set_mqtt_topic(G_SETTINGS& c, const char* v) {
    // A base topic to publish under: levels, no wildcards, none empty.
    if (v[0] == 0 || v[0] == '/' || v[strlen(v) - 1] == '/' || strstr(v, "//") != nullptr)
        return "not a topic (levels separated by '/', none empty)";
    if (strpbrk(v, "+#") != nullptr) return "a topic to publish under has no wildcards";
    if (strlen(v) > 200) return "longer than 200 bytes";
    c.mqtt.topic = v;
    return nullptr;
}

// The whole string is compared, so "01" and "1 " are refused, and a single digit is left for the
// subtraction: '1' - '0' gives 1.
const char* set_mqtt_qos(G_SETTINGS& c, const char* v) {
    if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0) return "not 0 or 1";
    c.mqtt.qos = uint8_t(v[0] - '0');
    return nullptr;
}

const char* set_mqtt_role(G_SETTINGS& c, const char* v) {
    if (strcasecmp(v, "ro") == 0) {
        c.mqtt.role = MQTT_ROLE_RO;
    } else if (strcasecmp(v, "rw") == 0) {
        c.mqtt.role = MQTT_ROLE_RW;
    } else {
        return "not ro or rw";
    }
    return nullptr;
}

// As in set_policy, the index becomes the enum value: "base64" stores 2. A new encoding needs the
// same place in this list and in G_MQTT_PAYLOAD_E, and the loop bound raised.
const char* set_mqtt_payload(G_SETTINGS& c, const char* v) {
    static const char* const names[] = {"raw", "hex", "base64", "json"};
    for (unsigned i = 0; i < 4; ++i) {
        if (strcasecmp(v, names[i]) == 0) {
            c.mqtt.payload = G_MQTT_PAYLOAD_E(i);
            return nullptr;
        }
    }
    return "not raw, hex, base64 or json";
}

const char* set_port_local(G_SETTINGS& c, const char* v) { return to_port(v, c.port_local); }

// The address is not checked at this point; any text is accepted and cut to what copy_text keeps.
const char* set_ip_local(G_SETTINGS& c, const char* v) {
    copy_text(c.ip_local, v);
    return nullptr;
}

// What each number option's refusal calls its value.
constexpr char NUMBER_CONNECTIONS[] = "number of connections";
// These are named arrays because a string literal cannot be a template argument, and set_number
// takes its WHAT as one.
constexpr char NUMBER_LENGTH[] = "length";
constexpr char NUMBER_SPEED[] = "speed";
constexpr char NUMBER_BITS[] = "number of bits";
constexpr char NUMBER_PARITY[] = "parity";
constexpr char NUMBER_STOP[] = "stop bit value";
constexpr char NUMBER_BYTES[] = "number of bytes";

const char* set_origins(G_SETTINGS& c, const char* v) {
    c.origins = v;
    return nullptr;
}

// It clears flags and keeps no mark of its own, so the order on the command line counts: "-q -P"
// prints packets, "-P -q" does not. b_verbose is left alone.
const char* set_quiet(G_SETTINGS& c, const char*) {
    c.b_print_connections = false;
    c.b_echo = false;
    c.b_print_packets = false;
    return nullptr;
}

const char* set_udp(G_SETTINGS& c, const char*) {
    c.transport = TRANSPORT_UDP;
    return nullptr;
}

// The rows for -w and -W pass 0, -a passes 1 and -b passes 2. Each also turns WebSocket mode on,
// so -a or -b needs no -w beside it; of several, the last one decides the frame type.
template <uint32_t FRAMES>
const char* set_websocket(G_SETTINGS& c, const char*) {
    c.b_websocket = true;
    c.frame_type = FRAMES;
    return nullptr;
}

// All three fields are written together so that the last of -f, -i and -I wins whole: "-I name -f
// /dev/ttyS0" leaves no pipe flag behind. The row default of -f comes through here as well and
// clears both flags.
template <bool PIPE, bool CREATE>
const char* set_com(G_SETTINGS& c, const char* v) {
    c.com_name = v;
    c.b_pipe = PIPE;
    c.b_pipe_create = CREATE;
    return nullptr;
}

// Repeated --announce options all go into the same c.announce, whose count n scan() checks once
// the whole line is read.
const char* set_announce(G_SETTINGS& c, const char* v) { return announce_add(c.announce, v); }
const char* set_announce_name(G_SETTINGS& c, const char* v) { return announce_set_name(c.announce, v); }
const char* set_announce_interface(G_SETTINGS& c, const char* v) {
    if (v[0] == 0) return "needs an interface name";
    c.announce.interface = v;
    return nullptr;
}

}  // namespace

// A row holds the letter, the long name, the value's label, the setter, the default and the usage
// text. A null label marks an option without a value, whose setter is then called with null and
// must not read it. A row with a default needs a setter, since apply_defaults calls it unasked. A
// row with neither letter nor long name is text only: no lookup finds it, so its null setter is
// never called.
const G_OPTION G_OPTIONS[] = {
    // Its usage line is the first of the text, with the program name.
    {'l', "listen", nullptr, set_to<&G_SETTINGS::b_listen, true>, nullptr, nullptr},
    {'s', nullptr, "address", set_ip_local, nullptr, "[-s source IP]"},
    {'p', nullptr, "port", set_port_local, nullptr, "[-p source port]"},
    {'c', nullptr, "count", set_number<&G_SETTINGS::connections, 0, 65535, NUMBER_CONNECTIONS>, nullptr,
     "[-c 31 connections]"},
    {'P', "print", nullptr, set_to<&G_SETTINGS::b_print_packets, true>, nullptr,
     "[-P --print network packets] [-O --once  print only the first packet]"},
    {'O', "once", nullptr, set_to<&G_SETTINGS::b_print_once, true>, nullptr, nullptr},
    {'v', "verbose", nullptr, set_to<&G_SETTINGS::b_verbose, true>, nullptr,
     "[-v --verbose]       [-q --quiet  connect silently, no echo, no print]"},
    {'q', "quiet", nullptr, set_quiet, nullptr, nullptr},
    {'L', nullptr, "length", set_number<&G_SETTINGS::page_size_r, 0, 4294967295u, NUMBER_LENGTH>, nullptr,
     "[-L 1472|-L 65112  packet length]"},
    {'u', "udp", nullptr, set_udp, nullptr, "[-u -udp]"},
    {'w', "websocket", nullptr, set_websocket<0>, nullptr,
     "[-w --websocket  send as text if detected, fallback to binary]"},
    {'W', nullptr, nullptr, set_websocket<0>, nullptr, nullptr},
    {'a', "text", nullptr, set_websocket<1>, nullptr, "[-a --text     WebSocket]"},
    {'b', "binary", nullptr, set_websocket<2>, nullptr, "[-b --binary   WebSocket]"},
    {'e', "echo", nullptr, set_to<&G_SETTINGS::b_echo, true>, nullptr, "[-e --echo     bytes from COM port (default)]"},
    {'E', "no-echo", nullptr, set_to<&G_SETTINGS::b_echo, false>, nullptr, "[-E --no-echo  bytes from COM port]"},
    {'t', "tls", nullptr, set_to<&G_SETTINGS::b_tls, true>, nullptr, "[-t --tls]"},
    {'F', "forward", nullptr, set_to<&G_SETTINGS::b_forward, true>, nullptr,
     "[-F --forward data between clients (default)]"},
    {'N', "no-forward", nullptr, set_to<&G_SETTINGS::b_forward, false>, nullptr,
     "[-N --no-forward  data between clients]"},
    {0, "backlog", "bytes", set_number<&G_SETTINGS::backlog, 0, MAX_BYTES, NUMBER_BYTES>, "4194304",
     "[--backlog 4194304  bytes a client may fall behind before it is cut off]"},
    {0, "origin", "list", set_origins, nullptr, "[--origin scheme://host[:port],...|*  other browser origins allowed]"},
    // The text has always named this mode; there is none.
    {0, nullptr, nullptr, nullptr, nullptr, "[-H --honeypot]"},
    {'T', "test", nullptr, set_to<&G_SETTINGS::b_test, true>, nullptr,
     "[-T --test]  print data from COM port without opening a network socket"},
    {'f', nullptr, "device", set_com<false, false>, "/dev/ttyS0", "[-f ttyS0|-f /dev/ttyS0|-f /dev/ttyUSB0]"},
    {'i', nullptr, "name", set_com<true, false>, nullptr,
     "[-i pipe|\\\\.\\pipe\\name]  -i open existing pipe, use -I to create"},
    {'I', nullptr, "name", set_com<true, true>, nullptr, nullptr},
    {'r', nullptr, "speed", set_number<&G_SETTINGS::c_baud_rate, 1, 4294967295u, NUMBER_SPEED>, "115200",
     "[-r 115200  baud rate]"},
    {'B', nullptr, "bits", set_number<&G_SETTINGS::c_byte_size, 0, 255, NUMBER_BITS>, "8",
     "[-B 8] 5-8: byte size --5bits --6bits --7bits --8-bits"},
    {0, "5bits", nullptr, set_to<&G_SETTINGS::c_byte_size, uint8_t(5)>, nullptr, nullptr},
    {0, "6bits", nullptr, set_to<&G_SETTINGS::c_byte_size, uint8_t(6)>, nullptr, nullptr},
    {0, "7bits", nullptr, set_to<&G_SETTINGS::c_byte_size, uint8_t(7)>, nullptr, nullptr},
    {0, "8bits", nullptr, set_to<&G_SETTINGS::c_byte_size, uint8_t(8)>, nullptr, nullptr},
    {'y', nullptr, "parity", set_number<&G_SETTINGS::c_parity, 0, 255, NUMBER_PARITY>, "0",
     "[-Y 0] 0: --no-parity,    1: --odd-parity, 2: --even-parity\n\t       3: --mark-parity,  4: --space-parity"},
    {0, "no-parity", nullptr, set_to<&G_SETTINGS::c_parity, uint8_t(0)>, nullptr, nullptr},
    {0, "odd-parity", nullptr, set_to<&G_SETTINGS::c_parity, uint8_t(1)>, nullptr, nullptr},
    {0, "even-parity", nullptr, set_to<&G_SETTINGS::c_parity, uint8_t(2)>, nullptr, nullptr},
    {0, "mark-parity", nullptr, set_to<&G_SETTINGS::c_parity, uint8_t(3)>, nullptr, nullptr},
    {0, "space-parity", nullptr, set_to<&G_SETTINGS::c_parity, uint8_t(4)>, nullptr, nullptr},
    {'S', nullptr, "stop", set_number<&G_SETTINGS::c_stop_bits, 0, 255, NUMBER_STOP>, "0",
     "[-S 0] 0: --one-stop bit, 1: --one5-stop 1.5 stop bits, 2: --two-stop"},
    {0, "one-stop", nullptr, set_to<&G_SETTINGS::c_stop_bits, uint8_t(0)>, nullptr, nullptr},
    {0, "one5-stop", nullptr, set_to<&G_SETTINGS::c_stop_bits, uint8_t(1)>, nullptr, nullptr},
    {0, "two-stop", nullptr, set_to<&G_SETTINGS::c_stop_bits, uint8_t(2)>, nullptr, nullptr},
    {0, "raw-http", nullptr, set_to<&G_SETTINGS::b_raw_http, true>, nullptr,
     "[--raw-http  a plain port passes HTTP requests on to the COM port]"},
    {0, "control", "who", set_policy<&G_SETTINGS::control>, "all",
     "[--control all|first|none  who may set the line over RFC 2217 (default all)]"},
    {0, "write", "who", set_policy<&G_SETTINGS::write>, "all",
     "[--write all|first|none  whose bytes reach the COM port (default all)]"},
    {0, "auth", "file", set_file<&G_SETTINGS::auth_file>, nullptr,
     "[--auth file  name:role:hash lines, HTTP Basic logins]"},
    {0, "client-ca", "file", set_file<&G_SETTINGS::client_ca_file>, nullptr,
     "[--client-ca file  TLS clients need a certificate from this CA]"},
    {0, "plain", "role", set_plain, "refuse",
     "[--plain ro|rw|refuse  unauthenticated clients with --auth or --client-ca]"},
    {0, "plain-login", nullptr, set_to<&G_SETTINGS::b_plain_login, true>, nullptr,
     "[--plain-login  take --auth logins over plain HTTP where TLS is offered]"},
    {0, "reopen", nullptr, set_to<&G_SETTINGS::b_reopen, true>, nullptr,
     "[--reopen  wait for a lost COM port to return]"},
    {0, "keep-line", nullptr, set_to<&G_SETTINGS::b_keep_line, true>, nullptr,
     "[--keep-line  the line a client set stays when the last such client leaves]"},
    {0, "history", "bytes", set_number<&G_SETTINGS::history, 0, MAX_BYTES, NUMBER_BYTES>, "0",
     "[--history 0  bytes of COM output a new client gets first]"},
    {0, "log", "file", set_file<&G_SETTINGS::log_file>, nullptr, "[--log file  session log]"},
    {0, "modbus-tcp", "port", set_modbus_port, nullptr,
     "[--modbus-tcp PORT  a Modbus TCP gateway to RTU on the COM port (502 the standard)]"},
    {0, "modbus-timeout", "ms", set_count<&G_MODBUS_CONFIG::timeout_ms>, "1000",
     "[--modbus-timeout 1000  ms a request waits for its reply]"},
    {0, "modbus-turnaround", "ms", set_count<&G_MODBUS_CONFIG::turnaround_ms>, "100",
     "[--modbus-turnaround 100  ms after a broadcast before the next request]"},
    {0, "modbus-retries", "n", set_count<&G_MODBUS_CONFIG::retries>, "0",
     "[--modbus-retries 0  times a request is sent again after a timeout]"},
    {0, "pack", "rules", set_pack, nullptr,
     "[--pack RULE[,RULE...]  COM frames: idle=20ms|3.5ch, delim=HEX[HEX], delim-mode=keep|strip|+1|+2,\n\t       "
     "max=N, modbus (default off)]"},
    {0, "shared-device", nullptr, set_to<&G_SETTINGS::b_shared_device, true>, nullptr,
     "[--shared-device  open the COM port without locking it for this program alone]"},
    {0, "announce", "preset", set_announce, nullptr,
     "[--announce zigbee|zwave|iostream|http|_name._tcp[:key=value,...]  DNS-SD, may repeat]"},
    {0, "announce-name", "name", set_announce_name, nullptr,
     "[--announce-name name  instance name (default: \"ttyUSB0 on host\")]"},
    {0, "announce-interface", "name", set_announce_interface, nullptr,
     "[--announce-interface name  announce on this interface only]"},
    {0, "mqtt", "url", set_mqtt, nullptr,
     "[--mqtt mqtt://host[:port]|mqtts://host[:port]  publish the COM port to a broker]"},
    {0, "mqtt-topic", "base", set_mqtt_topic, nullptr,
     "[--mqtt-topic tarvelin/HOSTNAME/DEVICE --mqtt-qos 0|1 --mqtt-role ro|rw --mqtt-payload raw|hex|base64|json]"},
    {0, "mqtt-qos", "level", set_mqtt_qos, "0", nullptr},
    {0, "mqtt-role", "role", set_mqtt_role, "ro", nullptr},
    {0, "mqtt-payload", "encoding", set_mqtt_payload, "raw", nullptr},
    {0, "mqtt-auth", "file", set_mqtt_file<&G_MQTT_SETTINGS::auth_file>, nullptr,
     "[--mqtt-auth file  user:password, mode 0600] [--mqtt-ca file] [--mqtt-cert file]"},
    {0, "mqtt-ca", "file", set_mqtt_file<&G_MQTT_SETTINGS::ca_file>, nullptr, nullptr},
    {0, "mqtt-cert", "file", set_mqtt_file<&G_MQTT_SETTINGS::cert_file>, nullptr, nullptr},
    {0, "help", nullptr, set_to<&G_SETTINGS::b_help, true>, nullptr, "[--help  this text]  [--version]"},
    {0, "version", nullptr, set_to<&G_SETTINGS::b_version, true>, nullptr, nullptr},
};
const unsigned G_OPTIONS_COUNT = sizeof(G_OPTIONS) / sizeof(G_OPTIONS[0]);

namespace {

// Letters are case-sensitive, as -p and -P are different options. Rows that have only a long name
// store 0, which is no letter and is passed over.
const G_OPTION* by_letter(char c) {
    for (const G_OPTION& o : G_OPTIONS) {
        if (o.c_short != 0 && o.c_short == c) return &o;
    }
    return nullptr;
}

// The length is passed in because name may run on into "=value". Comparing lengths first demands
// the full name: "--plain" does not match the plain-login row, and a shortened name matches
// nothing. Case is ignored here, unlike for letters.
const G_OPTION* by_name(const char* name, size_t n) {
    for (const G_OPTION& o : G_OPTIONS) {
        if (o.p_long != nullptr && strlen(o.p_long) == n && strncasecmp(name, o.p_long, n) == 0) return &o;
    }
    return nullptr;
}

// An argument as the line shows it. The locale is not set yet, so bytes
// outside printable ASCII are shown as \xNN, not dropped with the line.
struct shown {
    wchar_t text[200];
    explicit shown(const char* p) {
        size_t n = 0;
        // Room is kept for a whole escape and the terminator. The last step can start at n = 194:
        // four characters fill 194 to 197 and the 0 goes to 198. Longer arguments are cut in the
        // message.
        for (; *p != 0 && n + 5 < sizeof(text) / sizeof(text[0]); ++p) {
            // Where char is signed, a byte such as 0xC3 would be negative and print as FFFFFFC3;
            // as unsigned char it prints as the two digits the buffer has room for.
            const unsigned char b = static_cast<unsigned char>(*p);
            if (b >= 0x20 && b < 0x7F) {
                text[n++] = b;
            } else {
                // The size of 5 counts the terminator swprintf adds. n moves on by 4, so the next
                // character overwrites that terminator.
                swprintf(text + n, 5, L"\\x%02X", b);
                n += 4;
            }
        }
        text[n] = 0;
    }
};

// The one line that stops the start; the usage text follows it.
int refuse(const char* arg, const char* value, const char* why) {
    // A null value selects the form without quotes, for faults in the option itself. The shown
    // temporaries live until the wprintf call is over, so their text may be passed on directly.
    // The result is fixed at -1, which lets scan() return the call itself.
    if (value != nullptr) {
        wprintf(L"!! G_SOCKET::config()  %ls \"%ls\": %s\n\n", shown(arg).text, shown(value).text, why);
    } else {
        wprintf(L"!! G_SOCKET::config()  %ls: %s\n\n", shown(arg).text, why);
    }
    return -1;
}

// Defaults take the same path as typed values, so the usage text and the setting cannot disagree
// about their format. The setter's answer is dropped: a default in the table has to be one its
// setter accepts.
void apply_defaults(G_SETTINGS& c) {
    for (const G_OPTION& o : G_OPTIONS) {
        if (o.p_default != nullptr) o.set(c, o.p_default);
    }
}

// Scans the arguments into `c`: 0, or -1 after the refusal's line.
int scan(G_SETTINGS& c, int argc, char** argv) {
    // Defaults go in before the first argument is read, so anything on the line overrides them.
    apply_defaults(c);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            // Bare words are taken by position: the first is the remote address, the second its
            // port, further ones are skipped. They may stand between options, since the empty
            // fields themselves record what is still awaited.
            if (c.ip_remote[0] == 0) {
                copy_text(c.ip_remote, arg);
            } else if (c.port_remote == 0) {
                const char* why = to_port(arg, c.port_remote);
                if (why != nullptr) return refuse("server port", arg, why);
            }
            continue;
        }
        if (arg[1] == '-') {
            // A long name is known or refused: read as letters, a typo
            // would pick other options.
            const char* eq = strchr(arg + 2, '=');
            // For "--history=4096" the name is the 7 characters before the equals sign. For a lone
            // "--" the length is 0, which no row has, so it is refused as unknown.
            const size_t n = eq != nullptr ? size_t(eq - (arg + 2)) : strlen(arg + 2);
            const G_OPTION* o = by_name(arg + 2, n);
            if (o == nullptr) return refuse(arg, nullptr, "no such option");
            // Messages about the value use the table's spelling without the value itself, so
            // "--BACKLOG=x" is reported as --backlog with "x" quoted separately.
            char label[64];
            snprintf(label, sizeof(label), "--%s", o->p_long);
            const char* value = nullptr;
            if (o->p_value == nullptr) {
                if (eq != nullptr) return refuse(arg, nullptr, "takes no value");
            } else if (eq != nullptr) {
                // After an equals sign the value is taken as it stands, empty or starting with a
                // dash; the setter decides whether it will do.
                value = eq + 1;
            } else if (i + 1 < argc && argv[i + 1][0] != '-') {
                // Moving i on consumes the argument, so the outer loop does not read the value
                // again as a bare word.
                value = argv[++i];
            } else if (i + 1 < argc) {
                // Most likely the value was left out and this is the next
                // option: taken as the value, it would be lost as one.
                snprintf(why_text, sizeof(why_text), "needs a value (one that starts with - is written %s=-...)", label);
                return refuse(label, nullptr, why_text);
            } else {
                return refuse(label, nullptr, "needs a value");
            }
            const char* why = o->set(c, value);
            if (why != nullptr) return refuse(label, value, why);
            // Checked by setter and only here, because apply_defaults also runs set_plain, with
            // "refuse". The flag thus tells a typed --plain from the default even when both give
            // the same value. The option has no letter, so the loop below needs no such test.
            if (o->set == set_plain) c.b_plain_given = true;
            continue;
        }
        // A bundle of letters; unknown letters are skipped.
        for (int k = 1; arg[k] != 0; ++k) {
            // In "-lvp23", l and v are set in turn and p takes "23" as its value.
            const G_OPTION* o = by_letter(arg[k]);
            if (o == nullptr) continue;
            if (o->p_value == nullptr) {
                // No answer is looked at: the setters of the lettered options without a value all
                // return null.
                o->set(c, nullptr);
                continue;
            }
            const char* value = nullptr;
            if (arg[k + 1] != 0) {
                value = arg + k + 1;
            } else if (i + 1 < argc) {
                // Unlike for a long name, the next argument is taken even when it starts with a
                // dash: "-r -5" hands "-5" to the setter, which refuses it as no number.
                value = argv[++i];
            }
            // A letter that wants a value but ends the command line sets nothing, and the field
            // keeps its default or earlier value.
            if (value != nullptr) {
                const char* why = o->set(c, value);
                if (why != nullptr) {
                    const char label[] = {'-', arg[k], 0};
                    return refuse(label, value, why);
                }
            }
            // The rest of this argument was the value, or there was none; reading on would take
            // the characters of the value for options.
            break;
        }
    }
    // This waits until the whole line is read because -l or -u may follow --announce. The test,
    // help and version modes are exempt, as they do not need the server this asks for.
    if (c.announce.n > 0 && (!c.b_listen || c.transport != TRANSPORT_TCP) && !c.b_test && !c.b_help && !c.b_version) {
        return refuse("--announce", nullptr, "announces a TCP server: needs -l, not -u");
    }
    return 0;
}

}  // namespace

G_CONFIG_E G_SOCKET::config(int argc, char** argv) {
    // The scan fills a local copy, since it may stop halfway with some options already stored.
    G_SETTINGS parsed;
    int refused = scan(parsed, argc, argv);
    // A refused line sets nothing.
    if (refused != 0) {
        // Resetting alone would leave the values that come from the table's default column unset,
        // so they are applied again; settings then equals that of a command line with no
        // arguments.
        parsed = G_SETTINGS{};
        apply_defaults(parsed);
    }
    settings = parsed;
    // A refusal outranks --help and --version: "--help --bogus" ends here. Of those two, --help
    // wins. All three leave before the corrections, so none of the notes below is printed for
    // them.
    if (refused != 0) return CONFIG_REFUSED;
    if (settings.b_help) return CONFIG_USAGE;
    if (settings.b_version) return CONFIG_VERSION;

    // The scan lets through any number its row allows, such as -B 200 with a range of 0..255; the
    // narrower limits are settled here. The result is a set of bits, so one start may print
    // several of the notes.
    const uint32_t told = settings_correct(settings);
    if (told & CORRECTED_CONNECTIONS)
        wprintf(L"!! G_SOCKET::config()  number of connections reduced to: %u\n\n", G_CONNECTIONS_MAX);
    if (told & CORRECTED_BYTE_SIZE) wprintf(L"!! G_SOCKET::config()  byte size corrected: %u\n\n", 8u);
    if (told & CORRECTED_PARITY) wprintf(L"!! G_SOCKET::config()  parity value corrected: %u\n\n", 0u);
    if (told & CORRECTED_STOP_BITS) wprintf(L"!! G_SOCKET::config()  number of stop bits corrected: %u\n\n", 0u);
    if (told & NOTED_PLAIN_UNUSED)
        wprintf(L"!! G_SOCKET::config()  --plain has no effect without --auth or --client-ca\n\n");
    if (told & CORRECTED_BACKLOG) {
        wprintf(L"!! G_SOCKET::config()  backlog corrected: %llu\n\n", static_cast<unsigned long long>(G_BACKLOG_MIN));
    }

    // From here on settings is only read, through a const reference, so the summary shows the
    // values after correction.
    const G_SETTINGS& s = settings;
    if (s.b_verbose) {
        wprintf(L":: config ::\n");
        wprintf(L"  print:%u, print_once:%u, listen:%u, websocket:%u, connections:%u\n", unsigned(s.b_print_packets),
                unsigned(s.b_print_once), unsigned(s.b_listen), unsigned(s.b_websocket), unsigned(s.connections));
        // There is no field for quiet: it is shown as the opposite of b_print_connections, which
        // set_quiet clears.
        wprintf(L"  echo:%u, verbose:%u, quiet:%u, packet_length:%llu\n", unsigned(s.b_echo), unsigned(s.b_verbose),
                unsigned(!s.b_print_connections), static_cast<unsigned long long>(s.page_size_r));
        // The summary has always shown the numbers socket(2) takes.
        wprintf(L"  forward:%u, so_type:%u, so_protocol:%u\n", unsigned(s.b_forward),
                unsigned(transport_socket_type(s.transport)), unsigned(transport_protocol(s.transport)));
        wprintf(L"  addr_local  %s:%u\n", s.ip_local, unsigned(s.port_local));
        wprintf(L"  addr_remote %s:%u\n\n", s.ip_remote, unsigned(s.port_remote));
        wprintf(L":: ------ ::\n");
    }

    // Test mode opens no network socket, so it starts without an address or port.
    if (s.b_test) return CONFIG_START;
    // A listener needs just its local port; the source address may stay empty.
    if (s.b_listen && s.port_local != 0) return CONFIG_START;
    // Otherwise both the remote address and its port must be there. A lone host name, or no
    // arguments at all, falls through to the usage text.
    if (s.ip_remote[0] != 0 && s.port_remote != 0) return CONFIG_START;
    return CONFIG_USAGE;
}
