// A web proxy on 127.0.0.1 for end-to-end tests of pages on named hosts: it
// answers every CONNECT with a tunnel to one local port (an HttpsServer), or
// to the port routed for the CONNECT's host, so a web view started with
// https_proxy pointing here reaches "https://dorv.example.org/" on the
// test's server, and nothing leaves the machine. It records the "host:port"
// of each CONNECT.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvrin::test {

class ConnectProxy {
public:
    explicit ConnectProxy(std::uint16_t target_port);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    // CONNECTs for `host` (any port) go to `port` instead of the target.
    void route(const std::string& host, std::uint16_t port);
    // The "host:port" of every CONNECT so far, in order.
    std::vector<std::string> connects() const;

private:
    void serve();
    void tunnel(int client);

    std::uint16_t target_port_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> connects_;
    std::map<std::string, std::uint16_t> routes_;
    std::vector<std::thread> tunnels_;
    std::thread thread_;
};

}  // namespace halvrin::test
