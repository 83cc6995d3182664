/*
 * Opens a TLS connection to an account's IMAP server, reads the greeting and authenticates,
 * handing back a session ready for commands. Credentials are gathered before any connection is
 * made: the token set comes from the installed getter or, without one, from the secrets, and is
 * joined with the client certificate. The getter slot is the only mutable state shared between
 * calls, and getter_mu guards it.
 */
#include "mail/imap/connect.hpp"

#include "core/log.hpp"
#include "mail/imap/auth.hpp"
#include "mail/tls/client_cert.hpp"
#include "mail/tls/tls_config.hpp"

#include <chrono>
#include <mutex>

namespace halvrin::mail {
namespace {

constexpr std::string_view kTarget = "halvrin_desktop_lib::mail::imap";

std::mutex getter_mu;
// Callers hold getter_mu for as long as they use the returned reference.
AccessTokenGetter& getter_slot() {
    static AccessTokenGetter getter;
    return getter;
}

rt::Task<Result<std::optional<TokenSet>>> token_set_from_secrets(const AccountConfig& account,
                                                                   const MailSecrets& secrets) {
    // Tested before the secrets, so a certificate account without a stored token gets an empty set
    // and not the login error.
    if (account.auth_method == AuthMethod::client_cert) co_return std::optional<TokenSet>{};
    if (!secrets.oauth) co_return fail("no stored OAuth token; please log in");
    co_return std::optional<TokenSet>(*secrets.oauth);
}

}  // namespace

void set_access_token_getter(AccessTokenGetter getter) {
    std::lock_guard lock(getter_mu);
    getter_slot() = std::move(getter);
}

rt::Task<Result<std::optional<TokenSet>>> sign_in_token_set(const AccountConfig& account, const MailSecrets& secrets) {
    // Copied under the lock and called after its release: the getter's task may suspend, and a
    // mutex must not stay held across that. The copy lives in this coroutine's frame until the
    // awaited task ends.
    AccessTokenGetter getter;
    {
        std::lock_guard lock(getter_mu);
        getter = getter_slot();
    }
    if (getter) co_return co_await getter(account, secrets);
    co_return co_await token_set_from_secrets(account, secrets);
}

rt::Task<Result<ImapSession>> imap_connect_account(const AccountConfig& account, const MailSecrets& secrets) {
    auto material = co_await imap_sign_in_material(account, secrets);
    if (!material) co_return fail(std::move(material).error());
    co_return co_await imap_connect_with(account, *material);
}

rt::Task<Result<SignInMaterial>> imap_sign_in_material(const AccountConfig& account, const MailSecrets& secrets) {
    auto set = co_await sign_in_token_set(account, secrets);
    if (!set) co_return fail(std::move(set).error());
    SignInMaterial material;
    // An empty set is no error here; token and expiry then both stay unset.
    if (*set) {
        material.token = std::move((*set)->access_token);
        material.token_expires_at = (*set)->expires_at;
    }
    material.cert = client_cert_for_account(account, secrets);
    co_return material;
}

rt::Task<Result<ImapSession>> imap_connect_with(const AccountConfig& account, const SignInMaterial& material) {
    const auto& token = material.token;
    auto config = account_tls_config(account, material.cert);
    if (!config) co_return fail(std::move(config).error());

    // One bound over the whole opening: TCP and TLS have bounds of their own
    // (well within it), the greeting and the authentication have it.
    const auto open_time = imap_timeouts().open;
    // Taken before the TCP connect, so time spent there counts too: with a bound of 30 s, a
    // connect of 10 s leaves 20 s for greeting and authentication.
    const auto opening_started = std::chrono::steady_clock::now();
    auto stream = co_await tls_connect(std::move(*config), account.imap_host, account.imap_port);
    if (!stream) co_return fail(std::move(stream).error());
    ImapSession session(std::move(*stream));
    session.reader.opening_bound = ImapReader::ExchangeBound{opening_started, open_time, 0, 0, "connection opening"};

    auto greeting = co_await imap_read_response(session);
    if (!greeting) co_return fail(std::move(greeting).error());

    std::string mechanism;
    std::string initial;
    if (account.auth_method == AuthMethod::client_cert) {
        mechanism = "EXTERNAL";
        initial = sasl_external_response();
    } else {
        // An installed getter may return an empty set for an OAuth account as well, so the token
        // is checked before it is dereferenced.
        if (!token) co_return fail("OAuth2 auth requires an access token");
        mechanism = "XOAUTH2";
        initial = xoauth2_response(account.email, *token);
    }
    auto auth = co_await imap_authenticate(session, mechanism, initial);
    if (!auth) co_return fail(std::move(auth).error());
    // Left in place, the bound would go on measuring later reads from the start of the opening.
    session.reader.opening_bound.reset();
    log::debug(kTarget, "IMAP session open for account {} ({})", account.id, mechanism);
    co_return session;
}

}  // namespace halvrin::mail
