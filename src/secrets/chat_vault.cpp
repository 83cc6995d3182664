/*
 * Validates requests for vault entries and passes them to the keyring functions, turning the
 * outcome into JSON. Get, set and delete all check the name first and use the returned copy; set
 * also checks the value. The first failure ends the call with its text.
 */
#include "secrets/chat_vault.hpp"

#include "core/text/ascii.hpp"
#include "secrets/services.hpp"

namespace halvrin::secrets {
namespace {

constexpr std::string_view kBadEntryName = "ungueltiger Tresor-Eintrag";
constexpr std::string_view kValueTooLarge = "Tresor-Wert zu gross";
constexpr std::string_view kNotBase64 = "Tresor-Wert ist kein Base64";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string> check_vault_entry_name(const std::string& name) {
    // The limit counts bytes; an empty name is refused as well.
    if (name.empty() || name.size() > 64) return fail(std::string(kBadEntryName));
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return fail(std::string(kBadEntryName));
    return name;
}

// Empty text passes, so an empty value can be stored.
bool is_canonical_base64(std::string_view v) {
    if (v.size() % 4 != 0) return false;
    std::size_t pad = 0;
    if (!v.empty() && v.back() == '=') pad = (v.size() >= 2 && v[v.size() - 2] == '=') ? 2 : 1;
    const std::size_t data = v.size() - pad;
    for (std::size_t i = 0; i < data; ++i)
        if (text::base64_digit_value(v[i]) < 0) return false;
    // The last symbol before the padding carries bits beyond the data; they must be zero.
    if (pad == 1 && (text::base64_digit_value(v[data - 1]) & 0x3) != 0) return false;
    // Two symbols hold 12 bits, of which one byte uses 8. In "QQ==" Q is 16, its low four bits are
    // zero and it passes; in "QR==" R is 17, which leaves a 1 and fails.
    if (pad == 2 && (text::base64_digit_value(v[data - 1]) & 0xF) != 0) return false;
    return true;
}

Result<nlohmann::json> chat_vault_get(const std::string& name) {
    auto n = check_vault_entry_name(name);
    if (!n) return fail(std::move(n).error());
    auto v = chat_vault_keyring_get(*n);
    if (!v) return fail(std::move(v).error());
    // A missing entry is a success with JSON null, which keeps it distinct from a stored empty
    // string.
    if (!v->has_value()) return nlohmann::json(nullptr);
    return nlohmann::json(std::move(**v));
}

Result<nlohmann::json> chat_vault_set(const std::string& name, const std::string& value) {
    auto n = check_vault_entry_name(name);
    if (!n) return fail(std::move(n).error());
    // Counts Base64 characters, not decoded bytes: 8192 characters hold at most 6144 bytes.
    if (value.size() > kVaultValueMaxBytes) return fail(std::string(kValueTooLarge));
    if (!is_canonical_base64(value)) return fail(std::string(kNotBase64));
    if (auto s = chat_vault_keyring_set(*n, value); !s) return fail(s.error());
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> chat_vault_delete(const std::string& name) {
    auto n = check_vault_entry_name(name);
    if (!n) return fail(std::move(n).error());
    if (auto s = chat_vault_keyring_delete(*n); !s) return fail(s.error());
    return nlohmann::json(nullptr);
}

}  // namespace halvrin::secrets
