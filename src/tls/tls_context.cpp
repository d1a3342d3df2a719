// The process-wide half of g_tls_t: one server and one client context, the
// certificate the server presents, and the protocol and cipher policy. Set
// up once on the main thread before any connection exists; the sessions
// only read it.
#include "tls/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

bool g_tls_t::server_valid = false;
bool g_tls_t::client_valid = false;
bool g_tls_t::cert_valid = false;
bool g_tls_t::show_errors = false;
bool g_tls_t::no_weak_ciphers = false;
G_TLS_MIN_BITS_EC_E g_tls_t::min_bits_ec = G_TLS_MIN_BITS_EC_256;
SSL_CTX* g_tls_t::ctx_server = nullptr;
SSL_CTX* g_tls_t::ctx_client = nullptr;
char g_tls_t::cer[g_tls_t::NAME_SIZE] = "quillmarsh.pem";
char g_tls_t::key[g_tls_t::NAME_SIZE] = "quillmarsh.pem";
const char* g_tls_t::client_trust_file = "brantlow.pem";
const char* const g_tls_t::MIN_BITS_EC_ARR[4] = {"256", "384", "448", "521"};

void g_tls_t::print_library_version() { wprintf(L"%s\n", OpenSSL_version(OPENSSL_VERSION)); }

int g_tls_t::init_ctx(G_TLS_MODE_E mode_bits) {
    if (!server_valid && (mode_bits & G_TLS_MODE_SERVER)) {
        print_library_version();
        cert_valid = false;
        ctx_server = SSL_CTX_new(TLS_server_method());
        if (ctx_server == nullptr) {
            wprintf(L"cannot create server SSL context\n\n");
            return -1;
        }
        set_ciphers(no_weak_ciphers);
    }
    if (!client_valid && (mode_bits & G_TLS_MODE_CLIENT)) {
        print_library_version();
        ctx_client = SSL_CTX_new(TLS_client_method());
        if (ctx_client == nullptr) {
            wprintf(L"cannot create client SSL context\n\n");
            return -1;
        }
        // A client that does not check its server talks to whoever answers;
        // trust the system's store plus, when present, the user's own file
        // (so a self-signed server certificate can be accepted on purpose).
        SSL_CTX_set_verify(ctx_client, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx_client);
        if (client_trust_file != nullptr && access(client_trust_file, R_OK) == 0)
            SSL_CTX_load_verify_locations(ctx_client, client_trust_file, nullptr);
        set_ciphers(no_weak_ciphers);
        // Leftover loading errors would be misread by the next SSL_get_error.
        ERR_clear_error();
        client_valid = true;
    }
    return 0;
}

// Copies a file name into one of the 65536-character name fields; a name
// that does not fit leaves the field empty. Only the name's bytes are
// written: the rest of the field is never read, and untouched it costs no
// memory.
static void store_name(char* field, const char* name, const wchar_t* what) {
    field[0] = 0;
    size_t length = strlen(name);
    if (length + 1 > g_tls_t::NAME_SIZE) {
        wprintf(L"g_tls_t::load_cer()  %ls too long  %u/%u\n", what, (unsigned)length,
                (unsigned)(g_tls_t::NAME_SIZE - 1));
        return;
    }
    memcpy(field, name, length + 1);
}

int g_tls_t::load_cer(const char* cer_file, const char* key_file, G_TLS_MODE_E mode) {
    if (cer_file != nullptr) store_name(cer, cer_file, L"tls_cer");
    if (key_file != nullptr) store_name(key, key_file, L"tls_key");
    return load_cer(mode);
}

// The whole of a regular file, opened without waiting (a FIFO in its
// place would hold the start), as a memory BIO; null with the reason.
static BIO* read_regular(const char* path, G_TLS_LOAD_E& why) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = errno == ENOENT ? G_TLS_LOAD_MISSING : G_TLS_LOAD_UNREADABLE;
        return nullptr;
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || st.st_size > (off_t)g_tls_t::PEM_FILE_MAX) {
        why = regular ? G_TLS_LOAD_TOO_LARGE : G_TLS_LOAD_NOT_REGULAR;
        close(fd);
        return nullptr;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    char buf[4096];
    for (ssize_t n; bio != nullptr && (n = read(fd, buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || BIO_write(bio, buf, (int)n) != (int)n) {
            BIO_free(bio);
            bio = nullptr;
        }
    }
    close(fd);
    if (bio == nullptr) why = G_TLS_LOAD_UNREADABLE;
    return bio;
}

// The leaf and its chain from PEM text, as SSL_CTX_use_certificate_chain_file does.
static G_TLS_LOAD_E use_chain(SSL_CTX* ctx, BIO* bio) {
    X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    if (leaf == nullptr) return G_TLS_LOAD_BAD_CERT;
    const int used = SSL_CTX_use_certificate(ctx, leaf);
    X509_free(leaf);
    if (used != 1) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        return reason == SSL_R_EE_KEY_TOO_SMALL || reason == SSL_R_CA_MD_TOO_WEAK || reason == SSL_R_CA_KEY_TOO_SMALL
                   ? G_TLS_LOAD_WEAK_CERT
                   : G_TLS_LOAD_BAD_CERT;
    }
    SSL_CTX_clear_chain_certs(ctx);
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            return G_TLS_LOAD_BAD_CERT;
        }
    }
    return G_TLS_LOAD_OK;
}

G_TLS_LOAD_E g_tls_t::load_problem = G_TLS_LOAD_MISSING;

const wchar_t* g_tls_t::load_problem_text(G_TLS_LOAD_E why) {
    switch (why) {
    case G_TLS_LOAD_OK: return L"";
    case G_TLS_LOAD_MISSING: return L"there is no such file";
    case G_TLS_LOAD_UNREADABLE: return L"it cannot be read";
    case G_TLS_LOAD_NOT_REGULAR: return L"it is not a regular file";
    case G_TLS_LOAD_TOO_LARGE: return L"it is too large";
    case G_TLS_LOAD_BAD_CERT: return L"it holds no valid certificate";
    case G_TLS_LOAD_WEAK_CERT: return L"its certificate is too weak (security level 2)";
    case G_TLS_LOAD_BAD_KEY: return L"it holds no valid private key";
    case G_TLS_LOAD_KEY_MISMATCH: return L"its private key does not match the certificate";
    }
    return L"";
}

int g_tls_t::load_cer(G_TLS_MODE_E mode) {
    SSL_CTX* ctx = mode == G_TLS_MODE_CLIENT ? ctx_client : ctx_server;
    if (ctx == nullptr) return -1;
    int result = -1;
    G_TLS_LOAD_E why = G_TLS_LOAD_OK;
    BIO* cer_bio = read_regular(cer, why);
    if (cer_bio != nullptr) why = use_chain(ctx, cer_bio);
    BIO_free(cer_bio);
    if (why != G_TLS_LOAD_OK) {
        if (show_errors) wprintf(L"invalid or missing certificate file\n%s\n\n", cer);
    } else {
        BIO* key_bio = read_regular(key, why);
        EVP_PKEY* pkey = key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(key_bio);
        if (key_bio != nullptr && (pkey == nullptr || SSL_CTX_use_PrivateKey(ctx, pkey) != 1)) {
            // A key of another kind than the certificate's is refused already here.
            why = pkey == nullptr ? G_TLS_LOAD_BAD_KEY : G_TLS_LOAD_KEY_MISMATCH;
        }
        EVP_PKEY_free(pkey);
        if (why != G_TLS_LOAD_OK) {
            if (show_errors) wprintf(L"invalid or missing key file\n%s\n\n", key);
        } else if (SSL_CTX_check_private_key(ctx) == 0) {
            why = G_TLS_LOAD_KEY_MISMATCH;
            if (show_errors) fwprintf(stderr, L"Private key does not match the public certificate\n");
        } else {
            result = 0;
        }
    }
    load_problem = why;
    // The error queue is per thread; left filled, it would turn a later
    // SSL_get_error on this thread into a false SSL_ERROR_SSL.
    ERR_clear_error();
    if (result != 0 || mode != G_TLS_MODE_SERVER) return result;

    server_valid = true;
    X509* certificate = SSL_CTX_get0_certificate(ctx);
    if (certificate == nullptr) return 0;
    const ASN1_TIME* not_after = X509_getm_notAfter(certificate);
    if (not_after == nullptr) return 0;
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, not_after) == 0) return 0;
    if (days > 0 || seconds > 0)
        cert_valid = true;
    else
        wprintf(L"certificate expired %i days ago\n\n", -days);
    return 0;
}

// The groups of one policy, in the order of preference handed to the
// library; false when the context refused them.
static bool apply_groups(SSL_CTX* ctx, G_TLS_MIN_BITS_EC_E bits) {
    static const int groups_256[] = {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1};
    static const int groups_384[] = {NID_secp384r1, NID_X448, NID_secp521r1};
    static const int groups_448[] = {NID_X448, NID_secp521r1};
    static const int groups_521[] = {NID_secp521r1};
    static const int* const groups[4] = {groups_256, groups_384, groups_448, groups_521};
    static const long count[4] = {3, 3, 2, 1};
    // The library copies the list; the cast only drops const for its API.
    return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS, count[bits], (void*)groups[bits]) == 1;
}

// TLS 1.2 and 1.3 with forward secrecy and AEAD only; the client's order
// of preference decides, so clients with AES instructions get AES-GCM.
int g_tls_t::set_ciphers(bool b_no_weak_ciphers) {
    static const char tls_1_2_cipher_list[] =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    static const char tls_1_3_cipher_list[] =
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    no_weak_ciphers = b_no_weak_ciphers;
    long min_version = no_weak_ciphers ? TLS1_3_VERSION : TLS1_2_VERSION;
    int failed = 0;
    SSL_CTX* contexts[2] = {ctx_server, ctx_client};
    for (int i = 0; i < 2; i++) {
        SSL_CTX* ctx = contexts[i];
        if (ctx == nullptr) continue;
        int shift = i * 4;
        if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, min_version, nullptr) != 1) failed |= 1 << shift;
        if (SSL_CTX_set_cipher_list(ctx, tls_1_2_cipher_list) != 1) failed |= 2 << shift;
        if (SSL_CTX_set_ciphersuites(ctx, tls_1_3_cipher_list) != 1) failed |= 4 << shift;
        if (!apply_groups(ctx, min_bits_ec)) failed |= 8 << shift;
        SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_security_level(ctx, 2);
    }
    ERR_clear_error();
    return failed;
}

int g_tls_t::set_min_bits_ec(G_TLS_MIN_BITS_EC_E bits) {
    if ((uint32_t)bits > G_TLS_MIN_BITS_EC_521) return -1;
    min_bits_ec = bits;
    int result = -1;
    bool failed = false;
    SSL_CTX* contexts[2] = {ctx_client, ctx_server};
    for (SSL_CTX* ctx : contexts) {
        if (ctx == nullptr) continue;
        if (!apply_groups(ctx, bits)) failed = true;
        result = failed ? -1 : 0;
    }
    ERR_clear_error();
    return result;
}

int g_tls_t::set_min_bits_ec(const char* bits) {
    if (bits == nullptr) return -1;
    size_t low = 0;
    size_t high = MIN_BITS_EC_LENGTH;
    while (low < high) {
        size_t middle = (low + high) / 2;
        int c = strcmp(bits, MIN_BITS_EC_ARR[middle]);
        if (c == 0) return set_min_bits_ec((G_TLS_MIN_BITS_EC_E)middle);
        if (c < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return -1;
}

bool g_tls_t::check_host(const char* name, size_t length) {
    if (!cert_valid || ctx_server == nullptr) return false;
    X509* certificate = SSL_CTX_get0_certificate(ctx_server);
    if (certificate == nullptr) return false;
    return X509_check_host(certificate, name, length, 0, nullptr) == 1;
}

// The CA certificates of a regular file: trusted by ctx, their names
// returned (null when there is none).
static STACK_OF(X509_NAME) * load_client_cas(SSL_CTX* ctx, const char* file) {
    G_TLS_LOAD_E why = G_TLS_LOAD_OK;
    BIO* bio = read_regular(file, why);
    if (bio == nullptr) return nullptr;
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    bool ok = names != nullptr && store != nullptr;
    while (ok) {
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (ca == nullptr) break;
        X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca));
        ok = name != nullptr && X509_STORE_add_cert(store, ca) == 1 && sk_X509_NAME_push(names, name) > 0;
        if (!ok) X509_NAME_free(name);
        X509_free(ca);
    }
    BIO_free(bio);
    if (names != nullptr && (!ok || sk_X509_NAME_num(names) == 0)) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        names = nullptr;
    }
    return names;
}

int g_tls_t::set_client_ca(const char* file) {
    if (ctx_server == nullptr) return -1;
    STACK_OF(X509_NAME)* names = load_client_cas(ctx_server, file);
    int result = -1;
    if (names != nullptr) {
        // The names tell a client which of its certificates to offer.
        SSL_CTX_set_client_CA_list(ctx_server, names);
        names = nullptr;
        SSL_CTX_set_verify(ctx_server, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // A resumed session keeps the verified certificate; without a context
        // id OpenSSL refuses to resume under peer verification.
        static const unsigned char id[] = "tarvelin";
        SSL_CTX_set_session_id_context(ctx_server, id, sizeof(id) - 1);
        result = 0;
    }
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    ERR_clear_error();
    return result;
}

bool g_tls_t::take_refusal_hint() {
    static std::atomic<bool> given{false};
    return !given.exchange(true);
}

void g_tls_t::free_ctx() {
    server_valid = false;
    client_valid = false;
    cert_valid = false;
    SSL_CTX* server = ctx_server;
    SSL_CTX* client = ctx_client;
    ctx_server = nullptr;
    ctx_client = nullptr;
    if (server != nullptr) SSL_CTX_free(server);
    if (client != nullptr) SSL_CTX_free(client);
}
