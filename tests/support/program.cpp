/*
 * Starts the program through a WebDriver session and steers its pages with scripts run inside
 * them. start_program gives the driver that the other functions take. Each step passes the first
 * driver error on to its caller.
 */
#include "program.hpp"

namespace halvrin::test {

Result<std::unique_ptr<WebDriver>> start_program(const std::string& binary) {
    auto driver = WebDriver::start();
    if (!driver) return fail(driver.error());
    if (auto s = (*driver)->new_session(binary, {"--automation"}); !s) return fail(s.error());
    return std::move(*driver);
}

Status open_page(WebDriver& driver, const std::string& url) {
    if (auto s = driver.navigate(url); !s) return s;
    auto ready = driver.execute_async(
        "const done = arguments[0];"
        "(function wait() { document.readyState === 'complete' && window.__HALVRIN__ ? done(true)"
        " : setTimeout(wait, 50); })();");
    if (!ready) return fail(ready.error());
    return {};
}

Status switch_to_page(WebDriver& driver, const std::string& path) {
    auto handles = driver.window_handles();
    if (!handles) return fail(handles.error());
    for (const auto& h : *handles) {
        if (auto s = driver.switch_to_window(h); !s) return s;
        auto url = driver.current_url();
        // A view whose address cannot be read is passed over. When nothing matches, the driver
        // stays on the last view tried.
        if (url && url->ends_with(path)) return {};
    }
    return fail("no web view shows " + path);
}

Result<nlohmann::json> invoke(WebDriver& driver, const std::string& command, const nlohmann::json& args) {
    // WebDriver appends its callback after the two given arguments. A rejected command becomes ok:
    // false, so an error Result means that the script itself failed.
    return driver.execute_async(R"JS(
const done = arguments[arguments.length - 1];
window.__HALVRIN__.core.invoke(arguments[0], arguments[1]).then(
  v => done({ok: true, value: v}), e => done({ok: false, value: e}));
)JS",
                                {command, args});
}

}  // namespace halvrin::test
