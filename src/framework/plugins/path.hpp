// The framework's core area "path": the program's and the user's folders on
// this desktop (XDG base and user folders), and lexical path operations on
// POSIX paths. Nothing here touches a file; every answer is text.
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw::plugins {

// Limits on what a page may pass: one path, and the paths of one call.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathParts = 256;

// The base folders by name, with the numbers pages written against the
// numbered form send: audio 1, cache 2, config 3, data 4, localData 5,
// document 6, download 7, picture 8, public 9, video 10, resource 11,
// temp 12, appConfig 13, appData 14, appLocalData 15, appCache 16, appLog 17,
// desktop 18, executable 19, font 20, home 21, runtime 22, template 23.
std::optional<std::string_view> base_directory_name(const nlohmann::json& value);

// The folder of a base directory name for the application `identifier`, or
// why there is none ("unknown path" for a user folder the desktop does not
// name, or XDG_RUNTIME_DIR unset).
Result<std::string> base_directory(std::string_view name, std::string_view identifier);

// Lexical operations: "." and empty components dropped, ".." taken back
// where there is something to take back ("/.." is "/"); the root stays.
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& parts);
// Right to left until an absolute path, then from the working folder.
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

// `relative` below `base`: refused when absolute or when it has a ".."
// component, so the answer never leaves the folder.
Result<std::string> path_below(std::string_view base, std::string_view relative);

// Commands "resolve_directory" {directory, path?}, "resolve" {paths},
// "normalize" {path}, "join" {paths}, "dirname" {path}, "extname" {path},
// "basename" {path, ext?}, "is_absolute" {path}.
Plugin path_plugin(std::string identifier);

}  // namespace halvrin::fw::plugins
