/*
 * Obtains a mail certificate from the portal in two commands that meet in the keyring. The start
 * command makes a key and a signing request, opens a device flow with the address alone, and parks
 * key, request and PKCE verifier under the account's pending entry. A poll asks for the flow's
 * status and acts on two answers: awaiting-csr submits the parked request, and ready pairs the
 * issued certificate with the parked key, stores both and drops the pending entry. Other statuses
 * are passed on unchanged. The private key is not part of any request sent here.
 */
#include "mail/cert/provision.hpp"

#include "core/json/json.hpp"
#include "mail/oauth/pkce.hpp"
#include "secrets/services.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace halvrin::mail {
namespace {

using json::Presence;
using json::read_into;

// Keep these in the order of the rows in kStatusSpec: status_index turns a name into its place
// here, so "certificate_pem" gives 2 and must meet the third row.
constexpr std::string_view kStatusKeys[] = {"status", "email", "certificate_pem", "ca_chain_pem", "error"};
std::size_t status_index(std::string_view key) { return json::key_index(kStatusKeys, key); }

using MS = MailCertStatus;
constexpr auto O = Presence::defaulted;
const json::RecordSpec<MS, 5> kStatusSpec{
    "PortalStatus",
    status_index,
    {{
        {"status", Presence::required, read_into<&MS::status, json::read_string>},
        {"email", O, read_into<&MS::email, json::read_optional_string>},
        {"certificate_pem", O, read_into<&MS::certificate_pem, json::read_optional_string>},
        {"ca_chain_pem", O, read_into<&MS::ca_chain_pem, json::read_optional_string>},
        {"error", O, read_into<&MS::error, json::read_optional_string>},
    }}};

struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// One portal request with a client of its own.
rt::Task<Result<http::Response, http::Error>> portal_send(const http::ClientOptions& options, http::Request request) {
    auto client = device::portal::enrollment_http_client(options);
    if (!client) co_return fail(std::move(client).error());
    co_return co_await client->send(std::move(request));
}

}  // namespace

// There is one pending entry per account, so a second start replaces the first one's key, and a
// certificate issued for the first request then fails the match in the poll.
std::string pending_csr_entry(std::string_view account_id) { return "pending-csr::" + std::string(account_id); }
std::string mail_cert_entry(std::string_view account_id) { return "cert::" + std::string(account_id); }

// The poll reads this text back in two ways: read_pending_submission for the request and verifier,
// and the "key_pem" member for the key. Writer and readers must agree on the member names.
std::string write_pending_csr(const PendingCsr& p) {
    return device::portal::write_pending_request(p.csr_pem, "email", p.email, p.key_pem, p.pkce_verifier);
}

Result<crypto::KeyAndCsr> generate_mail_csr(std::string_view email) {
    return crypto::generate_p256_csr(
        email, {crypto::dns_or_ip_alt_name(email), {crypto::SubjectAltName::Kind::email, std::string(email)}});
}

Result<MailCertStatus> parse_mail_cert_status(std::string_view body) {
    return json::read_whole_text(body, [](json::Cursor& c) { return json::read_record(c, kStatusSpec); });
}

std::string write_stored_mail_cert(const std::optional<std::string>& ca_chain_pem, std::string_view certificate_pem,
                                   std::string_view private_key_pem) {
    std::string out;
    json::ObjectWriter o(out);
    o.open().field("ca_chain_pem", ca_chain_pem);
    json::write_string(o.key("certificate_pem"), certificate_pem);
    json::write_string(o.key("private_key_pem"), private_key_pem);
    o.close();
    return out;
}

// True only when both texts parse and the certificate's public key belongs to the private key; a
// text that does not parse counts as no match. The BIOs read the caller's memory in place, without
// a copy. Only the first certificate in the text is looked at, so a leaf must stand ahead of its
// chain.
bool certificate_matches_key(std::string_view certificate_pem, std::string_view key_pem) {
    std::unique_ptr<BIO, Free> cert_bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    std::unique_ptr<BIO, Free> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    if (!cert_bio || !key_bio) return false;
    std::unique_ptr<X509, Free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    // No passphrase callback: an encrypted key is no key here.
    std::unique_ptr<EVP_PKEY, Free> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    const bool match = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    // Failed PEM reads and a mismatch leave entries in the thread's OpenSSL error queue, where a
    // later, unrelated call could take them for its own.
    ERR_clear_error();
    return match;
}

std::string write_cert_poll_result(const CertPollResult& r) {
    std::string out;
    json::ObjectWriter(out).open().field("status", r.status).field("email", r.email).field("error", r.error).close();
    return out;
}

// Percent-encoding commonly leaves dots alone, so they are replaced afterwards: ".." becomes
// "%2E%2E". Done beforehand, the new percent signs would themselves be encoded.
std::string device_code_segment(std::string_view device_code) {
    std::string out;
    for (char c : percent_encode_component(device_code)) {
        if (c == '.') out += "%2E";
        else out += c;
    }
    return out;
}

rt::Task<Result<device::portal::DeviceFlowStart>> mail_provision_cert_start(CertStartArgs args, CertDeps deps) {
    auto base = deps.portal_url_check(args.portal_url);
    if (!base) co_return fail(std::move(base).error());
    // Key and request are made before the portal is contacted, so a failure here leaves no flow
    // open there. The request itself is not sent until a poll is told awaiting-csr.
    auto made = generate_mail_csr(args.email);
    if (!made) co_return fail(std::move(made).error());

    std::string body;
    json::ObjectWriter(body).open().field("email", args.email).close();
    auto answer = co_await portal_send(deps.portal_client,
                                       http::Request::json("POST", *base + "/api/mail-cert/start", std::move(body)));
    if (!answer) co_return fail("mail-cert start: " + answer.error().text);
    auto start = device::portal::read_answer("mail-cert start", *answer, device::portal::parse_portal_start_response);
    if (!start) co_return fail(std::move(start).error());

    // The verifier comes from the portal's answer, so the record can only be built now. It must be
    // in the keyring before the browser opens and the caller starts polling, since the poll has no
    // other source for the key.
    const PendingCsr pending{std::move(made->csr_pem), args.email, std::move(made->key_pem), start->pkce_verifier};
    if (auto stored = secrets::mail_keyring_set(pending_csr_entry(args.account_id), write_pending_csr(pending)); !stored)
        co_return fail(std::move(stored).error());
    // Whether a browser opens does not change the answer.
    (void)open_in_system_browser(deps.browser, start->portal_url);
    co_return device::portal::DeviceFlowStart::from(*start);
}

rt::Task<Result<CertPollResult>> mail_provision_cert_poll(CertPollArgs args, CertDeps deps) {
    auto base = deps.portal_url_check(args.portal_url);
    if (!base) co_return fail(std::move(base).error());
    http::Request query;
    query.url = *base + "/api/mail-cert/status/" + device_code_segment(args.device_code);
    auto answer = co_await portal_send(deps.portal_client, std::move(query));
    if (!answer) co_return fail(std::move(answer).error().text);
    auto status = device::portal::read_answer("mail-cert poll", *answer, parse_mail_cert_status);
    if (!status) co_return fail(std::move(status).error());

    const std::string pending_entry = pending_csr_entry(args.account_id);
    // The pending entry stays after the submission because its key is needed again at ready. A
    // further poll that still reads awaiting-csr submits the same parked request once more.
    if (status->status == "awaiting-csr") {
        auto text = secrets::mail_keyring_get(pending_entry);
        if (!text) co_return fail(std::move(text).error());
        auto pending = json::parse_bounded(*text);
        if (!pending) co_return fail(std::move(pending).error());
        auto parked = device::portal::read_pending_submission(*pending);
        if (!parked) co_return fail(std::move(parked).error());
        std::string body;
        json::ObjectWriter(body)
            .open()
            .field("csr_pem", parked->csr_pem)
            .field("device_code", args.device_code)
            .field("pkce_verifier", parked->pkce_verifier)
            .close();
        auto submitted =
            co_await portal_send(deps.portal_client, http::Request::json("POST", *base + "/api/mail-cert/csr", std::move(body)));
        if (!submitted) co_return fail(std::move(submitted).error().text);
        if (!http::is_success(submitted->status))
            co_return fail(device::portal::portal_status_error("mail-cert csr submit", submitted->status));
    } else if (status->status == "ready") {
        // An entry that cannot be read or parsed is treated like an absent one: key stays empty
        // and the poll still reports ready.
        std::optional<std::string> key;
        if (auto text = secrets::mail_keyring_get(pending_entry); text) {
            if (auto pending = json::parse_bounded(*text); pending) key = json::string_member(*pending, "key_pem");
        }
        // Without a pending key (the certificate was stored by an earlier
        // poll) there is nothing to pair; a stored record keeps its key.
        if (key) {
            if (!status->certificate_pem) co_return fail("mail-cert ready: no certificate");
            // Checked before the write, so a certificate for another key cannot replace a good
            // stored record.
            if (!certificate_matches_key(*status->certificate_pem, *key))
                co_return fail("mail-cert ready: certificate does not match the pending key");
            // Store first, delete after: if the store fails, the pending key is still there for
            // the next poll. If only the delete fails, a later ready poll pairs and stores again.
            auto stored = secrets::mail_keyring_set(
                mail_cert_entry(args.account_id),
                write_stored_mail_cert(status->ca_chain_pem, *status->certificate_pem, *key));
            if (!stored) co_return fail(std::move(stored).error());
            (void)secrets::mail_keyring_delete(pending_entry);
        }
    }
    // This is the status as read before the submission, so a poll that has just sent the request
    // still answers awaiting-csr.
    co_return CertPollResult{status->status, status->email, status->error};
}

}  // namespace halvrin::mail
