/*
 * Forwards each desktop request to one platform helper and hands its result back unchanged, so
 * failures and a missing downloads folder reach the caller as the platform layer reports them. The
 * class keeps no state.
 */
#include "local_actions/system_desktop.hpp"

#include "platform/file_manager.hpp"
#include "platform/gio_opener.hpp"
#include "platform/xdg_user_dirs.hpp"

namespace halvrin::local_actions {

Status SystemDesktop::open_address(const std::string& url) { return platform::open_uri_with_default_handler(url); }

Status SystemDesktop::open_file(const std::string& path) { return platform::open_path_with_default_handler(path); }

Status SystemDesktop::show_folder(const std::string& path) { return platform::reveal_in_file_manager(path); }

std::optional<std::string> SystemDesktop::downloads_folder() { return platform::user_download_dir(); }

}  // namespace halvrin::local_actions
