// The two portal scripts, compiled in from dist/hub/local-actions-core.js and
// dist/hub/local-actions-bridge.js at build time, so the injected text is
// byte for byte the text the hub serves under those names.
#pragma once

#include <string_view>

namespace halvrin::local_actions {

std::string_view core_script();
std::string_view bridge_script();

}  // namespace halvrin::local_actions
