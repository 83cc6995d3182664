/*
 * Makes a P-256 key and a certificate request signed by it through OpenSSL, and returns both as
 * PEM text. generate_p256_csr runs the steps in a fixed order, with the signature after the
 * subject, extensions and public key because it covers all three. OpenSSL objects are held in Ptr,
 * so an early return frees what was built so far. When an OpenSSL call fails, ossl_error turns the
 * library's error queue into text and generate_p256_csr puts the step's prefix before it.
 */
#include "core/crypto/csr.hpp"

#include "core/crypto/secret_bytes.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace halvrin::crypto {
namespace {

// Overloads pick the deallocator by pointer type; the lists free their elements too.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_NAME_ENTRY* p) const { X509_NAME_ENTRY_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
    void operator()(STACK_OF(X509_EXTENSION)* p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The library's description of its most recent error, or `fallback`.
std::string ossl_error(const char* fallback) {
    unsigned long e = ERR_get_error();
    std::string text = fallback;
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        const char* reason = ERR_reason_error_string(e);
        text = reason != nullptr ? reason : buf;
    }
    // Drops the remaining entries so that they cannot be reported for a later failure.
    ERR_clear_error();
    return text;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c > 0x7f) return false;
    return true;
}

// PEM from the library has LF line ends; the texts we hand out use CR LF.
std::string crlf(std::string_view lf) {
    std::string out;
    // One CR is added per line: size / 64 covers the full 64-character lines and the 4 spare bytes
    // cover the header, footer and short last line, so the text need not be moved while it grows.
    out.reserve(lf.size() + lf.size() / 64 + 4);
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const char* kind_name(SubjectAltName::Kind k) {
    switch (k) {
        case SubjectAltName::Kind::dns: return "DNS";
        case SubjectAltName::Kind::ip: return "IP";
        case SubjectAltName::Kind::email: return "email";
    }
    return "?";
}

Result<Ptr<GENERAL_NAME>> make_general_name(const SubjectAltName& san) {
    Ptr<GENERAL_NAME> gn(GENERAL_NAME_new());
    if (!gn) return fail(ossl_error("out of memory"));
    if (san.kind == SubjectAltName::Kind::ip) {
        unsigned char buf[16];
        int len = 0;
        if (inet_pton(AF_INET, san.value.c_str(), buf) == 1) len = 4;
        else if (inet_pton(AF_INET6, san.value.c_str(), buf) == 1) len = 16;
        else return fail(std::string("IP alternative name is not an address"));
        Ptr<ASN1_STRING> ip(ASN1_OCTET_STRING_new());
        if (!ip || ASN1_OCTET_STRING_set(ip.get(), buf, len) != 1) return fail(ossl_error("out of memory"));
        // The name takes ownership of the string here, hence release(); otherwise it would be
        // freed twice.
        GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, ip.release());
        return gn;
    }
    // DNS names and e-mail addresses are IA5Strings: ASCII only.
    if (!is_ascii(san.value)) return fail(std::string(kind_name(san.kind)) + " alternative name is not ASCII");
    Ptr<ASN1_STRING> ia5(ASN1_IA5STRING_new());
    if (!ia5 || ASN1_STRING_set(ia5.get(), san.value.data(), static_cast<int>(san.value.size())) != 1)
        return fail(ossl_error("out of memory"));
    GENERAL_NAME_set0_value(gn.get(), san.kind == SubjectAltName::Kind::dns ? GEN_DNS : GEN_EMAIL, ia5.release());
    return gn;
}

}  // namespace

SubjectAltName dns_or_ip_alt_name(std::string_view text) {
    std::string s(text);
    unsigned char buf[16];
    bool ip = s.find('\0') == std::string::npos &&
              (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1);
    return {ip ? SubjectAltName::Kind::ip : SubjectAltName::Kind::dns, std::move(s)};
}

Result<KeyAndCsr> generate_p256_csr(std::string_view common_name, const std::vector<SubjectAltName>& alt_names) {
    // ossl_error reads the oldest entry of this thread's queue, so leftovers from earlier calls
    // would be named as the cause.
    ERR_clear_error();

    // 1. The key pair.
    Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return fail("keygen: " + ossl_error("key generation failed"));

    // 2. The alternative names.
    Ptr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    if (!names) return fail("params: " + ossl_error("out of memory"));
    for (const auto& san : alt_names) {
        auto gn = make_general_name(san);
        if (!gn) return fail("params: " + gn.error());
        if (sk_GENERAL_NAME_push(names.get(), gn->get()) <= 0) return fail("params: " + ossl_error("out of memory"));
        // The list owns the name only once the push has succeeded; until then gn frees it.
        gn->release();
    }

    // 3. The request: version 1 (encoded 0), subject CN only. The CN goes in
    // as a plain UTF8String so that no length limit of the directory string
    // table applies: any length, the empty text included, is encoded as is.
    Ptr<X509_REQ> req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
        return fail("csr: " + ossl_error("cannot create the request"));
    Ptr<X509_NAME> subject(X509_NAME_new());
    Ptr<X509_NAME_ENTRY> cn(X509_NAME_ENTRY_create_by_NID(
        nullptr, NID_commonName, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(common_name.data()),
        static_cast<int>(common_name.size())));
    // The -1 and 0 append the entry as a component of its own. Both calls copy their argument, so
    // cn and subject are still freed here.
    if (!subject || !cn || X509_NAME_add_entry(subject.get(), cn.get(), -1, 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), subject.get()) != 1)
        return fail("csr: " + ossl_error("cannot set the subject"));

    // 4. One extension request holding the subjectAltName extension.
    STACK_OF(X509_EXTENSION)* raw_exts = nullptr;
    // The stack starts null and is created by this call, which needs a raw pointer's address; the
    // 0 marks the extension as not critical.
    if (X509V3_add1_i2d(&raw_exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) != 1) {
        if (raw_exts != nullptr) sk_X509_EXTENSION_pop_free(raw_exts, X509_EXTENSION_free);
        return fail("csr: " + ossl_error("cannot encode the alternative names"));
    }
    Ptr<STACK_OF(X509_EXTENSION)> exts(raw_exts);
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1)
        return fail("csr: " + ossl_error("cannot add the extension request"));

    // 5. Public key and signature.
    if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
        return fail("csr: " + ossl_error("cannot sign the request"));

    // 6. PEM texts. The key goes through a buffer that is wiped when freed.
    KeyAndCsr out;
    {
        Ptr<BIO> bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
            return fail("csr pem: " + ossl_error("cannot write the request"));
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        // data points into the BIO's own memory and has no terminating zero, so the text is copied
        // by length before bio goes.
        out.csr_pem = crlf(std::string_view(data, static_cast<std::size_t>(len)));
    }
    {
        Ptr<BIO> bio(BIO_new(BIO_s_secmem()));
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return fail("csr pem: " + ossl_error("cannot write the key"));
        char* data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        out.key_pem = crlf(std::string_view(data, static_cast<std::size_t>(len)));
    }
    return out;
}

}  // namespace halvrin::crypto
