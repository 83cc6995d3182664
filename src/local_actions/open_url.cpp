/*
 * Opens a web address in the default browser once it passes the address rules and the person
 * agrees. check_open_url goes from the raw text to the parsed URL and then to the host, which must
 * belong to the base domain or be a configured host. open_url shows and opens the address as
 * serialized from that parsed URL, so the rules, the dialog and the browser refer to the same one.
 */
#include "local_actions/commands.hpp"
#include "local_actions/config.hpp"
#include "core/text/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace halvrin::local_actions {
namespace {

bool has_control_or_space(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) continue;  // not text at all: the parser refuses it next
        // Covers the C0 and C1 controls, DEL and Unicode white space, so a no-break space (U+00A0)
        // is refused as well.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) return true;
    }
    return false;
}

}  // namespace

Result<url::Url> check_open_url(std::string_view address, const std::optional<std::string>& base_domain,
                                const std::vector<std::string>& url_hosts) {
    // Counted in bytes, and tested first so that the later scans work on bounded input.
    if (address.size() > 2048) return fail("Adresse zu lang");
    // Runs on the raw text, before parsing could drop or encode such characters.
    if (has_control_or_space(address)) return fail("Adresse enthaelt Steuer- oder Leerzeichen");
    if (!text::is_valid_utf8(address)) return fail("Adresse nicht lesbar");
    auto parsed = url::Url::parse(address);
    if (!parsed) return fail("Adresse nicht lesbar");
    const url::Url& u = *parsed;
    if (u.scheme() != "https") return fail("Nur https-Adressen sind erlaubt");
    if (u.has_credentials()) return fail("Adressen mit Zugangsdaten sind nicht erlaubt");
    // An address without a port passes, and so does an explicit 443.
    if (u.port() && *u.port() != 443) return fail("Abweichende Ports sind nicht erlaubt");
    // The tests below dereference the host, so a missing one has to be refused first.
    if (!u.host() || u.host()->kind == url::HostKind::empty) return fail("Adresse ohne Host");
    if (u.host()->is_ip()) return fail("IP-Adressen sind nicht erlaubt");
    auto host = normalize_host(u.host()->text);
    if (!host) return fail(std::move(host).error());

    // Both sides of the domain match are normalized. Entries of url_hosts are compared exactly
    // with the normalized host, so an entry in another spelling does not match.
    bool allowed = false;
    if (base_domain) {
        // A stored base domain that is no host name admits nothing.
        if (auto domain = normalize_host(*base_domain)) allowed = host_matches_domain(*host, *domain);
    }
    // A configured host admits itself, not its subdomains.
    if (!allowed) allowed = std::find(url_hosts.begin(), url_hosts.end(), *host) != url_hosts.end();
    if (!allowed) return fail(fmt::format("Host nicht freigegeben: {}", *host));
    return parsed;
}

rt::Task<LocalActionOutcome> open_url(OpenUrlArgs args, std::shared_ptr<LocalActionsState> state, ActionDeps deps) {
    auto entered = enter_frame(*state, Action::open_url, args.request_id);
    if (!entered) co_return std::move(entered).error();
    const Frame frame(std::move(entered).value());

    // Read once: a base domain stored while the dialog is open does not
    // change this action.
    auto checked = check_open_url(args.url, state->current_base_domain(), state->url_hosts);
    if (!checked) co_return frame.failed(checked.error());
    const bool english = is_english(args.lang);
    // One string serves both the dialog and the browser; building it twice could let them differ.
    const std::string address = checked->href();

    auto consent = consent_request(Action::open_url, address, frame.request_id(), english);
    if (!co_await confirm_local_action(deps.consent, std::move(consent))) co_return frame.denied();
    // The job holds copies of the desktop pointer and the address, so it does not depend on this
    // coroutine's variables.
    auto job = [desktop = deps.desktop, address]() -> Status {
        if (!desktop) return fail("no desktop");
        return desktop->open_address(address);
    };
    auto opened = co_await run_blocking(std::move(job));
    if (!opened || !opened->ok()) co_return frame.failed("open failed");
    // Only the host is reported, so path and query stay out of the outcome.
    co_return frame.approved(std::string(checked->host_str().value_or("")));
}

}  // namespace halvrin::local_actions
