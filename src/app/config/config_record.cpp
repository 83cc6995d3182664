/*
 * Builds the compiled-in configuration and the package description, and converts parts of them
 * between typed values and JSON. build_config_record stores the deep-link settings as JSON, which
 * desktop_protocol and associated_domains turn into typed values; window_config_json goes the
 * other way for a window record. The parsers report bad input through Result, while
 * build_config_record and build_package_description turn a failed parse of a constant into an
 * exception through build_defect. The functions share no mutable state.
 */
#include "app/config/config_record.hpp"

#include "core/url/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace halvrin::app::config {

namespace {

// An absent value becomes null instead of a missing key, so the object has the same keys whatever
// is set. Enums go through the name functions below instead, because the JSON library would write
// them as integers.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    // The parentheses matter: with braces the library may take the value for a one-element array.
    return nlohmann::ordered_json(*v);
}

const char* theme_name(Theme t) { return t == Theme::light ? "light" : "dark"; }

const char* title_bar_name(TitleBarStyle s) {
    switch (s) {
        case TitleBarStyle::visible: return "visible";
        case TitleBarStyle::transparent: return "transparent";
        case TitleBarStyle::overlay: return "overlay";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when an enumerator is added without a name.
    return "visible";
}

const char* throttling_name(BackgroundThrottling b) {
    switch (b) {
        case BackgroundThrottling::disabled: return "disabled";
        case BackgroundThrottling::suspend: return "suspend";
        case BackgroundThrottling::throttle: return "throttle";
    }
    return "throttle";
}

// The record's constants are part of the build; one that does not hold is a
// defect of it and ends the context's construction.
[[noreturn]] void build_defect(std::string_view what) { throw std::logic_error(std::string(what)); }

// Sets what the start windows have in common. Fields not named here keep WindowConfig's defaults,
// and the caller sets drag-and-drop and visibility afterwards.
WindowConfig start_window(std::string label, std::string url, std::string title, double width, double height) {
    WindowConfig w;
    w.label = std::move(label);
    w.create = true;
    w.url = std::move(url);
    w.center = true;
    w.width = width;
    w.height = height;
    w.minWidth = 800;
    w.minHeight = 600;
    w.title = std::move(title);
    return w;
}

// Splits at the dots and joins the labels in reverse: "halvrin.example" gives "halvrin" and
// "example", then "example.halvrin." and finally "example.halvrin.dorv". The labels are views into
// domain, so its text must stay alive during the call. An empty domain still yields one empty
// label and so ".dorv".
std::string identifier_from(std::string_view domain) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        auto dot = domain.find('.', start);
        labels.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::string out;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        out += *it;
        out += '.';
    }
    return out + "dorv";
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. A field added to WindowConfig appears only once it gets a line here, at its place in the
// framework's order.
nlohmann::ordered_json window_config_json(const WindowConfig& w) {
    nlohmann::ordered_json j;
    j["label"] = w.label;
    j["create"] = w.create;
    j["url"] = w.url;
    j["userAgent"] = opt(w.userAgent);
    j["dragDropEnabled"] = w.dragDropEnabled;
    j["center"] = w.center;
    j["x"] = opt(w.x);
    j["y"] = opt(w.y);
    j["width"] = w.width;
    j["height"] = w.height;
    j["minWidth"] = opt(w.minWidth);
    j["minHeight"] = opt(w.minHeight);
    j["maxWidth"] = opt(w.maxWidth);
    j["maxHeight"] = opt(w.maxHeight);
    // Three forms are possible: null when absent, a plain boolean, or an object such as {"width":
    // 10.0, "height": 20.0}. Once bool is ruled out, OverflowMargin is the only alternative left
    // for std::get.
    if (!w.preventOverflow) {
        j["preventOverflow"] = nullptr;
    } else if (auto* b = std::get_if<bool>(&*w.preventOverflow)) {
        j["preventOverflow"] = *b;
    } else {
        const auto& m = std::get<OverflowMargin>(*w.preventOverflow);
        j["preventOverflow"] = {{"width", m.width}, {"height", m.height}};
    }
    j["resizable"] = w.resizable;
    j["maximizable"] = w.maximizable;
    j["minimizable"] = w.minimizable;
    j["closable"] = w.closable;
    j["title"] = w.title;
    j["fullscreen"] = w.fullscreen;
    j["focus"] = w.focus;
    j["focusable"] = w.focusable;
    j["transparent"] = w.transparent;
    j["maximized"] = w.maximized;
    j["visible"] = w.visible;
    j["decorations"] = w.decorations;
    j["alwaysOnBottom"] = w.alwaysOnBottom;
    j["alwaysOnTop"] = w.alwaysOnTop;
    j["visibleOnAllWorkspaces"] = w.visibleOnAllWorkspaces;
    j["contentProtected"] = w.contentProtected;
    j["skipTaskbar"] = w.skipTaskbar;
    j["windowClassname"] = opt(w.windowClassname);
    j["noRedirectionBitmap"] = w.noRedirectionBitmap;
    j["theme"] = w.theme ? nlohmann::ordered_json(theme_name(*w.theme)) : nullptr;
    j["titleBarStyle"] = title_bar_name(w.titleBarStyle);
    j["trafficLightPosition"] = w.trafficLightPosition
                                    ? nlohmann::ordered_json{{"x", w.trafficLightPosition->x},
                                                             {"y", w.trafficLightPosition->y}}
                                    : nullptr;
    j["hiddenTitle"] = w.hiddenTitle;
    j["acceptFirstMouse"] = w.acceptFirstMouse;
    j["tabbingIdentifier"] = opt(w.tabbingIdentifier);
    j["additionalBrowserArgs"] = opt(w.additionalBrowserArgs);
    j["shadow"] = w.shadow;
    // The field is a plain json, whose objects keep their keys sorted, so the nested keys come out
    // in sorted order and not in the order they were set.
    j["windowEffects"] = w.windowEffects ? nlohmann::ordered_json(*w.windowEffects) : nullptr;
    j["incognito"] = w.incognito;
    j["parent"] = opt(w.parent);
    j["proxyUrl"] = opt(w.proxyUrl);
    j["zoomHotkeysEnabled"] = w.zoomHotkeysEnabled;
    j["browserExtensionsEnabled"] = w.browserExtensionsEnabled;
    j["useHttpsScheme"] = w.useHttpsScheme;
    j["devtools"] = opt(w.devtools);
    // Braces around bare numbers make an array, unlike the key and value pairs of
    // trafficLightPosition, which make an object. A Color with only r set to 10 is written as [10,
    // 0, 0, 255].
    j["backgroundColor"] = w.backgroundColor
                               ? nlohmann::ordered_json{w.backgroundColor->r, w.backgroundColor->g,
                                                        w.backgroundColor->b, w.backgroundColor->a}
                               : nullptr;
    j["backgroundThrottling"] =
        w.backgroundThrottling ? nlohmann::ordered_json(throttling_name(*w.backgroundThrottling)) : nullptr;
    j["javascriptDisabled"] = w.javascriptDisabled;
    j["allowLinkPreview"] = w.allowLinkPreview;
    j["disableInputAccessoryView"] = w.disableInputAccessoryView;
    j["dataDirectory"] = opt(w.dataDirectory);
    j["dataStoreIdentifier"] = w.dataStoreIdentifier ? nlohmann::ordered_json(*w.dataStoreIdentifier) : nullptr;
    j["scrollBarStyle"] = w.scrollBarStyle == ScrollBarStyle::default_style ? "default" : "fluentOverlay";
    j["limitNavigationsToAppBoundDomains"] = w.limitNavigationsToAppBoundDomains;
    j["activityName"] = opt(w.activityName);
    j["createdByActivityName"] = opt(w.createdByActivityName);
    j["requestedBySceneIdentifier"] = opt(w.requestedBySceneIdentifier);
    j["generalAutofillEnabled"] = w.generalAutofillEnabled;
    return j;
}

// Returns the first window whose label matches exactly, or null when there is none. The pointer
// refers into the windows vector, so it must not be kept across a change to that vector or beyond
// the record's life.
const WindowConfig* ConfigRecord::window(std::string_view label) const {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

std::string content_security_policy() {
    const auto d1 = kFirstServiceDomain;
    const auto d2 = kSecondServiceDomain;
    // {0} is the first domain and {1} the second, which appears in connect-src alone. A "*." host
    // pattern covers subdomains but not the domain itself, which is why connect-src lists both
    // forms. The literals join into one string, so each piece needs its closing space to keep the
    // directives apart.
    return fmt::format(
        "default-src 'self' https://*.{0} wss://*.{0}; "
        "script-src 'self' 'wasm-unsafe-eval' https://*.{0}; "
        "style-src 'self' 'unsafe-inline'; "
        "font-src 'self'; "
        "img-src 'self' data: blob: https: http:; "
        "media-src 'self' blob:; "
        "connect-src 'self' https://*.{0} wss://*.{0} https://{0} https://*.{1} https://{1}; "
        "frame-src 'self' blob: data: https://*.{0};",
        d1, d2);
}

ConfigRecord build_config_record() {
    ConfigRecord c;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = identifier_from(kFirstServiceDomain);

    // The labels "main" and "hub" must match the window names in application_capability, or the
    // pages in these windows lose their grants. Both windows are created from the start; hub
    // merely begins hidden.
    auto main = start_window("main", "index.html", "Halvrin.Dorv", 1280, 800);
    main.dragDropEnabled = false;
    main.visible = true;
    auto hub = start_window("hub", "hub/index.html", "Halvrin Hub", 1100, 750);
    hub.dragDropEnabled = true;
    hub.visible = false;
    c.windows.push_back(std::move(main));
    c.windows.push_back(std::move(hub));
    c.with_global_api = true;

    c.security.csp = content_security_policy();
    // Passing the address through the parser makes the record hold its serialised form, and a
    // malformed constant stops the build of the record here.
    auto dev = url::Url::parse("http://localhost:1420/");
    if (!dev) build_defect("development server address: " + dev.error());
    c.build.dev_url = dev->href();
    c.build.frontend_dist = "../dist";
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.png",  "icons/icon.ico",    "icons/icon.icns"};
    c.bundle.bundle_type = "msi";

    nlohmann::json desktop = {{"schemes", {"halvrindorv"}}};
    // Starting from an explicit array keeps this a list of objects. The first entry has a host and
    // a path prefix, the second just a scheme, so associated_domains returns one item with an
    // empty scheme list and one without a host.
    nlohmann::json mobile = nlohmann::json::array();
    mobile.push_back({{"host", std::string(kWebAppHost)}, {"pathPrefix", {"/app"}}});
    mobile.push_back({{"scheme", {"halvrindorv"}}});
    c.plugins["deep-link"] = {{"desktop", std::move(desktop)}, {"mobile", std::move(mobile)}};
    return c;
}

namespace {

// A missing key and a null both count as an empty list. Any other value must be an array of
// strings throughout: ["a", 1] fails as a whole and does not yield "a".
Result<std::vector<std::string>> string_list(const nlohmann::json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::vector<std::string>{};
    if (!it->is_array()) return fail(fmt::format("`{}` must be a list of strings", key));
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return fail(fmt::format("`{}` must be a list of strings", key));
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

Result<DesktopProtocol> desktop_protocol(const nlohmann::json& settings) {
    auto d = settings.find("desktop");
    // On JSON that is not an object find returns end(), so such settings end in this error too.
    // The `desktop` object is required, though its `schemes` may be absent.
    if (d == settings.end() || !d->is_object()) return fail("deep-link: `desktop` must be an object");
    auto schemes = string_list(*d, "schemes");
    if (!schemes) return fail(std::move(schemes).error());
    return DesktopProtocol{std::move(*schemes)};
}

Result<std::vector<AssociatedDomain>> associated_domains(const nlohmann::json& settings) {
    auto m = settings.find("mobile");
    if (m == settings.end() || !m->is_array()) return fail("deep-link: `mobile` must be a list");
    std::vector<AssociatedDomain> out;
    for (const auto& e : *m) {
        if (!e.is_object()) return fail("deep-link: a `mobile` entry must be an object");
        AssociatedDomain a;
        // A missing or null host leaves the optional empty, while an empty string is kept as a
        // present value. One malformed entry fails the whole list, and entries keep their order.
        if (auto h = e.find("host"); h != e.end() && !h->is_null()) {
            if (!h->is_string()) return fail("deep-link: `host` must be a string");
            a.host = h->get<std::string>();
        }
        auto prefix = string_list(e, "pathPrefix");
        if (!prefix) return fail(std::move(prefix).error());
        auto scheme = string_list(e, "scheme");
        if (!scheme) return fail(std::move(scheme).error());
        a.pathPrefix = std::move(*prefix);
        a.scheme = std::move(*scheme);
        out.push_back(std::move(a));
    }
    return out;
}

// --- semantic versions -------------------------------------------------------------

bool SemVer::operator==(const SemVer& o) const { return (*this <=> o) == std::strong_ordering::equal; }

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    // The three numbers are compared by value from left to right, so 1.10.0 ranks above 1.9.5. The
    // pre-release part is looked at only when all three are equal.
    if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
    // For 1.0.0 against 1.0.0-rc this compares true with false, which is greater. Two releases
    // compare true with true and are equal.
    if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();  // a release ranks above its pre-releases
    // Dot-separated identifiers: numbers by value and below words; words by bytes.
    auto split = [](std::string_view s) {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (true) {
            auto dot = s.find('.', start);
            parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos) return parts;
            start = dot + 1;
        }
    };
    auto a = split(pre);
    auto b = split(o.pre);
    // all_of is true for an empty range, so an empty identifier would count as a number;
    // parse_semver lets none through. Taking unsigned char keeps isdigit defined for bytes above
    // 127.
    auto numeric = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool na = numeric(a[i]);
        bool nb = numeric(b[i]);
        if (na && nb) {
            // Without leading zeros the longer number is the larger, so 9 against 10 is settled by
            // length, 1 against 2. Equal lengths fall through to the byte comparison, which orders
            // 12 before 15. Nothing is converted, so long numbers cannot overflow. A SemVer filled
            // by hand with "01" would break this rule.
            if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = a[i].compare(b[i]); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // All shared identifiers are equal here, so the longer list ranks higher: "alpha.1" is above
    // "alpha".
    return a.size() <=> b.size();
}

Result<SemVer> parse_semver(std::string_view text) {
    auto bad = [&] { return fail(fmt::format("invalid version `{}`", text)); };
    SemVer v;
    std::string_view rest = text;
    // The build part is cut off first because it may contain a hyphen: in "1.0.0+a-b" a search for
    // '-' over the whole text would find a false pre-release. "1.0.0-rc.1+5" leaves build "5",
    // then pre "rc.1", then "1.0.0".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        // An empty part is refused here because the checks further down skip empty strings and
        // would accept "1.0.0+" as having no build part.
        if (v.build.empty()) return bad();
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (v.pre.empty()) return bad();
    }
    // Requires non-empty identifiers between the dots, made of letters, digits and hyphens. The
    // strict flag refuses leading zeros in purely numeric ones: "01" fails as a pre-release but
    // passes as build metadata, while "0" and "0a" pass in both.
    auto ident_ok = [](std::string_view s, bool numbers_strict) {
        std::size_t start = 0;
        while (true) {
            auto dot = s.find('.', start);
            auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (part.empty()) return false;
            bool numeric = true;
            for (unsigned char c : part) {
                if (!(std::isalnum(c) || c == '-')) return false;
                if (!std::isdigit(c)) numeric = false;
            }
            if (numbers_strict && numeric && part.size() > 1 && part[0] == '0') return false;
            if (dot == std::string_view::npos) return true;
            start = dot + 1;
        }
    };
    if (!v.pre.empty() && !ident_ok(v.pre, true)) return bad();
    if (!v.build.empty() && !ident_ok(v.build, false)) return bad();
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        auto part = i < 2 ? rest.substr(0, dot) : rest;
        if ((i < 2 && dot == std::string_view::npos) || part.empty()) return bad();
        if (part.size() > 1 && part[0] == '0') return bad();
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        // from_chars takes neither sign nor space for an unsigned type and reports a number beyond
        // 64 bits as an error, so those texts end here as well.
        if (ec != std::errc{} || p != part.data() + part.size()) return bad();
        if (i < 2) rest = rest.substr(dot + 1);
    }
    return v;
}

PackageDescription build_package_description() {
    // "1.6.15" becomes 1, 6 and 15 with empty pre and build. ConfigRecord::version holds the same
    // constant as unparsed text.
    auto version = parse_semver(kVersion);
    if (!version) build_defect(version.error());
    return PackageDescription{
        .name = std::string(kProductName),
        .version = std::move(*version),
        .authors = "Halvrin",
        .description = "Halvrin.Dorv - Nativer Client fuer Desktop und Mobile",
        .package_name = "halvrin-desktop",
    };
}

}  // namespace halvrin::app::config
