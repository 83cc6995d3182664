#include "mail/commands/logout.hpp"

#include "mail/commands/access_token.hpp"
#include "mail/commands/session_pool.hpp"
#include "mail/oauth/renewal.hpp"
#include "core/text/text.hpp"
#include "secrets/services.hpp"

#include <algorithm>

namespace halvrin::mail {

rt::Task<void> logout_account(MailState& state, std::string account_id) {
    (void)co_await state.stop_idle_watcher(account_id);
    (void)co_await TokenRenewals::shared().forget(account_id);
    // After the token is gone: a session lent meanwhile is closed when it
    // comes back, none signed in with the old token is lent again.
    SessionPool::shared().drop_account(account_id);
    co_await rt::spawn_blocking([&account_id] {
        for (const char* prefix : {"cert::", "pending-csr::", "cache-key::"}) {
            (void)secrets::mail_keyring_delete(prefix + account_id);
        }
    });
}

rt::Task<Result<std::vector<std::string>>> account_aliases(const AccountConfig& account, const MailSecrets& secrets) {
    const std::string own = text::lower_case(text::trim_white_space(account.email));
    auto set = co_await load_fresh_token_set(account, secrets);
    if (!set) co_return fail(std::move(set).error());
    std::vector<std::string> aliases;
    if (!*set) co_return aliases;
    for (auto& a : (*set)->aliases) {
        if (a != own) aliases.push_back(std::move(a));
    }
    co_return aliases;
}

}  // namespace halvrin::mail
