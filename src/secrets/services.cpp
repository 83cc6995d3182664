/*
 * Binds each caller to a fixed service name and hands its entry to secret_load, secret_store or
 * secret_delete. Locking and the splitting of long values happen inside those calls, so the code
 * here keeps no state and takes no lock. A CredentialError leaves as its plain text, which loses
 * the error kind. The login commands wrap their results as JSON for the page.
 */
#include "secrets/services.hpp"

namespace halvrin::secrets {
Result<std::string> mail_keyring_get(std::string_view entry) {
    auto r = secret_load(kMailService, entry);
    if (!r) return fail(std::move(r).error().text);
    return std::move(r).value();
}

Status mail_keyring_set(std::string_view entry, std::string_view value) {
    auto r = secret_store(kMailService, entry, value);
    if (!r) return fail(std::move(r).error().text);
    return {};
}

Status mail_keyring_delete(std::string_view entry) {
    auto r = secret_delete(kMailService, entry);
    if (!r) return fail(std::move(r).error().text);
    return {};
}

Result<std::optional<std::string>> chat_vault_keyring_get(std::string_view entry) {
    auto r = secret_load(kChatService, entry);
    if (!r) {
        // A missing entry, or a chunked one that lost a chunk, becomes nullopt. Other failures
        // stay errors, so the caller can tell an empty vault from a store that could not answer.
        if (r.error().is_no_entry()) return std::optional<std::string>();
        return fail(std::move(r).error().text);
    }
    return std::optional<std::string>(std::move(r).value());
}

Status chat_vault_keyring_set(std::string_view entry, std::string_view value) {
    auto r = secret_store(kChatService, entry, value);
    if (!r) return fail(std::move(r).error().text);
    return {};
}

Status chat_vault_keyring_delete(std::string_view entry) {
    auto r = secret_delete(kChatService, entry);
    if (!r) return fail(std::move(r).error().text);
    return {};
}

// Invalid UTF-8 in an argument is written as U+FFFD, because the strict handler would make dump
// throw.
std::string login_record_json(std::string_view server_url, std::string_view token, std::string_view username) {
    nlohmann::json record = nlohmann::json::object();
    record["server_url"] = std::string(server_url);
    record["token"] = std::string(token);
    record["username"] = std::string(username);
    // nlohmann writes keys in byte order, escapes only what JSON requires and
    // control characters as \u00xx (lower-case hex), and keeps UTF-8 as is.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The answer is a JSON string holding the stored text, not a parsed object, so the page has to
// parse it.
Result<nlohmann::json> get_credentials(const std::string& username) {
    auto r = secret_load(kLoginService, username);
    if (!r) return fail(std::move(r).error().text);
    return nlohmann::json(std::move(r).value());
}

Result<nlohmann::json> store_credentials(const std::string& server_url, const std::string& username,
                                         const std::string& token) {
    auto r = secret_store(kLoginService, username, login_record_json(server_url, token, username));
    if (!r) return fail(std::move(r).error().text);
    return nlohmann::json("ok");
}

Result<nlohmann::json> delete_credentials(const std::string& username) {
    auto r = secret_delete(kLoginService, username);
    if (!r) return fail(std::move(r).error().text);
    return nlohmann::json("ok");
}

}  // namespace halvrin::secrets
