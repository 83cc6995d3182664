// The mail commands: sign-in and certificates, the groupware relay, the
// mailbox (list, read, search, flag, move, folders, send, watch, log out) and
// the offline store. Their handlers call into src/mail and are registered
// here as the mail subsystem provides them; until then each answers the
// table's "<name>: noch nicht verfügbar".
//
// The sign-in opens the identity provider's page in one of the shell's
// sign-in windows; the certificate provisioning opens the portal's page in
// the system browser, through GIO by argument vector and only for an https
// address (http to the local machine). The relays send the account's access
// token: the one the page handed over, or the stored one, renewed when it is
// about to expire.
#include "app/commands/commands.hpp"
#include "app/shell/windows.hpp"
#include "mail/cert/provision.hpp"
#include "mail/dav/directory.hpp"
#include "mail/dav/relay.hpp"
#include "mail/oauth/access_token.hpp"
#include "mail/oauth/complete.hpp"
#include "mail/oauth/sign_in.hpp"
#include "mail/oauth/token_store.hpp"
#include "platform/gio_opener.hpp"

namespace halvrin::app::commands {

namespace {

using Json = nlohmann::json;

// No temporaries in a co_await operand below: g++ 12 destroys those with
// non-trivial destructors twice. Arguments and dependencies are named first.

// A record as the page receives it, from the compact text its writer made.
Result<Json> value_of(std::string_view text) {
    auto v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return fail(std::string("mail: answer not writable"));
    return v;
}

Status open_in_default_browser(const std::string& address) { return platform::open_uri_with_default_handler(address); }

// The shell's sign-in windows as the sign-in uses them.
class ShellSignInWindows final : public mail::SignInWindows {
public:
    explicit ShellSignInWindows(fw::AppHandle& app) : app_(app) {}

    Result<mail::WindowClosedWait> open(std::string_view title, std::string_view address) override {
        auto signal = shell::open_login_window(app_, title, address);
        if (!signal) return fail(std::move(signal).error());
        return mail::WindowClosedWait([s = std::move(*signal)] { return wait_closed(s); });
    }
    void close_all() override { shell::close_login_windows(app_); }

private:
    // A coroutine of its own holding the signal, so the wait does not depend
    // on the lambda that started it.
    static rt::Task<void> wait_closed(std::shared_ptr<shell::ClosedSignal> signal) { co_await signal->wait(); }

    fw::AppHandle& app_;
};

rt::Task<Result<Json>> mail_oauth_start(App& app, std::shared_ptr<mail::OAuthPending>, OauthStartArgs a) {
    ShellSignInWindows windows(app);
    mail::OAuthStartDeps deps;
    deps.windows = &windows;
    deps.browser = open_in_default_browser;
    mail::OAuthStartArgs args{std::move(a.account_id), std::move(a.issuer), std::move(a.client_id),
                              std::move(a.login_hint)};
    auto r = co_await mail::mail_oauth_start(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return value_of(mail::write_oauth_start_result(*r));
}

rt::Task<Result<Json>> mail_oauth_complete(std::shared_ptr<mail::OAuthPending> pending, OauthCompleteArgs a) {
    mail::TokenEndpointSettings settings;
    auto set = co_await mail::mail_oauth_complete(std::move(a.callback_url), *pending, std::move(settings));
    if (!set) co_return fail(std::move(set).error());
    co_return value_of(mail::token_set_text(*set));
}

mail::CertDeps cert_deps() {
    mail::CertDeps deps;
    deps.browser = open_in_default_browser;
    return deps;
}

rt::Task<Result<Json>> mail_provision_cert_start(CertStartArgs a) {
    mail::CertStartArgs args{std::move(a.portal_url), std::move(a.account_id), std::move(a.email)};
    auto deps = cert_deps();
    auto r = co_await mail::mail_provision_cert_start(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return value_of(device::portal::write_device_flow_start(*r));
}

rt::Task<Result<Json>> mail_provision_cert_poll(CertPollArgs a) {
    mail::CertPollArgs args{std::move(a.portal_url), std::move(a.account_id), std::move(a.device_code)};
    auto deps = cert_deps();
    auto r = co_await mail::mail_provision_cert_poll(std::move(args), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return value_of(mail::write_cert_poll_result(*r));
}

mail::RelayDeps relay_deps() {
    mail::RelayDeps deps;
    deps.access_token = [](const mail::AccountConfig& account, const std::optional<mail::MailSecrets>& secrets) {
        return mail::account_access_token(account, secrets);
    };
    return deps;
}

// Built directly rather than parsed back from write_dav_response: a body may
// run to 64 MiB.
Json dav_value(mail::DavResponse r) {
    Json headers = Json::array();
    for (auto& [name, value] : r.headers) headers.push_back(Json::array({std::move(name), std::move(value)}));
    return Json{{"status", r.status}, {"headers", std::move(headers)}, {"body", std::move(r.body)}};
}

rt::Task<Result<Json>> dav_request(DavArgs a) {
    auto deps = relay_deps();
    auto r = co_await mail::dav_request(std::move(a.account), std::move(a.secrets), std::move(a.req), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return dav_value(std::move(*r));
}

rt::Task<Result<Json>> directory_request(AccountArgs a) {
    auto deps = relay_deps();
    auto r = co_await mail::directory_request(std::move(a.account), std::move(a.secrets), std::move(deps));
    if (!r) co_return fail(std::move(r).error());
    co_return dav_value(std::move(*r));
}

}  // namespace

Status register_mail_commands(Commands& c) {
    for (auto s : {c.on<"mail_oauth_start">(&mail_oauth_start), c.on<"mail_oauth_complete">(&mail_oauth_complete),
                   c.on<"mail_provision_cert_start">(&mail_provision_cert_start),
                   c.on<"mail_provision_cert_poll">(&mail_provision_cert_poll), c.on<"dav_request">(&dav_request),
                   c.on<"directory_request">(&directory_request)}) {
        if (!s) return s;
    }
    return {};
}

}  // namespace halvrin::app::commands
