#include "framework/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace halvrin::fw {

namespace {

// Defines the global API object. The fetch function is taken before any page
// script runs. Arguments travel as text/plain so that a call from a remote
// page is a simple cross-origin request (no preflight); the engine adds the
// Origin header, which the core trusts instead of anything in the body.
constexpr std::string_view kApiScript = R"JS((function () {
  'use strict';
  if (window.__HALVRIN__) return;
  var post = window.fetch.bind(window);
  var endpoint = 'halvrin://localhost/.ipc/';
  var listeners = new Map();
  var nextId = 1;

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  async function invoke(cmd, args) {
    var bytes = isBytes(args);
    var body = bytes ? args : JSON.stringify(args === undefined || args === null ? {} : args);
    var response = await post(endpoint + encodeURIComponent(String(cmd)) + (bytes ? '?payload=bytes' : ''), {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'text/plain' },
      body: body
    });
    var reply = await response.json();
    if (reply.ok) return reply.value;
    throw reply.value;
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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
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
    if (facts.origin && !facts.origin->empty() && *facts.origin != "null") {
        origin = origin_of(*facts.origin);
    } else if (facts.referer) {
        origin = origin_of(*facts.referer);
    }
    if (!origin) {
        c.url.clear();
        c.local = false;
        c.main_frame = false;
        return c;
    }
    if (facts.referer && origin_of(*facts.referer) == origin) {
        c.url = *facts.referer;
    } else {
        c.url = *origin + "/";
    }
    c.local = *origin == kAppOrigin;
    c.main_frame = origin_of(facts.view_uri) == origin;
    return c;
}

Result<InvokeRequest> read_call(std::string_view path, std::string_view query, std::string body, Caller caller) {
    if (!path.starts_with(kIpcPathPrefix)) return fail("not a command call");
    InvokeRequest req;
    req.command = percent_decode(path.substr(kIpcPathPrefix.size()));
    if (req.command.empty()) return fail("empty command name");
    req.caller = std::move(caller);
    if (query == "payload=bytes") {
        req.args = nlohmann::json::object();
        req.raw = std::move(body);
        return req;
    }
    if (body.empty()) {
        req.args = nlohmann::json::object();
        return req;
    }
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return fail(fmt::format("invalid args for command `{}`: the payload is not JSON", req.command));
    }
    req.args = std::move(parsed);
    return req;
}

std::string encode_reply(bool ok, const nlohmann::json& value) {
    nlohmann::json env = {{"ok", ok}, {"value", value}};
    return dump(env);
}

std::string event_script(std::string_view event, const nlohmann::json& payload, std::span<const std::uint64_t> ids) {
    nlohmann::json msg = {{"event", std::string(event)}, {"payload", payload},
                          {"ids", std::vector<std::uint64_t>(ids.begin(), ids.end())}};
    return fmt::format("window.__HALVRIN_EVENT__ && window.__HALVRIN_EVENT__({});", dump(msg));
}

}  // namespace halvrin::fw
