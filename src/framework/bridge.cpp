#include "framework/bridge.hpp"

#include "core/crypto/base64.hpp"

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
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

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
    if (facts.frame_url && origin_of(*facts.frame_url) == origin) {
        c.url = *facts.frame_url;
    } else {
        c.url = *origin + "/";
    }
    c.local = *origin == kAppOrigin;
    c.main_frame = facts.main_frame.value_or(origin_of(facts.view_uri) == origin);
    return c;
}

Result<InvokeRequest> read_call(std::string command, std::string_view body, bool bytes, Caller caller) {
    if (command.empty()) return fail("empty command name");
    InvokeRequest req;
    req.command = std::move(command);
    req.caller = std::move(caller);
    req.args = nlohmann::json::object();
    if (bytes) {
        auto raw = crypto::base64_decode(body);
        if (!raw) return fail(fmt::format("invalid args for command `{}`: the bytes payload is not Base64", req.command));
        req.raw = std::move(*raw);
        return req;
    }
    if (body.empty()) return req;
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return fail(fmt::format("invalid args for command `{}`: the payload is not JSON", req.command));
    }
    req.args = std::move(parsed);
    return req;
}

std::string encode_value(const nlohmann::json& value) { return dump(value); }

std::string event_script(std::string_view event, const nlohmann::json& payload, std::span<const std::uint64_t> ids) {
    nlohmann::json msg = {{"event", std::string(event)}, {"payload", payload},
                          {"ids", std::vector<std::uint64_t>(ids.begin(), ids.end())}};
    return fmt::format("window.__HALVRIN_EVENT__ && window.__HALVRIN_EVENT__({});", dump(msg));
}

}  // namespace halvrin::fw
