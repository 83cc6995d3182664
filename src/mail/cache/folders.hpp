// The cached folder list (one sealed row of `meta`) and the sync state of
// each folder (sealed rows of `folders`, keyed by folder id).
#pragma once

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "mail/cache/database.hpp"
#include "mail/model/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::cache {

// What the cache knows of one folder after its last synchronisation.
struct FolderState {
    std::uint32_t uidvalidity = 0;
    std::uint32_t uidnext = 0;
    std::optional<std::uint64_t> highestmodseq;
    std::uint32_t lower_uid = 0;  // JSON "lowerUid"
    bool complete = false;
    std::uint32_t server_total = 0;  // JSON "serverTotal"
    std::uint32_t unseen = 0;
    std::int64_t synced_at = 0;  // JSON "syncedAt"

    bool operator==(const FolderState&) const = default;
};

// Compact, members in declaration order, highestmodseq null when none.
void serialize_folder_state(const FolderState& s, std::string& out);
Result<FolderState> read_folder_state(json::Cursor& c);
// One whole stored text; errors with their position.
Result<FolderState> folder_state_from_text(std::string_view text);

Result<std::optional<std::vector<Folder>>> cache_get_folder_list(MailCache& cache);
Status cache_put_folder_list(MailCache& cache, const std::vector<Folder>& folders);
Result<std::optional<FolderState>> cache_get_folder_state(MailCache& cache, std::string_view folder);
Status cache_put_folder_state(MailCache& cache, std::string_view folder, const FolderState& state);
// A sealed state of `folders` opened and read.
Result<FolderState> open_folder_state(const BlobOpener& opener, std::string_view folder_id, std::string_view sealed);
// Deletes the folder's headers, bodies and state (three autocommit statements).
Status cache_clear_folder(MailCache& cache, std::string_view folder);

}  // namespace halvrin::mail::cache
