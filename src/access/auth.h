// Browser logins: the --auth users file and the check of HTTP Basic
// credentials (RFC 7617) against its crypt(3) hashes.
//
// The file holds one user a line, "name:role:hash": role "rw" or "ro",
// hash a crypt(3) string as `mkpasswd -m yescrypt` or `openssl passwd -6`
// print it. Empty lines and lines starting with '#' are skipped; a line
// may end in CR LF. Every other line must be a user line: one that cannot
// be read refuses the whole file, naming the line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

struct crypt_data;

enum G_ROLE_E : uint8_t { ROLE_NONE, ROLE_RO, ROLE_RW };

constexpr uint32_t G_AUTH_USERS_MAX = 256;
constexpr uint32_t G_AUTH_NAME_MAX = 64;       // bytes of a user name
constexpr uint32_t G_AUTH_HASH_MAX = 255;      // bytes of a hash
constexpr uint32_t G_AUTH_PASSWORD_MAX = 255;  // bytes of a password a client sends
constexpr uint32_t G_AUTH_LINE_MAX = 1024;     // bytes of a line, comments too
constexpr uint64_t G_AUTH_FILE_MAX = 1 << 20;

struct G_AUTH_USER {
    char name[G_AUTH_NAME_MAX + 1];
    char hash[G_AUTH_HASH_MAX + 1];
    uint32_t name_n;
    uint32_t hash_n;
    G_ROLE_E role;
};

// Why a users file was not taken.
struct G_AUTH_ERROR {
    uint32_t line;    // 1-based; 0: the file as a whole (open, read, size, no users)
    int err;          // errno of a failed open or read, else 0
    char reason[96];  // what is wrong, e.g. "the role is neither rw nor ro"
};

// One users file as read. Plain data: nothing is allocated after the load.
// Some 82 KiB: on the heap, never on a slot's 64 KiB stack.
struct G_AUTH_USERS {
    uint32_t count;
    uint32_t costliest;   // the user whose hash took longest when tried at the load
    uint64_t slowest_ns;  // that hashing's time
    G_AUTH_USER users[G_AUTH_USERS_MAX];

    // The user of that name (bytes compared exactly), or null.
    const G_AUTH_USER* find(const char* name, uint64_t n) const;
};

// Reads the text of a users file into users: 0, or -EINVAL with error set.
// Each hash is tried once with crypt(3), so a hash this system cannot check
// or a cut one is refused here rather than locking its user out later; a
// load costs one hashing per user.
int auth_parse(const char* text, uint64_t n, G_AUTH_USERS& users, G_AUTH_ERROR& error);

// auth_parse over the file at path: 0, -errno of open or read, or -EINVAL.
int auth_read_file(const char* path, G_AUTH_USERS& users, G_AUTH_ERROR& error);

// "PATH: REASON" or "PATH line N: REASON" (with strerror for a failed open
// or read) into out; returns its length.
uint32_t auth_error_text(const G_AUTH_ERROR& error, const char* path, char* out, uint32_t room);

// What a request's credentials came to.
enum G_AUTH_E : uint8_t {
    AUTH_OK,         // known user, right password: role holds the role
    AUTH_NONE,       // no credentials: no value, or a scheme other than Basic
    AUTH_MALFORMED,  // Basic with bad base64, no colon, or too long: name is empty
    AUTH_FAILED,     // unknown user, wrong password, or a control byte in either
};

struct G_AUTH_CHECK {
    G_AUTH_E result;
    G_ROLE_E role;  // ROLE_NONE unless AUTH_OK
    // The user-id as sent (OK and FAILED), cut to G_AUTH_NAME_MAX bytes,
    // printable ASCII only (any other byte shown as '?'), for the console.
    char name[G_AUTH_NAME_MAX + 1];
};

// Who a check is for: the peer's IP address as 16 bytes (IPv4 as
// ::ffff:a.b.c.d, the way a dual-stack socket reports it).
struct G_AUTH_PEER {
    unsigned char addr[16] = {};
    bool operator==(const G_AUTH_PEER& o) const;
};

// The users in force and the checks against them. Several slot threads
// check at once while SIGHUP loads anew. One hashing runs at a time, which
// bounds what a flood of attempts costs (a yescrypt hashing takes some
// 16 MiB and tens of milliseconds), and the turns go round the peer
// addresses: an address has one attempt in the round at a time, its
// others wait behind it, so one address cannot keep the others out.
class G_AUTH {
public:
    G_AUTH();
    ~G_AUTH();
    G_AUTH(const G_AUTH&) = delete;
    G_AUTH& operator=(const G_AUTH&) = delete;

    // Reads path into a new set and puts it in force. On failure the set in
    // force stays as it was. 0, -errno of open or read, -EINVAL, -ENOMEM.
    int load(const char* path, G_AUTH_ERROR& error);
    // Puts a set in force (null: none).
    void replace(std::unique_ptr<G_AUTH_USERS> next);
    bool loaded() const;

    // Checks one Authorization header value (value[0..n), surrounding
    // blanks allowed) from peer. The password is hashed even for an unknown
    // user, against the costliest hash of the set, so that its time tells
    // no more than a listed user's. While it waits for its turn, a set cancel ends the wait with
    // AUTH_FAILED.
    G_AUTH_CHECK check_basic(const char* value, uint64_t n, const G_AUTH_PEER& peer = {},
                             const std::atomic<bool>* cancel = nullptr);
    // The role of a listed user (a client certificate's CN), else ROLE_NONE.
    G_ROLE_E role_of(const char* name, uint64_t n) const;
    // The longest one hashing took, at the load of the set in force or in
    // a check since: what a failure's answer time has to cover.
    uint64_t slowest_hash_ms() const;

private:
    // One attempt that waits for, or holds, the hashing.
    struct TURN {
        G_AUTH_PEER peer;
        uint64_t arrival;  // order among the attempts of one peer
        uint64_t ticket;   // order in the round; set once it heads its peer's
        bool used;
        bool head;  // the first attempt of its peer: in the round
    };
    static constexpr uint32_t TURNS_MAX = 64;

    int take_turn(const G_AUTH_PEER& peer, const std::atomic<bool>* cancel);
    void leave_turn(int i);

    mutable std::mutex lock;  // users
    std::unique_ptr<G_AUTH_USERS> users;
    std::atomic<uint64_t> slowest_ns{0};
    std::unique_ptr<crypt_data> work;  // crypt_rn's state, the hashing turn's; wiped after each use

    std::mutex gate;  // the turns
    std::condition_variable turn_changed;
    TURN turns[TURNS_MAX] = {};
    uint64_t arrivals = 0;
    uint64_t tickets = 0;
    bool b_hashing = false;
};

// The value of the request's Authorization header, blanks trimmed.
// req[0..n) is a header block. 1 with value set, 0 when there is none,
// -EINVAL when there are several (a request to refuse).
int auth_find_authorization(const char* req, uint64_t n, const char*& value, uint64_t& value_n);

// The whole 401 answer asking for Basic credentials, head and short text
// body (no body when head_only, as for HEAD), with
// WWW-Authenticate: Basic realm="Tarvelin", charset="UTF-8" and
// Connection: close. Returns its length, 0 when room is too small.
uint32_t auth_reply_401(char* out, uint32_t room, bool head_only);

// The whole 403 answer to a login asked for over plain HTTP where TLS is
// offered: a short HTML page that links to https:// on host (the request's
// Host, host[0..host_n); left out unless it holds only name, address and
// port characters), with Connection: close. Its length, 0 when room is
// too small.
uint32_t auth_reply_https(char* out, uint32_t room, const char* host, uint64_t host_n, bool head_only);
