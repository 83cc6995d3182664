// What the actions need of the desktop, as interfaces the caller supplies:
// the consent dialog, the file dialogs (both owned by the calling window, so
// the caller binds that window into them), and the system opener, file
// manager and Downloads folder.
//
// Consent and the file dialogs block until the person answers; the actions
// call them on the run time's blocking pool. A call that throws counts as
// "not confirmed" or "cancelled".
#pragma once

#include "core/result.hpp"
#include "local_actions/policy.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvrin::local_actions {

// The consent dialog for one action, texts complete in the page's language.
struct ConsentRequest {
    Action action = Action::open_url;
    std::string request_id;
    bool english = false;
    std::string title;          // "Halvrin Orvenel – lokale Aktion"
    std::string message;        // body and footer
    std::string confirm_label;  // "Ausführen" / "Run", the first button
    std::string cancel_label;   // "Abbrechen" / "Cancel"
};

enum class ConsentAnswer : std::uint8_t { approve, deny };

class Consent {
public:
    virtual ~Consent() = default;
    // Shows the dialog and waits for the person: approve only for the
    // confirming button; the other button and closing the dialog deny.
    virtual ConsentAnswer ask(const ConsentRequest& request) = 0;
};

struct FileFilter {
    std::string name;                     // "Textdatei", "Dokumente"
    std::vector<std::string> extensions;  // without the dot: "txt"
};

struct SaveDialogRequest {
    FileFilter filter;                        // the only filter
    std::string proposed_name;
    std::optional<std::string> start_folder;  // the Downloads folder when known
};

struct OpenDialogRequest {
    FileFilter filter;  // the only filter; one file, no start folder, no name
};

// A dialog's answer: a local path, or a URI when the dialog gives one.
struct PickedFile {
    std::string text;
    bool is_uri = false;
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // None when the person cancels.
    virtual std::optional<PickedFile> save_file(const SaveDialogRequest& request) = 0;
    virtual std::optional<PickedFile> pick_file(const OpenDialogRequest& request) = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // Hands an https address to the default browser.
    virtual Status open_address(const std::string& url) = 0;
    // Opens a local file with the default program of its type.
    virtual Status open_file(const std::string& path) = 0;
    // Shows a folder in the file manager.
    virtual Status show_folder(const std::string& path) = 0;
    // The user's Downloads folder, asked anew on each call; none when unknown.
    virtual std::optional<std::string> downloads_folder() = 0;
};

// What one action call is given besides its arguments and the state.
struct ActionDeps {
    std::shared_ptr<Consent> consent;
    std::shared_ptr<FileDialogs> dialogs;
    std::shared_ptr<Desktop> desktop;
};

}  // namespace halvrin::local_actions
