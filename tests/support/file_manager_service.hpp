// A stand-in file manager on a D-Bus bus: owns org.freedesktop.FileManager1
// and records every ShowItems, ShowFolders and ShowItemProperties call, or
// answers them with a D-Bus error when told to. It serves the bus from a
// thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvrin::test {

class FileManagerService {
public:
    struct Call {
        std::string method;  // "ShowItems", "ShowFolders", "ShowItemProperties"
        std::vector<std::string> uris;
        std::string startup_id;
    };

    // Connects to the bus at `address` and owns the name; aborts the test
    // program when that fails.
    explicit FileManagerService(const std::string& address);
    ~FileManagerService();
    FileManagerService(const FileManagerService&) = delete;
    FileManagerService& operator=(const FileManagerService&) = delete;

    // From now on every call is answered with this D-Bus error (none: success).
    void refuse_with(std::optional<std::string> error_name);
    std::vector<Call> calls() const;
    // Waits until `n` calls arrived (at most `timeout`).
    bool wait_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Loop;

private:
    friend struct Loop;
    void record(Call call);
    std::optional<std::string> refusal() const;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;
    std::optional<std::string> refuse_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace halvrin::test
