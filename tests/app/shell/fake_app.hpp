// An application handle that keeps windows, the tray and events in memory,
// for the shell's and the commands' tests without a display.
#pragma once

#include "framework/app_handle.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace halvrin::app::shell::test {

// Keeps in memory what a real application handle would show on a display, in public fields that
// tests read and set directly. Window operations first pass through op(), which logs the name and
// may fail it, and only then look up the window, so a failed operation is still in the log.
// Closing also reports to on_event, once before the window is removed and once after. Queries for
// labels, events and the tray are not logged.
struct FakeWindow {
    fw::WindowSpec spec;
    std::optional<std::string> script;  // the window's own start script
    std::string url;                    // where its page is now
    bool visible = true;
    bool minimized = false;
    int focused = 0;
};

// A tray that records what it was given; `fail_title` makes set_title fail.
struct FakeTray final : fw::TrayIcon {
    fw::TraySpec spec;
    // Kept so that a test can call it as if a menu item had been chosen.
    fw::TrayMenuHandler on_item;
    fw::Image image;
    std::string title;
    // Item texts by id. The transparent comparison allows lookups with a string_view.
    std::map<std::string, std::string, std::less<>> items;
    std::string fail_title;

    Status set_image(const fw::Image& i) override {
        image = i;
        return {};
    }
    Status set_title(std::string_view t) override {
        // On failure the previous title stays in place.
        if (!fail_title.empty()) return fail(fail_title);
        title = std::string(t);
        return {};
    }
    Status set_item_text(std::string_view item, std::string_view text) override {
        // An unknown id is an error and adds no entry, so a misspelt id shows up in the test.
        auto it = items.find(item);
        if (it == items.end()) return fail("tray item not found: " + std::string(item));
        it->second = std::string(text);
        return {};
    }
};

struct FakeApp final : fw::AppHandle {
    std::map<std::string, FakeWindow, std::less<>> windows;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> event_texts;  // the payloads as the pages get them
    std::vector<std::string> closed;
    // Counts successful creations only.
    int created = 0;
    // Empty until exit() is called, which separates "not called" from code 0.
    std::optional<int> exit_code;
    std::string fail_create;  // non-empty: create_window fails with it
    // The window operations in order ("create", "show", "unminimize",
    // "focus", "close", "url"), and one of them to fail with "window error: …".
    std::vector<std::string> ops;
    // Stays in force until changed, so every later operation of that name fails too. Unlike
    // fail_create, it cannot carry its own text.
    std::string fail_op;
    std::shared_ptr<FakeTray> tray;
    fw::StateStore store;

    // Close requests go through the window-event handler, as in the program.
    std::function<void(fw::AppHandle&, fw::WindowEvent&)> on_event;

    void emit(std::string_view event, fw::JsonText payload) override {
        // The value must be read first, because take() on the next line moves the text out of the
        // payload.
        events.emplace_back(std::string(event), payload.value());
        event_texts.push_back(std::move(payload).take());
    }
    // The target window's label is not recorded, so the events list cannot tell this call from
    // emit().
    void emit_to(std::string_view, std::string_view event, fw::JsonText payload) override {
        events.emplace_back(std::string(event), payload.value());
        event_texts.push_back(std::move(payload).take());
    }
    Status create_window(const fw::WindowSpec& spec) override {
        // The checks come before any change: a failed creation is logged but leaves the map and
        // the counter as they were.
        if (auto s = op("create"); !s) return s;
        if (!fail_create.empty()) return fail(fail_create);
        if (windows.contains(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
        ++created;
        // The values follow the order of FakeWindow's members: specification, script, address,
        // visible, minimized, focus count.
        windows[spec.label] = FakeWindow{spec, spec.init_script, spec.url, spec.visible, false, 0};
        return {};
    }
    bool has_window(std::string_view label) const override { return windows.contains(label); }
    Status show_window(std::string_view label) override {
        return with(label, "show", [](FakeWindow& w) { w.visible = true; });
    }
    Status hide_window(std::string_view label) override {
        return with(label, "hide", [](FakeWindow& w) { w.visible = false; });
    }
    Status focus_window(std::string_view label) override {
        return with(label, "focus", [](FakeWindow& w) { ++w.focused; });
    }
    Status close_window(std::string_view label) override {
        if (auto s = op("close"); !s) return s;
        auto it = windows.find(label);
        if (it == windows.end()) return fail("window not found");
        fw::WindowEvent ev{fw::WindowEvent::Kind::close_requested, std::string(label)};
        // The handler may hide or add windows while the iterator is held, because inserting into a
        // std::map keeps iterators valid.
        if (on_event) on_event(*this, ev);
        // A prevented close is still a success. The window stays, and neither the closed list nor
        // a destroyed event mentions it.
        if (ev.prevent_close) return {};
        // Removed before the destroyed event, so that a handler asking has_window() gets false.
        windows.erase(it);
        closed.emplace_back(label);
        fw::WindowEvent gone{fw::WindowEvent::Kind::destroyed, std::string(label)};
        if (on_event) on_event(*this, gone);
        return {};
    }
    Status unminimize_window(std::string_view label) override {
        return with(label, "unminimize", [](FakeWindow& w) { w.minimized = false; });
    }
    Status navigate_window(std::string_view label, std::string_view url) override {
        return with(label, "navigate", [&](FakeWindow& w) { w.url = std::string(url); });
    }
    Result<std::string> window_url(std::string_view label) override {
        // Failing "url" stands for a window whose address cannot be read; the status is turned
        // into an error of the other result type.
        if (auto s = op("url"); !s) return fail(s.error());
        auto it = windows.find(label);
        if (it == windows.end()) return fail("window not found");
        return it->second.url;
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        // The labels come out sorted, as the map is ordered, and not in order of creation.
        for (const auto& [label, w] : windows) out.push_back(label);
        return out;
    }
    Result<std::shared_ptr<fw::TrayIcon>> create_tray(const fw::TraySpec& spec, fw::TrayMenuHandler on_item) override {
        tray = std::make_shared<FakeTray>();
        tray->spec = spec;
        tray->on_item = std::move(on_item);
        tray->image = spec.icon;
        tray->title = spec.title;
        // Entries without an id are left out, since set_item_text has no name to reach them by.
        for (const auto& item : spec.menu) {
            if (!item.id.empty()) tray->items[item.id] = item.text;
        }
        // The handle keeps its own share, so a test can still inspect the tray after the caller
        // has dropped it.
        return std::shared_ptr<fw::TrayIcon>(tray);
    }
    fw::StateStore& state() override { return store; }
    // Only records the code and returns, so the code after a call to exit() keeps running in
    // tests.
    void exit(int code) override { exit_code = code; }

    // Logs first, then fails on a match: with fail_op "show", op("show") adds "show" and returns
    // "window error: show". An empty fail_op matches none of the operation names.
    Status op(std::string name) {
        ops.push_back(name);
        if (name == fail_op) return fail("window error: " + name);
        return {};
    }

    // Shared path for operations that change one existing window: log, look up, then apply f. f
    // runs only when both earlier steps succeed.
    template <class F>
    Status with(std::string_view label, std::string name, F f) {
        if (auto s = op(std::move(name)); !s) return s;
        auto it = windows.find(label);
        if (it == windows.end()) return fail("window not found");
        f(it->second);
        return {};
    }
};

}  // namespace halvrin::app::shell::test
