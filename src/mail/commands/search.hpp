// Searching an account: one named folder, or every selectable folder in the
// listing's order, newest hits first within a folder, at most the effective
// limit in all. A folder that cannot be selected or searched is skipped with
// a warning; a failed header fetch fails the search.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/model/account.hpp"
#include "mail/model/message.hpp"
#include "mail/model/outgoing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::mail {

// 100 when absent, else held to 1..500.
std::uint32_t effective_search_limit(std::optional<std::uint32_t> limit);

// The names of the folders without \Noselect (any letter case), in order.
std::vector<std::string> selectable_folder_names(std::vector<Folder> folders);

struct SearchHit {
    std::string folder;
    MessageHeader header;
};
// [{"folder":…, then every MessageHeader field}, …]
std::string serialize_search_hits(const std::vector<SearchHit>& hits);

rt::Task<Result<std::string>> mail_search(const AccountConfig& account, const MailSecrets& secrets, SearchQuery query,
                                          std::optional<std::uint32_t> limit);

}  // namespace halvrin::mail
