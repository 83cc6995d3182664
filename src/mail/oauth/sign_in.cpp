/*
 * Runs a whole sign-in, from random values to stored token set, in one coroutine. The listener is
 * bound first because the authorization address contains its port, and it is already listening
 * when a window or browser shows that address. The wait then gives a code, which is exchanged
 * together with the redirect address and the verifier from the start. A failure before the store
 * step returns its error without writing a token set.
 */
#include "mail/oauth/sign_in.hpp"

#include "core/json/write.hpp"
#include "core/log.hpp"
#include "mail/oauth/pkce.hpp"
#include "mail/oauth/token_store.hpp"

namespace halvrin::mail {
namespace {

constexpr std::string_view kCommandsTarget = "halvrin_desktop_lib::mail::commands";

}  // namespace

std::string write_oauth_start_result(const OAuthStartResult& r) {
    std::string out;
    json::ObjectWriter(out).open().field("status", r.status).field("email", r.email).field("auth_url", r.auth_url).close();
    return out;
}

rt::Task<Result<OAuthStartResult>> mail_oauth_start(OAuthStartArgs args, OAuthStartDeps deps) {
    auto pkce = generate_pkce();
    if (!pkce) co_return fail(std::move(pkce).error());
    // The sign-in page would take a password and the exchange a code over
    // plain text: refuse such an issuer before anything is shown.
    if (auto endpoint = token_endpoint_url(args.issuer); !endpoint) co_return fail(std::move(endpoint).error());

    auto listener = LoopbackListener::bind(co_await asio::this_coro::executor);
    if (!listener) co_return fail(std::move(listener).error());
    auto port = listener->port();
    if (!port) co_return fail(std::move(port).error());
    const std::string redirect_uri = loopback_redirect_uri(*port);
    const std::string address =
        authorization_url(args.issuer, args.client_id, redirect_uri, pkce->challenge, pkce->state, args.login_hint);

    // Stays empty when no window opens; that both selects the system browser and leaves the
    // closing out of the wait.
    WindowClosedWait closed;
    if (deps.windows) {
        auto opened = deps.windows->open(kSignInWindowTitle, address);
        if (opened) {
            closed = std::move(*opened);
        } else {
            log::warn(kCommandsTarget, "Anmeldefenster: {}; System-Browser", opened.error());
        }
    }
    if (!closed) (void)open_in_system_browser(deps.browser, address);

    auto outcome = co_await wait_oauth_callback(std::move(*listener), pkce->state, deps.wait, std::move(closed));
    // Placed before the switch so that the windows are asked to close on success, error and
    // timeout alike.
    if (deps.windows) deps.windows->close_all();
    switch (outcome.kind) {
        case RedirectOutcome::Kind::closed: co_return fail("Anmeldung abgebrochen");
        case RedirectOutcome::Kind::error: co_return fail(std::move(outcome.text));
        case RedirectOutcome::Kind::code: break;
    }

    // The redirect address must be the same text as in the authorization request, and the verifier
    // the one whose hash was sent there, or the provider refuses the code.
    auto set = co_await token_request(
        args.issuer, args.client_id,
        authorization_code_form(std::move(outcome.text), redirect_uri, args.client_id, pkce->verifier), deps.token);
    if (!set) co_return fail(std::move(set).error());
    OAuthStartResult result;
    result.email = set->email;
    // Unlike a renewal, which only logs it, a sign-in fails when the set cannot be stored.
    if (auto stored = store_token_set(args.account_id, *set); !stored) co_return fail(std::move(stored).error());
    co_return result;
}

}  // namespace halvrin::mail
