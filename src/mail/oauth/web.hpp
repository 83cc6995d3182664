// Which web addresses the sign-in, the certificate provisioning and the
// relays may reach, and the system browser they may open. Codes, verifiers,
// refresh tokens and bearer tokens travel only over TLS: plain http is
// spoken with the local machine alone.
#pragma once

#include "core/result.hpp"
#include "core/url/url.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace halvrin::mail {

// "localhost" or "127.0.0.1", as the URL parser writes hosts.
bool is_local_http_host(std::string_view host);

// An https URL with a host, or an http URL whose host is local.
bool is_secure_web_url(const url::Url& u);

// Shows an address in the system's default browser. The real one starts the
// desktop's opener by argument vector, never through a command interpreter.
using BrowserOpener = std::function<Status(const std::string& address)>;

// Hands `address` to the opener only when it parses as a secure web URL (the
// parser's serialisation is what the opener gets). Errors: "browser: {}" with
// the reason, or the opener's own text. Nothing is logged: the address may
// carry a sign-in's state.
Status open_in_system_browser(const BrowserOpener& opener, std::string_view address);

}  // namespace halvrin::mail
