/*
 * Builds a self-signed P-256 certificate authority with OpenSSL and signs leaf certificates with
 * it. server and client prepare the alternative names and pass them to Impl::issue, which makes a
 * new key, signs a certificate and writes both as PEM files into the authority's temp folder.
 * sign_request instead certifies a key the caller already has and returns only the PEM text. An
 * OpenSSL failure aborts the process through check and die; only an unusable request is reported
 * to the caller.
 */
#include "test_ca.hpp"

#include "temp_dir.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace halvrin::test {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

// Hands a non-null pointer straight back, so an allocating call can be wrapped in place; ownership
// is left to the caller.
template <class T>
T* check(T* p, const char* what) {
    if (p == nullptr) die(what);
    return p;
}

// Zero and negative results count as failure. Positive ones pass whatever their size, which
// X509_sign needs because it returns the signature length.
void check(int rc, const char* what) {
    if (rc <= 0) die(what);
}

// One overload for each OpenSSL type, so a single deleter serves all the unique_ptr types here.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

Key new_key() { return Key(check(EVP_EC_gen("P-256"), "EVP_EC_gen")); }

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the caller frees the
    // BIO.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string cert_pem(X509* cert) {
    Bio bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    Bio bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    // Without a cipher or passphrase the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) die("writing a certificate file");
}

// The context lets OpenSSL work out values such as "hash" and "keyid:always" from the two
// certificates. The public key must therefore be set beforehand, and the issuer needs its subject
// key identifier before an authority key identifier can refer to it.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Deleter> ext(
        check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "X509V3_EXT_conf_nid"));
    // X509_add_ext stores a copy, so ext is still freed here.
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

bool is_ip(const std::string& s) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A certificate skeleton: random serial, subject CN, valid from a day ago for
// ten years (clock skew between the test and a peer must not matter).
Cert new_cert(const std::string& cn, EVP_PKEY* key) {
    Cert cert(check(X509_new(), "X509_new"));
    check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
    serial[0] &= 0x7f;  // positive
    // A first byte of 0x80 becomes 0x00 through the mask above and 0x01 here, so the number keeps
    // its 16 bytes.
    serial[0] |= 0x01;  // non-zero, full length
    BIGNUM* bn = check(BN_bin2bn(serial, sizeof serial, nullptr), "BN_bin2bn");
    // Writes into the serial number the certificate already owns; bn remains ours to free.
    check(BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr ? 1 : 0,
          "BN_to_ASN1_INTEGER");
    BN_free(bn);
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr ? 1 : 0,
          "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr ? 1 : 0,
          "notAfter");
    // This name belongs to the certificate, so the entry is added in place and nothing is freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
          "X509_NAME_add_entry_by_txt");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
    return cert;
}

}  // namespace

struct TestCa::Impl {
    std::filesystem::path dir;
    Key key;
    Cert cert;
    // Held through the whole of issue and from the signing part of sign_request on; it keeps
    // counter consistent when several threads ask for certificates.
    mutable std::mutex mutex;
    mutable unsigned counter = 0;

    TestCa::Issued issue(const std::string& cn, const std::string& san, bool server) const {
        std::lock_guard lock(mutex);
        Key leaf_key = new_key();
        Cert leaf = new_cert(cn, leaf_key.get());
        // A verifier finds the issuer by name, so this has to equal the authority's subject.
        check(X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert.get())), "issuer");
        add_ext(leaf.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
        add_ext(leaf.get(), cert.get(), NID_key_usage, "critical,digitalSignature");
        // The extended key usage limits the certificate to one side of a TLS connection.
        add_ext(leaf.get(), cert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
        add_ext(leaf.get(), cert.get(), NID_subject_key_identifier, "hash");
        add_ext(leaf.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
        if (!san.empty()) add_ext(leaf.get(), cert.get(), NID_subject_alt_name, san.c_str());
        // The signature covers everything set above, so a later change to the certificate would
        // invalidate it.
        check(X509_sign(leaf.get(), key.get(), EVP_sha256()), "X509_sign");

        TestCa::Issued out;
        out.cert_pem = cert_pem(leaf.get());
        out.key_pem = key_pem(leaf_key.get());
        // Both kinds share the counter: a first server certificate is "server-1", and a client one
        // after it is "client-2".
        std::string base = (server ? "server-" : "client-") + std::to_string(++counter);
        out.cert_file = dir / (base + ".crt");
        out.key_file = dir / (base + ".key");
        write_file(out.cert_file, out.cert_pem);
        write_file(out.key_file, out.key_pem);
        std::filesystem::permissions(out.key_file, std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
        return out;
    }
};

// Gives nullopt for text that is not a PEM request, or whose signature does not match its own
// public key, that is, when the sender has not shown that it holds the private key.
std::optional<std::string> TestCa::sign_request(const std::string& csr_pem) const {
    Bio in(check(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())), "BIO_new_mem_buf"));
    std::unique_ptr<X509_REQ, Deleter> req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
    // The key is borrowed from req and must not be freed or outlive it.
    EVP_PKEY* key = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
    if (key == nullptr || X509_REQ_verify(req.get(), key) != 1) {
        // Empties OpenSSL's error queue, so that a later die does not print errors from this
        // rejected request.
        ERR_clear_error();
        return std::nullopt;
    }
    std::lock_guard lock(impl_->mutex);
    Cert leaf = new_cert("request", key);
    // Replaces the "request" name given to new_cert with the subject the client asked for.
    check(X509_set_subject_name(leaf.get(), X509_REQ_get_subject_name(req.get())), "subject");
    check(X509_set_issuer_name(leaf.get(), X509_get_subject_name(impl_->cert.get())), "issuer");
    add_ext(leaf.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(leaf.get(), impl_->cert.get(), NID_ext_key_usage, "clientAuth");
    add_ext(leaf.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    // Of the requested extensions only the subject alternative name is taken over; a request
    // asking for CA:TRUE still gets the CA:FALSE set above. The returned stack is a new one, hence
    // the pop_free.
    if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get())) {
        for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
            X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
            if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name)
                check(X509_add_ext(leaf.get(), ext, -1), "X509_add_ext");
        }
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    check(X509_sign(leaf.get(), impl_->key.get(), EVP_sha256()), "X509_sign");
    return cert_pem(leaf.get());
}

TestCa::TestCa(const std::string& name) : impl_(new Impl) {
    impl_->dir = make_temp_dir("halvrin-test-ca");
    impl_->key = new_key();
    impl_->cert = new_cert(name, impl_->key.get());
    X509* c = impl_->cert.get();
    // Subject and issuer are the same, and the certificate is signed with its own key, which makes
    // it a root.
    check(X509_set_issuer_name(c, X509_get_subject_name(c)), "issuer");
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must precede the next line, which copies this identifier, as the certificate is its own
    // issuer.
    add_ext(c, c, NID_subject_key_identifier, "hash");
    add_ext(c, c, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(c, impl_->key.get(), EVP_sha256()), "X509_sign");
    ca_pem = cert_pem(c);
    ca_file = impl_->dir / "ca.crt";
    write_file(ca_file, ca_pem);
}

TestCa::~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
    delete impl_;
}

const TestCa& TestCa::shared() {
    // Function-local static: made once, thread-safe, and destroyed (its
    // folder removed) at normal process exit.
    static const TestCa ca("Halvrin Dorv Test CA");
    return ca;
}

// A second authority with its own key, so certificates from shared() do not verify against it.
const TestCa& TestCa::other() {
    static const TestCa ca("Halvrin Dorv Unrelated Test CA");
    return ca;
}

TestCa::Issued TestCa::server(const std::string& cn, const std::vector<std::string>& sans) const {
    std::string san;
    for (const auto& s : sans) {
        // The list is passed to OpenSSL as comma-separated text, where a comma inside a name would
        // start another entry.
        if (s.find_first_of(",\r\n") != std::string::npos) die("subject alternative name with a separator");
        if (!san.empty()) san += ",";
        san += (is_ip(s) ? "IP:" : "DNS:") + s;
    }
    return impl_->issue(cn, san, true);
}

TestCa::Issued TestCa::client(const std::string& cn) const {
    std::string san;
    // A name like "a@b" also becomes the alternative name "email:a@b"; for others san stays empty
    // and issue adds no such extension.
    if (cn.find('@') != std::string::npos && cn.find_first_of(",\r\n") == std::string::npos)
        san = "email:" + cn;
    return impl_->issue(cn, san, false);
}

}  // namespace halvrin::test
