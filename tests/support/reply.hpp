// Collects the one answer a page call gets, from any thread, and notices a
// second one.
#pragma once

#include "framework/ipc/call.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace halvrin::test {

// Copies of a Reply share one State through the pointer, and its mutex guards every field.
struct Reply {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int answers = 0;
        bool ok = false;
        nlohmann::json value;
        std::string text;  // the answer as the page gets it
    };
    std::shared_ptr<State> s = std::make_shared<State>();

    fw::Responder responder() const {
        // The callback holds its own reference, so an answer that comes after the Reply is gone
        // still has a State to write to.
        auto st = s;
        return fw::Responder([st](bool ok, fw::JsonText v) {
            std::lock_guard lock(st->mu);
            // Counted rather than flagged, so a second answer shows; it also overwrites the first
            // one's content.
            st->answers++;
            st->ok = ok;
            // Read before take(), which moves the text out of `v`.
            st->value = v.value();
            st->text = std::move(v).take();
            st->cv.notify_all();
        });
    }
    bool wait() const {
        std::unique_lock lock(s->mu);
        // False after 60 seconds without an answer; an answer given before the wait returns at
        // once.
        return s->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s->answers > 0; });
    }
    int answers() const {
        std::lock_guard lock(s->mu);
        return s->answers;
    }
    std::pair<bool, nlohmann::json> get() const {
        std::lock_guard lock(s->mu);
        return {s->ok, s->value};
    }
    std::string text() const {
        std::lock_guard lock(s->mu);
        return s->text;
    }
};

inline fw::InvokeRequest request(std::string name, nlohmann::json args, fw::Caller caller) {
    fw::InvokeRequest r;
    r.command = std::move(name);
    r.args = std::move(args);
    r.caller = std::move(caller);
    return r;
}

}  // namespace halvrin::test
