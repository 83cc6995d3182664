// Values the framework supplies to a command beside its JSON arguments,
// named by type in the command's declaration (dispatcher.hpp) and handed to
// its handler before the arguments:
//
//   AppHandle      the application handle             handler takes AppHandle&
//   Caller         the calling frame, as the engine    handler takes const Caller&
//                  reported it
//   CallingWindow  the calling web view as a window    handler takes const CallingWindow&
//   State<T, N>    the managed object of type T,       handler takes std::shared_ptr<T>
//                  shown in tables as N
//
// A value that cannot be had refuses the call before its arguments are read.
#pragma once

#include "core/result.hpp"
#include "framework/ipc/binding.hpp"
#include "framework/ipc/call.hpp"
#include "framework/ipc/state.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace halvrin::fw {
class AppHandle;
}

namespace halvrin::fw::ipc {

// Where the supplied values come from.
struct Sources {
    AppHandle* app = nullptr;
    const StateStore* state = nullptr;
};

// The window of the web view a call came from, and the call's frame.
struct CallingWindow {
    std::string label;
    Caller caller;
};

// The managed object of type T (StateStore), named N in command tables; T
// may be incomplete.
template <class T, Name N = "state">
struct State {};

// The refusal of a call whose web view is not a window of its own.
inline constexpr std::string_view kNotAWindowText = "current webview is not a WebviewWindow";

template <class S>
struct Supply;

template <>
struct Supply<AppHandle> {
    static constexpr std::string_view name = "app";
    using Value = AppHandle*;
    using Param = AppHandle&;
    static Result<Value> get(const Sources& s, const Caller&, std::string_view) {
        if (!s.app) return fail("the application handle is not set");
        return s.app;
    }
    static Param pass(Value& v) { return *v; }
};

template <>
struct Supply<Caller> {
    static constexpr std::string_view name = "caller";
    using Value = Caller;
    using Param = const Caller&;
    static Result<Value> get(const Sources&, const Caller& c, std::string_view) { return c; }
    static Param pass(Value& v) { return v; }
};

template <>
struct Supply<CallingWindow> {
    static constexpr std::string_view name = "window";
    using Value = CallingWindow;
    using Param = const CallingWindow&;
    static Result<Value> get(const Sources&, const Caller& c, std::string_view) {
        // Every web view of ours sits in a window of its own; a caller without
        // one (a detached or unknown view) cannot stand for a window.
        if (c.window.empty()) return fail(std::string(kNotAWindowText));
        return CallingWindow{c.window, c};
    }
    static Param pass(Value& v) { return v; }
};

template <class T, Name N>
struct Supply<State<T, N>> {
    static constexpr std::string_view name = N.view();
    using Value = std::shared_ptr<T>;
    using Param = std::shared_ptr<T>;
    static Result<Value> get(const Sources& s, const Caller&, std::string_view command) {
        if (!s.state) return fail(StateStore::not_managed_text("state", command));
        return s.state->require<T>("state", command);
    }
    static Param pass(Value& v) { return v; }
};

}  // namespace halvrin::fw::ipc
