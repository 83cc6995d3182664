// Provisioning of a mail client certificate from the organisation's portal,
// in the manner of a device-authorisation flow: mail_provision_cert_start
// makes a key and a request for the account's address, announces the address
// to the portal, parks key, request and the portal's verifier in the
// credential store and opens the portal's approval page in the system
// browser; mail_provision_cert_poll asks the portal for the flow's status,
// submits the request while the portal waits for it, and stores the issued
// certificate with its key once it is ready. The IMAP and SMTP clients then
// authenticate with SASL EXTERNAL. The private key is written only into the
// credential store; nothing of the flow is logged.
#pragma once

#include "core/crypto/csr.hpp"
#include "core/http/client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "device/portal/portal.hpp"
#include "mail/oauth/web.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// "pending-csr::{account id}" and "cert::{account id}".
std::string pending_csr_entry(std::string_view account_id);
std::string mail_cert_entry(std::string_view account_id);

// What a start parks until the certificate is ready. Stored as compact JSON
// with the keys in byte order: csr_pem, email, key_pem, pkce_verifier.
struct PendingCsr {
    std::string csr_pem;
    std::string email;
    std::string key_pem;  // a secret
    std::string pkce_verifier;
};
std::string write_pending_csr(const PendingCsr& p);

// A new P-256 key and a PKCS #10 request whose subject is the common name
// `email` and whose alternative names are a DNS name (an IP address when the
// text reads as one) and an RFC 822 name, both `email`. Errors: "keygen: {}",
// "params: {}" (also for text that is not ASCII), "csr: {}", "csr pem: {}".
Result<crypto::KeyAndCsr> generate_mail_csr(std::string_view email);

// The portal's answer to a status query of this flow.
struct MailCertStatus {
    std::string status;
    std::optional<std::string> email;
    std::optional<std::string> certificate_pem;
    std::optional<std::string> ca_chain_pem;
    std::optional<std::string> error;
};
// The JSON text of the body: status required, the rest absent or null for
// none, keys not known ignored, a repeated key, a wrong type or text after
// the value refused (the reader's text).
Result<MailCertStatus> parse_mail_cert_status(std::string_view body);

// The account's certificate record, compact JSON with the keys in byte
// order: ca_chain_pem (or null), certificate_pem, private_key_pem.
std::string write_stored_mail_cert(const std::optional<std::string>& ca_chain_pem, std::string_view certificate_pem,
                                   std::string_view private_key_pem);

// True when the first certificate of `certificate_pem` carries the public
// half of the private key in `key_pem` (OpenSSL's check).
bool certificate_matches_key(std::string_view certificate_pem, std::string_view key_pem);

// The answer of a poll: {"status":…,"email":…,"error":…}.
struct CertPollResult {
    std::string status;
    std::optional<std::string> email;
    std::optional<std::string> error;

    bool operator==(const CertPollResult&) const = default;
};
std::string write_cert_poll_result(const CertPollResult& r);

struct CertDeps {
    // The portal address check shared with device enrollment; tests that
    // talk to a local portal replace it.
    std::function<Result<std::string>(std::string_view)> portal_url_check = device::portal::validate_portal_url;
    // The portal client's settings (15-second time-out; tests add their CA).
    http::ClientOptions portal_client = device::portal::portal_client_options();
    // The system browser; only https addresses (http to the local machine)
    // are handed to it.
    BrowserOpener browser;
};

struct CertStartArgs {
    std::string portal_url;
    std::string account_id;
    std::string email;
};

// Errors: the portal check's texts, generate_mail_csr's texts, "mail-cert
// start: {}" (the request failed), "mail-cert start: HTTP {}" (status outside
// 200-299), the client's text for a body that is not a start answer, the
// store's text. A failure before the store leaves it untouched.
rt::Task<Result<device::portal::DeviceFlowStart>> mail_provision_cert_start(CertStartArgs args, CertDeps deps);

struct CertPollArgs {
    std::string portal_url;
    std::string account_id;
    std::string device_code;
};

// The status query goes to "{portal}/api/mail-cert/status/{device code}", the
// code percent-encoded as one path segment. "awaiting-csr" submits the
// pending request; "ready" stores the certificate with the pending key and
// removes the pending record, but only when the certificate matches that key
// ("mail-cert ready: no certificate", "mail-cert ready: certificate does not
// match the pending key" otherwise, the pending record kept). A "ready" with
// no pending key (a repeated poll after the certificate was stored) leaves
// the stored record as it is.
// Errors: the portal check's texts; the client's text; "mail-cert poll: HTTP
// {}"; the store's text; the JSON reader's text; "no pending csr"; "no pending
// pkce_verifier"; "mail-cert csr submit: HTTP {}"; the two texts above.
rt::Task<Result<CertPollResult>> mail_provision_cert_poll(CertPollArgs args, CertDeps deps);

// The device code as one path segment: every byte but letters, digits, "-",
// "_" and "~" percent-encoded ("." included, so no code names "." or "..").
std::string device_code_segment(std::string_view device_code);

}  // namespace halvrin::mail
