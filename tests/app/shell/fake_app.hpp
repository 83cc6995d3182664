// An application handle that keeps windows and events in memory, for the
// shell's tests without a display.
#pragma once

#include "app/shell/desktop.hpp"
#include "framework/app_handle.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace halvrin::app::shell::test {

struct FakeWindow {
    fw::WindowSpec spec;
    std::optional<std::string> script;
    std::string url;  // where its page is now
    bool visible = true;
    bool minimized = false;
    int focused = 0;
};

struct FakeApp final : fw::AppHandle, Desktop {
    std::map<std::string, FakeWindow, std::less<>> windows;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> closed;
    int created = 0;
    std::optional<int> exit_code;
    std::string fail_create;  // non-empty: create_window fails with it
    fw::StateStore store;

    // Close requests go through the window-event handler, as in the program.
    std::function<void(fw::AppHandle&, fw::WindowEvent&)> on_event;

    void emit(std::string_view event, const nlohmann::json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view event, const nlohmann::json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    Status create_window(const fw::WindowSpec& spec) override { return create_window(spec, std::nullopt); }
    Status create_window(const fw::WindowSpec& spec, const std::optional<std::string>& script) override {
        if (!fail_create.empty()) return fail(fail_create);
        if (windows.contains(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
        ++created;
        windows[spec.label] = FakeWindow{spec, script, spec.url, spec.visible, false, 0};
        return {};
    }
    bool has_window(std::string_view label) const override { return windows.contains(label); }
    Status show_window(std::string_view label) override { return with(label, [](FakeWindow& w) { w.visible = true; }); }
    Status hide_window(std::string_view label) override { return with(label, [](FakeWindow& w) { w.visible = false; }); }
    Status focus_window(std::string_view label) override { return with(label, [](FakeWindow& w) { ++w.focused; }); }
    Status close_window(std::string_view label) override {
        auto it = windows.find(label);
        if (it == windows.end()) return fail("window not found");
        fw::WindowEvent ev{fw::WindowEvent::Kind::close_requested, std::string(label)};
        if (on_event) on_event(*this, ev);
        if (ev.prevent_close) return {};
        windows.erase(it);
        closed.emplace_back(label);
        fw::WindowEvent gone{fw::WindowEvent::Kind::destroyed, std::string(label)};
        if (on_event) on_event(*this, gone);
        return {};
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& [label, w] : windows) out.push_back(label);
        return out;
    }
    fw::StateStore& state() override { return store; }
    void exit(int code) override { exit_code = code; }

    Status unminimize_window(std::string_view label) override {
        return with(label, [](FakeWindow& w) { w.minimized = false; });
    }
    Status navigate_window(std::string_view label, std::string_view url) override {
        return with(label, [&](FakeWindow& w) { w.url = std::string(url); });
    }

    template <class F>
    Status with(std::string_view label, F f) {
        auto it = windows.find(label);
        if (it == windows.end()) return fail("window not found");
        f(it->second);
        return {};
    }

    // Registers this fake as the application's Desktop (without owning it).
    void as_desktop() { store.manage<Desktop>(std::shared_ptr<Desktop>(this, [](Desktop*) {})); }
};

}  // namespace halvrin::app::shell::test
