/*
 * Plays the portal side of device enrollment for tests. Three handlers on the HTTPS server give
 * out the start data, report a status and take a certificate request, which goes through check_csr
 * before the prepared reply is sent. The setters swap those replies while the server thread may be
 * answering, so handlers, setters and submissions() share mu_. A changed reply therefore takes
 * effect with the next request.
 */
#include "enroll_portal.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace halvrin::test {

using nlohmann::json;

// Fills the result step by step, so a request that does not parse leaves the defaults: both flags
// false and the names empty. An empty key_pem is allowed and just leaves key_matches false.
CsrCheck check_csr(const std::string& csr_pem, const std::string& key_pem) {
    CsrCheck out;
    std::unique_ptr<BIO, decltype(&BIO_free)> rb(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(rb.get(), nullptr, nullptr, nullptr),
                                                             X509_REQ_free);
    if (!req) return out;
    // Borrowed from req, which must outlive the key comparison at the end; it is not freed here.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    out.signature_ok = X509_REQ_verify(req.get(), pub) == 1;
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0) {
        ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        out.cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    // Returns a newly built stack, unlike the get0 and subject calls above, so it has to be freed
    // below.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    if (exts) {
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
            if (n->type == GEN_DNS) {
                // Copied by length, not as a C string, so a zero byte inside a name stays visible
                // to the test.
                out.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                           static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
            }
        }
        GENERAL_NAMES_free(names);
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    out.key_matches = key && pub && EVP_PKEY_eq(key.get(), pub) == 1;
    return out;
}

EnrollPortal::EnrollPortal() {
    server_.on("POST", "/api/enroll/start", [this](const HttpRequest&) {
        std::lock_guard lock(mu_);
        return start_reply_ ? *start_reply_
                            : HttpReply::json(200, json{{"device_code", "dc-1"},
                                                        {"portal_url", base() + "/enroll/login?code=dc-1"},
                                                        {"expires_in", 600},
                                                        {"pkce_verifier", "pv-secret-1"}}
                                                       .dump());
    });
    server_.on("GET", "/api/enroll/status/*", [this](const HttpRequest&) {
        std::lock_guard lock(mu_);
        return status_reply_;
    });
    server_.on("POST", "/api/csr", [this](const HttpRequest& r) {
        std::lock_guard lock(mu_);
        // Recorded before the checks, so submissions() also shows requests that are answered with
        // 400.
        submissions_.push_back(r.body);
        // With exceptions off, malformed JSON gives a discarded value, which fails is_object(). A
        // missing "csr_pem" reads as null and fails is_string(), so both end in the 400.
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body["csr_pem"].is_string() ||
            !check_csr(body["csr_pem"].get<std::string>(), "").signature_ok)
            return HttpReply::json(400, R"({"error":"bad csr"})");
        return csr_reply_;
    });
}

std::string EnrollPortal::base() const { return "https://" + std::string(kHost) + ":" + std::to_string(server_.port()); }

void EnrollPortal::set_status(const json& answer) {
    std::lock_guard lock(mu_);
    status_reply_ = HttpReply::json(200, answer.dump());
}
void EnrollPortal::set_status_reply(HttpReply r) {
    std::lock_guard lock(mu_);
    status_reply_ = std::move(r);
}
void EnrollPortal::set_start_reply(HttpReply r) {
    std::lock_guard lock(mu_);
    start_reply_ = std::move(r);
}
void EnrollPortal::set_csr_reply(HttpReply r) {
    std::lock_guard lock(mu_);
    csr_reply_ = std::move(r);
}
std::vector<std::string> EnrollPortal::submissions() const {
    std::lock_guard lock(mu_);
    return submissions_;
}

}  // namespace halvrin::test
