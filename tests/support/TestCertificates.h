// Certificates for the TLS tests, made at test time with openssl's command line: a test CA and
// server certificates, kept in a directory of their own for the test program's life.
#pragma once

#include <string>
#include <vector>

namespace quelvane {

struct CertificateFiles {
    std::string certificate;
    std::string key;

    // The stand-in's command-line arguments to serve TLS with this certificate.
    std::vector<std::string> standinArgs() const { return {"--tls-cert", certificate, "--tls-key", key}; }
};

struct TestCertificates {
    std::string caFile;           // the test CA's certificate, trusted through QUELVANE_CA_FILE
    CertificateFiles localhost;   // "localhost" and 127.0.0.1, signed by the test CA
    CertificateFiles otherName;   // "other.example" only, signed by the test CA
    CertificateFiles selfSigned;  // "localhost" and 127.0.0.1, signed by itself
};

// Made on first use; a failure of openssl is a std::runtime_error with its output.
const TestCertificates& testCertificates();

}  // namespace quelvane
