/*
 * Saves text from the page to a file the person picks in a save dialog. The coroutine checks
 * format, name and content, asks for consent, shows the dialog and writes, and ends with a failed
 * or denied outcome at the first step that does not pass. The checks come first, so nobody is
 * asked to consent to arguments that are refused anyway.
 */
#include "local_actions/commands.hpp"
#include "local_actions/config.hpp"
#include "local_actions/files.hpp"

#include <sys/stat.h>

namespace halvrin::local_actions {

// The arguments are taken by value because the coroutine outlives its first suspension; references
// could dangle across a co_await.
rt::Task<LocalActionOutcome> save_text_file(SaveTextFileArgs args, std::shared_ptr<LocalActionsState> state,
                                            ActionDeps deps) {
    auto entered = enter_frame(*state, Action::save_text_file, args.request_id);
    if (!entered) co_return std::move(entered).error();
    const Frame frame(std::move(entered).value());

    const bool english = is_english(args.lang);
    // Parsed before the name, since the name's extension depends on it.
    auto format = parse_text_format(args.format);
    if (!format) co_return frame.failed(format.error());
    auto name = file_name_with_extension(args.file_name, *format);
    if (!name) co_return frame.failed(name.error());
    if (auto content = check_content(args.content); !content) co_return frame.failed(content.error());
    const std::string description = describe_save_file(*name, *format, args.content.size(), english);

    auto consent = consent_request(Action::save_text_file, description, frame.request_id(), english);
    if (!co_await confirm_local_action(deps.consent, std::move(consent))) co_return frame.denied();

    SaveDialogRequest request;
    request.filter = {std::string(format_label(*format, english)), {std::string(format_extension(*format))}};
    request.proposed_name = *name;
    if (deps.desktop) {
        try {
            request.start_folder = deps.desktop->downloads_folder();
        } catch (...) {
            // Without a known Downloads folder the dialog opens where it likes.
        }
    }
    // Captures copies, so the job does not refer to the coroutine's locals.
    auto job = [dialogs = deps.dialogs, request]() -> std::optional<PickedFile> {
        if (!dialogs) return std::nullopt;
        return dialogs->save_file(request);
    };
    auto picked = co_await run_blocking(std::move(job));
    // Two layers: the outer is empty when the job gave no result, the inner when nothing was
    // picked or there is no dialog provider. Both answer as denied.
    if (!picked || !*picked) co_return frame.denied();

    auto chosen = local_path_of(**picked);
    if (!chosen) co_return frame.failed(chosen.error());
    const std::string target = ensure_extension(*chosen, *format);
    // The person saw and picked the chosen name; a file under the name with
    // the extension added is one they did not see, so it is never replaced.
    const bool appended = target != *chosen;
    struct stat st {};
    // Gives an existing file its own message. The create_new mode below covers a file that appears
    // between this check and the write.
    if (appended && ::stat(target.c_str(), &st) == 0) co_return frame.failed("target exists");
    if (!write_regular_file(target, args.content, appended ? WriteMode::create_new : WriteMode::replace)) {
        co_return frame.failed("write failed");
    }
    co_return frame.approved(file_name_lossy(target));
}

}  // namespace halvrin::local_actions
