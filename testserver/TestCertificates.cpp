/*
 * Creates a throwaway certificate authority and a server certificate signed by it, all in memory,
 * once per process. The authority is kept only as PEM text for clients to trust, and its private
 * key is freed after signing, so no further certificate can be issued from it. The server's key
 * and certificate stay owned by the shared object.
 */
#include "testserver/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

EVP_PKEY* newKey()
{
    return EVP_EC_gen("prime256v1");
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer is needed for values taken from it, such as the authority key identifier; the
    // subject supplies the key that "hash" digests.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext() stores a copy, so the extension is freed here whether or not adding worked.
    X509_EXTENSION_free(extension);
    return added;
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority)
{
    X509* certificate = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit (0xff becomes 0x7f) keeps the number positive in 16 bytes, without an
    // extra leading zero byte when encoded.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // Starting an hour in the past tolerates a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Brackenhold tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate signs itself, so its subject must be complete before it is
    // copied as the issuer name.
    X509* signer = issuer ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    bool ok = true;
    if (authority) {
        ok = ok && addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        ok = ok && addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (!ok || X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

QByteArray pemOf(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    QByteArray pem(data, int(length));
    BIO_free(bio);
    return pem;
}

} // namespace

const TestCertificates& TestCertificates::shared()
{
    static const TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates()
{
    EVP_PKEY* caKey = newKey();
    X509* ca = caKey ? newCertificate(caKey, "Brackenhold test CA", nullptr, nullptr, true) : nullptr;
    m_serverKey = newKey();
    if (ca && m_serverKey)
        m_serverCertificate = newCertificate(m_serverKey, "127.0.0.1", ca, caKey, false);
    if (ca)
        m_caPem = pemOf(ca);
    // The server certificate holds copies of the issuer's data, so the authority can go. Both
    // calls accept null, which covers a failed step above.
    X509_free(ca);
    EVP_PKEY_free(caKey);
}

TestCertificates::~TestCertificates()
{
    X509_free(m_serverCertificate);
    EVP_PKEY_free(m_serverKey);
}
