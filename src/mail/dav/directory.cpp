/*
 * Checks an account's directory URL and fetches it once with the account's OAuth token. The
 * request runs through the URL check, the token, the client and the send in that order, and the
 * first failure ends it, so the directory is not contacted for a refused URL or without a token.
 * An answer with an error status is not a failure: its status and body are handed back.
 */
#include "mail/dav/directory.hpp"

#include "core/hosts/hosts.hpp"
#include "core/text/text.hpp"
#include "core/url/url.hpp"
#include "mail/oauth/web.hpp"

#include <fmt/format.h>

namespace halvrin::mail {

Result<std::string> validate_directory_url(std::string_view text) {
    auto parsed = url::Url::parse(hosts::trim_white_space(text));
    if (!parsed) return fail("directory_url ungueltig: " + parsed.error());
    const auto host = parsed->host_str();
    if (!host || host->empty()) return fail("directory_url ohne Host");
    if (!is_secure_web_url(*parsed)) return fail("directory_url muss https sein");
    if (parsed->has_credentials()) return fail("directory_url darf keine Zugangsdaten enthalten");
    if (parsed->query() || parsed->fragment()) return fail("directory_url darf keine Query/kein Fragment haben");
    // The comparison is exact, so even a trailing slash after "users" is refused.
    if (parsed->path() != kDirectoryPath) return fail(fmt::format("directory_url muss auf {} zeigen", kDirectoryPath));
    return parsed->href();
}

// The parameters are taken by value so that they live in the coroutine's frame across the awaits.
rt::Task<Result<DavResponse>> directory_request(AccountConfig account, std::optional<MailSecrets> secrets,
                                                RelayDeps deps) {
    if (!account.directory_url || hosts::trim_white_space(*account.directory_url).empty())
        co_return fail("Konto hat keine directory_url");
    auto url = validate_directory_url(*account.directory_url);
    if (!url) co_return fail(std::move(url).error());
    std::optional<std::string> token;
    if (deps.access_token) {
        auto got = co_await deps.access_token(account, secrets);
        if (!got) co_return fail(std::move(got).error());
        token = std::move(*got);
    }
    // Reached without a token source as well as with a source that has none to give; dav_request,
    // by contrast, goes on without a token.
    if (!token) co_return fail("Organisationsverzeichnis braucht ein OAuth-Token");
    auto client = build_relay_client(account.server_ca_pem, deps.settings);
    if (!client) co_return fail(std::move(client).error());

    http::Request request;
    request.url = std::move(*url);
    request.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return fail("Verzeichnis-Abruf fehlgeschlagen: " + answer.error().text);
    if (answer->body_error) co_return fail("Verzeichnis-Antwort lesen: " + answer->body_error->text);
    DavResponse out;
    out.status = static_cast<std::uint16_t>(answer->status);
    out.body = text::make_valid_utf8(answer->body);
    co_return out;
}

}  // namespace halvrin::mail
