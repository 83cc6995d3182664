// The shell's Desktop on the GTK application.
#pragma once

#include "app/shell/desktop.hpp"
#include "framework/gtk/app.hpp"

namespace halvrin::app {

// Holds the application by reference and does not own it, so the application must outlive this
// object. Windows are addressed by label, and their state stays in the application.
class GtkDesktop final : public shell::Desktop {
public:
    explicit GtkDesktop(fw::gtk::App& app) : app_(app) {}
    Status unminimize_window(std::string_view label) override;
    Status navigate_window(std::string_view label, std::string_view url) override;
    Result<std::string> window_url(std::string_view label) override;
    Status create_window(const fw::WindowSpec& spec, const std::optional<std::string>& init_script) override;

private:
    fw::gtk::App& app_;
};

}  // namespace halvrin::app
