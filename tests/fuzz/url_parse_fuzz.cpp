// libFuzzer target over addresses from outside: the URL parser (absolute and
// relative, hosts, IDNA, percent-encoding, form data), deep links and
// secure-browser links through the shell's real link handlers, start
// arguments of a second start, the addresses of app windows, links handed to
// the desktop's opener, and the origin the page bridge reads from a frame's
// address.
//
// The first input byte picks the area; the rest is the data (lines where an
// area takes several texts). The shell runs against a recording application
// handle. Besides "no crash, no sanitizer report" the target checks that a
// URL written and read again is the same URL, that encodings read back, and
// that a link can only ever open windows on the deployment's own hosts.

#include "fuzz_check.hpp"

#include "app/shell/deep_link.hpp"
#include "app/shell/secure_browser.hpp"
#include "app/shell/windows.hpp"
#include "core/hosts/hosts.hpp"
#include "core/text/text.hpp"
#include "core/url/url.hpp"
#include "framework/app_handle.hpp"
#include "framework/bridge.hpp"
#include "framework/plugins/shell_open.hpp"
#include "../app/shell/fake_app.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace halvrin;
using halvrin::fuzz::lines_of;

namespace {

// --- the URL parser ----------------------------------------------------------------

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// What a parsed URL promises: its serialisation reads back to itself, and
// the parts agree with it.
void check_url(const url::Url& u) {
    const std::string& href = u.href();
    auto again = url::Url::parse(href);
    HALVRIN_FUZZ_CHECK(again.ok());
    HALVRIN_FUZZ_CHECK(again->href() == href);
    HALVRIN_FUZZ_CHECK(href.starts_with(u.scheme() + ":"));
    HALVRIN_FUZZ_CHECK(href.find_first_of(std::string_view("\t\n\r\0", 4)) == std::string::npos);
    HALVRIN_FUZZ_CHECK(std::string_view(href).starts_with(u.href_without_fragment()));
    HALVRIN_FUZZ_CHECK(u.fragment().has_value() == (u.href_without_fragment().size() != href.size()));
    if (u.is_special() && u.scheme() != "file") HALVRIN_FUZZ_CHECK(u.host() && !u.host()->text.empty());
    if (u.port()) HALVRIN_FUZZ_CHECK(u.port() != url::default_port(u.scheme()));
    const url::Origin origin = u.origin();
    if (!origin.is_opaque()) {
        auto o = url::Url::parse(origin.serialize());
        HALVRIN_FUZZ_CHECK(o.ok() && url::same_origin(o->origin(), origin));
    }
    for (const auto& [name, value] : u.query_pairs())
        HALVRIN_FUZZ_CHECK(text::is_valid_utf8(name) && text::is_valid_utf8(value));
}

void check_encodings(std::string_view data) {
    using url::EncodeSet;
    for (EncodeSet set : {EncodeSet::component, EncodeSet::form_urlencoded})
        HALVRIN_FUZZ_CHECK(url::percent_decode(url::percent_encode(data, set)) == data);
    const auto pairs = url::parse_form_urlencoded(data);
    HALVRIN_FUZZ_CHECK(url::parse_form_urlencoded(url::serialize_form_urlencoded(pairs)) == pairs);
    const std::string lossy = url::utf8_lossy(data);
    HALVRIN_FUZZ_CHECK(text::is_valid_utf8(lossy) && url::utf8_lossy(lossy) == lossy);
}

void fuzz_absolute(std::string_view data) {
    if (auto u = url::Url::parse(data)) check_url(*u);
    check_encodings(data);
}

void fuzz_relative(std::string_view data) {
    const auto lf = data.find('\n');
    const std::string_view base_text = data.substr(0, lf);
    const std::string_view input = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
    auto base = url::Url::parse(base_text);
    if (!base) return;
    check_url(*base);
    if (auto u = base->join(input)) {
        check_url(*u);
        // An absolute address needs no base.
        HALVRIN_FUZZ_CHECK(base->join(u->href()).ok() && base->join(u->href())->href() == u->href());
    }
}

void fuzz_hosts(std::string_view data) {
    for (bool special : {true, false}) {
        auto h = url::parse_host(data, special);
        if (!h) continue;
        auto again = url::parse_host(h->text, special);
        HALVRIN_FUZZ_CHECK(again.ok() && *again == *h);
    }
    if (auto a = url::domain_to_ascii(data)) {
        auto again = url::domain_to_ascii(*a);
        HALVRIN_FUZZ_CHECK(again.ok() && *again == *a);
    }
    if (auto d = hosts::validate_base_domain(data)) HALVRIN_FUZZ_CHECK(hosts::validate_base_domain(*d).ok());
    if (auto h = hosts::validate_app_host(data)) HALVRIN_FUZZ_CHECK(hosts::validate_app_host(*h).ok());
    if (auto o = fw::origin_of(data)) HALVRIN_FUZZ_CHECK(o->find_first_of("/?#@", o->find("://") + 3) == std::string::npos);
}

// --- the shell's link handling --------------------------------------------------------

// An application handle that only records what the shell asks of it.
// Windows and events kept in memory, as the shell's own tests keep them.
using RecordingApp = app::shell::test::FakeApp;

bool ends_with_host(std::string_view host, std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

// Whatever a link asks for, windows open only on the deployment's hosts over
// HTTPS (the embedded pages aside), and the secure browser only on the
// portal, with the outside address in its fragment.
void check_windows(const RecordingApp& app, std::string_view base_domain) {
    for (const auto& [label, window] : app.windows) {
        const fw::WindowSpec& w = window.spec;
        auto u = url::Url::parse(w.url);
        if (!u || u->scheme() == fw::kAppScheme) continue;  // an embedded page
        HALVRIN_FUZZ_CHECK(u->scheme() == "https" && !u->has_credentials());
        HALVRIN_FUZZ_CHECK(ends_with_host(*u->host_str(), base_domain));
        if (w.label == app::shell::kSecureBrowserLabel)
            HALVRIN_FUZZ_CHECK(*u->host_str() == "dorv." + std::string(base_domain) && u->path() == "/");
    }
}

void check_deep_link_events(const RecordingApp& app) {
    for (const auto& [name, payload] : app.events) {
        if (name != "deep-link") continue;
        HALVRIN_FUZZ_CHECK(payload.is_object() && payload["raw"].is_string());
    }
}

void fuzz_deep_link(std::string_view data) {
    RecordingApp app;
    app::shell::handle_deep_link(app, data);
    check_windows(app, hosts::default_base_domain());
    check_deep_link_events(app);

    if (auto p = app::shell::parse_deep_link(data)) {
        HALVRIN_FUZZ_CHECK(nlohmann::json::accept(app::shell::to_json_text(*p)));
        HALVRIN_FUZZ_CHECK(p->view || p->entity_type);
    }
    const auto sb = app::shell::parse_secure_browser_link(data);
    if (const auto* open = std::get_if<app::shell::SecureBrowserOpen>(&sb); open && open->url) {
        // The accepted address travels to the portal byte for byte.
        HALVRIN_FUZZ_CHECK(app::shell::validate_target_url(*open->url).ok());
        auto portal = app::shell::build_secure_browser_url("example.org", open->url);
        HALVRIN_FUZZ_CHECK(portal.ok());
        auto u = url::Url::parse(*portal);
        HALVRIN_FUZZ_CHECK(u.ok() && u->host_str() == "dorv.example.org" && u->fragment());
        const auto amp = u->fragment()->find("&url=");
        HALVRIN_FUZZ_CHECK(amp != std::string::npos);
        HALVRIN_FUZZ_CHECK(url::percent_decode(u->fragment()->substr(amp + 5)) == *open->url);
    }
}

void fuzz_second_start(std::string_view data) {
    std::vector<std::string> args = {"/usr/bin/halvrin-dorv"};
    for (auto line : lines_of(data)) args.emplace_back(line);
    RecordingApp app;
    app::shell::handle_second_instance(app, args, "/");
    check_windows(app, hosts::default_base_domain());
    check_deep_link_events(app);
    (void)app::shell::find_secure_browser_arg(args);
    (void)app::shell::has_minimized_switch(args);
}

void fuzz_link_list(std::string_view data) {
    nlohmann::json urls = nlohmann::json::array();
    for (auto line : lines_of(data)) urls.push_back(text::make_valid_utf8(line));
    RecordingApp app;
    app::shell::handle_deep_link_urls(app, urls);
    check_windows(app, hosts::default_base_domain());
    check_deep_link_events(app);
}

// A page asks for an app window by base domain, host and title, or for the
// secure browser at an address.
void fuzz_app_window(std::string_view data) {
    const auto lines = lines_of(data);
    auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
    RecordingApp app;
    if (app::shell::open_app_window_core(app, line(0), line(1), line(2)).ok()) {
        auto domain = hosts::validate_base_domain(line(0));
        HALVRIN_FUZZ_CHECK(domain.ok() && !app.windows.empty());
        check_windows(app, *domain);
    }
    RecordingApp browser;
    const std::optional<std::string> target =
        lines.size() > 1 ? std::optional<std::string>(std::string(line(1))) : std::nullopt;
    if (app::shell::open_secure_browser_window(browser, line(0), target).ok()) {
        auto domain = hosts::validate_base_domain(line(0));
        HALVRIN_FUZZ_CHECK(domain.ok());
        check_windows(browser, *domain);
    }
}

// Links for the desktop's opener: only web, mail and phone addresses, never
// an option, never a mail link that attaches a local file.
void fuzz_open_target(std::string_view data) {
    auto argv = fw::plugins::open_command(data);
    if (!argv) return;
    HALVRIN_FUZZ_CHECK(argv->size() == 2 && !(*argv)[1].starts_with("-"));
    auto u = url::Url::parse((*argv)[1]);
    HALVRIN_FUZZ_CHECK(u.ok() && u->href() == (*argv)[1]);
    const std::string& s = u->scheme();
    HALVRIN_FUZZ_CHECK(s == "http" || s == "https" || s == "mailto" || s == "tel");
    if (s == "mailto") {
        for (const auto& [name, value] : u->query_pairs())
            HALVRIN_FUZZ_CHECK(!ascii_iequals(name, "attach") && !ascii_iequals(name, "attachment"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
    switch (bytes[0] % 8) {
        case 0: fuzz_absolute(data); break;
        case 1: fuzz_relative(data); break;
        case 2: fuzz_hosts(data); break;
        case 3: fuzz_deep_link(data); break;
        case 4: fuzz_second_start(data); break;
        case 5: fuzz_link_list(data); break;
        case 6: fuzz_app_window(data); break;
        default: fuzz_open_target(data); break;
    }
    return 0;
}
