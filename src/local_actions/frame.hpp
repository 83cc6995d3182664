// The frame every action runs in: the request id is checked, the one action
// slot of the process is taken, the action checks its input, the person
// confirms in the consent dialog, the action runs, and its outcome is
// audited with one log line before the slot is freed.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "local_actions/desktop.hpp"
#include "local_actions/policy.hpp"
#include "local_actions/records.hpp"
#include "local_actions/state.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvrin::local_actions {

inline constexpr std::string_view kBadRequestId = "ungueltige Anfrage-ID";

// The id when it is 1 to 64 bytes of ASCII letters, digits, "-" and "_";
// nothing is trimmed. Error: "ungueltige Anfrage-ID".
Result<std::string> check_request_id(std::string_view id);

// Builds the outcome and logs "local-actions: {tool} {status} request={id}"
// at info level (the id cut to 64 characters; the detail is never logged).
LocalActionOutcome audit_local_action(Action action, std::string_view request_id, OutcomeStatus status,
                                      std::optional<std::string> detail);
LocalActionOutcome audit_local_failure(Action action, std::string_view request_id, std::string_view detail);

// The held action slot; freeing it is the last thing an action does.
class SlotHold {
public:
    explicit SlotHold(LocalActionsState& state) : state_(&state) {}
    SlotHold(SlotHold&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    SlotHold& operator=(SlotHold&&) = delete;
    ~SlotHold() {
        if (state_) state_->busy.exchange(false);
    }

private:
    LocalActionsState* state_;
};

// The slot, or the audited refusal: "disabled" when the executor is off,
// "busy" when another action holds it (which it then keeps).
Result<SlotHold, LocalActionOutcome> acquire_local_action_slot(LocalActionsState& state, Action action,
                                                                std::string_view request_id);

// One running action inside its frame: the checked id and the held slot.
class Frame {
public:
    Frame(Action action, std::string request_id, SlotHold slot)
        : action_(action), request_id_(std::move(request_id)), slot_(std::move(slot)) {}

    Action action() const { return action_; }
    const std::string& request_id() const { return request_id_; }

    // Audited outcomes of this action.
    LocalActionOutcome approved(std::optional<std::string> detail) const;
    LocalActionOutcome denied() const;
    LocalActionOutcome failed(std::string_view detail) const;

private:
    Action action_;
    std::string request_id_;
    SlotHold slot_;
};

// Steps one and two of every action: the request id checked, then the slot
// taken. A bad id is refused before the executor's state is looked at.
Result<Frame, LocalActionOutcome> enter_frame(LocalActionsState& state, Action action, std::string_view request_id);

// The dialog message: the action's body with its subject, then the footer
// with the request id, in German or English.
std::string consent_text(Action action, std::string_view subject, std::string_view request_id, bool english);
// The whole dialog: title, message and the two buttons.
ConsentRequest consent_request(Action action, std::string_view subject, std::string_view request_id, bool english);

// Asks the person on the blocking pool. True only for approval; a consent
// that throws counts as not confirmed.
rt::Task<bool> confirm_local_action(std::shared_ptr<Consent> consent, ConsentRequest request);

// Runs a blocking call on the blocking pool; none when it throws or the job
// is cancelled. Name the job before co_await (see the note in runtime.hpp):
//   auto job = [...] { ... };
//   auto out = co_await run_blocking(std::move(job));
template <class F>
auto run_blocking(F f) -> rt::Task<std::optional<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    auto guarded = [f = std::move(f)]() mutable -> std::optional<R> {
        try {
            return f();
        } catch (...) {
            return std::nullopt;
        }
    };
    try {
        co_return co_await rt::spawn_blocking(std::move(guarded));
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace halvrin::local_actions
