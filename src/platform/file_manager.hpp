// Showing items in the desktop's file manager through the session bus
// interface org.freedesktop.FileManager1 (ShowItems: the file manager opens
// the folder that holds each item and selects it).
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace halvrin::platform {

inline constexpr std::chrono::milliseconds kFileManagerTimeout{5000};

// Calls ShowItems with the URIs and an empty start-up id and waits for the
// answer at most `timeout`. Error: the bus's text (no session bus, no file
// manager, a refusal, the time-out).
Status file_manager_show_items(const std::vector<std::string>& uris,
                               std::chrono::milliseconds timeout = kFileManagerTimeout);

// Shows an absolute local path in the file manager by ShowItems; when no
// file manager answers on the bus, opens the path itself with its default
// handler (for a folder, the file manager's window of that folder).
Status reveal_in_file_manager(const std::string& path, std::chrono::milliseconds timeout = kFileManagerTimeout);

}  // namespace halvrin::platform
