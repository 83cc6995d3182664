// The real program driven end to end: its binary, started by WebKitWebDriver
// with "--automation" (see webdriver.hpp), and the page-side steps the
// end-to-end tests share.
#pragma once

#include "core/result.hpp"
#include "webdriver.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace halvrin::test {

// Starts the driver and a session that starts the program `binary` (a test
// finds it as HALVRIN_BINARY_DIR "/src/halvrin-dorv") with "--automation".
Result<std::unique_ptr<WebDriver>> start_program(const std::string& binary);

// Opens `url` in the driven view and waits until its document is complete
// and the page API is in place.
Status open_page(WebDriver& driver, const std::string& url);

// Makes the web view whose page address ends with `path` ("/hub/index.html")
// the driven one; fails when no web view shows such a page.
Status switch_to_page(WebDriver& driver, const std::string& path);

// Calls a command from the driven page: {"ok":…,"value":…}.
Result<nlohmann::json> invoke(WebDriver& driver, const std::string& command, const nlohmann::json& args);

}  // namespace halvrin::test
