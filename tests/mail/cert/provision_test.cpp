// The certificate provisioning's pieces that need no portal: the key and
// request, the stored texts, the status reader, the key check and the
// device code's path segment.
#include "mail/cert/provision.hpp"

#include "support/error_text.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace halvrin::mail {
namespace {

// What a request says, as OpenSSL reads it.
struct RequestView {
    bool signature_ok = false;
    std::string common_name;
    std::vector<std::string> alt_names;  // "DNS:…", "IP:…", "email:…"
    int extensions = 0;
    int curve = 0;
};

RequestView inspect(const std::string& csr_pem) {
    RequestView v;
    BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (req == nullptr) return v;
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    v.signature_ok = X509_REQ_verify(req, key) == 1;
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) v.curve = OBJ_sn2nid(group);
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn) >= 0) v.common_name = cn;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    v.extensions = exts ? sk_X509_EXTENSION_num(exts) : 0;
    for (int i = 0; i < v.extensions; ++i) {
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, i)));
        for (int j = 0; names && j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, j);
            if (n->type == GEN_DNS)
                v.alt_names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                                           ASN1_STRING_length(n->d.dNSName)));
            else if (n->type == GEN_EMAIL)
                v.alt_names.push_back("email:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.rfc822Name)),
                                                             ASN1_STRING_length(n->d.rfc822Name)));
            else if (n->type == GEN_IPADD)
                v.alt_names.push_back("IP:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + " bytes");
        }
        GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
    return v;
}

TEST(MailCsr, NamesTheAddressAsCommonNameDnsOrIpAndEmail) {
    struct Case {
        std::string email;
        std::vector<std::string> alt_names;
    };
    const Case cases[] = {
        {"anna@x.org", {"DNS:anna@x.org", "email:anna@x.org"}},
        {"192.0.2.7", {"IP:4 bytes", "email:192.0.2.7"}},
        {"::1", {"IP:16 bytes", "email:::1"}},
        {"", {"DNS:", "email:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        auto made = generate_mail_csr(c.email);
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(made->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\r\n"));
        EXPECT_TRUE(made->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
        const auto v = inspect(made->csr_pem);
        EXPECT_TRUE(v.signature_ok);
        EXPECT_EQ(v.curve, NID_X9_62_prime256v1);
        EXPECT_EQ(v.common_name, c.email);
        EXPECT_EQ(v.extensions, 1);
        EXPECT_EQ(v.alt_names, c.alt_names);
    }
    auto a = generate_mail_csr("a@x.org");
    auto b = generate_mail_csr("a@x.org");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key_pem, b->key_pem);

    auto umlaut = generate_mail_csr("j\xC3\xBCrgen@x.org");
    ASSERT_FALSE(umlaut);
    EXPECT_TRUE(test::error_matches(umlaut.error(), "params: …"));
}

TEST(MailCertRecords, AreCompactWithKeysInByteOrder) {
    EXPECT_EQ(write_pending_csr({"C\r\n", "a@x.org", "K\r\n", "V"}),
              R"({"csr_pem":"C\r\n","email":"a@x.org","key_pem":"K\r\n","pkce_verifier":"V"})");
    EXPECT_EQ(write_stored_mail_cert(std::nullopt, "CERT\n", "KEY\n"),
              R"({"ca_chain_pem":null,"certificate_pem":"CERT\n","private_key_pem":"KEY\n"})");
    EXPECT_EQ(write_stored_mail_cert("CA", "C", "K"), R"({"ca_chain_pem":"CA","certificate_pem":"C","private_key_pem":"K"})");
    EXPECT_EQ(write_cert_poll_result({"ready", std::nullopt, "x\"y"}), R"({"status":"ready","email":null,"error":"x\"y"})");
    EXPECT_EQ(pending_csr_entry("acc"), "pending-csr::acc");
    EXPECT_EQ(mail_cert_entry("acc"), "cert::acc");
}

TEST(MailCertStatusReader, ReadsThePortalsStatus) {
    auto full = parse_mail_cert_status(
        R"({"status":"ready","email":"a@x.org","certificate_pem":"C","ca_chain_pem":null,"error":null,"extra":[1]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->status, "ready");
    EXPECT_EQ(full->email, "a@x.org");
    EXPECT_EQ(full->certificate_pem, "C");
    EXPECT_EQ(full->ca_chain_pem, std::nullopt);
    auto array = parse_mail_cert_status(R"(["awaiting-csr",null,null,null,"e"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->error, "e");
    for (const char* bad : {R"({"email":"a"})", R"({"status":"a","status":"b"})", R"({"status":1})",
                            R"({"status":"a","email":5})", R"({"status":"a"} [])", "<html>"})
        EXPECT_FALSE(parse_mail_cert_status(bad)) << bad;
}

TEST(CertificateKeyCheck, PairsOnlyACertificateWithItsOwnKey) {
    const auto& ca = test::TestCa::shared();
    const auto one = ca.client("a@x.org");
    const auto two = ca.client("a@x.org");
    EXPECT_TRUE(certificate_matches_key(one.cert_pem, one.key_pem));
    EXPECT_TRUE(certificate_matches_key(one.cert_pem + ca.ca_pem, one.key_pem));
    EXPECT_FALSE(certificate_matches_key(one.cert_pem, two.key_pem));
    EXPECT_FALSE(certificate_matches_key(ca.ca_pem, one.key_pem));
    EXPECT_FALSE(certificate_matches_key("", one.key_pem));
    EXPECT_FALSE(certificate_matches_key(one.cert_pem, ""));
    EXPECT_FALSE(certificate_matches_key("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", one.key_pem));
    // A request signed by the portal carries the request's key.
    auto made = generate_mail_csr("a@x.org");
    ASSERT_TRUE(made);
    auto issued = ca.sign_request(made->csr_pem);
    ASSERT_TRUE(issued);
    EXPECT_TRUE(certificate_matches_key(*issued, made->key_pem));
}

TEST(DeviceCodeSegment, StaysOneSegment) {
    EXPECT_EQ(device_code_segment("dc-1_A~z"), "dc-1_A~z");
    EXPECT_EQ(device_code_segment("../../api/enroll"), "%2E%2E%2F%2E%2E%2Fapi%2Fenroll");
    EXPECT_EQ(device_code_segment(".."), "%2E%2E");
    EXPECT_EQ(device_code_segment("a?b#c d%"), "a%3Fb%23c%20d%25");
    EXPECT_EQ(device_code_segment("a\r\nb"), "a%0D%0Ab");
    EXPECT_EQ(device_code_segment(""), "");
}

}  // namespace
}  // namespace halvrin::mail
