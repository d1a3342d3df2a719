/*
 * Publishes the details of one connection from the thread that owns it to readers on other
 * threads, without a lock. begin makes seq odd, rewrites the fields and makes it even again. The
 * readers note seq first, give up if it is odd or the connection is not live, and accept what they
 * loaded only if seq is unchanged at the end. After a false result the output buffers may already
 * hold mixed text, so callers must not use them.
 */
#include "observe/status.h"

#include <cstring>

#include "runtime/deadline.h"

namespace {

void store_text(std::atomic<uint64_t>* words, uint32_t n, const char* text) {
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t w;
        memcpy(&w, text + i * 8, 8);
        words[i].store(w, std::memory_order_release);
    }
}

void load_text(const std::atomic<uint64_t>* words, uint32_t n, char* text) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t w = words[i].load(std::memory_order_acquire);
        memcpy(text + i * 8, &w, 8);
    }
    // A read that overlaps begin can mix two texts. This ends the string in any case, so strcmp in
    // is_page stays inside its buffer before seq is checked again.
    text[n * 8 - 1] = 0;
}

}  // namespace

void G_CLIENT_STATUS::begin(const sockaddr_storage& peer, G_STATUS_CLIENT_KIND_E k, const char* user,
                            const char* page) {
    char mark[PAGE_MAX + 1] = {};
    if (page != nullptr) memcpy(mark, page, strnlen(page, PAGE_MAX));
    char text[G_ADDR_TEXT_SIZE] = {};
    addr_format(peer, text);
    char login[G_ADDR_TEXT_SIZE] = {};
    if (user != nullptr) memcpy(login, user, strnlen(user, sizeof(login) - 1));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Only the owner writes seq, so a relaxed load is enough. From 4 it goes to 5 and then to 6: a
    // reader that began at 4 and met a new field finds 5 or 6 at the end and fails.
    const uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    // Each field a release store: a reader that sees one of them also sees
    // the odd word before it (no fences: the thread sanitizer knows none).
    store_text(peer_text, PEER_WORDS, text);
    store_text(user_text, PEER_WORDS, login);
    store_text(page_text, (PAGE_MAX + 1) / 8, mark);
    since_s.store(now.tv_sec, std::memory_order_release);
    since_ns.store(now.tv_nsec, std::memory_order_release);
    kind.store(k, std::memory_order_release);
    bytes_in.store(0, std::memory_order_release);
    bytes_out.store(0, std::memory_order_release);
    b_suspended.store(false, std::memory_order_release);
    seq.store(s + 2, std::memory_order_release);
}

// seq stays as it is, so a read going on at the same time still succeeds, with either the old kind
// or the new one.
void G_CLIENT_STATUS::set_kind(G_STATUS_CLIENT_KIND_E k) { kind.store(k, std::memory_order_release); }

bool G_CLIENT_STATUS::read(G_STATUS_CLIENT& c, char (&peer)[G_ADDR_TEXT_SIZE], char (&user)[G_ADDR_TEXT_SIZE]) const {
    const uint32_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0 || !b_live.load(std::memory_order_acquire)) return false;
    // Acquire loads: the word read again below is read after all of them.
    load_text(peer_text, PEER_WORDS, peer);
    c.peer = peer;
    load_text(user_text, PEER_WORDS, user);
    c.user = user;
    c.since.tv_sec = since_s.load(std::memory_order_acquire);
    c.since.tv_nsec = long(since_ns.load(std::memory_order_acquire));
    c.kind = G_STATUS_CLIENT_KIND_E(kind.load(std::memory_order_acquire));
    c.bytes_in = bytes_in.load(std::memory_order_acquire);
    c.bytes_out = bytes_out.load(std::memory_order_acquire);
    c.b_suspended = b_suspended.load(std::memory_order_acquire);
    return seq.load(std::memory_order_relaxed) == s;
}

bool G_CLIENT_STATUS::name(char (&out)[G_ADDR_TEXT_SIZE]) const {
    const uint32_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0 || !b_live.load(std::memory_order_acquire)) return false;
    load_text(user_text, PEER_WORDS, out);
    if (out[0] == 0) load_text(peer_text, PEER_WORDS, out);
    return seq.load(std::memory_order_relaxed) == s;
}

bool G_CLIENT_STATUS::is_page(const char* page, const char* user) const {
    // A connection begun without a page stores an empty mark, which an empty page would match.
    if (page == nullptr || page[0] == 0) return false;
    const uint32_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0 || !b_live.load(std::memory_order_acquire)) return false;
    char mark[PAGE_MAX + 1];
    char login[G_ADDR_TEXT_SIZE];
    load_text(page_text, (PAGE_MAX + 1) / 8, mark);
    load_text(user_text, PEER_WORDS, login);
    const bool same = strcmp(mark, page) == 0 && strcmp(login, user != nullptr ? user : "") == 0;
    return same && seq.load(std::memory_order_relaxed) == s;
}
