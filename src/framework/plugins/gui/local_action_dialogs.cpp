/*
 * Asks a person for consent or for a file through modal GTK dialogs, on behalf of code that runs
 * off the main thread. The caller blocks in wait_for_dialog while the dialog is built on the main
 * thread; its response or destroy handler fulfils a shared Answer and so wakes the caller. When an
 * answer folder is set, a timer also writes a description of each dialog to that folder and
 * answers the dialog from a file there. The two classes at the end bind an app and a window label
 * to these steps.
 */
#include "framework/plugins/gui/local_action_dialogs.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "framework/gtk/native.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace halvrin::fw::plugins {

namespace {

using local_actions::PickedFile;

constexpr std::string_view kTarget = "halvrin_desktop_lib::local_actions";
// Positive, so it cannot collide with GTK's predefined response ids, which are all negative.
constexpr int kConfirm = 1;

std::mutex g_mu;
std::string g_answer_folder;  // empty: the dialogs wait for a person

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// folder.
std::string answer_folder() {
    std::lock_guard lock(g_mu);
    return g_answer_folder;
}

// The top-level window behind a label, or null when it is gone. Main thread.
GtkWindow* window_of(AppHandle& app, const std::string& label) {
    // An app of another kind, or an empty label, gives null, and the dialog is then shown without
    // a parent.
    auto* gtk_app = dynamic_cast<gtk::App*>(&app);
    if (!gtk_app || label.empty()) return nullptr;
    return gtk::Native::window(*gtk_app, label);
}

// One dialog's answer, given exactly once: by its response, or as "no" when
// the dialog goes away without one (its window was closed).
template <class T>
struct Answer {
    std::promise<T> promise;
    std::atomic_flag given = ATOMIC_FLAG_INIT;
    void give(T value) {
        // The first answer wins. A dialog that was answered is destroyed next, and its destroy
        // handler gives "no" as well; without the flag that second set_value would throw.
        if (!given.test_and_set()) promise.set_value(std::move(value));
    }
};

// Shows the dialog on the main thread and waits for its answer here.
template <class T>
T wait_for_dialog(const std::function<void(std::shared_ptr<Answer<T>>)>& show) {
    // Waiting on the main thread would stop the very loop that shows it.
    if (rt::on_main_thread()) throw std::logic_error("a dialog is waited for off the main thread");
    // Ownership is shared because the dialog's handlers hold the answer until they are released,
    // which can be after this function has returned.
    auto answer = std::make_shared<Answer<T>>();
    auto result = answer->promise.get_future();
    // The lambda refers to locals of this frame. They stay alive because this thread remains in
    // get() until the dialog has been answered.
    rt::run_on_main([&] { show(answer); });
    return result.get();
}

// --- answers for a driven session ----------------------------------------------------

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as empty text, which take_answer treats as having no
    // answer yet.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes the first line out of the answers file; none while it has none.
std::optional<std::string> take_answer(const std::string& folder) {
    const std::string path = folder + "/answers";
    std::string text = read_file(path);
    auto end = text.find('\n');
    // A line without its newline may still be in the middle of being written, so it is left for a
    // later tick.
    if (end == std::string::npos) return std::nullopt;
    std::string line = text.substr(0, end);
    const std::string tmp = path + ".tmp";
    {
        // With "OK\nclose\n" the call returns "OK" and leaves "close\n". The inner block closes
        // the stream, and so flushes it, before the rename puts the new file in place of the old.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text.substr(end + 1);
    }
    std::rename(tmp.c_str(), path.c_str());
    return line;
}

// What a description waits for: the button's place, the start folder.
constexpr const char* kSettling[] = {"confirm_at", "folder"};

// State of one driven dialog. The timer owns it: automation_tick deletes it when the dialog is
// gone or has been answered, and returns G_SOURCE_REMOVE in both cases so that it does not run
// again on freed memory.
struct Automation {
    GtkWidget* dialog = nullptr;  // cleared by GTK when the dialog is finalized
    std::string folder;
    std::function<nlohmann::json()> describe;
    std::function<void(const std::string&)> apply;
    nlohmann::json last{};  // the description one tick earlier
    bool described = false;
    int waited = 0;
};

gboolean automation_tick(gpointer data) {
    auto* a = static_cast<Automation*>(data);
    // The dialog went away by itself, for example because its parent was closed. Its destroy
    // handler has given the answer, so just the state is left to free.
    if (a->dialog == nullptr) {
        delete a;
        return G_SOURCE_REMOVE;
    }
    if (!a->described) {
        // Described once it is on the screen, has kept its place for a tick,
        // and a file dialog has read its start folder, which it does in the
        // background (at most 3 s).
        auto shown = a->describe();
        // The first tick cannot settle, since last is still null while the description is an
        // object. A key that is absent does not hold things up: a consent dialog waits for
        // "confirm_at", a save dialog for "folder", an open dialog for neither.
        const bool settled = shown == a->last && std::none_of(std::begin(kSettling), std::end(kSettling), [&](const char* key) {
            return shown.contains(key) && shown[key].is_null();
        });
        a->last = shown;
        // Ticks come every 100 ms, so the thirtieth unsettled one, after about 3 s, stops waiting
        // and records the dialog as it is.
        if (!settled && ++a->waited < 30) return G_SOURCE_CONTINUE;
        std::ofstream out(a->folder + "/shown.jsonl", std::ios::binary | std::ios::app);
        out << shown.dump() << '\n';
        a->described = true;
    }
    // Reached once the description is written, so an answer already in the file is not consumed
    // before the dialog has been recorded.
    auto line = take_answer(a->folder);
    if (!line) return G_SOURCE_CONTINUE;
    // Must come before apply and delete: a dialog that outlives apply would otherwise write null
    // into the freed state when it is finalized.
    g_object_remove_weak_pointer(G_OBJECT(a->dialog), reinterpret_cast<gpointer*>(&a->dialog));
    a->apply(*line);
    delete a;
    return G_SOURCE_REMOVE;
}

// In a driven session: records what the dialog shows and answers it from the
// answers file. Main thread, after the dialog is shown; `describe` and
// `apply` are called while the dialog is still there.
void automate(GtkWidget* dialog, std::function<nlohmann::json()> describe,
              std::function<void(const std::string&)> apply) {
    auto folder = answer_folder();
    if (folder.empty()) return;
    auto* a = new Automation{dialog, folder, std::move(describe), std::move(apply)};
    // GTK gets the address of the field inside the heap object, so the object must not move while
    // the weak pointer is registered.
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&a->dialog));
    g_timeout_add(100, &automation_tick, a);
}

// A JSON string cannot be built from a null pointer, so null is mapped explicitly.
nlohmann::json text_or_null(const gchar* s) { return s ? nlohmann::json(s) : nlohmann::json(nullptr); }

nlohmann::json parent_label(AppHandle& app, const std::string& label, GtkWidget* dialog) {
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    // The label is reported when the dialog's actual parent is the window that now carries it; a
    // missing or different parent gives null.
    if (parent && parent == window_of(app, label)) return label;
    return nullptr;
}

// Where a shown widget's centre is on the screen, [x, y]; null until it is
// mapped. A driven session's test clicks there as a person would.
nlohmann::json screen_centre(GtkWidget* widget) {
    if (!widget || !gtk_widget_get_mapped(widget)) return nullptr;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    gint x = 0, y = 0;
    // The allocation is relative to the widget's GDK window, hence the added origin. With origin
    // (100, 200) and an allocation of 80 by 30 at (10, 20), the centre is (150, 235).
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    return nlohmann::json::array({x + a.x + a.width / 2, y + a.y + a.height / 2});
}

// --- consent -----------------------------------------------------------------------------

using ConsentAnswer = std::shared_ptr<Answer<bool>>;

// Any response other than the confirm button, closing the window included, is a "no". The answer
// is given before the dialog is destroyed, because the destroy handler would otherwise get its
// "no" in first.
void on_consent_response(GtkDialog* dialog, gint response, gpointer data) {
    (*static_cast<ConsentAnswer*>(data))->give(response == kConfirm);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Covers a dialog that goes away without a response, such as with its parent; the waiting thread
// would otherwise block for good.
void on_consent_destroy(GtkWidget*, gpointer data) { (*static_cast<ConsentAnswer*>(data))->give(false); }

// Runs when GTK releases the destroy handler's closure, which makes that connection the owner of
// the held answer.
void free_consent_answer(gpointer data, GClosure*) { delete static_cast<ConsentAnswer*>(data); }

// The text belongs to the button, so it must be neither freed nor used after the dialog is
// destroyed.
const gchar* button_label(GtkDialog* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
    return b ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
}

void show_consent(AppHandle& app, const std::string& window, const local_actions::ConsentRequest& request,
                  ConsentAnswer answer) {
    GtkWindow* parent = window_of(app, window);
    // Plain text: the message carries what the page proposed.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    for (auto [label, response] : {std::pair{&request.confirm_label, kConfirm},
                                   std::pair{&request.cancel_label, static_cast<int>(GTK_RESPONSE_CANCEL)}}) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label->c_str(), response);
        // Without mnemonics an underscore in a label is shown as it is, and the label reads back
        // exactly as requested.
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    // Activating the dialog's default denies; approval takes the other button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // One heap copy serves both handlers. The "response" connection merely borrows it, and the
    // "destroy" connection frees it, so it must not be deleted anywhere else.
    auto* held = new ConsentAnswer(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(&on_consent_response), held);
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(&on_consent_destroy), held, &free_consent_answer,
                          GConnectFlags(0));
    gtk_widget_show(dialog);

    // Holds the raw dialog pointer and a reference to the app, so it may run only while both
    // exist; the timer checks the dialog before each call.
    auto describe = [&app, window, dialog] {
        gchar* text = nullptr;
        // g_object_get hands out a copy of the text, which is freed below once the JSON has its
        // own.
        g_object_get(dialog, "text", &text, nullptr);
        nlohmann::json shown = {
            {"kind", "consent"},
            {"title", text_or_null(gtk_window_get_title(GTK_WINDOW(dialog)))},
            {"message", text_or_null(text)},
            {"buttons", {text_or_null(button_label(GTK_DIALOG(dialog), kConfirm)),
                         text_or_null(button_label(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))}},
            {"parent", parent_label(app, window, dialog)},
            {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) == TRUE},
            {"confirm_at", screen_centre(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kConfirm))},
        };
        g_free(text);
        return shown;
    };
    automate(dialog, describe, [dialog](const std::string& line) {
        for (int response : {kConfirm, static_cast<int>(GTK_RESPONSE_CANCEL)}) {
            const gchar* label = button_label(GTK_DIALOG(dialog), response);
            if (label && line == label) {
                // The click takes the same path as a person's, through the response signal. It
                // destroys the dialog, and with it the label just compared, so the loop has to
                // stop here.
                gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
                return;
            }
        }
        // "close", or a label the dialog does not have: the person closes it.
        gtk_window_close(GTK_WINDOW(dialog));
    });
}

// Keeps a plain pointer to the app, which must outlive this object. The window is kept by label
// and looked up anew for each dialog, so one closed in the meantime leaves no dangling pointer.
class GtkConsent final : public local_actions::Consent {
public:
    GtkConsent(AppHandle& app, std::string window) : app_(&app), window_(std::move(window)) {}

    local_actions::ConsentAnswer ask(const local_actions::ConsentRequest& request) override {
        // Blocks the calling thread until the dialog is answered, and throws std::logic_error on
        // the main thread. The request is captured by reference, which holds because the caller
        // waits here.
        bool yes = wait_for_dialog<bool>([&](ConsentAnswer answer) { show_consent(*app_, window_, request, answer); });
        return yes ? local_actions::ConsentAnswer::approve : local_actions::ConsentAnswer::deny;
    }

private:
    AppHandle* app_;
    std::string window_;
};

// --- file dialogs ---------------------------------------------------------------------------

using FileAnswer = std::shared_ptr<Answer<std::optional<PickedFile>>>;

// Data shared by the two handlers of a file dialog and freed with the destroy connection, as for
// consent.
struct FileCall {
    FileAnswer answer;
};

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<FileCall*>(data);
    std::optional<PickedFile> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A local path is preferred; the URI is the fallback when the choice has none, and the
        // flag in PickedFile tells the two apart. A cancelled dialog gives an empty optional.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = PickedFile{name, false};
            g_free(name);
        } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
            picked = PickedFile{uri, true};
            g_free(uri);
        }
    }
    call->answer->give(std::move(picked));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_destroy(GtkWidget*, gpointer data) { static_cast<FileCall*>(data)->answer->give(std::nullopt); }

void free_file_call(gpointer data, GClosure*) { delete static_cast<FileCall*>(data); }

// "*.[tT][xX][tT]": GTK 3's patterns heed case, the types do not.
std::string pattern_of(std::string_view extension) {
    std::string out = "*.";
    for (char c : extension) {
        // Checked first because setting bit 0x20 is a case change for letters alone. 'T' (0x54)
        // becomes 't' (0x74), and subtracting 0x20 leads back. "mp3" gives "*.[mM][pP]3".
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            out += c;
            continue;
        }
        const char lower = static_cast<char>(c | 0x20);
        out += '[';
        out += lower;
        out += static_cast<char>(lower - 0x20);
        out += ']';
    }
    return out;
}

// Which of a few sample names the dialog's filter lets through (what a driven
// session reports of it).
nlohmann::json filter_shown(GtkFileChooser* chooser) {
    nlohmann::json out = nlohmann::json::array();
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next) {
        auto* filter = GTK_FILE_FILTER(f->data);
        nlohmann::json accepts = nlohmann::json::array();
        for (const char* sample : {"a.txt", "a.TXT", "a.md", "a.csv", "a.pdf", "a.PDF", "a.docx", "a.gif", "a.exe",
                                   "a.sh", "a.txt.exe"}) {
            GtkFileFilterInfo info{};
            // Tells GTK which fields of the record are filled in. The samples are plain names, and
            // no such files need to exist.
            info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
            info.display_name = sample;
            info.filename = sample;
            if (gtk_file_filter_filter(filter, &info)) accepts.push_back(sample);
        }
        out.push_back({{"name", text_or_null(gtk_file_filter_get_name(filter))}, {"accepts", accepts}});
    }
    // Frees the list alone; the filters in it still belong to the chooser.
    g_slist_free(filters);
    return out;
}

// For an open dialog both pointers are null and unused. For a save dialog start_folder can also
// point to an empty optional, and the chooser then keeps its own start folder.
void show_file_dialog(AppHandle& app, const std::string& window, bool save, const local_actions::FileFilter& filter,
                      const std::string* proposed_name, const std::optional<std::string>* start_folder,
                      FileAnswer answer) {
    GtkWindow* parent = window_of(app, window);
    // No title and the toolkit's own button texts: the platform's defaults.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", save ? "_Save" : "_Open"),
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    GtkFileFilter* only = gtk_file_filter_new();
    gtk_file_filter_set_name(only, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(only, pattern_of(ext).c_str());
    // The chooser takes over the new filter, so it is not released here. Being the sole filter, it
    // leaves the person no other file type to switch to.
    gtk_file_chooser_add_filter(chooser, only);
    if (save) {
        // GTK asks about an existing file before it sends the accept response, so on_file_response
        // sees a choice that was already confirmed.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (start_folder && *start_folder) gtk_file_chooser_set_current_folder(chooser, (*start_folder)->c_str());
        if (proposed_name) gtk_file_chooser_set_current_name(chooser, proposed_name->c_str());
    }
    auto* call = new FileCall{std::move(answer)};
    g_signal_connect(dialog, "response", G_CALLBACK(&on_file_response), call);
    // Connected with a free function, so the call lives as long as this handler; the "response"
    // handler and the driven answer below rely on that.
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(&on_file_destroy), call, &free_file_call, GConnectFlags(0));
    gtk_widget_show(dialog);

    auto describe = [&app, window, dialog, chooser, save] {
        nlohmann::json shown = {
            {"kind", save ? "save" : "open"},
            {"title", text_or_null(gtk_window_get_title(GTK_WINDOW(dialog)))},
            {"filters", filter_shown(chooser)},
            {"parent", parent_label(app, window, dialog)},
            {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) == TRUE},
            {"multiple", gtk_file_chooser_get_select_multiple(chooser) == TRUE},
        };
        // Name and folder are reported for save dialogs alone. Both getters return copies that
        // must be freed, and a null folder keeps the timer waiting.
        if (save) {
            gchar* name = gtk_file_chooser_get_current_name(chooser);
            shown["name"] = text_or_null(name);
            g_free(name);
            gchar* folder = gtk_file_chooser_get_current_folder(chooser);
            shown["folder"] = text_or_null(folder);
            g_free(folder);
        }
        return shown;
    };
    automate(dialog, describe, [dialog, call](const std::string& line) {
        // The answer as the dialog would give it; the chooser's own checks
        // (its overwrite question) belong to a person's typing.
        if (line != "cancel") call->answer->give(PickedFile{line, false});
        // For "cancel" nothing has been given yet, so the destroy handler supplies the empty
        // answer. For any other line the path is already given, and the handler's empty answer is
        // ignored.
        gtk_widget_destroy(dialog);
    });
}

// Has the same lifetime rules as GtkConsent: the app must outlive it, and its calls block and must
// come from another thread than the main one.
class GtkFileDialogs final : public local_actions::FileDialogs {
public:
    GtkFileDialogs(AppHandle& app, std::string window) : app_(&app), window_(std::move(window)) {}

    std::optional<PickedFile> save_file(const local_actions::SaveDialogRequest& r) override {
        return wait_for_dialog<std::optional<PickedFile>>([&](FileAnswer answer) {
            // Passing pointers into the request works because the caller waits until the dialog is
            // answered, by which time the dialog has been built from them.
            show_file_dialog(*app_, window_, true, r.filter, &r.proposed_name, &r.start_folder, std::move(answer));
        });
    }

    std::optional<PickedFile> pick_file(const local_actions::OpenDialogRequest& r) override {
        return wait_for_dialog<std::optional<PickedFile>>([&](FileAnswer answer) {
            show_file_dialog(*app_, window_, false, r.filter, nullptr, nullptr, std::move(answer));
        });
    }

private:
    AppHandle* app_;
    std::string window_;
};

}  // namespace

// Creates no dialog yet, so it can be called on any thread; the window label is first resolved
// when a question is asked.
std::shared_ptr<local_actions::Consent> gtk_consent(AppHandle& app, std::string window) {
    return std::make_shared<GtkConsent>(app, std::move(window));
}

std::shared_ptr<local_actions::FileDialogs> gtk_file_dialogs(AppHandle& app, std::string window) {
    return std::make_shared<GtkFileDialogs>(app, std::move(window));
}

// An empty folder hands the dialogs back to a person. The change applies to dialogs shown from
// then on: automate reads the folder once per dialog and keeps its own copy, so one already being
// driven stays with the earlier folder.
void answer_local_action_dialogs_from(std::string folder) {
    if (!folder.empty()) log::warn(kTarget, "local-actions: dialogs answered from {}", folder);
    std::lock_guard lock(g_mu);
    g_answer_folder = std::move(folder);
}

}  // namespace halvrin::fw::plugins
