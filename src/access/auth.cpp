/*
 * Reads a users file of name:role:hash lines, checks HTTP Basic logins against it with crypt(3),
 * and writes the 401 and 403 answers that turn a client away. A load parses into a new set of
 * users, tries each hash once and only then swaps the set in, so a file that fails leaves the old
 * one working. A login check decodes the credentials, waits for its turn, copies the hash out
 * under one mutex and hashes outside it. A second mutex guards the turns, which let one hashing
 * run at a time and share it fairly among peers.
 */
#include "access/auth.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <new>

namespace {

// The decoded user-pass of a request, bounded; longer ones are malformed.
constexpr uint32_t CREDENTIALS_MAX = 512;
// Base64 length of the longest credentials, rounded up to whole quads: (512 + 2) / 3 * 4 = 684
// characters, which decode to at most 513 bytes.
constexpr uint32_t BASE64_MAX = (CREDENTIALS_MAX + 2) / 3 * 4;

void set_error(G_AUTH_ERROR& error, uint32_t line, int err, const char* reason) {
    error.line = line;
    error.err = err;
    snprintf(error.reason, sizeof(error.reason), "%s", reason);
}

// A well-formed UTF-8 sequence at p (shortest form, no surrogates, at most
// U+10FFFF): its length, 0 when there is none.
uint32_t utf8_length(const unsigned char* p, uint64_t n) {
    // Needs n of at least 1. C0 and C1 are left out below because they could only start an
    // overlong form of an ASCII character.
    const unsigned char c = p[0];
    uint32_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
    // 0x20AC. The check after the loop then refuses overlong forms, such as E0 80 80 with its
    // value 0.
    for (uint32_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

// Null when the name is fine, else why not.
const char* name_fault(const char* p, uint64_t n) {
    if (n == 0) return "the name is empty";
    if (n > G_AUTH_NAME_MAX) return "the name is longer than 64 bytes";
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    for (uint64_t i = 0; i < n;) {
        // Tested at the start of each sequence only; the bytes inside one are 0x80 or above and
        // can't be blanks.
        if (u[i] <= 0x20 || u[i] == 0x7F) return "the name holds a blank or a control character";
        const uint32_t len = utf8_length(u + i, n - i);
        if (len == 0) return "the name is not UTF-8";
        i += len;
    }
    return nullptr;
}

// crypt(3) writes printable ASCII without blanks and without : ; * ! or \.
bool hash_chars_ok(const char* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c <= 0x20 || c >= 0x7F || strchr(":;*!\\", c) != nullptr) return false;
    }
    return true;
}

// The part of a hash that names method, cost and salt: through its last
// '$', or the two salt characters of a traditional DES hash.
uint64_t setting_length(const char* hash, uint64_t n) {
    // For "$6$ab$xyz" the last '$' is at index 5, so the setting is the first 6 bytes.
    for (uint64_t i = n; i > 0; --i)
        if (hash[i - 1] == '$') return i;
    return n < 2 ? n : 2;
}

// Hashing a trial phrase with the hash as setting gives a result of the
// same length and setting when the hash is whole and this system knows it.
bool hash_usable(const char* hash, uint64_t n, crypt_data& work) {
    // Only hashes that are invalid or of a disabled method are turned away here; ones the library
    // calls legacy or too cheap pass.
    const int salt = crypt_checksalt(hash);
    if (salt == CRYPT_SALT_INVALID || salt == CRYPT_SALT_METHOD_DISABLED) return false;
    memset(&work, 0, sizeof(work));
    const char* out = crypt_rn("", hash, &work, sizeof(work));
    const uint64_t setting_n = setting_length(hash, n);
    // The length is compared first, so that memcmp stays inside both strings. Only the setting has
    // to match, since the password behind the hash is unknown and the rest will differ.
    const bool ok = out != nullptr && strlen(out) == n && memcmp(out, hash, setting_n) == 0;
    explicit_bzero(&work, sizeof(work));
    return ok;
}

// The monotonic clock, so that setting the system's time can't distort a measured hashing.
uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// One non-comment line into user, its hash tried once (cost_ns: how long
// that took); null when fine, else why not.
const char* parse_user(const char* p, uint64_t n, G_AUTH_USER& user, crypt_data& work, uint64_t& cost_ns) {
    // The first two colons split the line: in "ann:rw:HASH" they are at 3 and 6, which gives a
    // role of 2 bytes. A third colon would fall into the hash, where hash_chars_ok refuses it.
    const char* c1 = static_cast<const char*>(memchr(p, ':', n));
    const char* c2 = c1 == nullptr ? nullptr : static_cast<const char*>(memchr(c1 + 1, ':', uint64_t(p + n - c1 - 1)));
    if (c2 == nullptr) return "a user line is name:role:hash";
    const uint64_t name_n = uint64_t(c1 - p);
    if (const char* fault = name_fault(p, name_n)) return fault;
    const uint64_t role_n = uint64_t(c2 - c1 - 1);
    if (role_n == 2 && memcmp(c1 + 1, "rw", 2) == 0)
        user.role = ROLE_RW;
    else if (role_n == 2 && memcmp(c1 + 1, "ro", 2) == 0)
        user.role = ROLE_RO;
    else
        return "the role is neither rw nor ro";
    const char* hash = c2 + 1;
    const uint64_t hash_n = uint64_t(p + n - hash);
    if (hash_n == 0) return "the hash is empty";
    if (hash_n > G_AUTH_HASH_MAX) return "the hash is longer than 255 bytes";
    if (!hash_chars_ok(hash, hash_n)) return "the hash holds a character crypt(3) never writes";
    // The lengths were checked above, so both copies and their terminators fit. The hash needs its
    // terminator before it is tried, as crypt(3) takes a C string.
    memcpy(user.name, p, name_n);
    user.name[name_n] = 0;
    user.name_n = uint32_t(name_n);
    memcpy(user.hash, hash, hash_n);
    user.hash[hash_n] = 0;
    user.hash_n = uint32_t(hash_n);
    const uint64_t t0 = now_ns();
    const bool usable = hash_usable(user.hash, hash_n, work);
    cost_ns = now_ns() - t0;
    if (!usable) return "the hash is not a crypt(3) string this system can check";
    return nullptr;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Padded base64 of RFC 4648 section 4 and nothing else: whole quads, '='
// only at the end, no bits left over. The decoded length, or -1.
int64_t base64_decode(const char* in, uint64_t n, unsigned char* out) {
    if (n == 0 || n % 4 != 0) return -1;
    uint64_t pad = 0;
    // Reading in[n - 2] is fine because n is at least 4 here. An '=' anywhere but in the counted
    // padding has no base64 value and fails the decoding.
    if (in[n - 1] == '=') pad = in[n - 2] == '=' ? 2 : 1;
    uint64_t o = 0;
    for (uint64_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int v[4];
        for (uint64_t k = 0; k < 4; ++k) {
            const bool padded = last && k >= 4 - pad;
            v[k] = padded ? 0 : base64_value(in[i + k]);
            if (v[k] < 0) return -1;
        }
        // "QUI=" has the values 16, 20, 8 and a padded 0, so quad is 0x414200 and gives the two
        // bytes "AB". "QUJ=" would give 0x414240: its low byte isn't zero, so it is refused as a
        // second spelling of the same bytes.
        const uint32_t quad = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        if (last && pad == 2 && (quad & 0xFFFF) != 0) return -1;
        if (last && pad == 1 && (quad & 0xFF) != 0) return -1;
        out[o++] = static_cast<unsigned char>(quad >> 16);
        if (!last || pad < 2) out[o++] = static_cast<unsigned char>(quad >> 8);
        if (!last || pad < 1) out[o++] = static_cast<unsigned char>(quad);
    }
    return int64_t(o);
}

// Bytes from 0x80 up pass, so UTF-8 names and passwords are allowed.
bool has_control(const unsigned char* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] == 0x7F) return true;
    return false;
}

// Both are the same length; every byte is looked at whatever differs.
bool equal_in_constant_time(const char* a, const char* b, uint64_t n) {
    // Differences are gathered over the whole length instead of returning at the first one, which
    // would let the time tell how many leading bytes agree.
    unsigned char diff = 0;
    for (uint64_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const G_AUTH_USER* G_AUTH_USERS::find(const char* name, uint64_t n) const {
    for (uint32_t i = 0; i < count; ++i)
        if (users[i].name_n == n && memcmp(users[i].name, name, n) == 0) return &users[i];
    return nullptr;
}

// Returns 0 or a negative errno, with the reason in error. After a failure users may hold the
// lines read so far, so a caller must go by the result and not by the count.
int auth_parse(const char* text, uint64_t n, G_AUTH_USERS& users, G_AUTH_ERROR& error) {
    users.count = 0;
    users.costliest = 0;
    users.slowest_ns = 0;
    set_error(error, 0, 0, "");
    std::unique_ptr<crypt_data> work(new (std::nothrow) crypt_data);
    if (!work) {
        set_error(error, 0, ENOMEM, "no memory to try the hashes");
        return -ENOMEM;
    }
    uint32_t number = 0;
    for (uint64_t at = 0; at < n;) {
        ++number;
        const char* line = text + at;
        const char* nl = static_cast<const char*>(memchr(line, '\n', n - at));
        uint64_t len = nl != nullptr ? uint64_t(nl - line) : n - at;
        // Moves on by the untrimmed length, before a '\r' is taken off: for "a\r\nb" len is 2 and
        // at becomes 3, then len drops to 1.
        at += len + (nl != nullptr ? 1 : 0);
        if (len > 0 && line[len - 1] == '\r') --len;
        if (len > G_AUTH_LINE_MAX) {
            set_error(error, number, 0, "the line is longer than 1024 bytes");
            return -EINVAL;
        }
        if (memchr(line, 0, len) != nullptr) {
            set_error(error, number, 0, "the line holds a NUL byte");
            return -EINVAL;
        }
        // Skipped lines still count in number, so an error names the line as an editor shows it.
        if (len == 0 || line[0] == '#') continue;
        if (users.count == G_AUTH_USERS_MAX) {
            set_error(error, number, 0, "more than 256 users");
            return -EINVAL;
        }
        G_AUTH_USER& user = users.users[users.count];
        uint64_t cost_ns = 0;
        if (const char* fault = parse_user(line, len, user, *work, cost_ns)) {
            set_error(error, number, 0, fault);
            return -EINVAL;
        }
        // The new entry isn't counted yet, so find looks only at the users before it and can't
        // meet the entry itself.
        if (users.find(user.name, user.name_n) != nullptr) {
            set_error(error, number, 0, "the user is listed twice");
            return -EINVAL;
        }
        // Remembers the index of the dearest hash, the first one on a tie. check_basic hashes
        // against it when the name is unknown.
        if (cost_ns > users.slowest_ns) {
            users.slowest_ns = cost_ns;
            users.costliest = users.count;
        }
        ++users.count;
    }
    // An empty list is an error, so a file emptied by mistake doesn't replace the users in force.
    if (users.count == 0) {
        set_error(error, 0, 0, "the file lists no users");
        return -EINVAL;
    }
    return 0;
}

int auth_read_file(const char* path, G_AUTH_USERS& users, G_AUTH_ERROR& error) {
    users.count = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Kept before anything else runs, since a later call may change errno.
        const int e = errno;
        set_error(error, 0, e, "");
        return -e;
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[G_AUTH_FILE_MAX + 1]);
    if (!text) {
        close(fd);
        set_error(error, 0, ENOMEM, "no memory to read the file");
        return -ENOMEM;
    }
    // One byte past the bound tells a file that is too large.
    uint64_t n = 0;
    // A file of exactly the bound leaves room for one more read, which returns 0 and ends the
    // loop; a larger one ends it with n one past the bound.
    while (n <= G_AUTH_FILE_MAX) {
        const ssize_t r = read(fd, text.get() + n, G_AUTH_FILE_MAX + 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int e = errno;
            close(fd);
            set_error(error, 0, e, "");
            return -e;
        }
        if (r == 0) break;
        n += uint64_t(r);
    }
    close(fd);
    if (n > G_AUTH_FILE_MAX) {
        set_error(error, 0, 0, "the file is larger than 1 MiB");
        return -EINVAL;
    }
    const int r = auth_parse(text.get(), n, users, error);
    // The file holds hashes only, but no copy of it is left behind either.
    explicit_bzero(text.get(), n);
    return r;
}

// Returns the length written without the terminator. A text that is cut counts as what fits: with
// a room of 512, a message of 600 characters returns 511.
uint32_t auth_error_text(const G_AUTH_ERROR& error, const char* path, char* out, uint32_t room) {
    if (room == 0) return 0;
    const char* reason = error.reason[0] != 0 ? error.reason : strerror(error.err);
    int r;
    if (error.line == 0)
        r = snprintf(out, room, "%s: %s", path, reason);
    else
        r = snprintf(out, room, "%s line %u: %s", path, unsigned(error.line), reason);
    if (r < 0) {
        out[0] = 0;
        return 0;
    }
    return uint32_t(r) < room ? uint32_t(r) : room - 1;
}

// The one scratch area for all login hashings, used only by the holder of the turn. If it can't be
// allocated, the object still works but every login that gets as far as hashing fails.
G_AUTH::G_AUTH() : work(new (std::nothrow) crypt_data) {}

G_AUTH::~G_AUTH() {
    if (work) explicit_bzero(work.get(), sizeof(crypt_data));
}

// Trying the hashes can take long, so it is done on a set no other thread sees and without the
// lock; logins go on against the old users meanwhile.
int G_AUTH::load(const char* path, G_AUTH_ERROR& error) {
    std::unique_ptr<G_AUTH_USERS> next(new (std::nothrow) G_AUTH_USERS);
    if (!next) {
        set_error(error, 0, ENOMEM, "no memory for the users");
        return -ENOMEM;
    }
    const int r = auth_read_file(path, *next, error);
    if (r != 0) return r;
    replace(std::move(next));
    return 0;
}

void G_AUTH::replace(std::unique_ptr<G_AUTH_USERS> next) {
    std::unique_lock<std::mutex> hold(lock);
    // A hash gone with the old set no longer needs covering.
    slowest_ns.store(next ? next->slowest_ns : 0);
    users.swap(next);
    hold.unlock();
    // next now holds the old set, freed outside the lock.
}

bool G_AUTH::loaded() const {
    std::lock_guard<std::mutex> hold(lock);
    return users != nullptr;
}

// Rounded up, so that a time is never reported shorter than it was: 1200001 ns gives 2 ms, and 0
// stays 0.
uint64_t G_AUTH::slowest_hash_ms() const { return (slowest_ns.load() + 999999) / 1000000; }

// Looks a name up without any password, for a caller that has already proved it, such as by a
// client certificate. ROLE_NONE when the name isn't listed or no users are loaded.
G_ROLE_E G_AUTH::role_of(const char* name, uint64_t n) const {
    std::lock_guard<std::mutex> hold(lock);
    const G_AUTH_USER* user = users ? users->find(name, n) : nullptr;
    return user != nullptr ? user->role : ROLE_NONE;
}

// The result is set to the worst case reached so far, and each early return hands that out:
// AUTH_NONE without Basic credentials, AUTH_MALFORMED until they decode and hold a colon,
// AUTH_FAILED until the hash agrees. May block while other attempts hash.
G_AUTH_CHECK G_AUTH::check_basic(const char* value, uint64_t n, const G_AUTH_PEER& peer,
                                 const std::atomic<bool>* cancel) {
    G_AUTH_CHECK check{AUTH_NONE, ROLE_NONE, {}};
    if (value == nullptr) return check;
    while (n > 0 && is_blank(value[0])) ++value, --n;
    while (n > 0 && is_blank(value[n - 1])) --n;
    // The scheme is case-insensitive, then one or more blanks.
    if (n < 6 || strncasecmp(value, "Basic", 5) != 0 || value[5] != ' ') return check;
    value += 6;
    n -= 6;
    while (n > 0 && value[0] == ' ') ++value, --n;
    check.result = AUTH_MALFORMED;
    // base64_decode isn't told the size of its output, so the input is bounded first: 684
    // characters give at most 513 bytes, and plain holds 515.
    if (n > BASE64_MAX) return check;
    unsigned char plain[CREDENTIALS_MAX + 3];
    const int64_t decoded = base64_decode(value, n, plain);
    if (decoded < 0) return check;
    const uint64_t plain_n = uint64_t(decoded);
    // The first colon ends the name, so a password may hold colons: "ann:a:b" is the user ann with
    // the password "a:b".
    const unsigned char* colon = static_cast<const unsigned char*>(memchr(plain, ':', plain_n));
    if (colon == nullptr) {
        explicit_bzero(plain, sizeof(plain));
        return check;
    }
    const uint64_t name_n = uint64_t(colon - plain);
    const unsigned char* password = colon + 1;
    const uint64_t password_n = plain_n - name_n - 1;

    check.result = AUTH_FAILED;
    uint64_t shown = name_n < G_AUTH_NAME_MAX ? name_n : G_AUTH_NAME_MAX;
    // This copy, cut and made printable, is for showing. The lookup below uses the decoded bytes
    // at full length, so a cut name can't match a listed user.
    for (uint64_t i = 0; i < shown; ++i) check.name[i] = plain[i] >= 0x20 && plain[i] < 0x7F ? char(plain[i]) : '?';
    check.name[shown] = 0;
    // A control byte is not allowed in either, and a NUL would cut the
    // password that crypt(3) sees.
    if (has_control(plain, name_n) || has_control(password, password_n) || password_n > G_AUTH_PASSWORD_MAX) {
        // Returns without a turn or a hashing. That depends on the request alone, not on which
        // users are listed.
        explicit_bzero(plain, sizeof(plain));
        return check;
    }
    char phrase[G_AUTH_PASSWORD_MAX + 1];
    memcpy(phrase, password, password_n);
    phrase[password_n] = 0;

    // A negative turn means the wait was cancelled: nothing is hashed and the result stays
    // AUTH_FAILED.
    const int turn = take_turn(peer, cancel);
    if (turn >= 0) {
        // The user's hash is copied out, so that a reload need not wait
        // for the hashing.
        char hash[G_AUTH_HASH_MAX + 1] = {};
        uint32_t hash_n = 0;
        bool known = false;
        G_ROLE_E role = ROLE_NONE;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (users && users->count > 0) {
                const G_AUTH_USER* user = users->find(reinterpret_cast<const char*>(plain), name_n);
                // An unknown user is hashed all the same, against the
                // dearest hash: a cheap one would tell it from a listed one.
                const G_AUTH_USER& against = user != nullptr ? *user : users->users[users->costliest];
                memcpy(hash, against.hash, against.hash_n + 1);
                hash_n = against.hash_n;
                known = user != nullptr;
                role = known ? user->role : ROLE_NONE;
            }
        }
        if (hash_n > 0 && work) {
            memset(work.get(), 0, sizeof(crypt_data));
            const uint64_t t0 = now_ns();
            const char* out = crypt_rn(phrase, hash, work.get(), int(sizeof(crypt_data)));
            const bool same = out != nullptr && strlen(out) == hash_n && equal_in_constant_time(out, hash, hash_n);
            explicit_bzero(work.get(), sizeof(crypt_data));
            // The dearest hashing so far: a failure's answer outlasts it.
            const uint64_t took = now_ns() - t0;
            if (took > slowest_ns.load()) slowest_ns.store(took);
            // Both are needed: an unknown name was hashed against another user's hash, and that
            // user's password would match it.
            if (known && same) {
                check.result = AUTH_OK;
                check.role = role;
            }
        }
        // Each turn taken has to be given back here, or b_hashing stays set and the other attempts
        // wait until they are cancelled.
        leave_turn(turn);
    }
    explicit_bzero(phrase, sizeof(phrase));
    explicit_bzero(plain, sizeof(plain));
    return check;
}

bool G_AUTH_PEER::operator==(const G_AUTH_PEER& o) const { return memcmp(addr, o.addr, sizeof(addr)) == 0; }

// Waits until this attempt heads its peer's and holds the lowest ticket of
// the round while nothing hashes. The index of its turn, or -1 when
// cancelled (or when it could not wait).
int G_AUTH::take_turn(const G_AUTH_PEER& peer, const std::atomic<bool>* cancel) {
    // The cancel flag is looked at in this rhythm: its setter cannot wake
    // the condition (it may be a signal handler's).
    const auto tick = std::chrono::milliseconds(50);
    // Each peer has at most one head among its attempts, and heads go by ticket. With the ticket
    // counter at 0, let A make three attempts and then B one: A1 gets 0 and B1 gets 1. When A1
    // ends, A2 gets 2, so the order is A1, B1, A2, A3, and a peer with many attempts can't hold up
    // the others.
    std::unique_lock<std::mutex> hold(gate);
    int i = -1;
    for (;;) {
        for (uint32_t k = 0; k < TURNS_MAX && i < 0; ++k)
            if (!turns[k].used) i = int(k);
        if (i >= 0) break;
        // No entry is held yet, so there is nothing to give back.
        if (cancel != nullptr && cancel->load()) return -1;
        turn_changed.wait_for(hold, tick);
    }
    TURN& t = turns[i];
    bool ahead = false;
    for (const TURN& o : turns) ahead = ahead || (o.used && o.head && o.peer == peer);
    // The ticket 0 of an attempt that isn't head is a filler: tickets are compared among heads
    // only, and leave_turn gives it a real one when it moves up.
    t = TURN{peer, arrivals++, ahead ? 0 : tickets++, true, !ahead};
    for (;;) {
        // Read afresh after each wait, because another thread's leave_turn may have made this
        // attempt the head.
        if (t.head && !b_hashing) {
            bool first = true;
            for (const TURN& o : turns) first = first && !(o.used && o.head && o.ticket < t.ticket);
            if (first) {
                b_hashing = true;
                return i;
            }
        }
        if (cancel != nullptr && cancel->load()) {
            // leave_turn locks gate itself, and a std::mutex can't be locked twice by one thread.
            // The index goes over as -1 - i, so that entry 0 becomes -1 and differs from a
            // finished hashing.
            hold.unlock();
            leave_turn(-1 - i);
            return -1;
        }
        turn_changed.wait_for(hold, tick);
    }
}

// Ends turn i (the hashing one), or -1 - i for one that never hashed: the
// next attempt of its peer joins the round at its end.
void G_AUTH::leave_turn(int i) {
    std::lock_guard<std::mutex> hold(gate);
    // Only the hashing attempt clears the flag; one that gave up waiting must leave it, as another
    // may be hashing.
    if (i >= 0) {
        b_hashing = false;
    } else {
        i = -1 - i;
    }
    TURN& t = turns[i];
    // Freed before the search below, which would otherwise find this entry as its own successor.
    t.used = false;
    // An attempt that wasn't head leaves its peer's head in place, so no other has to move up.
    if (t.head) {
        TURN* next = nullptr;
        for (TURN& o : turns)
            if (o.used && o.peer == t.peer && (next == nullptr || o.arrival < next->arrival)) next = &o;
        if (next != nullptr) {
            next->head = true;
            next->ticket = tickets++;
        }
    }
    // Wakes all, since attempts waiting for a free entry and heads waiting to hash share this
    // condition, and a single wake could reach one that can't go on.
    turn_changed.notify_all();
}

// Returns 0 without the header, 1 with one and -EINVAL with several. The value points into req,
// without the blanks around it, and is valid only as long as the request's bytes are.
int auth_find_authorization(const char* req, uint64_t n, const char*& value, uint64_t& value_n) {
    value = nullptr;
    value_n = 0;
    int found = 0;
    const char* at = req;
    const char* end = req + n;
    bool first = true;  // the request line
    while (at < end) {
        const char* nl = static_cast<const char*>(memchr(at, '\n', uint64_t(end - at)));
        const char* line_end = nl != nullptr ? nl : end;
        const char* next = nl != nullptr ? nl + 1 : end;
        if (line_end > at && line_end[-1] == '\r') --line_end;
        // Ends the search at the end of the headers, so a body that holds such a line isn't taken
        // for one.
        if (line_end == at) break;  // the blank line
        const uint64_t len = uint64_t(line_end - at);
        if (!first && len >= 14 && strncasecmp(at, "Authorization:", 14) == 0) {
            // The first value is cleared again, so a caller can't use one of two that may
            // contradict each other.
            if (++found > 1) {
                value = nullptr;
                value_n = 0;
                return -EINVAL;
            }
            const char* v = at + 14;
            const char* v_end = line_end;
            while (v < v_end && is_blank(*v)) ++v;
            while (v_end > v && is_blank(v_end[-1])) --v_end;
            value = v;
            value_n = uint64_t(v_end - v);
        }
        first = false;
        at = next;
    }
    return found;
}

// Returns the length, or 0 when the answer doesn't fit whole. For HEAD the body is left out, but
// Content-Length still gives its 17 bytes.
uint32_t auth_reply_401(char* out, uint32_t room, bool head_only) {
    static const char body[] = "401 Unauthorized\n";
    const int r = snprintf(out, room,
                           "HTTP/1.1 401 Unauthorized\r\n"
                           "WWW-Authenticate: Basic realm=\"Tarvelin\", charset=\"UTF-8\"\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: %u\r\n"
                           "Cache-Control: no-store\r\n"
                           "X-Content-Type-Options: nosniff\r\n"
                           "Connection: close\r\n"
                           "\r\n"
                           "%s",
                           unsigned(sizeof(body) - 1), head_only ? "" : body);
    if (r < 0 || uint32_t(r) >= room) return 0;
    return uint32_t(r);
}

uint32_t auth_reply_https(char* out, uint32_t room, const char* host, uint64_t host_n, bool head_only) {
    // Characters that need no escaping in HTML or in a URL.
    bool linked = host != nullptr && host_n > 0 && host_n <= 255;
    for (uint64_t i = 0; linked && i < host_n; ++i) {
        const char c = host[i];
        linked =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr(".-:[]", c) != nullptr;
    }
    char body[1024];
    // A length of 0 makes both "%.*s" below print nothing.
    const int h = linked ? int(host_n) : 0;
    const int b = snprintf(body, sizeof(body),
                           "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tarvelin</title></head><body>\n"
                           "<p>Logins go over TLS only: %s%.*s%s%.*s%s</p>\n</body></html>\n",
                           linked ? "<a href=\"https://" : "https://", h, host, linked ? "/\">https://" : "", h, host,
                           linked ? "/</a>" : "");
    if (b < 0 || uint32_t(b) >= sizeof(body)) return 0;
    const int r = snprintf(out, room,
                           "HTTP/1.1 403 Forbidden\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n"
                           "Content-Length: %u\r\n"
                           "Cache-Control: no-store\r\n"
                           "X-Content-Type-Options: nosniff\r\n"
                           "Content-Security-Policy: default-src 'none'\r\n"
                           "Connection: close\r\n"
                           "\r\n"
                           "%s",
                           unsigned(b), head_only ? "" : body);
    if (r < 0 || uint32_t(r) >= room) return 0;
    return uint32_t(r);
}
