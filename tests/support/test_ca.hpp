// A certificate authority for tests: one per process, made on first use with
// fresh ECDSA P-256 keys, its files in a private temp folder that is removed
// when the process exits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::test {

struct TestCa {
    static const TestCa& shared();

    std::string ca_pem;             // the CA certificate, PEM
    std::filesystem::path ca_file;  // the same, as a file

    struct Issued {
        std::string cert_pem;  // the leaf certificate, PEM
        std::string key_pem;   // its private key, unencrypted PKCS #8 PEM
        std::filesystem::path cert_file, key_file;
    };

    // A server certificate (serverAuth) for `cn` with the given subject
    // alternative names: each entry is an IPv4/IPv6 address ("127.0.0.1",
    // "::1") or else a DNS name ("localhost").
    Issued server(const std::string& cn, const std::vector<std::string>& sans) const;

    // A client certificate (clientAuth) whose common name is `cn`, typically
    // the user name such as an e-mail address.
    Issued client(const std::string& cn) const;

    // A client certificate (clientAuth) for a PKCS #10 request, as a portal
    // issues one: the request's subject, subject alternative names and key.
    // nullopt when the request does not parse or its signature does not
    // verify with its own key.
    std::optional<std::string> sign_request(const std::string& csr_pem) const;

    // A second, unrelated CA: certificates it issues are not trusted by
    // anything that trusts only shared(). Useful for "unknown CA" tests.
    static const TestCa& other();

    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa();

    struct Impl;

private:
    explicit TestCa(const std::string& name);
    Impl* impl_;
};

}  // namespace halvrin::test
