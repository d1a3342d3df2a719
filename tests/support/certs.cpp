// Certificates for the tests, made with the OpenSSL C API so no external
// tool or fixed file is needed.
#include "support/certs.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>

namespace tarvelin_test {

EVP_PKEY* make_key() { return EVP_EC_gen("P-256"); }

// X509V3_EXT_conf_nid parses value in OpenSSL's config-file syntax. The context carries subject
// and issuer because values such as "hash" and "keyid" are computed from those certificates.
// X509_add_ext stores a copy, so ext is freed on either outcome.
static bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Each step runs only while ok still holds, so the first failure skips the rest and the one exit
// below frees the half-built certificate. The caller keeps ownership of key, issuer and
// issuer_key.
X509* make_cert(const cert_profile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    // Distinct serials keep certificates of one run apart in a trust store.
    static std::atomic<long> serial{1000};
    X509* cert = X509_new();
    if (cert == nullptr) return nullptr;
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    bool ok = X509_set_version(cert, 2) == 1;
    ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++) == 1;
    // A null base time means now, so the profile's offsets are added to the current time: -3600
    // gives a start one hour ago.
    ok = ok && X509_time_adj_ex(X509_getm_notBefore(cert), 0, profile.not_before, nullptr) != nullptr;
    ok = ok && X509_time_adj_ex(X509_getm_notAfter(cert), 0, profile.not_after, nullptr) != nullptr;
    // The key has to be in place before the "hash" extension below, which is computed from it.
    ok = ok && X509_set_pubkey(cert, key) == 1;
    X509_NAME* name = X509_get_subject_name(cert);
    // Position -1 with set 0 appends a separate name entry, so the entries from more_cns follow
    // this one in their order.
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)profile.common_name.c_str(),
                                          -1, -1, 0) == 1;
    for (const std::string& cn : profile.more_cns)
        ok = ok &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1, 0) == 1;
    // Without an issuer the certificate is its own signer. Its subject must be complete by now, as
    // it is copied here as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert;
    ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1;
    if (profile.is_ca) {
        ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(cert, signer, NID_basic_constraints, "CA:FALSE");
    }
    ok = ok && add_extension(cert, signer, NID_subject_key_identifier, "hash");
    // "keyid" copies the issuer's subject key identifier, which an issuer made by this function
    // has from the step above.
    if (issuer != nullptr) ok = ok && add_extension(cert, signer, NID_authority_key_identifier, "keyid");
    std::string sans;
    for (const std::string& ip : profile.ip_sans) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
    for (const std::string& dns : profile.dns_sans) sans += (sans.empty() ? "DNS:" : ",DNS:") + dns;
    if (!sans.empty()) ok = ok && add_extension(cert, signer, NID_subject_alt_name, sans);
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for more than 0.
    ok = ok && X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

bool write_pem(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = true;
    for (X509* cert : certs) ok = ok && PEM_write_X509(f, cert) == 1;
    if (key != nullptr) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose runs first, so the file is closed even after a failed write, and its result counts
    // because buffered data may reach the file only then.
    return fclose(f) == 0 && ok;
}

// The paths are filled in before anything is made and *out is set on failure too, so
// remove_cert_set can clear up a set that was only partly written.
bool make_cert_set(const std::string& dir, cert_set* out) {
    cert_set s;
    s.dir = dir;
    s.ca = dir + "/ca.pem";
    s.server = dir + "/brantlow.pem";
    s.server_cert = dir + "/server_cert.pem";
    s.server_key = dir + "/server_key.pem";
    s.self_signed = dir + "/self_signed.pem";
    s.other_ip = dir + "/other_ip.pem";
    s.expired = dir + "/expired.pem";
    s.wrong_key = dir + "/wrong_key.pem";
    s.wrong_key_rsa = dir + "/wrong_key_rsa.pem";
    s.files = {s.ca,       s.server,  s.server_cert, s.server_key,   s.self_signed,
               s.other_ip, s.expired, s.wrong_key,   s.wrong_key_rsa};

    EVP_PKEY* ca_key = make_key();
    EVP_PKEY* leaf_key = make_key();
    EVP_PKEY* self_key = make_key();
    EVP_PKEY* stray_key = make_key();
    EVP_PKEY* stray_rsa = EVP_RSA_gen(2048);
    X509* ca = nullptr;
    X509* leaf = nullptr;
    X509* self = nullptr;
    X509* other = nullptr;
    X509* old = nullptr;
    bool ok = ca_key && leaf_key && self_key && stray_key && stray_rsa;
    if (ok) {
        cert_profile ca_profile;
        ca_profile.common_name = "tarvelin test CA";
        ca_profile.is_ca = true;
        // The CA's validity starts 30 days back so that it spans the expired leaf's whole period,
        // which starts 20 days back.
        ca_profile.not_before = -30L * 24 * 3600;
        ca_profile.not_after = 365L * 24 * 3600;
        ca = make_cert(ca_profile, ca_key, nullptr, nullptr);

        cert_profile leaf_profile;
        leaf_profile.common_name = "127.0.0.1";
        leaf_profile.ip_sans = {"127.0.0.1"};
        leaf_profile.dns_sans = {"localhost"};
        if (ca) leaf = make_cert(leaf_profile, leaf_key, ca, ca_key);
        self = make_cert(leaf_profile, self_key, nullptr, nullptr);

        cert_profile other_profile = leaf_profile;
        other_profile.common_name = "127.0.0.2";
        other_profile.ip_sans = {"127.0.0.2"};
        other_profile.dns_sans.clear();
        // Signed for the same leaf_key that is written beside it, so the key matches and only the
        // names differ from the good leaf.
        if (ca) other = make_cert(other_profile, leaf_key, ca, ca_key);

        cert_profile old_profile = leaf_profile;
        old_profile.not_before = -20L * 24 * 3600;
        // 3 * 86400 + 3600 = 262800 seconds before now. The extra hour keeps the age at three
        // whole days while a test runs.
        old_profile.not_after = -(3L * 24 * 3600 + 3600);
        if (ca) old = make_cert(old_profile, leaf_key, ca, ca_key);
        ok = ca && leaf && self && other && old;
    }
    ok = ok && write_pem(s.ca, {ca}, nullptr);
    // The leaf goes first and its CA after it, the order in which OpenSSL loads a chain file.
    ok = ok && write_pem(s.server, {leaf, ca}, leaf_key);
    ok = ok && write_pem(s.server_cert, {leaf, ca}, nullptr);
    ok = ok && write_pem(s.server_key, {}, leaf_key);
    ok = ok && write_pem(s.self_signed, {self}, self_key);
    ok = ok && write_pem(s.other_ip, {other, ca}, leaf_key);
    ok = ok && write_pem(s.expired, {old, ca}, leaf_key);
    ok = ok && write_pem(s.wrong_key, {}, stray_key);
    ok = ok && write_pem(s.wrong_key_rsa, {}, stray_rsa);

    // The OpenSSL free functions accept null, so this cleanup serves every path, including one
    // where a key or certificate was not made.
    X509_free(ca);
    X509_free(leaf);
    X509_free(self);
    X509_free(other);
    X509_free(old);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(self_key);
    EVP_PKEY_free(stray_key);
    EVP_PKEY_free(stray_rsa);
    *out = s;
    return ok;
}

// As in make_cert_set, *out is set even on failure. All the leaves share leaf_key, so they differ
// only in their names and in who signed them.
bool make_client_certs(const std::string& dir, client_cert_set* out) {
    client_cert_set s;
    s.ca = dir + "/client_ca.pem";
    s.alice = dir + "/client_alice.pem";
    s.mallory = dir + "/client_mallory.pem";
    s.foreign = dir + "/client_foreign.pem";
    s.two_cns = dir + "/client_two_cns.pem";
    s.files = {s.ca, s.alice, s.mallory, s.foreign, s.two_cns};
    EVP_PKEY* ca_key = make_key();
    EVP_PKEY* other_key = make_key();
    EVP_PKEY* leaf_key = make_key();
    bool ok = ca_key && other_key && leaf_key;
    cert_profile ca_profile;
    ca_profile.is_ca = true;
    ca_profile.common_name = "tarvelin client CA";
    X509* ca = ok ? make_cert(ca_profile, ca_key, nullptr, nullptr) : nullptr;
    // The same profile is reused with another name and signed with another key, which makes a
    // second, unrelated root.
    ca_profile.common_name = "tarvelin foreign CA";
    X509* other = ok ? make_cert(ca_profile, other_key, nullptr, nullptr) : nullptr;
    cert_profile user;
    user.common_name = "alice";
    X509* alice = ca ? make_cert(user, leaf_key, ca, ca_key) : nullptr;
    // Same CN and key as alice; only the issuer differs, so a check of the name alone could not
    // tell the two apart.
    X509* foreign = other ? make_cert(user, leaf_key, other, other_key) : nullptr;
    user.common_name = "mallory";
    X509* mallory = ca ? make_cert(user, leaf_key, ca, ca_key) : nullptr;
    user.common_name = "alice";
    user.more_cns = {"mallory"};
    X509* two_cns = ca ? make_cert(user, leaf_key, ca, ca_key) : nullptr;
    ok = ok && ca && other && alice && foreign && mallory && two_cns;
    ok = ok && write_pem(s.two_cns, {two_cns}, leaf_key);
    ok = ok && write_pem(s.ca, {ca}, nullptr);
    ok = ok && write_pem(s.alice, {alice}, leaf_key);
    ok = ok && write_pem(s.mallory, {mallory}, leaf_key);
    ok = ok && write_pem(s.foreign, {foreign}, leaf_key);
    for (X509* c : {ca, other, alice, foreign, mallory, two_cns}) X509_free(c);
    for (EVP_PKEY* k : {ca_key, other_key, leaf_key}) EVP_PKEY_free(k);
    *out = s;
    return ok;
}

// Results are ignored: a file that was never written just fails to unlink, and rmdir leaves a
// directory that still holds other files.
void remove_cert_set(const cert_set& set) {
    for (const std::string& f : set.files) unlink(f.c_str());
    if (!set.dir.empty()) rmdir(set.dir.c_str());
}

}  // namespace tarvelin_test
