// Test certificates made at run time with the OpenSSL C API: a CA, server
// certificates signed by it (good, naming another address, expired), a
// self-signed one, and a key that matches none of them. Keys are EC P-256,
// signatures SHA-256, so everything passes security level 2.
//
// Typical use:
//   tarvelin_test::cert_set certs;
//   ASSERT_TRUE(tarvelin_test::make_cert_set(dir, &certs));
//   // server: load certs.server (chain + key, the "brantlow.pem" form)
//   // client: trust certs.ca
//   ...
//   tarvelin_test::remove_cert_set(certs);  // deletes the files and dir
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace tarvelin_test {

// Files written by make_cert_set into one directory. Every "chain" file is
// PEM: the leaf certificate, then the CA certificate when it has one, then
// (for the *.pem files that say so) the leaf's private key.
struct cert_set {
    std::string dir;
    std::string ca;                  // "ca.pem": the CA certificate alone (trust anchor)
    std::string server;              // "brantlow.pem": leaf for IP 127.0.0.1 and DNS localhost, CA, key
    std::string server_cert;         // "server_cert.pem": leaf and CA, no key
    std::string server_key;          // "server_key.pem": the leaf's key alone
    std::string self_signed;         // "self_signed.pem": self-signed leaf for 127.0.0.1, key
    std::string other_ip;            // "other_ip.pem": CA-signed leaf for 127.0.0.2 only, CA, key
    std::string expired;             // "expired.pem": CA-signed leaf for 127.0.0.1 that ran out
                                     // 3 days and 1 hour ago, CA, key
    std::string wrong_key;           // "wrong_key.pem": an EC key that matches no certificate
                                     // (OpenSSL refuses it already when loading the key)
    std::string wrong_key_rsa;       // "wrong_key_rsa.pem": an RSA key; it loads, and only
                                     // the key/certificate check finds the mismatch
    std::vector<std::string> files;  // everything written, for remove_cert_set
};

// What one certificate holds. Times are seconds relative to now.
struct cert_profile {
    std::string common_name = "tarvelin test";
    std::vector<std::string> more_cns;  // further CN entries after it
    std::vector<std::string> ip_sans;   // e.g. "127.0.0.1"
    std::vector<std::string> dns_sans;  // e.g. "localhost"
    long not_before = -3600;
    long not_after = 30L * 24 * 3600;
    bool is_ca = false;
};

// A fresh EC P-256 key; null on failure. Free with EVP_PKEY_free.
EVP_PKEY* make_key();
// A certificate for `key` signed by `issuer_key` under `issuer` (both null:
// self-signed). Null on failure. Free with X509_free.
X509* make_cert(const cert_profile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);
// Writes the certificates in order, then the key when not null, as PEM.
bool write_pem(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key);

// Client certificates for a server that asks for them: a CA of their own,
// users signed by it, and one signed by a CA the server does not know.
// Every leaf file is PEM: the leaf certificate, then its private key.
struct client_cert_set {
    std::string ca;       // "client_ca.pem": the clients' CA alone (--client-ca)
    std::string alice;    // "client_alice.pem": CN "alice", by the clients' CA
    std::string mallory;  // "client_mallory.pem": CN "mallory", by the clients' CA
    std::string foreign;  // "client_foreign.pem": CN "alice", by another CA
    std::string two_cns;  // "client_two_cns.pem": CN "alice" and CN "mallory", by the clients' CA
    std::vector<std::string> files;
};
bool make_client_certs(const std::string& dir, client_cert_set* out);

// Makes every file of cert_set in `dir` (which must exist).
bool make_cert_set(const std::string& dir, cert_set* out);
// Deletes the files of the set and then its directory (when empty).
void remove_cert_set(const cert_set& set);

}  // namespace tarvelin_test
