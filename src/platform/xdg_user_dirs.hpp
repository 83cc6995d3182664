// The user's special folders as the XDG user-dirs file names them
// ($XDG_CONFIG_HOME/user-dirs.dirs, lines such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvrin::platform {

// The folder the text gives for `key` ("XDG_DOWNLOAD_DIR"): a value of
// "$HOME/…" or an absolute path in double quotes, backslash escapes read,
// trailing slashes dropped. None when no line names one, or when it names
// the home folder itself (which is how the file disables a folder).
std::optional<std::string> user_dir_from(std::string_view file_text, std::string_view key, std::string_view home);

// The Downloads folder, read from the file on every call. When neither the
// file nor a line of it names the folder, "$HOME/Downloads" if that folder
// exists (as the user-dirs convention has it); none otherwise, and none when
// the file switches the folder off by naming the home folder.
std::optional<std::string> user_download_dir();
// Any folder of the file by its key ("XDG_DOCUMENTS_DIR"), read likewise,
// with the convention's default names (Desktop, Downloads, Templates, Public,
// Documents, Music, Pictures, Videos) under the home folder.
std::optional<std::string> user_dir(std::string_view key);

}  // namespace halvrin::platform
