// Reachability checks of addresses that a page holds.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <chrono>
#include <string>

namespace halvrin::app::shell {

inline constexpr std::chrono::seconds kCheckTimeout{5};

// Is there a server of the program's back end at `url`? GET
// "{url}/api/auth/session": true for 2xx or 401, false otherwise and on any
// network trouble. Error only when the HTTP client cannot be created.
rt::Task<Result<bool>> check_server(std::string url);

// Does `url` answer? HEAD, and GET after a failure that is neither a time-out
// nor a connection failure; true for a status below 500. Errors: the URL
// parser's text, "Nur http(s)-URLs werden geprueft", the HTTP client's text.
rt::Task<Result<bool>> check_url(std::string url);

}  // namespace halvrin::app::shell
