#include "device/enroll/enroll.hpp"

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/url/percent.hpp"
#include "device/records.hpp"
#include "secrets/services.hpp"

#include <optional>
#include <utility>

namespace halvrin::device::enroll {

namespace {

// The credential store blocks; its calls run on the blocking pool. (Named
// functors: g++ 12 mishandles lambdas that are temporaries of a co_await.)
struct KeyringGet {
    std::string entry;
    Result<std::string> operator()() const { return device_keyring_get(entry); }
};
struct KeyringSet {
    std::string entry;
    std::string value;
    Status operator()() const { return device_keyring_set(entry, value); }
};
// The stored device record's key, or the empty text when there is no record
// or it holds none. A store that cannot answer is an error: writing over a
// record that could not be read might destroy its key.
struct StoredDeviceKey {
    Result<std::string> operator()() const {
        auto stored = secrets::secret_load(secrets::kDeviceService, kDeviceCertEntry);
        if (!stored) {
            if (stored.error().is_no_entry()) return std::string();
            return fail(std::move(stored).error().text);
        }
        auto parsed = parse_json_text(*stored);
        if (!parsed) return std::string();
        return string_member(*parsed, "private_key_pem").value_or(std::string());
    }
};

rt::Task<Result<std::string>> keyring_get(std::string entry) {
    auto job = rt::spawn_blocking(KeyringGet{std::move(entry)});
    co_return co_await std::move(job);
}

rt::Task<Status> keyring_set(std::string entry, std::string value) {
    auto job = rt::spawn_blocking(KeyringSet{std::move(entry), std::move(value)});
    co_return co_await std::move(job);
}

rt::Task<Result<std::string>> stored_device_key() {
    auto job = rt::spawn_blocking(StoredDeviceKey{});
    co_return co_await std::move(job);
}

http::Request make_request(std::string method, std::string url) {
    http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

// The whole answer of one request on a new portal client; a sending failure
// is the client's text.
rt::Task<Result<http::Response>> send(const http::ClientOptions& options, http::Request request) {
    auto client = portal::enrollment_http_client(options);
    if (!client) co_return fail(std::move(client).error().text);
    auto r = co_await client->send(std::move(request));
    if (!r) co_return fail(std::move(r).error().text);
    co_return std::move(*r);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "awaiting-csr": hands the pending request to the portal.
rt::Task<Status> submit_pending_csr(const std::string& base, const std::string& device_code,
                                    const http::ClientOptions& options) {
    auto stored = co_await keyring_get(std::string(kPendingCsrEntry));
    if (!stored) co_return fail(std::move(stored).error());
    auto pending = parse_json_text(*stored);
    if (!pending) co_return fail(std::move(pending).error());
    auto parked = portal::read_pending_submission(*pending);
    if (!parked) co_return fail(std::move(parked).error());
    auto name = string_member(*pending, "device_name").value_or(std::string(kUnknownDeviceName));

    std::string body;
    json::ObjectWriter(body)
        .open()
        .field("csr_pem", parked->csr_pem)
        .field("device_code", device_code)
        .field("device_name", name)
        .field("pkce_verifier", parked->pkce_verifier)
        .close();
    auto r = co_await send(options, http::Request::json("POST", base + "/api/csr", std::move(body)));
    if (!r) co_return fail(std::move(r).error());
    if (!http::is_success(r->status)) co_return fail(portal::portal_status_error("csr submit", r->status));
    co_return Status{};
}

// "ready": stores the device certificate record, then empties the pending record.
rt::Task<Status> store_device_certificate(const portal::PortalStatusResponse& answer) {
    std::optional<std::string> key;
    if (auto stored = co_await keyring_get(std::string(kPendingCsrEntry))) {
        if (auto pending = parse_json_text(*stored)) key = string_member(*pending, "key_pem");
    }
    if (!key) {
        // A repeated "ready" after the pending record was emptied: the key
        // stays the one already stored.
        auto kept = co_await stored_device_key();
        if (!kept) co_return fail(std::move(kept).error());
        key = std::move(*kept);
    }
    DeviceCertRecord record{answer.ca_chain_pem, answer.certificate_pem, answer.headscale_preauth_key,
                            answer.headscale_server_url, std::move(*key)};
    auto written = co_await keyring_set(std::string(kDeviceCertEntry), write_device_cert_record(record));
    if (!written) co_return fail(std::move(written).error());
    auto emptied = co_await keyring_set(std::string(kPendingCsrEntry), std::string());
    (void)emptied;  // the certificate is stored; a pending record left behind does no harm
    co_return Status{};
}

}  // namespace

std::string write_pending_record(const PendingRecord& r) {
    return portal::write_pending_request(r.csr_pem, "device_name", r.device_name, r.key_pem, r.pkce_verifier);
}

Result<crypto::KeyAndCsr> generate_device_csr(std::string_view device_name) {
    return crypto::generate_p256_csr(device_name, {crypto::dns_or_ip_alt_name(device_name)});
}

std::string enrollment_status_url(std::string_view portal_base, std::string_view device_code) {
    std::string url(portal_base);
    url += "/api/enroll/status/";
    // "." and ".." would be read as a step within the path, not as a name.
    if (device_code == "." || device_code == "..") {
        for (std::size_t i = 0; i < device_code.size(); ++i) url += "%2E";
        return url;
    }
    url::percent_encode_into(url, device_code, url::EncodeSet::component);
    return url;
}

void open_enrollment_login(const SignInWindows& windows, std::string_view url) {
    Status opened = windows.open ? windows.open(kLoginWindowTitle, url) : Status(fail("no sign-in windows"));
    if (opened) return;
    log::warn(kLogTarget, "Anmeldefenster: {}; System-Browser", opened.error());
    if (windows.open_in_browser) windows.open_in_browser(url);
}

rt::Task<Result<portal::DeviceFlowStart>> enroll_device_start(EnrollStartArgs args, EnrollDeps deps) {
    auto base = portal::validate_portal_url(args.portal_url);
    if (!base) co_return fail(std::move(base).error());
    auto key_and_csr = generate_device_csr(args.device_name);
    if (!key_and_csr) co_return fail(std::move(key_and_csr).error());

    http::Request request = make_request("POST", *base + "/api/enroll/start");
    request.body = std::string();
    auto r = co_await send(deps.http, std::move(request));
    if (!r) co_return fail("enroll start: " + r.error());
    auto start = portal::read_answer("enroll start", *r, portal::parse_portal_start_response);
    if (!start) co_return fail(std::move(start).error());

    PendingRecord pending{std::move(key_and_csr->csr_pem), args.device_name, std::move(key_and_csr->key_pem),
                          start->pkce_verifier};
    auto stored = co_await keyring_set(std::string(kPendingCsrEntry), write_pending_record(pending));
    if (!stored) co_return fail(std::move(stored).error());

    // Only a page of this portal is opened, never an address the answer
    // names elsewhere.
    if (starts_with(start->portal_url, *base + "/")) open_enrollment_login(deps.windows, start->portal_url);
    co_return portal::DeviceFlowStart::from(*start);
}

rt::Task<Result<portal::EnrollPollResult>> enroll_device_poll(EnrollPollArgs args, EnrollDeps deps) {
    auto base = portal::validate_portal_url(args.portal_url);
    if (!base) co_return fail(std::move(base).error());

    auto r = co_await send(deps.http, make_request("GET", enrollment_status_url(*base, args.device_code)));
    if (!r) co_return fail(std::move(r).error());
    auto answer = portal::read_answer("poll", *r, portal::parse_portal_status_response);
    if (!answer) co_return fail(std::move(answer).error());

    if (answer->status != "awaiting-user") {
        if (deps.windows.close_all) deps.windows.close_all();
        if (answer->status == "awaiting-csr") {
            auto submitted = co_await submit_pending_csr(*base, args.device_code, deps.http);
            if (!submitted) co_return fail(std::move(submitted).error());
        } else if (answer->status == "ready") {
            auto stored = co_await store_device_certificate(*answer);
            if (!stored) co_return fail(std::move(stored).error());
        }
    }
    co_return portal::EnrollPollResult::from(*answer);
}

}  // namespace halvrin::device::enroll
