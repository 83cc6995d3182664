// The local actions' consent dialog and file dialogs on GTK. Each is modal to
// the window that called the action (when it is still there), is built and
// shown on the main thread, and is waited for by the caller: a job of the run
// time's blocking pool, never the main thread itself.
//
// The consent dialog shows the message as plain text, never as markup, with
// the confirming button first; Enter answers with the other button, so an
// action never runs on a stray key press. Closing the dialog, or closing the
// window it belongs to, counts as "deny".
#pragma once

#include "framework/app_handle.hpp"
#include "local_actions/desktop.hpp"

#include <memory>
#include <string>

namespace halvrin::fw::plugins {

std::shared_ptr<local_actions::Consent> gtk_consent(AppHandle& app, std::string window);
std::shared_ptr<local_actions::FileDialogs> gtk_file_dialogs(AppHandle& app, std::string window);

// For sessions driven by WebDriver only (the program's "--automation"): each
// of these dialogs, once shown, is described by one JSON line appended to
// "{folder}/shown.jsonl" (with the screen position of the consent's
// confirming button) and answered by the first line of "{folder}/answers",
// which it takes out of the file: a button's label (it is clicked) or "close"
// for the consent dialog; "cancel" or a path for a file dialog. While the file
// has no line, the dialog stays open, as it would for a person who has not
// answered yet.
void answer_local_action_dialogs_from(std::string folder);

}  // namespace halvrin::fw::plugins
