/*
 * Drives the real program through a WebDriver session and hands its page's replies to tests as
 * JSON. open() sets up a fresh data folder before starting the program, and the destructor takes
 * both down in reverse. Commands pass through call(), on which value() builds. Events gather in
 * the page's window.__kept, filled by listen() and read by events(), so listen() has to come
 * first.
 */
#include "mail_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace halvrin::test {

using Json = nlohmann::json;

Json page_account(const Dovecot& d, const DovecotUser& u, const std::string& id) {
    return {{"id", id},
            {"email", u.email},
            {"imap_host", d.host()},
            {"imap_port", d.imap_port()},
            {"smtp_host", d.host()},
            {"auth_method", "oauth2"},
            {"server_ca_pem", d.ca_pem()}};
}

Json page_secrets(const DovecotUser& u) {
    return {{"oauth",
             {{"access_token", u.token},
              {"refresh_token", nullptr},
              {"expires_at", 4102444800u},
              {"email", u.email},
              {"aliases", Json::array()},
              {"issuer", "https://id.example.test"},
              {"client_id", "halvrin"}}}};
}

Result<std::unique_ptr<ProgramPage>> ProgramPage::open(const std::string& binary, const std::string& prefix) {
    std::unique_ptr<ProgramPage> p(new ProgramPage());
    p->home_ = std::make_unique<TempDir>(prefix);
    // Set before start_program(), since a process takes its environment at launch.
    setenv("XDG_DATA_HOME", p->home_->path().c_str(), 1);
    auto d = start_program(binary);
    if (!d) return fail(d.error());
    p->driver_ = std::move(*d);
    if (auto opened = open_page(*p->driver_, "halvrin://localhost/index.html"); !opened) return fail(opened.error());
    return p;
}

ProgramPage::~ProgramPage() {
    if (driver_) {
        EXPECT_TRUE(driver_->delete_session().ok());
    }
    driver_.reset();
    home_.reset();
}

Json ProgramPage::call(const std::string& command, const Json& args) {
    auto r = invoke(*driver_, command, args);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
}

Json ProgramPage::value(const std::string& command, const Json& args) {
    auto r = call(command, args);
    // After a driver failure r is null; indexing turns it into an object whose "ok" is null, so
    // this check fails without throwing.
    EXPECT_EQ(r["ok"], true) << command << ": " << r.dump();
    return r["value"];
}

Status ProgramPage::listen(const std::string& event) {
    // The listener looks up window.__kept[name] at each event, so a repeated call can swap in an
    // empty array without registering twice. done(true) waits for the registration.
    auto r = driver_->execute_async(R"JS(
const [name, done] = arguments;
window.__kept = window.__kept || {};
if (window.__kept[name]) {
  window.__kept[name] = [];
  return done(true);
}
window.__kept[name] = [];
window.__HALVRIN__.event.listen(name, e => window.__kept[name].push(e.payload !== undefined ? e.payload : e))
  .then(() => done(true), e => done(String(e)));
)JS",
                                    {event});
    if (!r) return fail(r.error());
    if (*r != true) return fail("listen " + event + ": " + r->dump());
    return {};
}

Json ProgramPage::events(const std::string& event, std::size_t n, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    Json kept = Json::array();
    while (true) {
        auto r = driver_->execute("return (window.__kept || {})[arguments[0]] || [];", {event});
        // A failed read leaves the last good array in place. With n = 0 the first read is
        // returned; at the deadline the result may hold fewer than n.
        if (r && r->is_array()) kept = *r;
        if (kept.size() >= n || std::chrono::steady_clock::now() >= until) return kept;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace halvrin::test
