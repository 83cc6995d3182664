// Device enrollment with the organisation's portal, a device flow in two
// commands: enroll_device_start makes a device key and a certificate request,
// registers the enrollment with the portal, keeps request and key as the
// pending record and opens the portal's sign-in page; enroll_device_poll asks
// the portal for the enrollment's state, submits the request when the portal
// wants it and stores the device certificate record when it is ready.
#pragma once

#include "core/crypto/csr.hpp"
#include "core/http/client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "device/portal/portal.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace halvrin::device::enroll {

inline constexpr std::string_view kLogTarget = "halvrin_desktop_lib::enrollment";
inline constexpr std::string_view kLoginWindowTitle = "Halvrin-Geräteanmeldung";
// The name submitted when the pending record carries none.
inline constexpr std::string_view kUnknownDeviceName = "unknown-device";

// What enrollment needs of the shell. Each may be called from a worker
// thread; the shell hands the work to the main thread itself.
struct SignInWindows {
    // The shell's open_login_window(app, title, url): closes every sign-in
    // window, then opens a new one at the URL; the error text when it cannot.
    std::function<Status(std::string_view title, std::string_view url)> open;
    // The shell's close_login_windows(app).
    std::function<void()> close_all;
    // The platform's URL opener (the system's default browser); its failure
    // is of no interest here.
    std::function<void(std::string_view url)> open_in_browser;
};

struct EnrollDeps {
    SignInWindows windows;
    // The portal client's settings: portal_client_options() in the program.
    http::ClientOptions http = portal::portal_client_options();
};

// The commands' arguments (JSON keys `portalUrl`, `deviceName`, `deviceCode`).
struct EnrollStartArgs {
    std::string portal_url;
    std::string device_name;
};
struct EnrollPollArgs {
    std::string portal_url;
    std::string device_code;
};

// The record "pending-csr": compact JSON, keys in byte order.
struct PendingRecord {
    std::string csr_pem;
    std::string device_name;
    std::string key_pem;        // a secret
    std::string pkce_verifier;  // a secret
};
std::string write_pending_record(const PendingRecord& r);

// A new P-256 key and a request whose common name and only subject
// alternative name (an IP address when the name reads as one, else a DNS
// name) are the device name. Errors: "keygen: {}", "params: {}" (a name that
// is neither an address nor ASCII), "csr: {}", "csr pem: {}".
Result<crypto::KeyAndCsr> generate_device_csr(std::string_view device_name);

// The status query's URL: the device code is one path segment, percent-
// encoded, so that no code can name another path or add a query.
std::string enrollment_status_url(std::string_view portal_base, std::string_view device_code);

// Opens the portal's sign-in page in a sign-in window, or in the system
// browser when no window can be opened (a warning is logged). Never fails.
void open_enrollment_login(const SignInWindows& windows, std::string_view url);

// `enroll_device_start`: the portal's device code, sign-in page and lifetime,
// or the error text. Asynchronous; the credential store is reached on the
// blocking pool.
rt::Task<Result<portal::DeviceFlowStart>> enroll_device_start(EnrollStartArgs args, EnrollDeps deps);

// `enroll_device_poll`: the portal's status answer as the page sees it, or
// the error text. Every status except "awaiting-user" closes the sign-in
// windows; "awaiting-csr" submits the pending request; "ready" stores the
// device certificate record and empties the pending record. A "ready" that
// finds no key in the pending record (a repeated "ready") keeps the key of
// the stored record instead of writing an empty one.
rt::Task<Result<portal::EnrollPollResult>> enroll_device_poll(EnrollPollArgs args, EnrollDeps deps);

}  // namespace halvrin::device::enroll
