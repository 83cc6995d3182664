/*
 * Asks the server for its capabilities and logs in with a SASL mechanism. imap_authenticate sends
 * the initial response as given, so it must arrive already encoded: xoauth2_response builds it
 * from a bearer token, sasl_external_response supplies the one for a client certificate.
 */
#include "mail/imap/auth.hpp"

#include "core/crypto/base64.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <algorithm>

namespace halvrin::mail {

rt::Task<Result<bool>> imap_capability(ImapSession& s, std::string_view name) {
    // The search below compares exactly, so a match relies on the parsed items being in upper
    // case.
    const std::string wanted = ascii_upper(name);
    if (!s.capabilities) {
        auto r = co_await imap_run_command(s, "CAPABILITY", keep_untagged(UntaggedKind::capability, UntaggedKind::ok));
        if (!r) co_return fail(std::move(r).error());
        if (!r->ok) co_return fail("CAPABILITY failed: " + r->status);
        std::vector<std::string> caps;
        for (const auto& u : r->untagged) {
            auto items = parse_capability_response(u.text);
            caps.insert(caps.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        }
        // Even an empty list fills the cache, so the server is not asked again.
        s.capabilities = std::move(caps);
    }
    co_return std::find(s.capabilities->begin(), s.capabilities->end(), wanted) != s.capabilities->end();
}

rt::Task<Status> imap_authenticate(ImapSession& s, std::string_view mechanism, std::string_view initial_response) {
    const std::string tag = imap_next_tag(s);
    std::string line = tag;
    line += " AUTHENTICATE ";
    line += mechanism;
    line += ' ';
    line += initial_response;
    auto sent = co_await imap_send_line(s, line);
    if (!sent) co_return sent;
    auto r = co_await imap_read_until_tagged(s, tag, keep_untagged());
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) co_return fail("IMAP " + std::string(mechanism) + " auth failed: " + r->status);
    co_return Status{};
}

std::string xoauth2_response(std::string_view user, std::string_view token) {
    std::string raw;
    // The 20 bytes beside user and token: "user=" 5, separator 1, "auth=Bearer " 12, the two
    // closing bytes 2.
    raw.reserve(user.size() + token.size() + 20);
    raw += "user=";
    raw += user;
    // Appended on its own because in "\x01auth" the hex escape would swallow the "a".
    raw += '\x01';
    raw += "auth=Bearer ";
    raw += token;
    raw += "\x01\x01";
    return crypto::base64_encode(raw);
}

std::string sasl_external_response() { return "="; }

}  // namespace halvrin::mail
