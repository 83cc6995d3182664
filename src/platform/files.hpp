// The program's own files on this desktop: the XDG base folders, the
// application's data folder "$XDG_DATA_HOME/{identifier}" (folders 0700,
// files 0600, private to the user), and whole-file writes to a temporary
// file renamed over the old one, so a crash never leaves half a file.
//
// The offline store, the local actions and the framework's plug-ins reach
// the file system through this, never through each other.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace halvrin::platform {

// "$XDG_DATA_HOME/{identifier}" (default ~/.local/share), created 0700.
Result<std::string> app_data_dir(std::string_view identifier);
// Creates `dir` with mode 0700 when it is missing; accepts only a real
// folder (not a link) of this user that no one else may enter.
Status private_dir(const std::string& dir);
// A private folder for the files the program hands to other programs of the
// same user for a while (the tray icon's image): "$XDG_RUNTIME_DIR/{identifier}",
// or the application's data folder when there is no runtime folder or that
// one is not private. Never a shared temporary folder.
Result<std::string> private_runtime_dir(std::string_view identifier);
// "$XDG_CONFIG_HOME" (default ~/.config) and "$XDG_DATA_HOME" (default
// ~/.local/share); a value that is not an absolute path counts as unset.
std::string config_home();
std::string data_home();
// "$XDG_CACHE_HOME" (default ~/.cache), and the home folder ("/" when
// $HOME is not an absolute path).
std::string cache_home();
std::string home_dir();
// The folders of "$XDG_DATA_DIRS" in order, each an absolute path; when it
// names none: "/usr/local/share" and "/usr/share".
std::vector<std::string> data_dirs();
// The running program's own file (/proc/self/exe); empty when unreadable.
std::string executable_path();

// Writes "<path>.tmp-<pid>" and renames it to `path`: a file name must leave
// kAtomicWriteSuffixMax bytes for the temporary name's tail.
Status write_file_atomic(const std::string& path, std::string_view content, mode_t mode = 0600);
inline constexpr std::size_t kAtomicWriteSuffixMax = 15;  // ".tmp-" and up to ten digits
// The whole file; an error when it cannot be read.
Result<std::string> read_file(const std::string& path);
// Creates every missing folder of `dir` with `mode`.
Status make_dirs(const std::string& dir, mode_t mode = 0700);

}  // namespace halvrin::platform
