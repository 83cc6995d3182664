/*
 * Carries calls from page script to the core and events back. The injected script turns
 * core.invoke into a posted command name, a text body and a bytes flag; read_call turns those,
 * with the Caller that caller_from derives from the engine's facts, into an InvokeRequest.
 * encode_value prepares the JSON with which the script settles the promise. event_script goes the
 * other way, calling the script's deliver function with listener ids that the page itself handed
 * out.
 */
#include "framework/bridge.hpp"

#include "core/crypto/base64.hpp"
#include "core/json/nesting.hpp"
#include "core/json/write.hpp"
#include "core/text/text.hpp"
#include "framework/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace halvrin::fw {

namespace {

// Defines the global API object over the native function the web-process
// half of the bridge puts into every frame before any page script runs; the
// function is taken and removed from the global object at once.
constexpr std::string_view kApiScript = R"JS((function () {
  'use strict';
  if (window.__HALVRIN__) return;
  var post = window.__HALVRIN_POST__;
  if (typeof post !== 'function') return;
  try { delete window.__HALVRIN_POST__; } catch (e) {}
  var listeners = new Map();
  var nextId = 1;

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  function base64(v) {
    var u8 = v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var bytes = isBytes(args);
      var body = bytes ? base64(args) : JSON.stringify(args === undefined || args === null ? {} : args);
      post(String(cmd), String(body), bytes, function (ok, text) {
        var value;
        try { value = JSON.parse(text); } catch (e) { value = text; }
        if (ok) resolve(value); else reject(value);
      });
    });
  }

  async function unlisten(event, id) {
    listeners.delete(id);
    await invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen: handler must be a function';
    var id = nextId++;
    listeners.set(id, { event: event, handler: handler });
    try {
      await invoke('plugin:event|listen', { event: event, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    var stop = function () { return unlisten(event, id); };
    stop.id = id;
    return stop;
  }

  function deliver(message) {
    for (var i = 0; i < message.ids.length; i++) {
      var entry = listeners.get(message.ids[i]);
      if (!entry || entry.event !== message.event) continue;
      try {
        entry.handler({ event: message.event, id: message.ids[i], payload: message.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  var api = {};
  Object.defineProperty(api, 'core', { value: Object.freeze({ invoke: invoke }), enumerable: true });
  Object.defineProperty(api, 'event', { value: Object.freeze({ listen: listen, unlisten: unlisten }), enumerable: true });
  Object.defineProperty(window, '__HALVRIN__', { value: api, enumerable: true });
  Object.defineProperty(window, '__HALVRIN_EVENT__', { value: deliver });
})();
)JS";

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast is needed because tolower is undefined for the negative values a plain char can
    // hold.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The script does nothing in a frame where window.__HALVRIN__ already exists. Its listen stores
// the handler before sending the command, so an event that arrives ahead of the reply still finds
// it; a rejected command removes it again.
std::string_view api_script() { return kApiScript; }

std::optional<std::string> origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string scheme = lower(url.substr(0, sep));
    auto rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string host = lower(authority);
    // Dropping the default port makes both spellings of an origin compare equal: under https,
    // "Host:443" and "host" both end as "host". Port 80 under https stays.
    if ((scheme == "https" && host.ends_with(":443")) || (scheme == "http" && host.ends_with(":80"))) {
        host.erase(host.rfind(':'));
    }
    return scheme + "://" + host;
}

Caller caller_from(const RequestFacts& facts) {
    Caller c;
    c.window = facts.window;
    c.webview = facts.webview;
    std::optional<std::string> origin;
    if (facts.origin && !facts.origin->empty() && *facts.origin != "null") origin = origin_of(*facts.origin);
    if (!origin) {
        c.url.clear();
        c.local = false;
        c.main_frame = facts.main_frame.value_or(false);
        return c;
    }
    // `origin` holds a value here, so a frame address that has no origin of its own cannot compare
    // equal and falls to the else branch.
    if (facts.frame_url && origin_of(*facts.frame_url) == origin) {
        c.url = *facts.frame_url;
    } else {
        c.url = *origin + "/";
    }
    // When the engine does not say, the caller is taken for the main frame if the web view's
    // document has the same origin. A subframe of that origin passes this guess too, but its
    // ancestors then make `placed` false and it counts as remote.
    c.main_frame = facts.main_frame.value_or(origin_of(facts.view_uri) == origin);
    // A frame below the main frame has ancestors; one that reports none has
    // been taken out of its page, and nothing tells whose page that was.
    const bool placed = c.main_frame == facts.ancestors.empty();
    // True for an empty list, so a main frame is judged by its own origin alone. An ancestor
    // without a readable origin, such as "null", makes it false.
    const bool app_ancestors = std::all_of(facts.ancestors.begin(), facts.ancestors.end(),
                                           [](const std::string& a) { return origin_of(a) == kAppOrigin; });
    c.local = *origin == kAppOrigin && placed && app_ancestors;
    return c;
}

// With empty `units` the result reads as an empty string, since the readers then turn to `utf8`,
// which is empty as well.
PageText PageText::from_units(std::u16string units) {
    PageText t;
    t.units = std::move(units);
    return t;
}

namespace {

// The text of UTF-16 code units; `clean` tells whether it is well-formed and
// free of NUL. Otherwise NUL and unpaired surrogates are written as "\uxxxx".
std::string from_units(std::u16string_view units, bool& clean) {
    clean = true;
    std::string out;
    out.reserve(units.size());
    auto escaped = [&](char16_t u) {
        clean = false;
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(u));
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u == 0) {
            escaped(u);
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            // A pair carries ten bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The second unit is then skipped, or it would be escaped as unpaired.
            text::append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            escaped(u);
        } else {
            text::append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> clean_text(const PageText& t) {
    if (t.units.empty()) {
        if (t.utf8.find('\0') != std::string::npos || !text::is_valid_utf8(t.utf8)) return std::nullopt;
        return t.utf8;
    }
    bool clean = false;
    auto out = from_units(t.units, clean);
    if (!clean) return std::nullopt;
    return out;
}

std::string shown_text(const PageText& t) {
    if (t.units.empty()) return text::make_valid_utf8(t.utf8);
    bool clean = false;
    return from_units(t.units, clean);
}

Result<InvokeRequest> read_call(const PageText& command, const PageText& body_text, bool bytes, Caller caller) {
    // The name is settled first because the later error messages quote it.
    auto name = clean_text(command);
    if (!name) return fail(not_found(shown_text(command)));
    if (name->empty()) return fail("empty command name");
    InvokeRequest req;
    req.command = std::move(*name);
    req.caller = std::move(caller);
    // Arguments start as an empty object, which is what a command gets when the body is empty or
    // when the payload went into `raw`.
    req.args = nlohmann::json::object();
    auto body = clean_text(body_text);
    if (!body) {
        return fail(fmt::format(
            "invalid args for command `{}`: the payload holds a NUL character or an unpaired surrogate", req.command));
    }
    if (bytes) {
        auto raw = crypto::base64_decode(*body);
        if (!raw) return fail(fmt::format("invalid args for command `{}`: the bytes payload is not Base64", req.command));
        req.raw = std::move(*raw);
        return req;
    }
    if (body->empty()) return req;
    // Nothing below may recurse over a value nested deeper than the limit.
    if (auto st = json::check_nesting(*body); !st) {
        return fail(fmt::format("invalid args for command `{}`: {}", req.command, st.error()));
    }
    // With exceptions turned off, the parser reports bad text as a discarded value. Any JSON value
    // is accepted, not just an object; a body of "null" makes `args` null.
    auto parsed = nlohmann::json::parse(*body, nullptr, false);
    if (parsed.is_discarded()) {
        return fail(fmt::format("invalid args for command `{}`: the payload is not JSON", req.command));
    }
    req.args = std::move(parsed);
    return req;
}

std::string encode_value(const JsonText& value) {
    // The writers keep their texts well-formed; a reply carried to the web
    // process must be, whatever happened.
    if (text::is_valid_utf8(value.text())) return value.text();
    return text::make_valid_utf8(value.text());
}

std::string encode_value(JsonText&& value) {
    std::string text = std::move(value).take();
    if (text::is_valid_utf8(text)) return text;
    return text::make_valid_utf8(text);
}

std::string event_script(std::string_view event, const JsonText& payload, std::span<const std::uint64_t> ids) {
    // The guard makes the script do nothing in a page where the API script has not defined the
    // function. The opening brace here is closed by the last append below.
    std::string script = "window.__HALVRIN_EVENT__ && window.__HALVRIN_EVENT__({";
    json::ObjectWriter msg(script);
    msg.field("event", std::string(event));
    msg.field("ids", std::vector<std::uint64_t>(ids.begin(), ids.end()));
    // The payload's JSON is appended unquoted, so the page's engine reads it as a literal and
    // deliver receives a ready value. encode_value keeps the script valid UTF-8.
    msg.key("payload") += encode_value(payload);
    script += "});";
    return script;
}

}  // namespace halvrin::fw
