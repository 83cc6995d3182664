/*
 * Shows GTK message and file dialogs for page calls and answers each call from the dialog's
 * response signal. A command handler builds the dialog, attaches a heap-allocated Pending with the
 * responder and the command name, shows it and returns without waiting. When the person answers,
 * the response handler turns the GTK response into JSON, resolves the call, and frees both the
 * Pending and the dialog.
 */
#include "framework/plugins/gui/dialog.hpp"

#include <gtk/gtk.h>

namespace halvrin::fw::plugins {

namespace {

struct MessageArgs {
    std::string message;
    std::optional<std::string> title;
    std::optional<std::string> kind;  // "info", "warning" or "error"
    static constexpr auto fields = std::tuple{ipc::field("message", &MessageArgs::message),
                                              ipc::field("title", &MessageArgs::title),
                                              ipc::field("kind", &MessageArgs::kind)};
};

// The file dialogs' options object, read leniently: what is not there or not
// of its kind counts as not given.
struct FileDialogArgs {
    std::optional<nlohmann::json> options;
    static constexpr auto fields = std::tuple{ipc::field("options", &FileDialogArgs::options)};
};

// A text of an options object.
std::string text_of(const nlohmann::json& args, const char* key) {
    // The checks run in this order because operator[] on a const object must not be used with a
    // key that is absent.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
    return args[key].get<std::string>();
}

// A kind that is missing or unknown falls back to the information icon instead of failing the
// call.
GtkMessageType message_type(const std::string& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// What a dialog must remember until it is answered. It is created when the signal is connected and
// deleted by the response handler, so that handler must run once per dialog.
struct Pending {
    Responder responder;
    std::string command;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    if (p->command == "message") {
        p->responder.resolve(nullptr);
    } else {
        // Closing the window gives a response that is neither yes nor OK, so it counts as false.
        p->responder.resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
    }
    delete p;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Texts from a page are shown as plain text, never as markup.
void show_message(std::string_view command, const MessageArgs& args, const Responder& r) {
    GtkButtonsType buttons = command == "ask" ? GTK_BUTTONS_YES_NO : command == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    // The "%s" format keeps a percent sign in the message from being read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               message_type(args.kind.value_or("")), buttons, "%s",
                                               args.message.c_str());
    auto title = args.title.value_or("");
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Halvrin" : title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(&on_message_response), (new Pending{r, std::string(command)}));
    gtk_widget_show(dialog);
}

void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    nlohmann::json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        // With multiple selection the answer is an array even for one chosen file; otherwise it is
        // a plain string. Anything but an accepted dialog leaves the result null.
        if (p->command == "open" && gtk_file_chooser_get_select_multiple(chooser)) {
            result = nlohmann::json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) {
                // The JSON value copies the text, so the name can be freed right after. The list
                // then needs just its links freed.
                result.push_back(static_cast<char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            result = name;
            g_free(name);
        }
    }
    p->responder.resolve(result);
    delete p;
    // Drops the reference received on creation. A native chooser is not a widget, so
    // gtk_widget_destroy does not apply to it.
    g_object_unref(native);
}

void show_file_dialog(std::string_view command, const FileDialogArgs& args, const Responder& r) {
    const nlohmann::json options =
        args.options && args.options->is_object() ? *args.options : nlohmann::json::object();
    auto flag = [&](const char* k) { return options.contains(k) && options[k].is_boolean() && options[k].get<bool>(); };
    bool save = command == "save";
    // "save" is tested first, so a "directory" option has no effect on it.
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : flag("directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto title = text_of(options, "title");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), nullptr, action,
                                                               save ? "Speichern" : "Öffnen", "Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // Only the name part of a suggested path is taken: the person picks the folder.
        auto suggested = text_of(options, "defaultPath");
        // "/home/x/plan.txt" suggests "plan.txt". A path that ends in a slash leaves an empty
        // name, and then none is set.
        if (auto slash = suggested.rfind('/'); slash != std::string::npos) suggested = suggested.substr(slash + 1);
        if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    } else {
        gtk_file_chooser_set_select_multiple(chooser, flag("multiple"));
    }
    g_signal_connect(native, "response", G_CALLBACK(&on_file_response), (new Pending{r, std::string(command)}));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

// The handlers capture the command as a string_view, which stays valid because it points to a
// string literal; a name built at run time would have to be copied. The commands are deferred:
// their handlers return while the dialog is still open, and the responder is resolved later.
Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    p.setup = [](AppHandle&) -> Status { return {}; };
    for (std::string_view command : {"message", "ask", "confirm"}) {
        (void)p.commands.add(ipc::Deferred<MessageArgs>{command},
                             [command](MessageArgs a, Responder r) { show_message(command, a, r); });
    }
    for (std::string_view command : {"open", "save"}) {
        (void)p.commands.add(ipc::Deferred<FileDialogArgs>{command},
                             [command](FileDialogArgs a, Responder r) { show_file_dialog(command, a, r); });
    }
    return p;
}

}  // namespace halvrin::fw::plugins
