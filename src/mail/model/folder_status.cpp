/*
 * Builds the folder-status JSON by plain concatenation, as two unsigned counts need no escaping.
 */
#include "mail/model/folder_status.hpp"

namespace halvrin::mail {

std::string serialize_folder_status(std::uint32_t total, std::uint32_t unseen) {
    return "{\"total\":" + std::to_string(total) + ",\"unseen\":" + std::to_string(unseen) + "}";
}

}  // namespace halvrin::mail
