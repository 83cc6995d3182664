// Opening by the desktop's default handler through GIO: an https address in
// the default browser, a file in the default program of its type, a folder
// in the file manager. GIO finds the handler in the XDG MIME settings
// (mimeapps.list and the installed .desktop entries) and starts it with an
// argument vector; no shell and no helper program is involved, so nothing
// in the address or path is ever read as a command.
#pragma once

#include "core/result.hpp"

#include <string>

namespace halvrin::platform {

// Hands the URI to its default handler; returns once the handler has been
// started (it does not wait for it). Error: GIO's text.
Status open_uri_with_default_handler(const std::string& uri);

// The same for an absolute local path (as a file:// URI).
Status open_path_with_default_handler(const std::string& path);

// The file:// URI of an absolute local path. Error: GLib's text.
Result<std::string> file_uri_of(const std::string& path);

}  // namespace halvrin::platform
