// mail_oauth_start: signs one mail account in at its OpenID Connect identity
// provider with the authorization-code flow and PKCE (S256) through a
// loopback redirect, and stores the resulting token set under
// "oauth::{account id}". Nothing of a running sign-in lives outside its task.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/oauth/redirect.hpp"
#include "mail/oauth/token_request.hpp"
#include "mail/oauth/web.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// The shell's in-app sign-in windows, as the sign-in uses them.
class SignInWindows {
public:
    virtual ~SignInWindows() = default;
    // Closes every sign-in window, then opens a new one showing `address`.
    // Gives the wait for that window's closing, or the error text
    // ("Anmelde-URL: {}", "Anmeldefenster: {}").
    virtual Result<WindowClosedWait> open(std::string_view title, std::string_view address) = 0;
    // Asks every sign-in window to close; failures are ignored.
    virtual void close_all() = 0;
};

inline constexpr std::string_view kSignInWindowTitle = "Halvrin-Anmeldung";

// The command's arguments: accountId, issuer, clientId, loginHint.
struct OAuthStartArgs {
    std::string account_id;
    std::string issuer;
    std::string client_id;
    std::optional<std::string> login_hint;
};

// The answer: {"status":"complete","email":…,"auth_url":null}.
struct OAuthStartResult {
    std::string status = "complete";
    std::optional<std::string> email;
    std::optional<std::string> auth_url;
};

// Compact JSON, keys in the order status, email, auth_url.
std::string write_oauth_start_result(const OAuthStartResult& r);

struct OAuthStartDeps {
    // The shell's windows; null when none can be opened (the system browser
    // is used then).
    SignInWindows* windows = nullptr;
    // The system browser; only secure addresses are handed to it.
    BrowserOpener browser;
    RedirectWaitSettings wait;
    TokenEndpointSettings token;
};

// PKCE values, the issuer's token endpoint checked (https, or http to the
// local machine), a listener on 127.0.0.1, the authorization address shown in
// a sign-in window titled "Halvrin-Anmeldung" (or, when that fails, with the
// warning "Anmeldefenster: {}; System-Browser", in the system browser), the
// wait for the redirect, then the listener and every sign-in window closed,
// the code exchanged and the token set stored.
// Errors: "system RNG"; "token request: {}" for an unusable issuer;
// "loopback bind: {}"; the listener's port error; "Anmeldung abgebrochen";
// "oauth login timed out" and the listener's errors; the token request's
// errors; the store's error.
rt::Task<Result<OAuthStartResult>> mail_oauth_start(OAuthStartArgs args, OAuthStartDeps deps);

}  // namespace halvrin::mail
