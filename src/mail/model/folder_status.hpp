// The result of the folder-status command: the MESSAGES and UNSEEN counts of
// one folder's STATUS answer.
#pragma once

#include <cstdint>
#include <string>

namespace halvrin::mail {

struct FolderStatus {
    std::uint32_t total = 0;   // MESSAGES
    std::uint32_t unseen = 0;  // UNSEEN

    bool operator==(const FolderStatus&) const = default;
};

// Compact JSON {"total":n,"unseen":m}, both members always written.
std::string serialize_folder_status(std::uint32_t total, std::uint32_t unseen);
inline std::string serialize_folder_status(const FolderStatus& s) { return serialize_folder_status(s.total, s.unseen); }

}  // namespace halvrin::mail
