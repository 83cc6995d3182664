/*
 * Plays a certificate portal over HTTPS: a client opens a flow, polls its status, sends a
 * certificate request and picks up the signed certificate. The request handlers and the calls made
 * by tests meet in flows_, keyed by device code, and each takes mu_ before touching it. Starting a
 * flow hands out the verifier that the request must bring back. The certificate itself is
 * delivered by a later status query, not in the answer to the request.
 */
#include "cert_portal.hpp"

#include "identity_provider.hpp"
#include "test_ca.hpp"

#include <nlohmann/json.hpp>

namespace halvrin::test {
namespace {

HttpReply error_reply(int status, const std::string& why) {
    return HttpReply::json(status, nlohmann::json{{"error", why}}.dump());
}

}  // namespace

CertPortal::CertPortal() {
    server.on("POST", "/api/mail-cert/start", [this](const HttpRequest& r) { return start(r); });
    server.on("GET", "/api/mail-cert/status/*", [this](const HttpRequest& r) { return status(r); });
    server.on("POST", "/api/mail-cert/csr", [this](const HttpRequest& r) { return submit(r); });
}

HttpReply CertPortal::start(const HttpRequest& r) {
    // With exceptions switched off, a malformed body parses to a discarded value that is no
    // object, so it ends in a 400 instead of a throw.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) return error_reply(400, "email");
    std::lock_guard lock(mu_);
    // Raised under the lock, so no two flows share a code; the first is "dc-1" with
    // "portal-verifier-1".
    const std::string code = "dc-" + std::to_string(++counter_);
    Flow f;
    f.email = body["email"].get<std::string>();
    f.pkce_verifier = "portal-verifier-" + std::to_string(counter_);
    flows_[code] = f;
    return HttpReply::json(200, nlohmann::json{{"device_code", code},
                                               {"portal_url", server.url("/approve/" + code)},
                                               {"expires_in", 600},
                                               {"pkce_verifier", f.pkce_verifier}}
                                    .dump());
}

HttpReply CertPortal::status(const HttpRequest& r) {
    const std::string code = fixture_percent_decode(r.path.substr(std::string("/api/mail-cert/status/").size()));
    std::lock_guard lock(mu_);
    auto it = flows_.find(code);
    if (it == flows_.end()) return error_reply(404, "unknown device code");
    const Flow& f = it->second;
    nlohmann::json answer = {{"status", f.status}, {"email", f.email}, {"error", nullptr}};
    // Depends on the stored certificate and not on the status, so set_status() can report any
    // pairing of the two.
    if (f.certificate_pem) {
        answer["certificate_pem"] = *f.certificate_pem;
        answer["ca_chain_pem"] = TestCa::shared().ca_pem;
    }
    return HttpReply::json(200, answer.dump());
}

HttpReply CertPortal::submit(const HttpRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return error_reply(400, "not JSON");
    std::lock_guard lock(mu_);
    auto it = flows_.find(body.value("device_code", ""));
    if (it == flows_.end()) return error_reply(404, "unknown device code");
    Flow& f = it->second;
    if (body.value("pkce_verifier", "") != f.pkce_verifier) return error_reply(403, "verifier");
    f.csr_pem = body.value("csr_pem", "");
    // Counted once the verifier matches but before signing, so a request that can't be signed
    // counts as well.
    ++f.submissions;
    auto cert = TestCa::shared().sign_request(f.csr_pem);
    if (!cert) return error_reply(400, "bad certificate request");
    f.certificate_pem = *cert;
    f.status = "ready";
    return HttpReply::json(200, "{}");
}

void CertPortal::approve(const std::string& device_code) {
    std::lock_guard lock(mu_);
    // at() throws for an unknown code, whereas set_status() creates the flow.
    flows_.at(device_code).status = "awaiting-csr";
}

void CertPortal::set_status(const std::string& device_code, const std::string& status,
                            std::optional<std::string> certificate_pem) {
    std::lock_guard lock(mu_);
    // Without a certificate argument, one stored earlier is cleared.
    Flow& f = flows_[device_code];
    f.status = status;
    f.certificate_pem = std::move(certificate_pem);
}

std::optional<CertPortal::Flow> CertPortal::flow(const std::string& device_code) const {
    std::lock_guard lock(mu_);
    auto it = flows_.find(device_code);
    if (it == flows_.end()) return std::nullopt;
    // A copy, so the caller can read it after the lock is released.
    return it->second;
}

}  // namespace halvrin::test
