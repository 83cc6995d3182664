// A stand-in for the logon service: a Unix stream socket that answers every
// connection with the bytes set for it and closes, or holds the connection
// open without a word (a silent service). Runs on a thread of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace halvrin::test {

class StatusSocketServer {
public:
    struct Reply {
        std::string bytes;
        // false: write the bytes, then keep the connection open until the
        // server goes away.
        bool close = true;
    };

    explicit StatusSocketServer(std::filesystem::path path);
    ~StatusSocketServer();
    StatusSocketServer(const StatusSocketServer&) = delete;
    StatusSocketServer& operator=(const StatusSocketServer&) = delete;

    void set_reply(Reply reply);
    const std::filesystem::path& path() const;
    std::size_t connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvrin::test
