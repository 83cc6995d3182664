/*
 * Decides by scheme and host which URLs are acceptable, and applies that rule before an address
 * reaches the browser opener.
 */
#include "mail/oauth/web.hpp"

namespace halvrin::mail {

bool is_local_http_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

bool is_secure_web_url(const url::Url& u) {
    const auto host = u.host_str();
    // Tested ahead of the scheme, so an https URL without a host is refused too.
    if (!host || host->empty()) return false;
    if (u.scheme() == "https") return true;
    return u.scheme() == "http" && is_local_http_host(*host);
}

Status open_in_system_browser(const BrowserOpener& opener, std::string_view address) {
    if (!opener) return fail("browser: no opener");
    auto parsed = url::Url::parse(address);
    if (!parsed) return fail("browser: " + parsed.error());
    if (!is_secure_web_url(*parsed)) return fail("browser: only https addresses are opened");
    return opener(parsed->href());
}

}  // namespace halvrin::mail
