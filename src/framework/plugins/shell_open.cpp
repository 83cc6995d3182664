#include "framework/plugins/shell_open.hpp"

#include "core/url/percent.hpp"
#include "core/url/url.hpp"
#include "platform/opener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace halvrin::fw::plugins {
namespace {

// A mailto field a mail program reads as "attach this local file". The name
// is compared after percent-decoding until nothing changes (a handler may
// decode more than once), without surrounding white space and in any case.
bool is_attachment_field(std::string_view raw_name) {
    constexpr int kMaxLayers = 16;
    std::string name(raw_name);
    for (int layer = 0;; ++layer) {
        std::string decoded = url::percent_decode(name);
        if (decoded == name) break;
        if (layer == kMaxLayers) return true;  // more layers than any real link: not passed on
        name = std::move(decoded);
    }
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = name.find_first_not_of(kSpace);
    if (first == std::string::npos) return false;
    std::string n = name.substr(first, name.find_last_not_of(kSpace) - first + 1);
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "attach" || n == "attachment";
}

// The mailto link without its attach and attachment fields; every other
// field stays exactly as written, in its place.
std::string without_attachments(const url::Url& link) {
    if (!link.query()) return link.href();
    const std::string_view query = *link.query();
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = std::min(query.find('&', start), query.size());
        const std::string_view field = query.substr(start, amp - start);
        if (!is_attachment_field(field.substr(0, field.find('=')))) kept.push_back(field);
        if (amp == query.size()) break;
        start = amp + 1;
    }
    if (kept.size() == static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1) return link.href();
    const std::string_view without_fragment = link.href_without_fragment();
    std::string out(without_fragment.substr(0, without_fragment.size() - query.size() - 1));  // up to the "?"
    for (std::size_t i = 0; i < kept.size(); ++i) out.append(i == 0 ? "?" : "&").append(kept[i]);
    if (link.fragment()) out.append("#").append(*link.fragment());
    return out;
}

}  // namespace

Result<std::string> checked_open_target(std::string_view link) {
    auto parsed = url::Url::parse(link);
    if (!parsed) return fail(parsed.error());
    const auto& s = parsed->scheme();
    if (s != "http" && s != "https" && s != "mailto" && s != "tel") {
        return fail(fmt::format("scheme not allowed: {}", s));
    }
    // A mail program attaches the file an attach field names, so a page could
    // send the user's files away with one click on "send".
    if (s == "mailto") return without_attachments(*parsed);
    return parsed->href();
}

Result<std::vector<std::string>> open_command(std::string_view link) {
    auto target = checked_open_target(link);
    if (!target) return fail(target.error());
    return platform::opener_argv(*target);
}

Status open_external(std::string_view link) {
    auto target = checked_open_target(link);
    if (!target) return fail(target.error());
    return platform::open_with_default_handler(*target);
}

namespace {

struct OpenArgs {
    std::string path;
    static constexpr auto fields = std::tuple{ipc::field("path", &OpenArgs::path)};
};

}  // namespace

Plugin shell_plugin() {
    Plugin p;
    p.name = "shell";
    p.setup = [](AppHandle&) -> Status { return {}; };
    (void)p.commands.add(ipc::Sync<OpenArgs>{"open"}, [](const OpenArgs& a) { return ipc::null_or(open_external(a.path)); });
    return p;
}

}  // namespace halvrin::fw::plugins
