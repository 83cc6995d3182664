// What the framework knows about one call from a page, and how it answers.
#pragma once

#include "framework/ipc/json_text.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvrin::fw {

// The web view a call came from. Filled by the transport from what the web
// engine reports, never from anything the page sends.
struct Caller {
    std::string window;   // label of the window holding the web view
    std::string webview;  // label of the web view
    std::string url;      // address of the calling frame's document
    bool local = false;   // the frame's document is served from the app's own scheme
    bool main_frame = true;
};

// The one-shot answer to a call: exactly one of resolve/reject takes effect;
// later calls are ignored. Safe to call from any thread. The value goes to
// the page as its text stands (json_text.hpp); a refusal is a JSON string,
// the error text.
class Responder {
public:
    using Sink = std::function<void(bool ok, JsonText value)>;
    explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
    void resolve(JsonText value) const { finish(true, std::move(value)); }
    void reject(JsonText value) const { finish(false, std::move(value)); }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        // A call must never stay unanswered: a responder dropped without an
        // answer rejects the call.
        ~State() {
            if (!done.test_and_set() && sink) sink(false, "the command ended without an answer");
        }
        Sink sink;
        std::atomic_flag done = ATOMIC_FLAG_INIT;
    };
    void finish(bool ok, JsonText value) const {
        if (state_->done.test_and_set()) return;
        state_->sink(ok, std::move(value));
    }
    std::shared_ptr<State> state_;
};

struct InvokeRequest {
    std::string command;   // bare name, or "plugin:<name>|<command>"
    nlohmann::json args;   // one JSON object (the page's argument payload)
    Caller caller;
    // Set instead of `args` when the page passed bytes (an ArrayBuffer or a
    // typed array) as its payload.
    std::optional<std::string> raw;
};

// The application's handler of bare command names. Returns false when the
// name is not one of its commands; it then leaves the request and responder
// alone and the framework answers "Command {} not found". When it returns
// true it has answered or will answer through the responder; it may move
// from the request.
using CommandHandler = std::function<bool(InvokeRequest& request, const Responder& responder)>;

}  // namespace halvrin::fw
