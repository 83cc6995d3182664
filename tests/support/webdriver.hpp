// A small W3C WebDriver client for end-to-end tests: starts Debian's
// WebKitWebDriver on a free loopback port, opens a session that starts the
// program under test (the driver passes only the arguments given here, so
// "--automation" must be among them) and speaks the protocol's JSON over
// HTTP/1.1 on 127.0.0.1.
//
//   auto driver = WebDriver::start();
//   ASSERT_TRUE(driver->new_session(binary, {"--automation"}).ok());
//   auto v = driver->execute_async("arguments[0](document.title)");
//   auto png = driver->screenshot();
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvrin::test {

class WebDriver {
public:
    // Starts the driver and waits until it is ready.
    static Result<std::unique_ptr<WebDriver>> start(std::chrono::seconds timeout = std::chrono::seconds(30));
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    std::uint16_t port() const { return port_; }
    // The driver's own process; the program it starts is its child.
    pid_t pid() const { return pid_; }

    // Starts `binary` with `args` through the driver and opens a session on
    // the web view the program hands over. Script time-out: `script_timeout`.
    // `capabilities`: more entries of "alwaysMatch" ({"acceptInsecureCerts": true}).
    Status new_session(const std::string& binary, const std::vector<std::string>& args,
                       std::chrono::milliseconds script_timeout = std::chrono::seconds(60),
                       const nlohmann::json& capabilities = nlohmann::json::object());
    // Ends the session; the driver closes the program's web view.
    Status delete_session();

    // Runs a script whose last argument is the callback that ends it; the
    // value given to the callback.
    Result<nlohmann::json> execute_async(const std::string& script,
                                         nlohmann::json args = nlohmann::json::array());
    Result<nlohmann::json> execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
    Status navigate(const std::string& url);
    Result<std::string> current_url();
    // The handles of the program's web views the session can drive (the
    // program's other windows among them), and moving the session to one.
    Result<std::vector<std::string>> window_handles();
    Result<std::string> window_handle();
    Status switch_to_window(const std::string& handle);
    // Moves the session into a frame of the current page (its index), or
    // back to the top frame (null).
    Status switch_to_frame(const nlohmann::json& id);
    // The visible page as PNG bytes.
    Result<std::string> screenshot();
    // The first element of the current page that the CSS selector matches:
    // its reference for the calls below.
    Result<std::string> find_element(const std::string& css);
    // Types `text` into the element key by key, as a person does.
    Status send_keys(const std::string& element, const std::string& text);
    // Clicks the element's centre with the mouse.
    Status click(const std::string& element);
    // Resizes the driven view's window (its outer size in pixels).
    Status set_window_size(int width, int height);

    // One protocol request; the reply's "value", or the driver's error
    // ("<error>: <message>").
    Result<nlohmann::json> request(const std::string& method, const std::string& path,
                                   const nlohmann::json& body = nullptr);
    // The open session's id, for requests on its elements ("" when none).
    const std::string& session() const { return session_; }

private:
    WebDriver(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
    pid_t pid_;
    std::uint16_t port_;
    std::string session_;
};

}  // namespace halvrin::test
