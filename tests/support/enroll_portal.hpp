// The organisation's portal as device enrollment sees it, on an HttpsServer
// reached under the name "portal.halvrin.example": "/api/enroll/start" hands
// out the code "dc-1" and a verifier, "/api/enroll/status/…" answers what the
// test sets, "/api/csr" takes only a request whose signature holds (checked
// with OpenSSL, as a real portal would) and records every submission.
#pragma once

#include "https_server.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::test {

// What OpenSSL finds in a certificate request.
struct CsrCheck {
    bool signature_ok = false;
    std::string cn;
    std::vector<std::string> dns_names;
    bool key_matches = false;  // the request's public key belongs to key_pem
};
CsrCheck check_csr(const std::string& csr_pem, const std::string& key_pem);

class EnrollPortal {
public:
    static constexpr const char* kHost = "portal.halvrin.example";

    EnrollPortal();

    // "https://portal.halvrin.example:<port>"
    std::string base() const;
    // The connect_to entry that sends requests for kHost to this server.
    std::string connect_to() const { return server_.connect_to(kHost); }

    void set_status(const nlohmann::json& answer);
    void set_status_reply(HttpReply r);
    void set_start_reply(HttpReply r);
    void set_csr_reply(HttpReply r);
    std::vector<std::string> submissions() const;
    HttpsServer& server() { return server_; }

private:
    HttpsServer server_;
    mutable std::mutex mu_;
    std::optional<HttpReply> start_reply_;
    HttpReply status_reply_ = HttpReply::json(200, R"({"status":"awaiting-user"})");
    HttpReply csr_reply_ = HttpReply::json(200, "{}");
    std::vector<std::string> submissions_;
};

}  // namespace halvrin::test
