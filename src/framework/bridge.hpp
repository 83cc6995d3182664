// The bridge between pages and core. A page calls a command through
// window.__HALVRIN__; the web-process half of the bridge (a WebKit module,
// src/framework/gtk/extension) hands the call to the core as a message
// together with what the engine knows of the calling frame: its address,
// whether it is the main frame, and its security origin. The core takes the
// caller from those facts and from the web view the message arrived on,
// never from anything the page passes. The reply resolves or rejects the
// page's promise with JSON. Events go the other way as a script evaluated in
// the listening web view.
#pragma once

#include "core/result.hpp"
#include "framework/ipc.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvrin::fw {

// The app's own scheme and origin; pages are "halvrin://localhost/...".
inline constexpr std::string_view kAppScheme = "halvrin";
inline constexpr std::string_view kAppOrigin = "halvrin://localhost";
// Names of the messages between the two halves of the bridge.
inline constexpr std::string_view kInvokeMessage = "halvrin-invoke";
inline constexpr std::string_view kReplyMessage = "halvrin-reply";

// The page script that defines window.__HALVRIN__ (core.invoke, event.listen,
// event.unlisten). Injected at document start into every frame.
std::string_view api_script();

// "<scheme>://<host>[:<port>]" of an absolute address, scheme and host in
// lower case, default ports dropped; nothing for an address without host.
std::optional<std::string> origin_of(std::string_view url);

// What the engine reports about one call.
struct RequestFacts {
    std::string window;                   // label of the window of the web view
    std::string webview;                  // label of the web view
    std::optional<std::string> origin;    // the calling frame's security origin ("null": opaque)
    std::optional<std::string> frame_url; // the calling frame's address
    std::string view_uri;                 // address of the web view's main document
    std::optional<bool> main_frame;       // whether the caller is the main frame
};

// The caller of a call. Without a known origin (none, or an opaque one such
// as a sandboxed frame's) the caller counts as remote with no address. `url`
// is the frame's address when it belongs to that origin, else "<origin>/".
Caller caller_from(const RequestFacts& facts);

// Reads a call: the command name, the body the page sent (JSON text, or the
// Base64 of its bytes when `bytes`).
Result<InvokeRequest> read_call(std::string command, std::string_view body, bool bytes, Caller caller);

// The reply text for the page: the value as JSON. Invalid UTF-8 in strings
// is replaced, never an error.
std::string encode_value(const nlohmann::json& value);

// The script that hands one event to the listeners `ids` of a page.
std::string event_script(std::string_view event, const nlohmann::json& payload, std::span<const std::uint64_t> ids);

}  // namespace halvrin::fw
