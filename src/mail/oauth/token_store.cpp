/*
 * Keeps one account's TokenSet as text in the credential store: saving serialises it under the
 * entry name, and loading reads the same entry back through token_set_from_text.
 */
#include "mail/oauth/token_store.hpp"

#include "secrets/services.hpp"

namespace halvrin::mail {

std::string oauth_entry(std::string_view account_id) { return "oauth::" + std::string(account_id); }

std::string token_set_text(const TokenSet& set) {
    std::string out;
    serialize_token_set(set, out);
    return out;
}

Status store_token_set(std::string_view account_id, const TokenSet& set) {
    return secrets::mail_keyring_set(oauth_entry(account_id), token_set_text(set));
}

Result<std::optional<TokenSet>> load_token_set(std::string_view account_id) {
    auto text = secrets::secret_load(secrets::kMailService, oauth_entry(account_id));
    if (!text) {
        // An absent entry is an ordinary answer for an account without tokens, so it must stay
        // apart from a store that failed.
        if (text.error().is_no_entry()) return std::optional<TokenSet>();
        return fail(std::move(text).error().text);
    }
    auto set = token_set_from_text(*text);
    if (!set) return fail(std::move(set).error());
    return std::optional<TokenSet>(std::move(*set));
}

}  // namespace halvrin::mail
