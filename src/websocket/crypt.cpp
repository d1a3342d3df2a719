/*
 * Runs many independent message digests of one chosen algorithm side by side, with Nettle doing
 * the hashing. Four parallel tables, indexed by the algorithm id, supply sizes and type-erased
 * functions, so the class itself needs no per-algorithm code. init() picks a row and allocates one
 * block that holds the digest pointers, the contexts and the digests; hash_data() then feeds one
 * context by index, and update_txt_hashes() writes the digests out. After that, reset() or further
 * input starts new messages in the same block, while another init() or the destructor wipes and
 * frees it.
 */
#include "websocket/crypt.h"

#include <nettle/md2.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/console.h"

namespace {

// Nettle's operations take the context first and the length before the
// bytes; these adapters give every algorithm the table's one shape.
template <typename CTX, void (*INIT)(CTX*)>
void op_init_of(void* ctx) {
    INIT(static_cast<CTX*>(ctx));
}

template <typename CTX, void (*UPDATE)(CTX*, size_t, const uint8_t*)>
void op_update_of(void* ctx, const unsigned char* data, uint32_t length) {
    UPDATE(static_cast<CTX*>(ctx), length, data);
}

template <typename CTX, size_t SIZE, void (*DIGEST)(CTX*, size_t, uint8_t*)>
void op_final_of(unsigned char* out, void* ctx) {
    // Nettle's digest call also reinitialises the context, so finishing a message leaves it ready
    // for the next one.
    DIGEST(static_cast<CTX*>(ctx), SIZE, out);
}

// Contexts lie back to back after the pointer array, so each must keep the
// alignment that array gives and fit the table's byte.
template <typename CTX>
constexpr uint8_t ctx_length() {
    static_assert(sizeof(CTX) <= 255, "context size must fit the table");
    static_assert(alignof(CTX) <= alignof(unsigned char*), "contexts follow the pointer array");
    return static_cast<uint8_t>(sizeof(CTX));
}

}  // namespace

// The row order is the algorithm id and has to match in all the tables below: 0 is MD2, 3 is
// SHA-1, 7 is SHA-512.
const uint8_t G_CRYPT_HASH_LENGTH[G_CRYPT_ALGORITHMS] = {
    MD2_DIGEST_SIZE,    MD4_DIGEST_SIZE,    MD5_DIGEST_SIZE,    SHA1_DIGEST_SIZE,
    SHA224_DIGEST_SIZE, SHA256_DIGEST_SIZE, SHA384_DIGEST_SIZE, SHA512_DIGEST_SIZE,
};

const uint8_t G_CRYPT_CTX_LENGTH[G_CRYPT_ALGORITHMS] = {
    ctx_length<md2_ctx>(),    ctx_length<md4_ctx>(),    ctx_length<md5_ctx>(),    ctx_length<sha1_ctx>(),
    ctx_length<sha224_ctx>(), ctx_length<sha256_ctx>(), ctx_length<sha384_ctx>(), ctx_length<sha512_ctx>(),
};

const G_CRYPT_OP_INIT_T G_CRYPT_OP_INIT[G_CRYPT_ALGORITHMS] = {
    op_init_of<md2_ctx, md2_init>,       op_init_of<md4_ctx, md4_init>,       op_init_of<md5_ctx, md5_init>,
    op_init_of<sha1_ctx, sha1_init>,     op_init_of<sha224_ctx, sha224_init>, op_init_of<sha256_ctx, sha256_init>,
    op_init_of<sha384_ctx, sha384_init>, op_init_of<sha512_ctx, sha512_init>,
};

const G_CRYPT_OP_UPDATE_T G_CRYPT_OP_UPDATE[G_CRYPT_ALGORITHMS] = {
    op_update_of<md2_ctx, md2_update>,       op_update_of<md4_ctx, md4_update>,
    op_update_of<md5_ctx, md5_update>,       op_update_of<sha1_ctx, sha1_update>,
    op_update_of<sha224_ctx, sha224_update>, op_update_of<sha256_ctx, sha256_update>,
    op_update_of<sha384_ctx, sha384_update>, op_update_of<sha512_ctx, sha512_update>,
};

const G_CRYPT_OP_FINAL_T G_CRYPT_OP_FINAL[G_CRYPT_ALGORITHMS] = {
    op_final_of<md2_ctx, MD2_DIGEST_SIZE, md2_digest>,
    op_final_of<md4_ctx, MD4_DIGEST_SIZE, md4_digest>,
    op_final_of<md5_ctx, MD5_DIGEST_SIZE, md5_digest>,
    op_final_of<sha1_ctx, SHA1_DIGEST_SIZE, sha1_digest>,
    op_final_of<sha224_ctx, SHA224_DIGEST_SIZE, sha224_digest>,
    op_final_of<sha256_ctx, SHA256_DIGEST_SIZE, sha256_digest>,
    op_final_of<sha384_ctx, SHA384_DIGEST_SIZE, sha384_digest>,
    op_final_of<sha512_ctx, SHA512_DIGEST_SIZE, sha512_digest>,
};

G_CRYPT::G_CRYPT() {
    txt_hashes = nullptr;
    clear_members();
}

G_CRYPT::~G_CRYPT() { free_context(); }

// Only forgets the block and does not free it, so a live block has to go through free_context().
void G_CRYPT::clear_members() {
    all_length = 0;
    contexts_length = 0;
    hashes_length = 0;
    p_contexts = nullptr;
    op_init = nullptr;
    op_update = nullptr;
    op_final = nullptr;
    b_initialized = false;
    algorithm = 3;
    txt_hashes = nullptr;
    hash_length = 0;
    ctx_count = 0;
}

void G_CRYPT::free_context() {
    b_initialized = false;
    if (txt_hashes != nullptr) {
        // explicit_bzero: a plain memset before free may be optimised away.
        explicit_bzero(txt_hashes, all_length);
        free(txt_hashes);
    }
    // Has to come after the wipe, which still needs all_length and the pointer.
    clear_members();
}

// Returns 0, -1 for an unknown id or a zero count, or an errno value when allocation fails. The
// previous block is gone in each case, and after a failure b_initialized stays false, which keeps
// the other methods away from the tables and the null block.
int32_t G_CRYPT::init(uint64_t count, uint32_t id) {
    free_context();
    ctx_count = count;
    algorithm = id;
    if (id >= G_CRYPT_ALGORITHMS || count == 0) return -1;

    op_init = G_CRYPT_OP_INIT[id];
    op_update = G_CRYPT_OP_UPDATE[id];
    op_final = G_CRYPT_OP_FINAL[id];
    hash_length = G_CRYPT_HASH_LENGTH[id];
    // One context's share of the block: its state, its digest and its pointer. Count times this
    // equals all_length, so the one division below covers all three products.
    const uint64_t per_context = uint64_t{G_CRYPT_CTX_LENGTH[id]} + hash_length + sizeof(unsigned char*);
    // A count this large cannot be allocated; refuse it before the sizes wrap.
    if (count > UINT64_MAX / per_context) {
        errno = ENOMEM;
    } else {
        hashes_length = count * hash_length;
        contexts_length = count * G_CRYPT_CTX_LENGTH[id];
        all_length = hashes_length + count * sizeof(unsigned char*) + contexts_length;
        // Cleared so that a stale errno is not reported as the reason for a failed allocation.
        errno = 0;
        txt_hashes = static_cast<unsigned char**>(calloc(1, all_length));
    }
    if (txt_hashes == nullptr) {
        const int err = errno != 0 ? errno : ENOMEM;
        print_format_inline(err, L"G_CRYPT::init(){ txt_hashes = malloc(all_length); }");
        all_length = 0;
        hashes_length = 0;
        contexts_length = 0;
        return err;
    }

    // Block layout: count pointers, then count contexts, then count digests. The digests come last
    // because bytes need no alignment.
    p_contexts = reinterpret_cast<unsigned char*>(txt_hashes + count);
    const uint32_t ctx_size = G_CRYPT_CTX_LENGTH[id];
    for (uint64_t i = 0; i < count; i++) op_init(p_contexts + i * ctx_size);
    txt_hashes[0] = p_contexts + contexts_length;
    // Digests are packed without gaps: with SHA-1, txt_hashes[1] lies 20 bytes after
    // txt_hashes[0].
    for (uint64_t i = 1; i < count; i++) txt_hashes[i] = txt_hashes[i - 1] + hash_length;
    b_initialized = true;
    return 0;
}

// Successive calls for one index continue the same message, so input may arrive in pieces of any
// size.
int32_t G_CRYPT::hash_data(uint64_t index, const void* p_in, uint64_t n_bytes) {
    if (!b_initialized || index >= ctx_count) return -1;
    unsigned char* ctx = p_contexts + index * G_CRYPT_CTX_LENGTH[algorithm];
    const unsigned char* p = static_cast<const unsigned char*>(p_in);
    // The library takes 32-bit counts; longer input goes in pieces rather
    // than being cut short.
    while (n_bytes > UINT32_MAX) {
        op_update(ctx, p, UINT32_MAX);
        p += UINT32_MAX;
        n_bytes -= UINT32_MAX;
    }
    // Takes the remainder, at most UINT32_MAX: 5000000000 bytes go as 4294967295 and then
    // 705032705.
    op_update(ctx, p, static_cast<uint32_t>(n_bytes));
    return 0;
}

// Finishes every context, including those that got no data, which yield the digest of empty input.
// A second call without new input therefore replaces the results with that digest.
int32_t G_CRYPT::update_txt_hashes() {
    if (!b_initialized) return -1;
    const uint32_t ctx_size = G_CRYPT_CTX_LENGTH[algorithm];
    for (uint64_t i = 0; i < ctx_count; i++) op_final(txt_hashes[i], p_contexts + i * ctx_size);
    return 0;
}

void G_CRYPT::reset() {
    if (!b_initialized) return;
    // One memset from the first digest clears them all, since they are contiguous; the pointers in
    // front stay valid.
    memset(txt_hashes[0], 0, hashes_length);
    const uint32_t ctx_size = G_CRYPT_CTX_LENGTH[algorithm];
    for (uint64_t i = 0; i < ctx_count; i++) op_init(p_contexts + i * ctx_size);
}
