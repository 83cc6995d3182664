/*
 * Holds the steps common to the actions, from entry to audited outcome. enter_frame checks the id,
 * claims the busy flag and returns a Frame that keeps the claim for as long as it lives. The
 * action then builds a ConsentRequest, awaits confirm_local_action and ends with approved, denied
 * or failed. These outcomes and the refusals at entry all pass through audit_local_action, which
 * writes the log line.
 */
#include "local_actions/frame.hpp"

#include "core/log.hpp"
#include "core/text/text.hpp"

#include <fmt/format.h>

namespace halvrin::local_actions {

Result<std::string> check_request_id(std::string_view id) {
    // The length is in bytes, which equals characters here because the loop admits ASCII only.
    bool ok = !id.empty() && id.size() <= 64;
    for (char c : id) {
        // Explicit ranges instead of isalnum keep the answer independent of the locale.
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (!ok) return fail(std::string(kBadRequestId));
    return std::string(id);
}

// Each call logs once, so an outcome that already exists must be passed on, not audited again.
LocalActionOutcome audit_local_action(Action action, std::string_view request_id, OutcomeStatus status,
                                      std::optional<std::string> detail) {
    LocalActionOutcome o;
    // Ids that passed check_request_id are never longer than 64; the cut matters for callers that
    // pass an unchecked one.
    o.request_id = text::truncate_chars(request_id, 64);
    o.tool = std::string(tool_name(action));
    o.status = status;
    o.detail = std::move(detail);
    log::info(kLogTarget, "local-actions: {} {} request={}", o.tool, status_text(status), o.request_id);
    return o;
}

LocalActionOutcome audit_local_failure(Action action, std::string_view request_id, std::string_view detail) {
    return audit_local_action(action, request_id, OutcomeStatus::failed, std::string(detail));
}

Result<SlotHold, LocalActionOutcome> acquire_local_action_slot(LocalActionsState& state, Action action,
                                                                std::string_view request_id) {
    // Tested before the flag is touched, so a disabled executor never occupies the slot.
    if (!state.enabled) return fail(audit_local_failure(action, request_id, "disabled"));
    // exchange reads and sets in one atomic step: of two simultaneous callers only one sees false.
    // The loser returns without a SlotHold, so nothing clears the winner's flag.
    if (state.busy.exchange(true)) return fail(audit_local_failure(action, request_id, "busy"));
    // Moving the hold empties its source, so the flag is cleared once, when the last owner is
    // destroyed.
    return SlotHold(state);
}

LocalActionOutcome Frame::approved(std::optional<std::string> detail) const {
    return audit_local_action(action_, request_id_, OutcomeStatus::approved, std::move(detail));
}

LocalActionOutcome Frame::denied() const {
    return audit_local_action(action_, request_id_, OutcomeStatus::denied, std::nullopt);
}

LocalActionOutcome Frame::failed(std::string_view detail) const {
    return audit_local_failure(action_, request_id_, detail);
}

Result<Frame, LocalActionOutcome> enter_frame(LocalActionsState& state, Action action, std::string_view request_id) {
    auto id = check_request_id(request_id);
    // The refused id is replaced by "-", so unchecked text reaches neither the log nor the
    // outcome.
    if (!id) return fail(audit_local_failure(action, "-", kBadRequestId));
    auto slot = acquire_local_action_slot(state, action, *id);
    // This refusal was already audited while taking the slot and is handed on unchanged.
    if (!slot) return fail(std::move(slot).error());
    return Frame(action, std::move(id).value(), std::move(slot).value());
}

namespace {

// Each template has exactly one "{}" for the subject; a new one must keep to that, since
// consent_text formats it with a single argument.
std::string_view body_template(Action action, bool english) {
    switch (action) {
        case Action::open_url:
            return english ? "The Orvenel wants to open this address in your default browser:\n\n{}"
                           : "Der Orvenel möchte diese Adresse in Ihrem Standard-Browser öffnen:\n\n{}";
        case Action::save_text_file:
            return english ? "The Orvenel wants to save a file on this computer:\n\n{}\n\nIn the next step you "
                             "choose where it is saved."
                           : "Der Orvenel möchte eine Datei auf diesem Rechner speichern:\n\n{}\n\nIm nächsten "
                             "Schritt wählen Sie den Speicherort selbst.";
        case Action::open_file:
            return english ? "The Orvenel wants you to pick a file, which is then opened with its default "
                             "program.\n\nAllowed file types: {}"
                           : "Der Orvenel möchte, dass Sie eine Datei auswählen, die dann mit dem "
                             "Standardprogramm geöffnet wird.\n\nErlaubte Dateitypen: {}";
        case Action::reveal_download:
            return english ? "The Orvenel wants to show the Downloads folder that contains this file:\n\n{}\n\n"
                             "The file itself is not opened."
                           : "Der Orvenel möchte den Download-Ordner anzeigen, in dem diese Datei liegt:\n\n{}\n\n"
                             "Die Datei selbst wird nicht geöffnet.";
    }
    return {};
}

}  // namespace

std::string consent_text(Action action, std::string_view subject, std::string_view request_id, bool english) {
    // fmt::runtime is needed because the template is chosen at run time. The subject is an
    // argument, not part of the format, so braces in an address or file name appear literally.
    const std::string body = fmt::format(fmt::runtime(body_template(action, english)), subject);
    if (english) return fmt::format("{}\n\nOnly continue if you just asked the Orvenel for this.\nRequest: {}", body, request_id);
    return fmt::format("{}\n\nNur fortfahren, wenn Sie das gerade im Orvenel angefordert haben.\nAnfrage: {}", body,
                       request_id);
}

ConsentRequest consent_request(Action action, std::string_view subject, std::string_view request_id, bool english) {
    ConsentRequest r;
    r.action = action;
    r.request_id = std::string(request_id);
    r.english = english;
    r.title = english ? "Halvrin Orvenel \u2013 local action" : "Halvrin Orvenel \u2013 lokale Aktion";
    r.message = consent_text(action, subject, request_id, english);
    r.confirm_label = english ? "Run" : "Ausführen";
    r.cancel_label = english ? "Cancel" : "Abbrechen";
    return r;
}

// Parameters are taken by value because a coroutine can outlive the caller's variables while it is
// suspended.
rt::Task<bool> confirm_local_action(std::shared_ptr<Consent> consent, ConsentRequest request) {
    if (!consent) co_return false;
    // The job owns its own reference to the consent and the request, so both last as long as the
    // blocking call does.
    auto job = [consent, request = std::move(request)] { return consent->ask(request); };
    auto answer = co_await run_blocking(std::move(job));
    // An empty answer means that the call threw or was cancelled. Only an explicit approve gives
    // true.
    co_return answer && *answer == ConsentAnswer::approve;
}

}  // namespace halvrin::local_actions
