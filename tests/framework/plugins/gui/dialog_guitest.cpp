// Dialogs answer their call when the person closes them: the test plays the
// person by answering the dialog that appeared.
#include "framework/plugins/gui/dialog.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>

namespace halvrin::fw::plugins {
namespace {

// Runs the dialog commands against a real GTK display and plays the person who answers them. A
// test invokes a command with call(), finds the window that appeared, checks it and sends it a
// response; the responder then stores the result in the shared answer field. The test thread runs
// the main context itself, so queued GTK events are handled while pump_until or find_window turns
// it. call() clears the previous answer, so a test must wait for one answer before it starts the
// next command.
struct Dialog : ::testing::Test {
    Plugin plugin = dialog_plugin();
    // gtk_init_check reports a missing display as FALSE, where gtk_init would end the whole test
    // process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

    // Empty until the responder has run, which keeps "not answered yet" apart from an answer whose
    // value is null.
    std::optional<std::pair<bool, nlohmann::json>> answer;

    void call(std::string_view command, nlohmann::json args) {
        answer.reset();
        Responder r([this](bool ok, JsonText v) { answer = std::make_pair(ok, v.value()); });
        InvokeRequest req{std::string(command), std::move(args), {}, std::nullopt};
        ASSERT_TRUE(plugin.commands.invoke(command, req, r));
    }

    // Tests the condition before the first iteration, so one that already holds returns at once.
    // The deadline turns a dialog that does not come into a failed test instead of a hang.
    template <class F>
    static bool pump_until(F done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // FALSE means do not block: with no event pending the loop still comes back to check
            // the deadline.
            g_main_context_iteration(nullptr, FALSE);
        }
        return true;
    }

    // The first visible top-level window of that type.
    template <class Check>
    static GtkWidget* find_window(Check is_type) {
        GtkWidget* found = nullptr;
        pump_until([&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next) {
                if (is_type(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
            }
            // Frees the list alone; the windows in it still belong to GTK.
            g_list_free(all);
            return found != nullptr;
        });
        // Null if no such window showed up before the deadline, so callers assert on it before
        // use.
        return found;
    }
    static GtkWidget* message_dialog() {
        return find_window([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); });
    }
};

// Each row is a command, the response sent to its dialog and the expected value. Closing the "ask"
// window without a button (DELETE_EVENT) counts as no, and "message" answers null because it asks
// nothing.
TEST_F(Dialog, MessageQuestionsAnswerWithTheButtonPressed) {
    const struct {
        std::string command;
        int response;
        nlohmann::json expected;
    } cases[] = {
        {"confirm", GTK_RESPONSE_OK, true},   {"confirm", GTK_RESPONSE_CANCEL, false},
        {"ask", GTK_RESPONSE_YES, true},      {"ask", GTK_RESPONSE_NO, false},
        {"ask", GTK_RESPONSE_DELETE_EVENT, false}, {"message", GTK_RESPONSE_OK, nullptr},
    };
    for (const auto& c : cases) {
        call(c.command, {{"message", "<b>Datei löschen?</b>"}, {"title", "Frage"}, {"kind", "warning"}});
        GtkWidget* dialog = message_dialog();
        ASSERT_NE(dialog, nullptr) << c.command;
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Frage");
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_STREQ(text, "<b>Datei löschen?</b>");  // shown as text, not markup
        // Starts as TRUE so that a property that was not read fails the check below.
        gboolean markup = TRUE;
        g_object_get(dialog, "use-markup", &markup, nullptr);
        EXPECT_FALSE(markup);
        g_free(text);
        EXPECT_FALSE(answer.has_value());  // no answer before the person's
        gtk_dialog_response(GTK_DIALOG(dialog), c.response);
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        EXPECT_TRUE(answer->first);
        EXPECT_EQ(answer->second, c.expected) << c.command << " " << c.response;
    }
    // Without a message the answer is already there when call() returns: no dialog has to be
    // closed and nothing is pumped.
    call("confirm", {{"title", "no message"}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, "command confirm missing required key message");
}

TEST_F(Dialog, SaveAnswersWithThePathOrNull) {
    test::TempDir dir{"halvrin-dialog"};
    call("save", {{"options", {{"title", "Speichern unter"}, {"defaultPath", "/etc/report.txt"}}}});
    GtkWidget* chooser = find_window([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    ASSERT_NE(chooser, nullptr);
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(name, "report.txt");  // the folder of a suggested path is not taken
    g_free(name);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.path().c_str());
    // The chooser changes its folder asynchronously; accepting before it arrives could answer with
    // a path in the old folder. The current folder can be null meanwhile.
    ASSERT_TRUE(pump_until([&] {
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        bool there = folder && dir.path() == folder;
        g_free(folder);
        return there;
    }));
    // Presses the button that carries the accept response, as the person would, instead of sending
    // the response directly.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->second, (dir.path() / "report.txt").string());

    // Also shows that "save" works with no options at all; cancelling is a successful call whose
    // value is null.
    call("save", nlohmann::json::object());
    chooser = find_window([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->second, nullptr);
}

}  // namespace
}  // namespace halvrin::fw::plugins
