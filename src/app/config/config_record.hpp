// The built-in configuration: identity, the two start windows, the
// content-security policy, build and bundle settings, the deep-link plug-in's
// settings, and the package description. All of it is compiled-in data.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvrin::app::config {

// The deployment this build serves. The policy names both service domains;
// the application identifier is the first one's labels reversed plus "dorv".
inline constexpr std::string_view kProductName = "Halvrin Dorv";
inline constexpr std::string_view kVersion = "1.6.15";
inline constexpr std::string_view kFirstServiceDomain = "halvrin.example";
inline constexpr std::string_view kSecondServiceDomain = "halvrin-id.example";
inline constexpr std::string_view kWebAppHost = "dorv.halvrin.example";

// --- the framework's window record ---------------------------------------------

enum class Theme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };
enum class ScrollBarStyle { default_style, fluentOverlay };

struct OverflowMargin {
    double width = 0;
    double height = 0;
    bool operator==(const OverflowMargin&) const = default;
};
struct Position {
    double x = 0;
    double y = 0;
    bool operator==(const Position&) const = default;
};
struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color&) const = default;
};

// One window the framework creates from the configuration. Field order and
// names are the framework's (63 fields).
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;  // an embedded page's path, or an http(s) address
    std::optional<std::string> userAgent;
    bool dragDropEnabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> minWidth;
    std::optional<double> minHeight;
    std::optional<double> maxWidth;
    std::optional<double> maxHeight;
    std::optional<std::variant<bool, OverflowMargin>> preventOverflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool alwaysOnBottom = false;
    bool alwaysOnTop = false;
    bool visibleOnAllWorkspaces = false;
    bool contentProtected = false;
    bool skipTaskbar = false;
    std::optional<std::string> windowClassname;
    bool noRedirectionBitmap = false;
    std::optional<Theme> theme;
    TitleBarStyle titleBarStyle = TitleBarStyle::visible;
    std::optional<Position> trafficLightPosition;
    bool hiddenTitle = false;
    bool acceptFirstMouse = false;
    std::optional<std::string> tabbingIdentifier;
    std::optional<std::string> additionalBrowserArgs;
    bool shadow = true;
    std::optional<nlohmann::json> windowEffects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxyUrl;
    bool zoomHotkeysEnabled = false;
    bool browserExtensionsEnabled = false;
    bool useHttpsScheme = false;
    std::optional<bool> devtools;
    std::optional<Color> backgroundColor;
    std::optional<BackgroundThrottling> backgroundThrottling;
    bool javascriptDisabled = false;
    bool allowLinkPreview = true;
    bool disableInputAccessoryView = false;
    std::optional<std::string> dataDirectory;
    std::optional<std::array<std::uint8_t, 16>> dataStoreIdentifier;
    ScrollBarStyle scrollBarStyle = ScrollBarStyle::default_style;
    bool limitNavigationsToAppBoundDomains = false;
    std::optional<std::string> activityName;
    std::optional<std::string> createdByActivityName;
    std::optional<std::string> requestedBySceneIdentifier;
    bool generalAutofillEnabled = true;
};

// Every field in the framework's order, absent values as null. Lets the
// shell and tests see the record as a whole.
nlohmann::ordered_json window_config_json(const WindowConfig& w);

// --- the configuration record ----------------------------------------------------

struct AssetProtocolConfig {
    bool enable = false;
    std::vector<std::string> scope;  // allowed paths
};

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    AssetProtocolConfig asset_protocol;
    bool isolation_pattern = false;  // false: the plain pattern, pages talk to the core directly
    std::vector<std::string> capabilities;
    std::optional<std::map<std::string, std::string>> headers;
    // true would stop the framework from adding the served pages' hashes.
    bool disable_csp_modification = false;
};

struct BuildConfig {
    std::string dev_url;       // parsed and serialised as a URL
    std::string frontend_dist;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::string bundle_type;  // what the app plug-in's bundle_type command reports
};

// The deep-link plug-in's settings.
struct DesktopProtocol {
    std::vector<std::string> schemes;
};
struct AssociatedDomain {
    std::optional<std::string> host;
    std::vector<std::string> pathPrefix;
    std::vector<std::string> scheme;
};

struct ConfigRecord {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    bool with_global_api = true;  // the framework's global script object
    std::optional<std::string> tray_icon;
    SecurityConfig security;
    BuildConfig build;
    BundleConfig bundle;
    // Plug-in settings by plug-in name (JSON objects, key names as the plug-ins read them).
    std::map<std::string, nlohmann::json> plugins;

    const WindowConfig* window(std::string_view label) const;
};

// The deployment's policy text: eight directives, each closed by ";".
std::string content_security_policy();

// Builds the record. Every input is a constant of the build: a parse that
// fails is a defect of the build and throws std::logic_error.
ConfigRecord build_config_record();

// The deep-link settings read back in the plug-in's own forms.
Result<DesktopProtocol> desktop_protocol(const nlohmann::json& deep_link_settings);
Result<std::vector<AssociatedDomain>> associated_domains(const nlohmann::json& deep_link_settings);

// --- the package description -------------------------------------------------------

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release part, empty when none
    std::string build;  // build metadata, empty when none

    // Ordering by precedence: build metadata does not count.
    bool operator==(const SemVer& o) const;
    std::strong_ordering operator<=>(const SemVer& o) const;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct PackageDescription {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

PackageDescription build_package_description();

}  // namespace halvrin::app::config
