// A desktop's tray host in miniature, for tests that read and click a tray
// icon the way a panel does: it owns org.kde.StatusNotifierWatcher on a bus
// connection and records the items that register, served on a thread of its
// own; the functions below read an item's properties and menu and click its
// entries (com.canonical.dbusmenu).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvrin::test {

class TrayHost {
public:
    explicit TrayHost(GDBusConnection* bus);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    struct Item {
        std::string name;  // the item's bus name
        std::string path;  // its object path
    };
    // The last item registered from bus name `sender`, or from anyone when
    // `sender` is empty.
    std::optional<Item> item(const std::string& sender = "") const;

private:
    struct Registration {
        std::string sender, service;
    };
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self);

    GDBusConnection* bus_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    guint object_ = 0;
    guint owner_ = 0;
    mutable std::mutex mu_;
    std::vector<Registration> registered_;
};

// One D-Bus call to the item's process: (object path, interface, method,
// parameters) to its reply, or nullptr after a failure.
using TrayCall = std::function<GVariant*(const std::string& path, const char* iface, const char* method,
                                         GVariant* params)>;
// A plain synchronous call to `name` on `bus`.
TrayCall direct_tray_call(GDBusConnection* bus, std::string name);

// A string property of the item ("" when it has none).
std::string tray_property(const TrayCall& call, const std::string& item_path, const char* name);
// The visible menu entries in order, each with its id: the label, or "-"
// for a separator.
std::vector<std::pair<std::string, int>> tray_menu(const TrayCall& call, const std::string& menu_path);
// Clicks the entry labelled `label`; false when there is none.
bool tray_click(const TrayCall& call, const std::string& menu_path, const std::string& label);

}  // namespace halvrin::test
