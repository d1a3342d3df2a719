// The opening handshakes, examined over the bytes assembled so far: nothing
// is consumed or changed, so the caller may call again after each receive.
#include "websocket/ws_handshake.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "websocket/crypt.h"

namespace {

constexpr char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr unsigned long ACCEPT_LENGTH = 28;  // base64 of a 20-byte SHA-1
constexpr uint64_t OLD_VALUE_MAX = 127;      // older handshake: Origin, Host and key digits
constexpr uint64_t OLD_BODY = 8;             // older handshake: key bytes after the blank line


struct VIEW {
  const char* p = nullptr;
  uint64_t n = 0;
  bool present() const { return p != nullptr; }
  bool is(const char* s) const { return p != nullptr && strlen(s) == n && memcmp(p, s, n) == 0; }
};

// What the handshakes look at, as views into the request.
struct REQUEST {
  bool b_get = false;
  bool b_malformed = false;  // a bare LF, a folded line, a line without a name, a control byte, a repeated header
  bool b_upgrade_ws = false;     // "Upgrade" lists "websocket"
  bool b_connection_up = false;  // "Connection" lists "upgrade"
  VIEW host, key, version, protocol, origin, key1, key2;
  uint64_t head_n = 0;  // through the blank line
};

bool equals_nocase(const char* p, uint64_t n, const char* s) {
  return strlen(s) == n && strncasecmp(p, s, n) == 0;
}

// A comma-separated token list (Firefox: "keep-alive, Upgrade") holds token.
bool list_has(const char* p, uint64_t n, const char* token) {
  uint64_t i = 0;
  while (i < n) {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == ',')) i++;
    const uint64_t start = i;
    while (i < n && p[i] != ',') i++;
    uint64_t end = i;
    while (end > start && (p[end - 1] == ' ' || p[end - 1] == '\t')) end--;
    if (end > start && equals_nocase(p + start, end - start, token)) return true;
  }
  return false;
}

// Whether buf starts like an HTTP request line: a method (capital letters,
// '-' or '_', as every registered method is) and a space. 1: it does; 0: it
// still may; -1: it cannot, a raw byte client. Any method counts, so no
// request of any kind reaches the COM side.
int method_state(const char* buf, uint64_t n) {
  constexpr uint64_t METHOD_MAX = 32;
  uint64_t i = 0;
  while (i < n && ((buf[i] >= 'A' && buf[i] <= 'Z') || buf[i] == '-' || buf[i] == '_')) {
    if (++i > METHOD_MAX) return -1;
  }
  if (i == n) return 0;
  return i > 0 && buf[i] == ' ' ? 1 : -1;
}

// End of the header block: the byte after the first empty line, or 0.
uint64_t head_end(const char* buf, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (buf[i] != '\n') continue;
    if (i + 1 < n && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < n && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return 0;
}

bool header_name_ok(const char* p, uint64_t n) {
  if (n == 0) return false;
  for (uint64_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool value_ok(const char* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// raw: the value with only its leading blanks dropped, for the older
// handshake's keys, whose blanks all count.
void take_header(REQUEST& r, const char* name, uint64_t name_n, VIEW value, VIEW raw) {
  if (equals_nocase(name, name_n, "Upgrade")) {
    r.b_upgrade_ws = r.b_upgrade_ws || list_has(value.p, value.n, "websocket");
    return;
  }
  if (equals_nocase(name, name_n, "Connection")) {
    r.b_connection_up = r.b_connection_up || list_has(value.p, value.n, "upgrade");
    return;
  }
  struct {
    const char* name;
    VIEW* view;
  } const singles[] = {{"Host", &r.host},
                       {"Sec-WebSocket-Key", &r.key},
                       {"Sec-WebSocket-Version", &r.version},
                       {"Origin", &r.origin},
                       {"Sec-WebSocket-Key1", &r.key1},
                       {"Sec-WebSocket-Key2", &r.key2}};
  for (const auto& s : singles) {
    if (!equals_nocase(name, name_n, s.name)) continue;
    // Two values for one of these would let a client pick which one counts.
    if (s.view->present()) r.b_malformed = true;
    *s.view = s.view == &r.key1 || s.view == &r.key2 ? raw : value;
    return;
  }
  // Offered protocols may come in several lines; the first one counts.
  if (equals_nocase(name, name_n, "Sec-WebSocket-Protocol") && !r.protocol.present()) r.protocol = value;
}

// The header lines of buf[0..head_n), after the request line.
void parse_head(const char* buf, uint64_t head_n, REQUEST& r) {
  r.head_n = head_n;
  r.b_get = memcmp(buf, "GET ", 4) == 0;
  const char* end = buf + head_n;
  const char* line = buf;
  bool first = true;
  while (line < end) {
    const char* lf = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (lf == nullptr) break;
    const char* next = lf + 1;
    const bool crlf = lf > line && lf[-1] == '\r';
    const char* line_end = crlf ? lf - 1 : lf;
    if (line_end == line) break;  // the blank line
    if (!crlf) r.b_malformed = true;  // a bare LF ends no header line
    if (first) {
      first = false;
      if (!value_ok(line, static_cast<uint64_t>(line_end - line))) r.b_malformed = true;
      line = next;
      continue;
    }
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(line_end - line)));
    if (colon == nullptr || !header_name_ok(line, static_cast<uint64_t>(colon - line))) {
      r.b_malformed = true;  // also a folded continuation line
      line = next;
      continue;
    }
    const char* v = colon + 1;
    const char* v_end = line_end;
    while (v < v_end && (*v == ' ' || *v == '\t')) v++;
    const VIEW raw{v, static_cast<uint64_t>(v_end - v)};
    while (v_end > v && (v_end[-1] == ' ' || v_end[-1] == '\t')) v_end--;
    VIEW value{v, static_cast<uint64_t>(v_end - v)};
    if (!value_ok(value.p, value.n)) r.b_malformed = true;
    take_header(r, line, static_cast<uint64_t>(colon - line), value, raw);
    line = next;
  }
}

// host[:port] or [v6]:port. False when malformed.
bool split_authority(const char* p, uint64_t n, VIEW& host, uint32_t& port, bool& has_port) {
  uint64_t i = 0;
  if (n > 0 && p[0] == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', n));
    if (close == nullptr) return false;
    i = static_cast<uint64_t>(close - p) + 1;
  } else {
    while (i < n && p[i] != ':') i++;
  }
  host = {p, i};
  has_port = i < n;
  port = 0;
  if (host.n == 0) return false;
  if (!has_port) return true;
  if (p[i] != ':' || n - i - 1 == 0 || n - i - 1 > 5) return false;
  for (uint64_t k = i + 1; k < n; k++) {
    if (p[k] < '0' || p[k] > '9') return false;
    port = port * 10 + static_cast<uint32_t>(p[k] - '0');
  }
  return port <= 65535;
}

// The page was served from this server: the origin's host and port are
// the ones the request was sent to.
bool same_origin(VIEW origin, VIEW host_header) {
  if (!host_header.present()) return false;
  const char* sep = nullptr;
  for (uint64_t i = 0; i + 3 <= origin.n; i++) {
    if (memcmp(origin.p + i, "://", 3) == 0) {
      sep = origin.p + i;
      break;
    }
  }
  if (sep == nullptr) return false;
  const uint64_t scheme_n = static_cast<uint64_t>(sep - origin.p);
  uint32_t default_port;
  if (equals_nocase(origin.p, scheme_n, "http"))
    default_port = 80;
  else if (equals_nocase(origin.p, scheme_n, "https"))
    default_port = 443;
  else
    return false;
  VIEW oh, hh;
  uint32_t op, hp;
  bool o_has, h_has;
  if (!split_authority(sep + 3, origin.n - scheme_n - 3, oh, op, o_has) ||
      !split_authority(host_header.p, host_header.n, hh, hp, h_has))
    return false;
  if (!o_has) op = default_port;
  if (!h_has) hp = default_port;
  return op == hp && oh.n == hh.n && strncasecmp(oh.p, hh.p, oh.n) == 0;
}

bool listed(VIEW origin, const char* origins) {
  if (origins == nullptr) return false;
  const char* p = origins;
  while (*p != 0) {
    while (*p == ' ' || *p == ',') p++;
    const char* start = p;
    while (*p != 0 && *p != ',') p++;
    const char* end = p;
    while (end > start && end[-1] == ' ') end--;
    const uint64_t len = static_cast<uint64_t>(end - start);
    if (len == 1 && *start == '*') return true;
    if (len != 0 && len == origin.n && memcmp(start, origin.p, len) == 0) return true;
  }
  return false;
}

bool origin_allowed(const REQUEST& r, const char* origins) {
  if (!r.origin.present()) return true;  // not a browser
  return listed(r.origin, origins) || same_origin(r.origin, r.host);
}

// 16 bytes in base64: 22 characters, the last of them carrying only 2 bits,
// then "==".
bool key_ok(VIEW key) {
  if (key.n != 24 || key.p[22] != '=' || key.p[23] != '=') return false;
  for (int i = 0; i < 22; i++) {
    const char c = key.p[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return strchr("AQgw", key.p[21]) != nullptr;
}

G_WS_REQUEST_E refuse(G_WS_ANSWER& a, uint16_t status) {
  a.status = status;
  a.version = 0;
  a.out_n = ws_http_error(a.out, sizeof(a.out), status);
  return WS_REQ_REFUSED;
}

G_WS_REQUEST_E refuse_origin(G_WS_ANSWER& a, const REQUEST& r) {
  a.origin = r.origin.p;
  a.origin_n = static_cast<uint32_t>(r.origin.n);
  return refuse(a, 403);
}

G_WS_REQUEST_E answer_rfc6455(const REQUEST& r, const char* origins, G_WS_ANSWER& a) {
  a.request_n = r.head_n;
  if (!r.version.is("13")) return refuse(a, 426);
  if (!key_ok(r.key)) return refuse(a, 400);
  if (!origin_allowed(r, origins)) return refuse_origin(a, r);

  char accept[ACCEPT_LENGTH + 1];
  if (calc_web_socket_key(r.key.p, static_cast<unsigned long>(r.key.n), accept) != ACCEPT_LENGTH)
    return refuse(a, 400);
  // Only the first offered protocol is echoed.
  uint64_t proto_n = 0;
  if (r.protocol.present()) {
    while (proto_n < r.protocol.n && static_cast<signed char>(r.protocol.p[proto_n]) >= 0x21 &&
           r.protocol.p[proto_n] != ',')
      proto_n++;
  }
  int printed;
  if (proto_n > 0 && proto_n < 1024)
    printed = snprintf(a.out, sizeof(a.out),
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %.*s\r\n\r\n",
                       accept, static_cast<int>(proto_n), r.protocol.p);
  else
    printed = snprintf(a.out, sizeof(a.out),
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\n\r\n",
                       accept);
  if (printed <= 0 || static_cast<uint64_t>(printed) >= sizeof(a.out)) return refuse(a, 400);
  a.out_n = static_cast<uint32_t>(printed);
  a.version = 13;
  a.status = 101;
  return WS_REQ_UPGRADE;
}

// Key1/Key2: the number of its digits divided by its number of blanks.
// False when there is no blank or too many digits.
bool key_number(VIEW v, uint64_t& quotient) {
  uint64_t digits = 0;
  uint64_t spaces = 0;
  uint64_t value = 0;
  for (uint64_t i = 0; i < v.n; i++) {
    const char c = v.p[i];
    if (c == ' ') {
      spaces++;
    } else if (c >= '0' && c <= '9') {
      if (++digits > OLD_VALUE_MAX) return false;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Saturating: a long digit string must not wrap into a small key.
      value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    }
  }
  if (spaces == 0) return false;
  quotient = value / spaces;
  return true;
}

void put_be32(unsigned char* out, uint64_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

G_WS_REQUEST_E answer_old(const REQUEST& r, const char* buf, const char* origins, G_WS_ANSWER& a) {
  a.request_n = r.head_n + OLD_BODY;
  if (!r.origin.present() || !r.host.present() || r.origin.n > OLD_VALUE_MAX || r.host.n > OLD_VALUE_MAX)
    return refuse(a, 400);
  if (!origin_allowed(r, origins)) return refuse_origin(a, r);
  uint64_t number1 = 0;
  uint64_t number2 = 0;
  if (!key_number(r.key1, number1) || !key_number(r.key2, number2)) return refuse(a, 400);

  unsigned char challenge[16];
  put_be32(challenge, number1);
  put_be32(challenge + 4, number2);
  memcpy(challenge + 8, buf + r.head_n, OLD_BODY);
  unsigned char digest[16];
  G_CRYPT crypto;
  crypto.init(1, 2);
  const bool ok = crypto.b_initialized && crypto.hash_data(0, challenge, sizeof(challenge)) == 0 &&
                  crypto.update_txt_hashes() == 0;
  if (ok) memcpy(digest, crypto.txt_hashes[0], sizeof(digest));
  crypto.free_context();
  if (!ok) return refuse(a, 400);

  const int printed = snprintf(a.out, sizeof(a.out),
                               "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Origin: %.*s\r\n"
                               "Sec-WebSocket-Location: ws://%.*s/\r\n"
                               "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n",
                               static_cast<int>(r.origin.n), r.origin.p, static_cast<int>(r.host.n), r.host.p);
  if (printed <= 0 || static_cast<uint64_t>(printed) + sizeof(digest) > sizeof(a.out)) return refuse(a, 400);
  memcpy(a.out + printed, digest, sizeof(digest));
  a.out_n = static_cast<uint32_t>(printed) + sizeof(digest);
  a.version = 8;
  a.status = 101;
  return WS_REQ_UPGRADE;
}

}  // namespace

G_WS_REQUEST_E ws_examine_request(char* buf, uint64_t n, const char* origins, G_WS_ANSWER& answer) {
  answer.out_n = 0;
  answer.request_n = 0;
  answer.version = 0;
  answer.status = 0;
  answer.origin = nullptr;
  answer.origin_n = 0;
  const int method = method_state(buf, n);
  if (method < 0) return WS_REQ_NOT_HTTP;
  if (method == 0) return WS_REQ_INCOMPLETE;
  const uint64_t head_n = head_end(buf, n);
  if (head_n == 0) return WS_REQ_INCOMPLETE;

  REQUEST r;
  parse_head(buf, head_n, r);
  answer.request_n = head_n;
  if (!r.b_get || !r.b_upgrade_ws || !r.b_connection_up) return WS_REQ_HTTP;
  const bool old = !r.key.present() && !r.version.present() && r.key1.present() && r.key2.present();
  if (old) {
    // Its eight key bytes are part of the request, whatever the answer.
    if (n < head_n + OLD_BODY) {
      answer.request_n = 0;
      return WS_REQ_INCOMPLETE;
    }
    answer.request_n = head_n + OLD_BODY;
  }
  if (r.b_malformed) return refuse(answer, 400);
  if (old) return answer_old(r, buf, origins, answer);
  return answer_rfc6455(r, origins, answer);
}

uint32_t ws_http_error(char* out, uint32_t out_size, uint16_t status) {
  const char* reason;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 403: reason = "Forbidden"; break;
    case 408: reason = "Request Timeout"; break;
    case 426: reason = "Upgrade Required"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    default: return 0;
  }
  const int printed = snprintf(out, out_size, "HTTP/1.1 %u %s\r\n%sConnection: close\r\nContent-Length: 0\r\n\r\n",
                               static_cast<unsigned>(status), reason,
                               status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "");
  if (printed <= 0 || static_cast<uint32_t>(printed) >= out_size) return 0;
  return static_cast<uint32_t>(printed);
}

unsigned long calc_web_socket_key(const char* key, unsigned long length, char* out) {
  G_CRYPT crypto;
  crypto.init(1, 3);
  if (!crypto.b_initialized) return 0;
  const bool ok = crypto.hash_data(0, key, length) == 0 && crypto.hash_data(0, WS_GUID, sizeof(WS_GUID) - 1) == 0 &&
                  crypto.update_txt_hashes() == 0;
  unsigned long n = 0;
  if (ok) n = static_cast<unsigned long>(b64_encode(crypto.txt_hashes[0], crypto.hash_length, out));
  crypto.free_context();
  return n;
}

long b64_encode(const unsigned char* p_in, long n_bytes, char* out) {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  long o = 0;
  long i = 0;
  for (; i + 3 <= n_bytes; i += 3) {
    const uint32_t v = (uint32_t{p_in[i]} << 16) | (uint32_t{p_in[i + 1]} << 8) | p_in[i + 2];
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = ALPHABET[(v >> 6) & 63];
    out[o++] = ALPHABET[v & 63];
  }
  if (i < n_bytes) {
    const bool two = i + 1 < n_bytes;
    const uint32_t v = (uint32_t{p_in[i]} << 16) | (two ? uint32_t{p_in[i + 1]} << 8 : 0);
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = two ? ALPHABET[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = 0;
  return o;
}
