// The application context: everything built into the program that the
// framework starts from, assembled once on the context thread.
#pragma once

#include "app/config/config_record.hpp"
#include "framework/acl.hpp"
#include "framework/assets.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::app::config {

// Pixels as four 8-bit channels (red, green, blue, alpha), rows from the top.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// How pages reach the core: directly, with no isolation page between.
enum class Pattern { brownfield };

// One of the framework's page scripts that set up its global API object.
struct GlobalScript {
    std::string name;  // "core", or the plug-in's name
    std::string text;
};

struct AppContext {
    ConfigRecord config;
    PackageDescription package;
    std::optional<std::vector<std::uint8_t>> app_icon;  // none in this program
    std::optional<RgbaImage> default_window_icon;
    std::optional<RgbaImage> tray_icon;  // none: the tray draws its own image
    std::shared_ptr<fw::Authority> authority;
    std::shared_ptr<const fw::InterfaceAssets> assets;
    std::vector<GlobalScript> global_api_scripts;  // core first, then seven plug-ins
    Pattern pattern = Pattern::brownfield;
};

// Loads the program's icon at the given size; none when it cannot.
using IconLoader = std::function<std::optional<RgbaImage>(std::uint32_t width, std::uint32_t height)>;

// A system icon dimension: the reported one, or 32 when it is 0 or less.
std::uint32_t icon_dimension(int reported);

// The plug-ins whose calls the global API object carries, in script order.
const std::vector<std::string_view>& global_api_plugins();

// The script that adds one plug-in's calls to window.__HALVRIN__ (only when
// that object exists in the page): one function per command of its manifest,
// named in camelCase, each calling core.invoke("plugin:<name>|<command>", args).
std::string plugin_api_script(std::string_view plugin, const fw::PermissionManifest& manifest);

// Builds the context: configuration record, assets, default window icon
// (through `load_icon` at `icon_width` × `icon_height` as the system reports
// them; absent after a warning when it cannot be loaded), package description,
// manifest catalogue, allowed-command table, permission authority, and the
// eight global API scripts. Has no error result.
AppContext generated_context(fw::InterfaceAssets assets, const IconLoader& load_icon = {}, int icon_width = 0,
                             int icon_height = 0);

}  // namespace halvrin::app::config
