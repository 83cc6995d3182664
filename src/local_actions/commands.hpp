// The four action commands. Each runs inside the frame (frame.hpp), always
// resolves with a LocalActionOutcome once its arguments were read, and never
// fails otherwise. The state is the executor's one LocalActionsState; the
// dependencies carry the calling window's consent and file dialogs and the
// desktop. Start each as a task of the run time and keep no handle.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/url/url.hpp"
#include "local_actions/desktop.hpp"
#include "local_actions/frame.hpp"
#include "local_actions/records.hpp"
#include "local_actions/state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::local_actions {

// The address when it is at most 2048 bytes without control or white-space
// characters, an absolute https URL without credentials, on the default port,
// with a host name (no IP address) on the base domain or one of its
// subdomains, or equal to a host of `url_hosts`. Errors: the rule's text.
Result<url::Url> check_open_url(std::string_view address, const std::optional<std::string>& base_domain,
                                const std::vector<std::string>& url_hosts);

// Opens an allowed https address in the default browser; detail: its host.
rt::Task<LocalActionOutcome> open_url(OpenUrlArgs args, std::shared_ptr<LocalActionsState> state, ActionDeps deps);

// Saves a text, Markdown or CSV file where the person chooses; detail: the
// written file's name.
rt::Task<LocalActionOutcome> save_text_file(SaveTextFileArgs args, std::shared_ptr<LocalActionsState> state,
                                            ActionDeps deps);

// Opens a document of an allowed type that the person picks; detail: the
// picked file's name.
rt::Task<LocalActionOutcome> open_file(OpenFileArgs args, std::shared_ptr<LocalActionsState> state, ActionDeps deps);

// Shows the Downloads folder when a regular file of the name lies in it;
// detail: the checked name.
rt::Task<LocalActionOutcome> reveal_download(RevealDownloadArgs args, std::shared_ptr<LocalActionsState> state,
                                             ActionDeps deps);

// The last steps of open_file: the picked path checked (its final target a
// regular file, both names of an allowed type) and opened.
rt::Task<LocalActionOutcome> open_picked_file(const Frame& frame, std::string picked, std::shared_ptr<Desktop> desktop);

}  // namespace halvrin::local_actions
