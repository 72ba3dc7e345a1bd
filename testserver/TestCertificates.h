#pragma once

#include <QByteArray>

#include <memory>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

/// A certificate authority made for one test run, and a certificate it signed for 127.0.0.1 and
/// localhost. Nothing is written to disk; clients trust `caPem()` to talk to the HTTPS listeners.
class TestCertificates
{
public:
    /// The run's certificates, made on first use (a fresh key pair each run).
    static const TestCertificates& shared();

    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    QByteArray caPem() const { return m_caPem; }
    /// The listener's certificate and key (owned here; callers that keep them take a reference).
    X509* serverCertificate() const { return m_serverCertificate; }
    EVP_PKEY* serverKey() const { return m_serverKey; }
    bool isValid() const { return m_serverCertificate && m_serverKey; }

private:
    TestCertificates();

    QByteArray m_caPem;
    X509* m_serverCertificate = nullptr;
    EVP_PKEY* m_serverKey = nullptr;
};
