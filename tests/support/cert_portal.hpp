// The organisation's portal as the mail-certificate flow sees it, on an
// HttpsServer: "/api/mail-cert/start" opens a flow, "/api/mail-cert/status/{code}"
// reports it, "/api/mail-cert/csr" takes the request (the flow's verifier
// must match), checks its signature and issues a client certificate from the
// shared test CA, which the test Dovecot trusts for EXTERNAL.
//
// A new flow waits for the user's approval ("pending"); approve() moves it to
// "awaiting-csr"; a valid request moves it to "ready".
#pragma once

#include "https_server.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace halvrin::test {

class CertPortal {
public:
    struct Flow {
        std::string email;
        std::string pkce_verifier;
        std::string status = "pending";
        std::optional<std::string> certificate_pem;
        std::string csr_pem;  // the last request submitted
        int submissions = 0;
    };

    CertPortal();

    std::string base_url() const { return server.base_url(); }
    // The user approved the flow at the portal.
    void approve(const std::string& device_code);
    // Sets what the status query reports, whatever the flow's state.
    void set_status(const std::string& device_code, const std::string& status,
                    std::optional<std::string> certificate_pem = std::nullopt);
    std::optional<Flow> flow(const std::string& device_code) const;

    HttpsServer server;

private:
    HttpReply start(const HttpRequest& r);
    HttpReply status(const HttpRequest& r);
    HttpReply submit(const HttpRequest& r);

    mutable std::mutex mu_;
    std::map<std::string, Flow> flows_;
    unsigned counter_ = 0;
};

}  // namespace halvrin::test
