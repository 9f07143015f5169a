/*
 * Creates, in memory, a fresh certificate authority and one server certificate signed by it, then
 * returns both certificates and the server's private key as PEM text. newKey makes each P-256 key
 * pair. sign builds and signs one certificate, self-signed when no issuer is given, and uses
 * extend to add each extension. pem turns an OpenSSL object into a string. The authority has to be
 * signed first, because its certificate and key are what sign the server's certificate.
 */
#include "TestCertificate.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace updateserver {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey()
{
    // Returns a null Key when generation fails; makeTestCertificate checks both keys before using
    // either.
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
}

bool extend(X509* subject, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    // Parses configuration text such as "critical,CA:TRUE" into an extension; a parse failure
    // returns false before anything is added to the certificate.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(subject, ext, -1) == 1;
    // Freed whether or not adding it succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

// issuer null: self-signed authority.
Certificate sign(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey)
{
    Certificate cert(X509_new(), X509_free);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 64-bit serial positive when it is read as a signed integer: a
    // first byte 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    uint64_t number = 0;
    // Packs the eight bytes big-endian into one number, with the first byte highest.
    for (unsigned char b : serial)
        number = (number << 8) | b;
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), number);
    X509_set_version(cert.get(), X509_VERSION_3);
    // Valid from ten minutes ago (600 s) until seven days from now (604800 s), so a client whose
    // clock is a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer and signs itself.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The leaf is limited to TLS server use for the loopback addresses and localhost. The
    // self-signed one is a critical CA that may sign certificates and revocation lists. The &&
    // chain stops at the first extension that fails.
    const bool ok =
        issuer ? extend(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                     extend(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                     extend(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost")
               : extend(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     extend(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // A failed extension or a failed signature returns a null Certificate. issuerKey is null only
    // in the self-signed call, which then signs with its own key.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        cert.reset();
    return cert;
}

template <typename Write> std::string pem(Write write)
{
    // Writes into a memory buffer and copies the buffer out; a failed write gives an empty string.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

} // namespace

TestCertificate makeTestCertificate(std::string* error)
{
    TestCertificate out;
    Key caKey = newKey();
    Key serverKey = newKey();
    if (!caKey || !serverKey) {
        *error = "no key pair";
        return out;
    }
    // The server certificate is signed only when the authority exists. Otherwise server stays
    // null, and one error message covers both failures.
    Certificate ca = sign(caKey.get(), "update server test authority", nullptr, nullptr);
    Certificate server =
        ca ? sign(serverKey.get(), "localhost", ca.get(), caKey.get()) : Certificate(nullptr, X509_free);
    if (!server) {
        *error = "the certificates could not be signed";
        return out;
    }
    out.caPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    out.certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    // The server key is written unencrypted, with no cipher and no passphrase.
    out.keyPem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

} // namespace updateserver
