// The tray icon as the program drives it, without the desktop's toolkit: an
// image, a title (shown as the tooltip) and a menu of text items. Built with
// AppHandle::create_tray; the GTK layer shows it as a StatusNotifier item.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::fw {

class AppHandle;

// RGBA pixels, 4 bytes a pixel, rows from the top.
struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One line of the tray's menu; an item without id is a separator.
struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;     // the item's name on the desktop (the program's identifier)
    std::string title;  // shown as the tooltip
    Image icon;
    std::vector<TrayMenuItem> menu;
    // The menu item a double click on the icon stands for; none when empty.
    std::string activate_item;
    // A private folder for the icon files the desktop reads.
    std::string icon_dir;
};

// A tray icon that exists; its operations may be called from any thread.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Status set_image(const Image& image) = 0;
    virtual Status set_title(std::string_view text) = 0;
    virtual Status set_item_text(std::string_view item, std::string_view text) = 0;
};

// Called on the main thread with the id of the menu item the person chose.
using TrayMenuHandler = std::function<void(AppHandle& app, std::string_view item)>;

}  // namespace halvrin::fw
