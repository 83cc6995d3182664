// A stand-in for the desktop's notification service in tests: it owns
// org.freedesktop.Notifications on a bus and records the summary and body of
// every notification it is asked to show and the ids it is asked to close,
// served on a thread of its own; it leaves the bus when it goes away.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvrin::test {

class NotificationService {
public:
    // On the bus at `address`; the session bus when it is empty.
    explicit NotificationService(std::string address = "");
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    struct Shown {
        std::string summary;
        std::string body;
        bool operator==(const Shown&) const = default;
    };
    // Every notification shown so far, in order; each got its position
    // (from 1) as its id.
    std::vector<Shown> shown() const;
    // The ids of every notification closed so far, in order.
    std::vector<std::uint32_t> closed() const;

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self);
    void serve(std::promise<void>& ready);

    std::string address_;
    mutable std::mutex mu_;
    std::vector<Shown> shown_;
    std::vector<std::uint32_t> closed_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace halvrin::test
