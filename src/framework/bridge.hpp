// The bridge between pages and core. A page calls a command by POSTing its
// JSON arguments to "<app origin>/.ipc/<command>" on the app's own scheme;
// the transport learns the calling web view and the frame's origin from the
// web engine (the request's web view, its Origin and Referer headers, which a
// page cannot forge), never from the body. The reply is a JSON envelope that
// resolves or rejects the page's promise. Events go the other way as a script
// evaluated in the listening web view.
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
// Path prefix of command calls on the app's origin.
inline constexpr std::string_view kIpcPathPrefix = "/.ipc/";

// The page script that defines window.__HALVRIN__ (core.invoke, event.listen,
// event.unlisten). Injected at document start into every frame.
std::string_view api_script();

// "<scheme>://<host>[:<port>]" of an absolute address, scheme and host in
// lower case, default ports dropped; nothing for an address without host.
std::optional<std::string> origin_of(std::string_view url);

// What the engine reports about one request.
struct RequestFacts {
    std::string window;                    // label of the window of the request's web view
    std::string webview;                   // label of the request's web view
    std::optional<std::string> origin;     // the Origin header
    std::optional<std::string> referer;    // the Referer header
    std::string view_uri;                  // address of the web view's main document
};

// The caller of a request. The frame's origin is the Origin header, or the
// origin of the Referer when the engine sent no Origin (same-origin calls);
// without either the caller is unknown and counts as remote with no address.
// `url` is the Referer when it belongs to that origin, else "<origin>/".
Caller caller_from(const RequestFacts& facts);

// Reads a call: `path` is the request path (percent-encoded, beginning with
// kIpcPathPrefix), `query` the query text, `body` the request body.
Result<InvokeRequest> read_call(std::string_view path, std::string_view query, std::string body, Caller caller);

// The reply body for the page: {"ok":…,"value":…}. Invalid UTF-8 in strings
// is replaced, never an error.
std::string encode_reply(bool ok, const nlohmann::json& value);

// The script that hands one event to the listeners `ids` of a page.
std::string event_script(std::string_view event, const nlohmann::json& payload, std::span<const std::uint64_t> ids);

}  // namespace halvrin::fw
