// Message digests by a small numeric id, over Nettle. One allocated block
// holds every context, every digest and the pointers to the digests; it is
// wiped before it is freed, so no digest state outlives its use.
#pragma once

#include <cstdint>

// Algorithm ids: 0 MD2, 1 MD4, 2 MD5, 3 SHA-1, 4 SHA-224, 5 SHA-256,
// 6 SHA-384, 7 SHA-512.
constexpr uint32_t G_CRYPT_ALGORITHMS = 8;

// Uniform shapes of the library's operations, so one table serves all ids.
typedef void (*G_CRYPT_OP_INIT_T)(void* ctx);
typedef void (*G_CRYPT_OP_UPDATE_T)(void* ctx, const unsigned char* data, uint32_t length);
typedef void (*G_CRYPT_OP_FINAL_T)(unsigned char* out, void* ctx);

extern const uint8_t G_CRYPT_HASH_LENGTH[G_CRYPT_ALGORITHMS];  // digest bytes per id
extern const uint8_t G_CRYPT_CTX_LENGTH[G_CRYPT_ALGORITHMS];   // Nettle context bytes per id
extern const G_CRYPT_OP_INIT_T G_CRYPT_OP_INIT[G_CRYPT_ALGORITHMS];
extern const G_CRYPT_OP_UPDATE_T G_CRYPT_OP_UPDATE[G_CRYPT_ALGORITHMS];
extern const G_CRYPT_OP_FINAL_T G_CRYPT_OP_FINAL[G_CRYPT_ALGORITHMS];

class G_CRYPT {
public:
    uint64_t all_length;            // bytes of the block txt_hashes
    uint64_t contexts_length;       // ctx_count times the context size
    uint64_t hashes_length;         // ctx_count times hash_length
    unsigned char* p_contexts;      // first context inside the block
    G_CRYPT_OP_INIT_T op_init;      // the algorithm's init
    G_CRYPT_OP_UPDATE_T op_update;  // the algorithm's update
    G_CRYPT_OP_FINAL_T op_final;    // the algorithm's final
    bool b_initialized;             // init succeeded; contexts may be fed
    uint32_t algorithm;             // id 0 to 7
    // The block: ctx_count digest pointers, then the contexts, then the
    // digests. txt_hashes[i] is digest i (raw bytes), null without a block.
    unsigned char** txt_hashes;
    uint32_t hash_length;  // digest bytes of the algorithm
    uint64_t ctx_count;    // contexts in the block

    G_CRYPT();
    ~G_CRYPT();
    G_CRYPT(const G_CRYPT&) = delete;
    G_CRYPT& operator=(const G_CRYPT&) = delete;

    // 0; -1 for an id above 7 or a ctx_count of 0; the errno of a failed
    // allocation (reported on the console). Always starts from scratch.
    int32_t init(uint64_t ctx_count, uint32_t algorithm);
    // Feeds n_bytes to context index. 0, or -1 when not initialised or the
    // index is not below ctx_count.
    int32_t hash_data(uint64_t index, const void* p_in, uint64_t n_bytes);
    // Finishes every context into its digest. 0, or -1 when not initialised.
    int32_t update_txt_hashes();
    // Wipes and frees the block; back to the constructed state.
    void free_context();
    // Zeroes the digests and starts every context again (when initialised).
    void reset();

private:
    void clear_members();
};
