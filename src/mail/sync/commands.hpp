// The folder sync commands: `mail_sync_folder` sends the account's queued
// changes first (under the account lock) and then brings the folder's cache
// up to date; `mail_sync_older` extends the cached folder downwards by up to
// `limit` headers below the lowest one it holds. Each opens its own cache
// connection; the IMAP session is one the account's earlier syncs left
// signed in (QRESYNC already on), or a new one, and is kept for the next.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/outbox/replay.hpp"
#include "mail/sync/folder_sync.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace halvrin::mail::sync {

inline constexpr std::uint32_t kDefaultSyncLimit = 500;

struct SyncFolderRequest {
    AccountConfig account;
    std::string folder;
    std::optional<std::uint32_t> limit;  // none: 500
    MailSecrets secrets;
};

// Fails with the flush's error, or with the text of the change that stopped
// it (server out of reach, sign-in failed), before any sync session opens.
rt::Task<Result<SyncResult>> mail_sync_folder(const outbox::ReplayDeps& deps, SyncFolderRequest req);
rt::Task<Result<SyncResult>> mail_sync_older(const outbox::ReplayDeps& deps, SyncFolderRequest req);

}  // namespace halvrin::mail::sync
