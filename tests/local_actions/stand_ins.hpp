// Stand-ins for what the actions need of the desktop: a consent service and
// file dialogs answered by the test, and a desktop that records what it was
// asked to open. Shared by the action tests of this folder.
#pragma once

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "local_actions/commands.hpp"
#include "local_actions/desktop.hpp"
#include "local_actions/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::local_actions::testing {

// Answers each consent request with the next scripted answer (deny when the
// script is empty). `hold()` keeps the next request waiting until
// `release()`, so a test can start a second action meanwhile.
class ScriptedConsent final : public Consent {
public:
    enum class Reply { approve, deny, fail };

    explicit ScriptedConsent(std::deque<Reply> replies = {}) : replies_(std::move(replies)) {}

    ConsentAnswer ask(const ConsentRequest& request) override {
        std::unique_lock lock(mu_);
        asked_.push_back(request);
        cv_.notify_all();
        cv_.wait(lock, [this] { return !held_; });
        Reply r = Reply::deny;
        if (!replies_.empty()) {
            r = replies_.front();
            replies_.pop_front();
        }
        if (r == Reply::fail) throw std::runtime_error("the dialog could not be shown");
        return r == Reply::approve ? ConsentAnswer::approve : ConsentAnswer::deny;
    }

    void push(Reply r) {
        std::lock_guard lock(mu_);
        replies_.push_back(r);
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `n` requests have been asked (at most five seconds).
    bool wait_asked(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return asked_.size() >= n; });
    }
    std::vector<ConsentRequest> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Reply> replies_;
    std::vector<ConsentRequest> asked_;
    bool held_ = false;
};

// File dialogs that answer with what the test set (none: cancelled).
class ScriptedDialogs final : public FileDialogs {
public:
    std::optional<PickedFile> save_answer;
    std::optional<PickedFile> pick_answer;
    bool fail = false;
    std::vector<SaveDialogRequest> saves;
    std::vector<OpenDialogRequest> picks;

    std::optional<PickedFile> save_file(const SaveDialogRequest& request) override {
        saves.push_back(request);
        if (fail) throw std::runtime_error("no dialog");
        return save_answer;
    }
    std::optional<PickedFile> pick_file(const OpenDialogRequest& request) override {
        picks.push_back(request);
        if (fail) throw std::runtime_error("no dialog");
        return pick_answer;
    }
};

// Records every request; fails them when `refuse` is set.
class RecordingDesktop final : public Desktop {
public:
    std::optional<std::string> downloads;
    bool refuse = false;
    std::vector<std::string> addresses, files, folders;

    Status open_address(const std::string& url) override { return record(addresses, url); }
    Status open_file(const std::string& path) override { return record(files, path); }
    Status show_folder(const std::string& path) override { return record(folders, path); }
    std::optional<std::string> downloads_folder() override { return downloads; }

private:
    Status record(std::vector<std::string>& list, const std::string& what) {
        if (refuse) return fail("Permission denied: /secret/path");
        list.push_back(what);
        return {};
    }
};

// One set of stand-ins and an enabled executor.
struct Bench {
    std::shared_ptr<LocalActionsState> state =
        std::make_shared<LocalActionsState>(true, std::vector<std::string>{"docs.example.net"});
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();

    ActionDeps deps() const { return {consent, dialogs, desktop}; }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::Runtime::global().block_on(std::move(task));
    }
};

// Captures the audit lines of the executor while it lives.
class AuditLines {
public:
    AuditLines() { log::configure("halvrin_desktop_lib::local_actions=info", "never"); }
    // The audit lines written so far, each "local-actions: …".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = cap_.text();
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            const auto at = line.find("] local-actions: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 2));
            start = end + 1;
        }
        return out;
    }

private:
    log::Capture cap_;
};

inline std::string outcome_text(const LocalActionOutcome& o) { return serialize_outcome(o); }

}  // namespace halvrin::local_actions::testing
