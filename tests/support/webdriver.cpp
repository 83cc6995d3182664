/*
 * Runs WebKitWebDriver as a child process and sends it commands as blocking HTTP requests over
 * loopback. start() picks a port, spawns the driver and polls it until it is ready; new_session()
 * then stores the session id that the page, window and element commands put in their URLs, so it
 * has to succeed before them. These commands go through request(), which opens a new connection by
 * way of http() and turns transport failures and driver errors into failed results. The destructor
 * ends an open session while the driver still runs, then stops and reaps the process.
 */
#include "webdriver.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// The driver inherits this whole environment, and with it settings such as the display that a
// graphical program needs.
extern char** environ;

namespace halvrin::test {

namespace {

// Binding to port 0 lets the kernel choose an unused port. The acceptor closes on return, which
// leaves the port for the driver to bind.
std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

struct HttpResult {
    int status = 0;
    std::string body;
};

// Joins the chunks of a chunked HTTP body; sizes are hexadecimal. For "4\r\nWiki\r\n0\r\n\r\n",
// eol is 1, four bytes are taken from offset 3, and pos moves to 1 + 2 + 4 + 2 = 9, where size 0
// ends the loop. A body cut short yields the bytes that arrived. A size that is not a number makes
// stoul throw, which http() reports as a failure.
std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) break;
        out.append(body, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
    return out;
}

Result<HttpResult> http(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::string& body) {
    try {
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // "Connection: close" makes the end of the stream mark the end of the reply, so the read
        // loop needs no Content-Length.
        std::string req = fmt::format(
            "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: application/json; "
            "charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
            method, path, port, body.size(), body);
        asio::write(sock, asio::buffer(req));
        std::string raw;
        asio::error_code ec;
        char buf[65536];
        for (;;) {
            auto n = sock.read_some(asio::buffer(buf), ec);
            raw.append(buf, n);
            // End of stream also arrives as an error code, so any error just ends reading; whether
            // the reply is usable is decided from the bytes received.
            if (ec) break;
        }
        auto head_end = raw.find("\r\n\r\n");
        // A status line such as "HTTP/1.1 200" has 12 characters up to the end of the code, whose
        // three digits start at offset 9.
        if (head_end == std::string::npos || raw.size() < 12) return fail("webdriver: malformed HTTP reply");
        HttpResult r;
        r.status = std::stoi(raw.substr(9, 3));
        std::string head = raw.substr(0, head_end);
        // Header names are case-insensitive, so the search below runs on a lower-case copy. The
        // cast matters because tolower is undefined for negative char values.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.body = raw.substr(head_end + 4);
        if (head.find("transfer-encoding: chunked") != std::string::npos) r.body = dechunk(r.body);
        return r;
    } catch (const std::exception& e) {
        return fail(fmt::format("webdriver: {}", e.what()));
    }
}

}  // namespace

Result<std::unique_ptr<WebDriver>> WebDriver::start(std::chrono::seconds timeout) {
    std::uint16_t port = free_port();
    std::string port_arg = fmt::format("--port={}", port);
    std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), port_arg.data(), host_arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "WebKitWebDriver", nullptr, nullptr, argv, environ) != 0) {
        return fail("cannot start WebKitWebDriver (package webkit2gtk-driver)");
    }
    // From here the object owns the process, so the time-out return below also terminates and
    // reaps it.
    std::unique_ptr<WebDriver> d(new WebDriver(pid, port));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Until the driver listens, connecting fails; that is expected and leads to another try
        // after 50 ms.
        auto r = http(port, "GET", "/status", "");
        if (r && r->status == 200) {
            auto j = nlohmann::json::parse(r->body, nullptr, false);
            if (!j.is_discarded() && j["value"].value("ready", false)) return d;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("WebKitWebDriver did not become ready");
}

WebDriver::~WebDriver() {
    if (!session_.empty()) (void)delete_session();
    if (pid_ > 0) {
        // The pid must be positive, since kill treats 0 and negative values as process groups.
        // waitpid then blocks until the driver has exited, so no zombie stays behind.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

Result<nlohmann::json> WebDriver::request(const std::string& method, const std::string& path,
                                          const nlohmann::json& body) {
    // The protocol wants a JSON object as the body of each POST, so a null body becomes "{}" there
    // and stays empty for GET and DELETE.
    auto r = http(port_, method, path, body.is_null() ? std::string(method == "POST" ? "{}" : "") : body.dump());
    if (!r) return fail(r.error());
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(fmt::format("webdriver: HTTP {}: {}", r->status, r->body));
    // Replies wrap their result in "value". With status 404, {"value": {"error": "no such
    // element", "message": "m"}} becomes the failure "no such element: m"; with status 200 the
    // inner value is returned, or null if it is absent.
    auto value = j.contains("value") ? j["value"] : nlohmann::json();
    if (r->status != 200) {
        if (value.is_object() && value.contains("error")) {
            return fail(fmt::format("{}: {}", value.value("error", ""), value.value("message", "")));
        }
        return fail(fmt::format("webdriver: HTTP {}", r->status));
    }
    return value;
}

Status WebDriver::new_session(const std::string& binary, const std::vector<std::string>& args,
                              std::chrono::milliseconds script_timeout, const nlohmann::json& capabilities) {
    nlohmann::json always = capabilities;
    // Set after the copy, so this entry replaces one of the same name in `capabilities`.
    always["webkitgtk:browserOptions"] = {{"binary", binary}, {"args", args}};
    nlohmann::json caps = {{"capabilities", {{"alwaysMatch", always}}}};
    auto r = request("POST", "/session", caps);
    if (!r) return fail(r.error());
    session_ = r->value("sessionId", "");
    if (session_.empty()) return fail("webdriver: no session id");
    // The time-out is sent in milliseconds. If this request fails, session_ stays set, so the
    // destructor still closes the session.
    auto t = request("POST", fmt::format("/session/{}/timeouts", session_), {{"script", script_timeout.count()}});
    if (!t) return fail(t.error());
    return {};
}

Status WebDriver::delete_session() {
    if (session_.empty()) return {};
    auto r = request("DELETE", fmt::format("/session/{}", session_));
    // Cleared before the result is checked, so the destructor does not repeat a DELETE that
    // failed. Calling this without a session succeeds and sends nothing.
    session_.clear();
    if (!r) return fail(r.error());
    return {};
}

// The driver holds back its reply until the script calls its callback or the script time-out
// expires, so this call blocks for that long.
Result<nlohmann::json> WebDriver::execute_async(const std::string& script, nlohmann::json args) {
    return request("POST", fmt::format("/session/{}/execute/async", session_), {{"script", script}, {"args", args}});
}

// The script is run as a function body, so it needs a `return` to give back a value.
Result<nlohmann::json> WebDriver::execute(const std::string& script, nlohmann::json args) {
    return request("POST", fmt::format("/session/{}/execute/sync", session_), {{"script", script}, {"args", args}});
}

Status WebDriver::navigate(const std::string& url) {
    auto r = request("POST", fmt::format("/session/{}/url", session_), {{"url", url}});
    if (!r) return fail(r.error());
    return {};
}

Result<std::vector<std::string>> WebDriver::window_handles() {
    auto r = request("GET", fmt::format("/session/{}/window/handles", session_));
    if (!r) return fail(r.error());
    if (!r->is_array()) return fail("webdriver: window handles are not a list");
    return r->get<std::vector<std::string>>();
}

Result<std::string> WebDriver::window_handle() {
    auto r = request("GET", fmt::format("/session/{}/window", session_));
    if (!r) return fail(r.error());
    return r->get<std::string>();
}

Status WebDriver::switch_to_window(const std::string& handle) {
    auto r = request("POST", fmt::format("/session/{}/window", session_), {{"handle", handle}});
    if (!r) return fail(r.error());
    return {};
}

Status WebDriver::switch_to_frame(const nlohmann::json& id) {
    auto r = request("POST", fmt::format("/session/{}/frame", session_), {{"id", id}});
    if (!r) return fail(r.error());
    return {};
}

Result<std::string> WebDriver::current_url() {
    auto r = request("GET", fmt::format("/session/{}/url", session_));
    if (!r) return fail(r.error());
    return r->get<std::string>();
}

Result<std::string> WebDriver::screenshot() {
    auto r = request("GET", fmt::format("/session/{}/screenshot", session_));
    if (!r) return fail(r.error());
    if (!r->is_string()) return fail("webdriver: screenshot is not text");
    std::string b64 = r->get<std::string>();
    // Every 4 Base64 characters decode to 3 bytes; the extra 3 leave room for an incomplete last
    // group.
    std::string out(b64.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return fail("webdriver: screenshot is not Base64");
    // EVP_DecodeBlock counts padding as zero bytes, which would end up after the PNG data. For
    // "TQ==" it returns 3, pad is 2, and the one real byte remains.
    std::size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') ++pad;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

Result<std::string> WebDriver::find_element(const std::string& css) {
    auto r = request("POST", fmt::format("/session/{}/element", session_), {{"using", "css selector"}, {"value", css}});
    if (!r) return fail(r.error());
    // The protocol's fixed key of an element reference.
    constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
    if (!r->is_object() || !r->contains(kElement)) return fail("webdriver: no element reference for " + css);
    // Only the bare id is returned, because send_keys() and click() put it into their URL paths.
    // It belongs to the session that found it.
    return (*r)[kElement].get<std::string>();
}

Status WebDriver::send_keys(const std::string& element, const std::string& text) {
    auto r = request("POST", fmt::format("/session/{}/element/{}/value", session_, element), {{"text", text}});
    if (!r) return fail(r.error());
    return {};
}

Status WebDriver::click(const std::string& element) {
    auto r = request("POST", fmt::format("/session/{}/element/{}/click", session_, element), nlohmann::json::object());
    if (!r) return fail(r.error());
    return {};
}

Status WebDriver::set_window_size(int width, int height) {
    // x and y are left out, so only the size is requested and no position.
    auto r = request("POST", fmt::format("/session/{}/window/rect", session_), {{"width", width}, {"height", height}});
    if (!r) return fail(r.error());
    return {};
}

}  // namespace halvrin::test
