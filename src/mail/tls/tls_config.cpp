/*
 * Builds the TLS client context for a mail connection: protocol limits, cipher suites, trusted
 * roots and, when given, a client certificate with its key. build_tls_config reads PEM through
 * read_pem_sections, decodes the sections with the DER helpers and hands the objects to OpenSSL,
 * which takes its own references. The built-in roots are parsed once and shared by later calls,
 * while each call makes a new context and store. The first failure ends the build with a text
 * naming the part at fault.
 */
#include "mail/tls/tls_config.hpp"

#include "mail/tls/pem.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <string_view>
#include <vector>

namespace halvrin::mail::tls_roots {
extern const std::string_view kBuiltinRootsPem[];
extern const unsigned kBuiltinRootCount;
}  // namespace halvrin::mail::tls_roots

namespace halvrin::mail {
namespace {

// TLS 1.3 suites, then the TLS 1.2 ECDHE suites, in order of preference.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// d2i_X509 moves `p` past what it consumed, so comparing it with the end of the buffer refuses a
// certificate followed by extra bytes. Null means the DER was unreadable or had such a tail.
X509Ptr x509_from_der(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(x);
        return nullptr;
    }
    return X509Ptr(x);
}

// The built-in roots, parsed once per process and then only read.
const std::vector<X509Ptr>& builtin_roots() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait for the parse to finish.
    static const std::vector<X509Ptr> roots = [] {
        OPENSSL_init_ssl(0, nullptr);
        std::vector<X509Ptr> out;
        out.reserve(tls_roots::kBuiltinRootCount);
        for (unsigned i = 0; i < tls_roots::kBuiltinRootCount; ++i) {
            auto sections = read_pem_sections(tls_roots::kBuiltinRootsPem[i]);
            // An unreadable entry is skipped rather than failing every connection, so
            // builtin_root_count can be lower than kBuiltinRootCount.
            if (!sections) continue;
            for (auto& s : *sections) {
                if (s.label != "CERTIFICATE") continue;
                if (auto x = x509_from_der(s.der)) out.push_back(std::move(x));
            }
        }
        return out;
    }();
    return roots;
}

// The label picks the decoder: "PRIVATE KEY" does not name the algorithm, so OpenSSL works it out
// from the data, while the other two labels fix it. Another label gives null, so the list must
// match is_private_key_label.
PkeyPtr private_key_from_der(std::string_view label, const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const long n = static_cast<long>(der.size());
    EVP_PKEY* k = nullptr;
    if (label == "PRIVATE KEY") {
        k = d2i_AutoPrivateKey(nullptr, &p, n);
    } else if (label == "RSA PRIVATE KEY") {
        k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
    } else if (label == "EC PRIVATE KEY") {
        k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
    }
    return PkeyPtr(k);
}

bool is_private_key_label(std::string_view label) {
    // PKCS #8 (unencrypted), PKCS #1 RSA and SEC1 EC keys. An encrypted key
    // is skipped: nothing here may ask for a pass phrase.
    return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

}  // namespace

unsigned builtin_root_count() { return static_cast<unsigned>(builtin_roots().size()); }

Result<TlsConfig> build_tls_config(const std::optional<std::string>& server_ca_pem,
                                   const std::optional<ClientCertPem>& client_cert) {
    // Comes before the queue is cleared, because the first call parses the roots and may leave
    // errors behind that would end up in a later message.
    const auto& roots = builtin_roots();
    ERR_clear_error();

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // OpenSSL keeps the TLS 1.3 suites apart from the older ones, so each list needs its own call.
    SSL_CTX_set_ciphersuites(native, kTls13Suites);
    SSL_CTX_set_cipher_list(native, kTls12Suites);
    SSL_CTX_set1_groups_list(native, kGroups);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // No pass-phrase prompt, ever: a key that needs one is refused.
    SSL_CTX_set_default_passwd_cb(native, [](char*, int, int, void*) -> int { return 0; });

    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(native, store);  // the context owns it from here
    // The store takes its own reference to each certificate, so the shared roots stay valid after
    // this context is freed.
    for (const auto& r : roots) X509_STORE_add_cert(store, r.get());

    // The account's CA certificates are added to the built-in roots, not put in their place.
    // Sections with another label are skipped, so a PEM without any certificate adds nothing and
    // is no error.
    if (server_ca_pem) {
        auto sections = read_pem_sections(*server_ca_pem);
        if (!sections) return fail("server CA parse: " + sections.error());
        for (auto& s : *sections) {
            if (s.label != "CERTIFICATE") continue;
            auto x = x509_from_der(s.der);
            if (!x) return fail("server CA add: " + openssl_error_text("invalid certificate"));
            if (X509_STORE_add_cert(store, x.get()) != 1) {
                return fail("server CA add: " + openssl_error_text("certificate refused"));
            }
        }
    }
    // With SSL_VERIFY_PEER the handshake fails when the server's chain does not lead to a
    // certificate in this store.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

    bool has_client = false;
    if (client_cert) {
        auto certs = read_pem_sections(client_cert->cert_pem);
        if (!certs) return fail("client cert parse: " + certs.error());
        // Holds pointers into `certs`, which must stay alive and unchanged while the chain is
        // used.
        std::vector<const PemSection*> chain;
        for (const auto& s : *certs) {
            if (s.label == "CERTIFICATE") chain.push_back(&s);
        }
        if (chain.empty()) return fail("client certificate PEM contained no certificates");

        auto keys = read_pem_sections(client_cert->key_pem);
        if (!keys) return fail("client key parse: " + keys.error());
        const PemSection* key_section = nullptr;
        // The first usable key wins; certificates, parameters and encrypted keys before it are
        // passed over.
        for (const auto& s : *keys) {
            if (is_private_key_label(s.label)) {
                key_section = &s;
                break;
            }
        }
        if (!key_section) return fail("client key PEM contained no private key");

        // The first certificate in the PEM is taken as the account's own and the rest as its
        // issuers, so the order in the text matters. A PEM that starts with an issuer fails at the
        // key check below.
        auto leaf = x509_from_der(chain.front()->der);
        if (!leaf) return fail("client auth cert: " + openssl_error_text("invalid certificate"));
        if (SSL_CTX_use_certificate(native, leaf.get()) != 1) {
            return fail("client auth cert: " + openssl_error_text("certificate refused"));
        }
        for (std::size_t i = 1; i < chain.size(); ++i) {
            auto x = x509_from_der(chain[i]->der);
            if (!x) return fail("client auth cert: " + openssl_error_text("invalid chain certificate"));
            if (SSL_CTX_add1_chain_cert(native, x.get()) != 1) {
                return fail("client auth cert: " + openssl_error_text("chain certificate refused"));
            }
        }
        auto key = private_key_from_der(key_section->label, key_section->der);
        if (!key) return fail("client auth cert: " + openssl_error_text("unreadable private key"));
        // The key goes in after the certificate, since the check compares it with the one the
        // context already holds.
        if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
            return fail("client auth cert: " + openssl_error_text("private key does not match the certificate"));
        }
        has_client = true;
    }
    // Leaves the thread's queue empty, so that later TLS calls do not read an error from this
    // set-up as their own.
    ERR_clear_error();

    auto config = std::make_shared<TlsClientConfig>(std::move(ctx));
    config->has_client_cert = has_client;
    return config;
}

}  // namespace halvrin::mail
