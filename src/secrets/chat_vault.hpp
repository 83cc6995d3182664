// The chat page's key vault (service "halvrin-dorv-chat") and the chat window.
//
// Only the window labelled "chat", showing the bundled chat page in its main
// frame, may use the vault: the framework's permission check does not cover
// the program's own commands, so the commands check their caller themselves.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::secrets {

// What the framework reports about the web view a vault call came from.
struct VaultCaller {
    std::string window;        // label of the calling window
    Result<std::string> url;   // the calling frame's document address, or the framework's error reading it
    bool main_frame = true;    // the call came from the web view's top-level document
    std::string page_scheme;   // the framework's scheme for the bundled pages ("{scheme}://localhost/…")
};

inline constexpr std::size_t kVaultValueMaxBytes = 8192;

// Nothing, or the rejection text. Accepted: window "chat", main frame, and an
// address of the bundled pages: "{page_scheme}://localhost" with any port, or
// http/https on host "{page_scheme}.localhost" with no explicit port.
Status check_vault_caller(const VaultCaller& caller);
// The name again, or "ungueltiger Tresor-Eintrag".
Result<std::string> check_vault_entry_name(const std::string& name);
// Canonical padded standard Base64 (RFC 4648 section 4), zero pad bits.
bool is_canonical_base64(std::string_view value);

// Synchronous commands; each resolves with the JSON value or rejects with the text.
Result<nlohmann::json> chat_vault_get(const VaultCaller& caller, const std::string& name);
Result<nlohmann::json> chat_vault_set(const VaultCaller& caller, const std::string& name, const std::string& value);
Result<nlohmann::json> chat_vault_delete(const VaultCaller& caller, const std::string& name);

// --- the chat window -------------------------------------------------------------

inline constexpr std::string_view kChatWindowLabel = "chat";
inline constexpr std::string_view kChatWindowTitle = "Halvrin Chat";

struct ChatWindowSettings {
    std::string label{kChatWindowLabel};
    std::string address;  // relative to the bundled pages: "chat/index.html?base=…[&tenant=…]"
    std::string title{kChatWindowTitle};
    double width = 1100, height = 760;
    double min_width = 640, min_height = 480;
};

// "chat/index.html?base={}" or "chat/index.html?base={}&tenant={}" with the
// normalised values, or the rejection text.
Result<std::string> build_chat_url(std::string_view base_domain, const std::optional<std::string>& tenant);

// Whether the window at `current_url` shows the same base and tenant as
// `chat_address` (compared by the first "base" and "tenant" query pairs,
// form-decoded; everything else of the addresses is ignored).
bool same_chat_target(std::string_view current_url, std::string_view chat_address);

// The window operations the chat window needs of the framework; each may
// fail with the framework's error text. Called from a command task; the
// implementation carries them out on the main thread.
class ChatWindowOps {
public:
    virtual ~ChatWindowOps() = default;
    virtual bool exists(std::string_view label) = 0;
    virtual Result<std::string> current_url(std::string_view label) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    virtual Status set_focus(std::string_view label) = 0;
    virtual Status destroy(std::string_view label) = 0;
    virtual Status build(const ChatWindowSettings& settings) = 0;
};

// Brings the chat window for (base domain, tenant) to the front, replacing a
// chat window that shows another target. Resolves with null.
Result<nlohmann::json> open_chat_window(ChatWindowOps& windows, std::string_view base_domain,
                                        const std::optional<std::string>& tenant);

}  // namespace halvrin::secrets
