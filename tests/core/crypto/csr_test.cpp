/*
 * Generates P-256 keys with certificate requests and checks them by reading the PEM texts back
 * through OpenSSL. A case goes through generate_p256_csr, then expect_pem_form looks at the text
 * layout, and parse flattens the decoded request and key into a Parsed that is compared with what
 * was asked for. Further tests cover how a name is sorted into address or DNS name, the refusal of
 * non-ASCII names, and the freshness of the key.
 */
#include "core/crypto/csr.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

namespace halvrin::crypto {
namespace {

using Kind = SubjectAltName::Kind;

// The defaults are values a good request cannot have, such as version -1 where 0 is expected, so a
// request that fails to parse fails the comparisons instead of passing by accident.
struct Parsed {
    long version = -1;
    bool signature_ok = false;
    bool sha256_ecdsa = false;
    std::string cn;
    int cn_type = -1;
    int subject_entries = 0;
    int attributes = 0;
    int extensions = 0;
    std::vector<SubjectAltName> sans;
    bool key_matches = false;
    std::string curve;
};

// An address in the extension is raw octets, 4 for IPv4 and 16 for IPv6, so the length picks the
// family. inet_ntop writes the short form, which is why "2001:db8::1" comes back as it was given.
std::string ip_text(const ASN1_OCTET_STRING* ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    int af = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
    inet_ntop(af, ASN1_STRING_get0_data(ip), buf, sizeof buf);
    return buf;
}

// Reads the two texts back with the library, independently of how they were
// made.
Parsed parse(const KeyAndCsr& out) {
    Parsed p;
    // The memory BIO reads the string in place without copying it, so out must stay alive and
    // unchanged until parsing is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> rb(BIO_new_mem_buf(out.csr_pem.data(), static_cast<int>(out.csr_pem.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(rb.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(out.key_pem.data(), static_cast<int>(out.key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // Either text failing to decode leaves p at its failing defaults.
    if (!req || !key) return p;

    p.version = X509_REQ_get_version(req.get());
    // A get0 call lends a pointer owned by req, so pub must not be freed and must not be used
    // after req is gone.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    p.signature_ok = X509_REQ_verify(req.get(), pub) == 1;
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req.get(), nullptr, &alg);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    p.sha256_ecdsa = OBJ_obj2nid(oid) == NID_ecdsa_with_SHA256;
    // EVP_PKEY_eq gives 1 for equal and zero or negative values otherwise, hence the comparison
    // with 1 instead of a plain truth test.
    p.key_matches = EVP_PKEY_eq(pub, key.get()) == 1;
    char curve[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, &len) == 1) p.curve = curve;

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    p.subject_entries = X509_NAME_entry_count(subject);
    // The name is read just when the subject has a single entry; otherwise cn stays empty and
    // cn_type stays -1, which the caller's checks reject.
    if (p.subject_entries == 1) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, 0);
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == NID_commonName) {
            ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
            // The stated length is used because ASN.1 strings may be empty or hold NUL bytes.
            p.cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
            p.cn_type = ASN1_STRING_type(s);
        }
    }
    p.attributes = X509_REQ_get_attr_count(req.get());
    // The returned stack belongs to the caller, unlike the get0 results above, and is released
    // with its elements at the end.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    p.extensions = exts ? sk_X509_EXTENSION_num(exts) : 0;
    if (p.extensions == 1) {
        // Null comes back if the one extension is not a subject alternative name; the loop
        // condition covers that and sans stays empty.
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
            GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
            int type = 0;
            void* v = GENERAL_NAME_get0_value(gn, &type);
            // DNS, e-mail and IP values all share the ASN1_STRING layout, so one cast serves the
            // three kinds handled below.
            auto* s = static_cast<ASN1_STRING*>(v);
            std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
            if (type == GEN_DNS) p.sans.push_back({Kind::dns, text});
            else if (type == GEN_EMAIL) p.sans.push_back({Kind::email, text});
            else if (type == GEN_IPADD) p.sans.push_back({Kind::ip, ip_text(s)});
        }
        GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return p;
}

// Every line ends with CR LF and no Base64 line is longer than 64.
void expect_pem_form(const std::string& pem, const std::string& label) {
    // Searching backwards from position 0 can match just at the start, so any text before the
    // header line gives npos and fails.
    EXPECT_EQ(pem.rfind("-----BEGIN " + label + "-----\r\n", 0), 0u) << pem;
    EXPECT_TRUE(pem.ends_with("-----END " + label + "-----\r\n")) << pem;
    size_t start = 0;
    while (start < pem.size()) {
        size_t end = pem.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        std::string line = pem.substr(start, end - start);
        // Lines are cut at CR LF, so a bare LF would remain inside one and be caught here.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        if (!line.starts_with("-----")) {
            EXPECT_LE(line.size(), 64u);
        }
        // Steps over both bytes of the CR LF; after the last line start equals the size and the
        // loop ends.
        start = end + 2;
    }
}

TEST(GenerateP256Csr, RequestCarriesExactlyTheSubjectAndNamesAsked) {
    // 100 characters exceed the 64 that X.520 allows for a common name, and the request must still
    // carry the name uncut.
    const std::string long_cn(100, 'x');
    const struct {
        std::string cn;
        std::vector<SubjectAltName> sans;
    } cases[] = {
        {"alice@example.org", {dns_or_ip_alt_name("alice@example.org"), {Kind::email, "alice@example.org"}}},
        {"192.0.2.7", {dns_or_ip_alt_name("192.0.2.7"), {Kind::email, "192.0.2.7"}}},
        {"laptop-7", {dns_or_ip_alt_name("laptop-7")}},
        {"2001:db8::1", {dns_or_ip_alt_name("2001:db8::1")}},
        {"", {dns_or_ip_alt_name("")}},  // empty name: empty CN and empty DNS name
        {long_cn, {dns_or_ip_alt_name(long_cn)}},
        {"my laptop", {dns_or_ip_alt_name("my laptop")}},
    };
    for (const auto& c : cases) {
        auto out = generate_p256_csr(c.cn, c.sans);
        ASSERT_TRUE(out.ok()) << c.cn << ": " << out.error();
        expect_pem_form(out->csr_pem, "CERTIFICATE REQUEST");
        expect_pem_form(out->key_pem, "PRIVATE KEY");
        Parsed p = parse(*out);
        // PKCS #10 encodes its version 1 as the number 0.
        EXPECT_EQ(p.version, 0);
        EXPECT_TRUE(p.signature_ok);
        EXPECT_TRUE(p.sha256_ecdsa);
        EXPECT_TRUE(p.key_matches);
        EXPECT_EQ(p.curve, "prime256v1");
        EXPECT_EQ(p.subject_entries, 1);
        EXPECT_EQ(p.cn, c.cn);
        EXPECT_EQ(p.cn_type, V_ASN1_UTF8STRING);
        // The single attribute is the extension request that wraps the alternative names.
        EXPECT_EQ(p.attributes, 1);
        EXPECT_EQ(p.extensions, 1);
        // Sizes must agree before indexing. The loop then compares by position, so the order of
        // the names is part of the contract.
        ASSERT_EQ(p.sans.size(), c.sans.size()) << c.cn;
        for (size_t i = 0; i < c.sans.size(); ++i) {
            EXPECT_EQ(p.sans[i].kind, c.sans[i].kind) << c.cn << " #" << i;
            EXPECT_EQ(p.sans[i].value, c.sans[i].value) << c.cn << " #" << i;
        }
    }
}

TEST(GenerateP256Csr, ClassifiesAddressesAndRefusesNonAsciiNames) {
    EXPECT_EQ(dns_or_ip_alt_name("10.0.0.1").kind, Kind::ip);
    EXPECT_EQ(dns_or_ip_alt_name("::1").kind, Kind::ip);
    EXPECT_EQ(dns_or_ip_alt_name("10.0.0").kind, Kind::dns);
    // Three octets, or an octet with a leading zero, do not count as an address and fall back to a
    // DNS name.
    EXPECT_EQ(dns_or_ip_alt_name("010.0.0.1").kind, Kind::dns);
    EXPECT_EQ(dns_or_ip_alt_name("host.example").kind, Kind::dns);

    // The offending text serves as both common name and alternative name; the "params: " prefix
    // marks the refusal as one of input, not of key generation.
    for (const auto& san : {SubjectAltName{Kind::dns, "m\xc3\xbcller-pc"}, SubjectAltName{Kind::email, "j\xc3\xb6rg@example.org"}}) {
        auto out = generate_p256_csr(san.value, {san});
        ASSERT_FALSE(out.ok());
        EXPECT_TRUE(out.error().starts_with("params: ")) << out.error();
    }
}

TEST(GenerateP256Csr, EveryCallMakesANewKey) {
    // Both calls get the same name and an empty list, which is accepted, so a difference in the
    // key text can come just from the key itself.
    auto a = generate_p256_csr("a", {});
    auto b = generate_p256_csr("a", {});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->key_pem, b->key_pem);
}

}  // namespace
}  // namespace halvrin::crypto
