#include "local_actions/commands.hpp"
#include "local_actions/config.hpp"
#include "local_actions/files.hpp"

#include <sys/stat.h>

namespace halvrin::local_actions {

rt::Task<LocalActionOutcome> reveal_download(RevealDownloadArgs args, std::shared_ptr<LocalActionsState> state,
                                             ActionDeps deps) {
    auto entered = enter_frame(*state, Action::reveal_download, args.request_id);
    if (!entered) co_return std::move(entered).error();
    const Frame frame(std::move(entered).value());

    // The name holds no separator and is no "." or "..", so it always names
    // an entry directly inside the Downloads folder.
    auto name = check_file_name(args.file_name);
    if (!name) co_return frame.failed(name.error());

    std::optional<std::string> folder;
    if (deps.desktop) {
        try {
            folder = deps.desktop->downloads_folder();
        } catch (...) {
            folder.reset();
        }
    }
    if (!folder) co_return frame.failed("no downloads folder");

    // Only a regular file lying there itself passes: no folder, no link.
    const std::string entry = *folder + "/" + *name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        co_return frame.failed("file not found");
    }

    const bool english = is_english(args.lang);
    auto consent = consent_request(Action::reveal_download, *name, frame.request_id(), english);
    if (!co_await confirm_local_action(deps.consent, std::move(consent))) co_return frame.denied();
    // The folder is shown, never the file: nothing of the page's choosing is
    // opened or selected.
    auto job = [desktop = deps.desktop, dir = *folder]() -> Status {
        if (!desktop) return fail("no desktop");
        return desktop->show_folder(dir);
    };
    auto shown = co_await run_blocking(std::move(job));
    if (!shown || !shown->ok()) co_return frame.failed("open failed");
    co_return frame.approved(*name);
}

}  // namespace halvrin::local_actions
