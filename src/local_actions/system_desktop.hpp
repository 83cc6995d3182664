// The desktop of a Linux session: GIO's default handlers for addresses and
// files, the file manager over the session bus, and the XDG Downloads folder.
#pragma once

#include "local_actions/desktop.hpp"

namespace halvrin::local_actions {

class SystemDesktop final : public Desktop {
public:
    Status open_address(const std::string& url) override;
    Status open_file(const std::string& path) override;
    Status show_folder(const std::string& path) override;
    std::optional<std::string> downloads_folder() override;
};

}  // namespace halvrin::local_actions
