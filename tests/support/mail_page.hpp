// The real program with the app's own page open, for end-to-end tests of the
// mail commands against the test Dovecot: the program's data in a folder of
// the test's own, the account and secrets records as a page sends them, the
// page's calls and the events it receives.
#pragma once

#include "core/result.hpp"
#include "dovecot.hpp"
#include "program.hpp"
#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace halvrin::test {

// A user's account as a page sends it: IMAP over TLS on the instance's
// port, XOAUTH2, the test CA as the server's.
nlohmann::json page_account(const Dovecot& d, const DovecotUser& u, const std::string& id);
// The secrets sent with it: the user's token set, valid until 2100.
nlohmann::json page_secrets(const DovecotUser& u);

class ProgramPage {
public:
    // Points XDG_DATA_HOME at a new folder named after `prefix`, starts the
    // program `binary` through WebKitWebDriver (a test finds it as
    // HALVRIN_BINARY_DIR "/src/halvrin-dorv") and opens
    // halvrin://localhost/index.html.
    static Result<std::unique_ptr<ProgramPage>> open(const std::string& binary, const std::string& prefix);
    // Ends the session (the driver closes the program), then removes the folder.
    ~ProgramPage();
    ProgramPage(const ProgramPage&) = delete;
    ProgramPage& operator=(const ProgramPage&) = delete;

    WebDriver& driver() { return *driver_; }
    const TempDir& home() const { return *home_; }

    // The command's {"ok":…,"value":…} as the page saw it; a driver
    // failure fails the current test.
    nlohmann::json call(const std::string& command, const nlohmann::json& args);
    // The value of a command that must succeed (the current test fails otherwise).
    nlohmann::json value(const std::string& command, const nlohmann::json& args);

    // From now on the page keeps the payloads of `event` it receives; called
    // again, it empties what was kept (one listener per event).
    Status listen(const std::string& event);
    // The payloads kept so far, in order; waits up to `wait` for at least `n`.
    nlohmann::json events(const std::string& event, std::size_t n = 0,
                          std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    ProgramPage() = default;
    std::unique_ptr<TempDir> home_;
    std::unique_ptr<WebDriver> driver_;
};

}  // namespace halvrin::test
