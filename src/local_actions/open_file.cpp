/*
 * Lets the person pick a document and opens it with the desktop's default program. open_file takes
 * the frame, asks for consent, shows the picker and turns the answer into a local path;
 * open_picked_file then resolves and checks that path before the desktop gets it. The frame lives
 * in open_file's coroutine, so the action slot stays taken while both dialogs are open.
 */
#include "local_actions/commands.hpp"
#include "local_actions/config.hpp"
#include "local_actions/files.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace halvrin::local_actions {
namespace {

std::string joined_open_types() {
    std::string out;
    for (auto t : kOpenTypes) {
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

}  // namespace

rt::Task<LocalActionOutcome> open_file(OpenFileArgs args, std::shared_ptr<LocalActionsState> state, ActionDeps deps) {
    auto entered = enter_frame(*state, Action::open_file, args.request_id);
    if (!entered) co_return std::move(entered).error();
    const Frame frame(std::move(entered).value());

    const bool english = is_english(args.lang);
    auto consent = consent_request(Action::open_file, joined_open_types(), frame.request_id(), english);
    if (!co_await confirm_local_action(deps.consent, std::move(consent))) co_return frame.denied();

    OpenDialogRequest request;
    request.filter.name = english ? "Documents" : "Dokumente";
    request.filter.extensions.assign(kOpenTypes.begin(), kOpenTypes.end());
    auto job = [dialogs = deps.dialogs, request]() -> std::optional<PickedFile> {
        if (!dialogs) return std::nullopt;
        return dialogs->pick_file(request);
    };
    auto picked = co_await run_blocking(std::move(job));
    // The outer optional is empty when the job threw, the inner one when nothing was picked or
    // there are no dialogs. Both end as denied.
    if (!picked || !*picked) co_return frame.denied();

    auto path = local_path_of(**picked);
    if (!path) co_return frame.failed(path.error());
    // The task refers to frame without copying it; that holds because this coroutine keeps frame
    // alive until the await is over.
    auto last_steps = open_picked_file(frame, std::move(path).value(), deps.desktop);
    co_return co_await std::move(last_steps);
}

rt::Task<LocalActionOutcome> open_picked_file(const Frame& frame, std::string picked,
                                              std::shared_ptr<Desktop> desktop) {
    // The final target with every link followed: a link named like a
    // document that leads to a program is judged by both names.
    char* resolved = ::realpath(picked.c_str(), nullptr);
    // realpath gives null when a part of the path is missing or cannot be resolved. On success it
    // allocates the buffer, which is copied and then freed.
    if (resolved == nullptr) co_return frame.failed("file not found");
    const std::string canonical(resolved);
    std::free(resolved);

    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) co_return frame.failed("file type not allowed");
    struct stat lst {};
    // realpath leaves no link in its result, so a link here means that the path changed since it
    // was resolved.
    const bool link = ::lstat(canonical.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    // Folders, links and special files (pipes, devices, sockets) are no documents.
    if (!S_ISREG(st.st_mode) || link || !is_allowed_open_type(picked) || !is_allowed_open_type(canonical)) {
        co_return frame.failed("file type not allowed");
    }

    // The desktop gets the resolved path, the one that was checked, and not the name that was
    // picked.
    auto job = [desktop, canonical]() -> Status {
        if (!desktop) return fail("no desktop");
        return desktop->open_file(canonical);
    };
    auto opened = co_await run_blocking(std::move(job));
    if (!opened || !opened->ok()) co_return frame.failed("open failed");
    // The outcome carries the picked name, which is the one the person saw in the dialog.
    co_return frame.approved(file_name_lossy(picked));
}

}  // namespace halvrin::local_actions
