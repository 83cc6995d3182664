// Driving the main window's mail application as a person does: WebDriver
// element clicks and typed keys, waits on what the page shows, screenshots,
// and a TCP relay in front of the test servers that the test can stop and
// start again (the server "goes away" while the program runs).
#pragma once

#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvrin::test {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

class Ui {
public:
    explicit Ui(WebDriver& d) : d_(d) {}

    std::string path(const std::string& rest) const { return "/session/" + d_.session() + rest; }

    // The first element matching `css`, waiting up to `wait` for it.
    std::string find(const std::string& css, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + wait;
        std::string last;
        while (true) {
            auto r = d_.request("POST", path("/element"), {{"using", "css selector"}, {"value", css}});
            if (r && r->contains(kElementKey)) return (*r)[kElementKey].get<std::string>();
            last = r ? r->dump() : r.error();
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "no element " << css << ": " << last;
        return {};
    }

    // Clicks the element matching `css`. A view that draws itself again
    // between the search and the click replaces the element found: it is
    // looked up anew and clicked then.
    void click(const std::string& css) {
        Result<nlohmann::json> r = fail("not clicked");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto id = find(css);
            if (id.empty()) return;
            r = d_.request("POST", path("/element/" + id + "/click"), nlohmann::json::object());
            if (r || !stale(r.error())) break;
        }
        EXPECT_TRUE(r.ok()) << "click " << css << ": " << r.error();
    }

    static bool stale(const std::string& error) { return error.find("stale element") != std::string::npos; }

    // A mouse click at a point of the window (CSS pixels from its top left).
    void click_at(double x, double y) {
        json_actions(nlohmann::json::array({{{"type", "pointerMove"}, {"x", static_cast<int>(x)}, {"y", static_cast<int>(y)}, {"origin", "viewport"}},
                                            {{"type", "pointerDown"}, {"button", 0}},
                                            {{"type", "pointerUp"}, {"button", 0}}}));
    }

    void json_actions(const nlohmann::json& pointer) {
        nlohmann::json body = {{"actions", nlohmann::json::array({{{"type", "pointer"}, {"id", "mouse"},
                                                                   {"parameters", {{"pointerType", "mouse"}}},
                                                                   {"actions", pointer}}})}};
        auto r = d_.request("POST", path("/actions"), body);
        EXPECT_TRUE(r.ok()) << r.error();
        (void)d_.request("DELETE", path("/actions"));
    }

    // Types where the caret is (key actions; element keys would move the
    // caret to the end of the field first).
    void type_here(const std::string& text) {
        nlohmann::json acts = nlohmann::json::array();
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0xf0) n = 4; else if (c >= 0xe0) n = 3; else if (c >= 0xc0) n = 2;
            const auto ch = text.substr(i, n);
            acts.push_back({{"type", "keyDown"}, {"value", ch}});
            acts.push_back({{"type", "keyUp"}, {"value", ch}});
            i += n;
        }
        nlohmann::json body = {{"actions", nlohmann::json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", acts}}})}};
        auto r = d_.request("POST", path("/actions"), body);
        EXPECT_TRUE(r.ok()) << r.error();
        (void)d_.request("DELETE", path("/actions"));
    }

    // Types into the element (focusing it first).
    void type(const std::string& css, const std::string& text) {
        const auto id = find(css);
        if (id.empty()) return;
        auto r = d_.request("POST", path("/element/" + id + "/value"), {{"text", text}});
        EXPECT_TRUE(r.ok()) << "type " << css << ": " << r.error();
        // The driver delivers the keys after it answers: wait until they
        // have arrived before the next element takes the focus.
        std::string expect;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == 0xee && i + 2 < text.size()) {  // U+E000..U+EFFF: a key, not a character
                if (static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) == 0x87) expect += '\n';
                i += 2;
                continue;
            }
            expect += text[i];
        }
        if (auto nl = expect.rfind('\n'); nl != std::string::npos && nl + 1 == expect.size()) expect.pop_back();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            auto done = d_.execute("return arguments[0].value.replace(/\\r/g, '').includes(arguments[1]);",
                                   {nlohmann::json{{kElementKey, id}}, expect});
            // Gone from the page (the keys sent its form away) counts as arrived.
            if (!done ? done.error().find("stale element") != std::string::npos : *done == true) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the keys for " << css << " never arrived";
    }

    // Keys to the focused element ("\ue007" is Enter, "\ue017" Delete).
    void keys(const std::string& text) {
        auto active = d_.request("GET", path("/element/active"));
        ASSERT_TRUE(active.ok() && active->contains(kElementKey)) << (active ? active->dump() : active.error());
        auto r = d_.request("POST", path("/element/" + (*active)[kElementKey].get<std::string>() + "/value"), {{"text", text}});
        EXPECT_TRUE(r.ok()) << r.error();
    }

    // The value of a script expression.
    nlohmann::json eval(const std::string& expression, nlohmann::json args = nlohmann::json::array()) {
        auto r = d_.execute("return (" + expression + ");", std::move(args));
        EXPECT_TRUE(r.ok()) << expression << ": " << r.error();
        return r.ok() ? *r : nlohmann::json();
    }

    // Waits until the expression is truthy; fails the test after `wait`.
    bool until(const std::string& expression, std::chrono::milliseconds wait = std::chrono::seconds(30),
               nlohmann::json args = nlohmann::json::array()) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (true) {
            auto r = d_.execute("return !!(" + expression + ");", args);
            if (r && *r == true) return true;
            if (std::chrono::steady_clock::now() >= end) {
                ADD_FAILURE() << "never true: " << expression << (r ? "" : " (" + r.error() + ")");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Clicks the list row whose subject is `subject`. The row is looked up
    // at the moment of the click: rows take turns drawing the list, so the
    // element that shows the subject is the one clicked, and one the list
    // replaced meanwhile is looked up again.
    void click_row(const std::string& subject) {
        ASSERT_TRUE(until("[...document.querySelectorAll('.row:not([hidden])')].some(r => r.querySelector('.row-subject').textContent === arguments[0])",
                          std::chrono::seconds(30), {subject}));
        Result<nlohmann::json> r = fail("not clicked");
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto id = d_.execute("const r = [...document.querySelectorAll('.row:not([hidden])')].find(r => "
                                 "r.querySelector('.row-subject').textContent === arguments[0]); return r;",
                                 {subject});
            ASSERT_TRUE(id.ok() && id->contains(kElementKey)) << (id ? id->dump() : id.error());
            r = d_.request("POST", path("/element/" + (*id)[kElementKey].get<std::string>() + "/click"), nlohmann::json::object());
            if (r || !stale(r.error())) break;
        }
        EXPECT_TRUE(r.ok()) << r.error();
    }

    // Opens the message `subject` of the list and waits until the reader
    // shows it, so that what is clicked next belongs to this message and
    // not to the one shown before.
    void open_row(const std::string& subject) {
        click_row(subject);
        ASSERT_TRUE(until("document.querySelector('.reader-subject') && document.querySelector('.reader-subject').textContent === arguments[0]",
                          std::chrono::seconds(30), {subject}));
    }

    // Saves a screenshot as `name` into HALVRIN_SCREENSHOT_DIR when it is set.
    void screenshot(const std::string& name) {
        const char* dir = std::getenv("HALVRIN_SCREENSHOT_DIR");
        if (!dir) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        auto png = d_.screenshot();
        ASSERT_TRUE(png.ok()) << png.error();
        std::ofstream(std::filesystem::path(dir) / name, std::ios::binary) << *png;
    }

private:
    WebDriver& d_;
};

// Forwards every TCP connection on its own port to `target` on 127.0.0.1;
// stop() closes the port and cuts every connection, start() opens the same
// port again.
class TcpRelay {
public:
    explicit TcpRelay(std::uint16_t target) : target_(target) { start(); }
    ~TcpRelay() { stop(); }
    std::uint16_t port() const { return port_; }

    void start() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
            ADD_FAILURE() << "relay cannot listen";
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        stopping_ = false;
        accepter_ = std::thread([this] { accept_loop(); });
    }

    void stop() {
        if (fd_ < 0) return;
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
        if (accepter_.joinable()) accepter_.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard lock(mu_);
            for (int s : open_) ::shutdown(s, SHUT_RDWR);
            pumps.swap(pumps_);
        }
        for (auto& t : pumps) t.join();
        std::lock_guard lock(mu_);
        open_.clear();
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            int u = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                ::close(u);
                continue;
            }
            std::lock_guard lock(mu_);
            open_.push_back(c);
            open_.push_back(u);
            pumps_.emplace_back([this, c, u] { pump(c, u); });
        }
    }

    void pump(int a, int b) {
        char buf[65536];
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!stopping_) {
            if (::poll(p, 2, 200) <= 0) continue;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    done = true;
                    break;
                }
                for (ssize_t off = 0; off < n;) {
                    auto w = ::write(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) {
                        done = true;
                        break;
                    }
                    off += w;
                }
            }
            if (done) break;
        }
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        ::close(a);
        ::close(b);
        std::lock_guard lock(mu_);
        std::erase(open_, a);
        std::erase(open_, b);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread accepter_;
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> pumps_;
};

}  // namespace halvrin::test
