// The bridge between pages and core. A page calls a command through
// window.__HALVRIN__; the web-process half of the bridge (a WebKit module,
// src/framework/gtk/extension) hands the call to the core as a message
// together with what the engine knows of the calling frame at the moment of
// the call: its address, whether it is the main frame, its security origin
// and the origins of the frames above it. The core takes the caller from
// those facts and from the web view the message arrived on, never from
// anything the page passes. The reply resolves or rejects the
// page's promise with JSON. Events go the other way as a script evaluated in
// the listening web view.
#pragma once

#include "core/result.hpp"
#include "framework/ipc/call.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    std::vector<std::string> ancestors;   // origins of the frames above the caller, nearest first
};

// The caller of a call. Without a known origin (none, or an opaque one such
// as a sandboxed frame's) the caller counts as remote with no address. `url`
// is the frame's address when it belongs to that origin, else "<origin>/".
// The caller is local only when its frame and every frame above it show app
// pages: an app page inside another origin's frame speaks for that origin's
// page as much as for the app.
Caller caller_from(const RequestFacts& facts);

// A string a page passed (the command name or the payload), as the web
// process carries it: its UTF-8 form, or, when the string holds what UTF-8
// cannot carry whole (NUL is cut by C strings, an unpaired surrogate has no
// UTF-8 form), its UTF-16 code units exactly as the page had them.
struct PageText {
    PageText() = default;
    PageText(std::string text) : utf8(std::move(text)) {}   // NOLINT: a plain text converts
    PageText(const char* text) : utf8(text) {}               // NOLINT
    static PageText from_units(std::u16string units);

    std::string utf8;
    std::u16string units;  // used instead of `utf8` when not empty
};

// The text of a page string when it is well-formed and holds no NUL.
std::optional<std::string> clean_text(const PageText& text);
// The string for messages: its text, with every NUL and unpaired surrogate
// written as "\u" and four lower-case hex digits.
std::string shown_text(const PageText& text);

// Reads a call: the command name, the body the page sent (JSON text, or the
// Base64 of its bytes when `bytes`). A name that is not clean text is no
// command's name ("Command {} not found", the name as shown_text gives it); a
// body that is not clean text, or JSON that nests deeper than the JSON
// readers' limit, is refused whole before anything reads it.
Result<InvokeRequest> read_call(const PageText& command, const PageText& body, bool bytes, Caller caller);

// The reply text for the page: the value's JSON text as it stands, members
// in its own order. Invalid UTF-8 is replaced, never an error.
std::string encode_value(const JsonText& value);
// The same, taking the text over instead of copying it (an answer can be
// megabytes long).
std::string encode_value(JsonText&& value);

// The script that hands one event to the listeners `ids` of a page; the
// payload goes in as its text stands.
std::string event_script(std::string_view event, const JsonText& payload, std::span<const std::uint64_t> ids);

}  // namespace halvrin::fw
