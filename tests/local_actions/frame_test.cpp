// The frame of every action: request id, the one slot, consent texts and the
// audit line, through a consent service the test answers.
#include "local_actions/frame.hpp"
#include "stand_ins.hpp"

#include <gtest/gtest.h>

namespace halvrin::local_actions {
namespace {

using testing::AuditLines;
using testing::Bench;
using Reply = testing::ScriptedConsent::Reply;

// No lang is given by default, which selects the German dialog. The fixed address lies under
// example.org, so it passes the host check only on a state that has that base domain stored, as
// portal_bench sets up.
OpenUrlArgs open_args(std::string id, std::optional<std::string> lang = std::nullopt) {
    return {std::move(id), std::move(lang), "https://dorv.example.org/"};
}

// Without the stored base domain open_url would end as failed on the host check, before any
// consent, and the tests of the dialog and the slot would never reach what they test.
Bench portal_bench() {
    Bench b;
    b.state->store_base_domain("example.org");
    return b;
}

TEST(LocalActionsFrame, RequestIds) {
    // 64 characters is the longest id accepted. The first refused value below is the same string
    // with one more, 65.
    const std::string max(64, 'a');
    EXPECT_EQ(check_request_id(max).value_or("refused"), max);
    EXPECT_EQ(check_request_id("Az09-_").value_or("refused"), "Az09-_");
    // The refusals cover both ends and the middle: 65 characters, empty, an inner blank, a dot, a
    // leading blank, a non-ASCII letter and a trailing newline. Nothing is trimmed, so " a" is not
    // read as "a".
    for (const std::string& bad : {max + "a", std::string(), std::string("a b"), std::string("a.b"),
                                   std::string(" a"), std::string("\u00e4"), std::string("a\n")}) {
        auto r = check_request_id(bad);
        // ASSERT rather than EXPECT, because error() is only meaningful on a result that holds no
        // value.
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "ungueltige Anfrage-ID");
    }
}

// The first action breaks two rules at once, a bad id and a disabled state, and the id's message
// wins. That fixes the order of the checks: id first, then the on/off switch.
TEST(LocalActionsFrame, BadIdIsRefusedFirstAndAudited) {
    Bench b;
    // A state of its own with the switch off and no extra hosts. It is passed in place of the
    // bench's state, while consent and desktop still come from the bench.
    auto off = std::make_shared<LocalActionsState>(false, std::vector<std::string>{});
    AuditLines log;
    auto out = b.run(save_text_file({"a b", std::nullopt, "x", "txt", "y"}, off, b.deps()));
    // The refused id is replaced by "-" in the outcome and in the audit line, so text that failed
    // the check is not echoed into either.
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"-","tool":"local_save_file","status":"failed","detail":"ungueltige Anfrage-ID"})");
    out = b.run(open_url(open_args("ok1"), off, b.deps()));
    EXPECT_EQ(serialize_outcome(out),
              R"({"request_id":"ok1","tool":"local_open_url","status":"failed","detail":"disabled"})");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"local-actions: local_save_file failed request=-",
                                                     "local-actions: local_open_url failed request=ok1"}));
    // Both refusals come before the consent step, and neither leaves the slot taken.
    EXPECT_TRUE(b.consent->asked().empty());
    EXPECT_FALSE(off->busy.load());
}

// One action is parked in its dialog on the runtime while the test thread runs others against the
// same state. The slot lives in that state, so it is shared by actions of different kinds.
TEST(LocalActionsFrame, OneActionAtATime) {
    Bench b = portal_bench();
    AuditLines log;
    // The hold has to be in place before the action starts. Otherwise the scripted approval could
    // be given at once and the slot be free again before the second action runs.
    b.consent->hold();
    b.consent->push(Reply::approve);
    // The promise lives in the test body and the coroutine holds only a reference to it, so it has
    // to stay in scope until the outcome has been set.
    std::promise<LocalActionOutcome> first;
    auto first_done = first.get_future();
    // The action is spawned, not passed to b.run, since run hands back a finished outcome and this
    // one cannot finish before release. The lambda captures nothing and takes its inputs as
    // parameters: parameters are kept in the coroutine frame, whereas captures would sit in a
    // temporary closure that is gone when this statement ends.
    rt::Runtime::global().spawn([](rt::Task<LocalActionOutcome> action, std::promise<LocalActionOutcome>& p) -> rt::Task<void> {
        p.set_value(co_await std::move(action));
    }(open_url(open_args("first"), b.state, b.deps()), first));
    // Waits until the first action has reached its dialog and so holds the slot. Without this the
    // second action could run first and take the slot itself.
    ASSERT_TRUE(b.consent->wait_asked(1));
    EXPECT_TRUE(b.state->busy.load());

    // Every action is refused while the first waits for the person, without a dialog.
    auto second = b.run(open_url(open_args("second"), b.state, b.deps()));
    EXPECT_EQ(second.status, OutcomeStatus::failed);
    EXPECT_EQ(second.detail, std::optional<std::string>("busy"));
    // A different tool gets the same "busy", so the slot is one for all actions and not one per
    // tool.
    auto other = b.run(reveal_download({"third", std::nullopt, "x.pdf"}, b.state, b.deps()));
    EXPECT_EQ(other.detail, std::optional<std::string>("busy"));
    // Still the one request of the first action: the two refused ones asked nothing.
    EXPECT_EQ(b.consent->asked().size(), 1u);
    EXPECT_TRUE(b.state->busy.load()) << "a refusal must not free the slot it does not hold";

    b.consent->release();
    // The bounded wait turns a lost wake-up into a failure after five seconds where a plain get()
    // would hang the run.
    ASSERT_EQ(first_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first_done.get().status, OutcomeStatus::approved);
    // The promise is set only after the awaited action has ended, so the slot must already be free
    // when the outcome is readable.
    EXPECT_FALSE(b.state->busy.load());

    // A denial after an approval shows that the slot can be taken again and that this ending gives
    // it back too.
    b.consent->push(Reply::deny);
    auto fourth = b.run(open_url(open_args("fourth"), b.state, b.deps()));
    EXPECT_EQ(serialize_outcome(fourth),
              R"({"request_id":"fourth","tool":"local_open_url","status":"denied","detail":null})");
    EXPECT_FALSE(b.state->busy.load());
    // One address only, from the approved first action. The denied fourth opened nothing.
    EXPECT_EQ(b.desktop->addresses, std::vector<std::string>{"https://dorv.example.org/"});
    // Lines are in the order in which actions end, not start: the second and third were refused
    // while the first was still waiting, so they come before it.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"local-actions: local_open_url failed request=second",
                                                     "local-actions: local_show_download failed request=third",
                                                     "local-actions: local_open_url approved request=first",
                                                     "local-actions: local_open_url denied request=fourth"}));
}

// An error from the consent service is reported as denied without a detail, the same form as a
// person's no, and not as failed.
TEST(LocalActionsFrame, AFailingConsentCountsAsDenied) {
    Bench b = portal_bench();
    b.consent->push(Reply::fail);
    auto out = b.run(open_url(open_args("r1"), b.state, b.deps()));
    EXPECT_EQ(out.status, OutcomeStatus::denied);
    EXPECT_EQ(out.detail, std::nullopt);
    EXPECT_TRUE(b.desktop->addresses.empty());
    EXPECT_FALSE(b.state->busy.load());

    // No consent service at all: nothing is confirmed.
    Bench none = portal_bench();
    ActionDeps deps = none.deps();
    // Only this copy of the dependencies loses its consent service. The action must treat the
    // empty pointer as a no and still return an outcome.
    deps.consent.reset();
    EXPECT_EQ(none.run(open_url(open_args("r2"), none.state, deps)).status, OutcomeStatus::denied);
}

// English needs "en" in any case, alone or followed by "-" or "_" and a region. "english" starts
// with the same letters but stays German, so a bare prefix comparison would break this table. A
// missing or other language falls back to German.
TEST(LocalActionsFrame, DialogLanguageFollowsLang) {
    struct Case {
        std::optional<std::string> lang;
        bool english;
    };
    const Case cases[] = {{std::nullopt, false}, {"de", false},   {"fr", false}, {"english", false},
                          {"en", true},          {"EN", true},    {"en-US", true}, {"en_GB", true}};
    for (const auto& c : cases) {
        // A new bench for each case keeps asked()[0] the request of that case. No reply is
        // scripted and the outcome is dropped, since only the request put to the person matters
        // here.
        Bench b = portal_bench();
        (void)b.run(open_url(open_args("r", c.lang), b.state, b.deps()));
        ASSERT_EQ(b.consent->asked().size(), 1u);
        const ConsentRequest asked = b.consent->asked()[0];
        EXPECT_EQ(asked.english, c.english) << c.lang.value_or("(none)");
        EXPECT_EQ(asked.title, c.english ? "Halvrin Orvenel \u2013 local action" : "Halvrin Orvenel \u2013 lokale Aktion");
        EXPECT_EQ(asked.confirm_label, c.english ? "Run" : "Ausf\u00fchren");
        EXPECT_EQ(asked.cancel_label, c.english ? "Cancel" : "Abbrechen");
    }
}

// The texts are compared whole, so a change of wording, blank lines or the closing request line
// shows up here. Each action is covered in both languages.
TEST(LocalActionsFrame, ConsentTexts) {
    struct Case {
        Action action;
        // What the middle of the text names: the address, the file name with type and size, the
        // allowed types, or the download's name, depending on the action.
        const char* subject;
        bool english;
        const char* text;
    };
    const Case cases[] = {
        {Action::open_url, "https://dorv.example.org/", false,
         "Der Orvenel m\u00f6chte diese Adresse in Ihrem Standard-Browser \u00f6ffnen:\n\nhttps://dorv.example.org/\n\n"
         "Nur fortfahren, wenn Sie das gerade im Orvenel angefordert haben.\nAnfrage: r-1"},
        {Action::open_url, "https://dorv.example.org/", true,
         "The Orvenel wants to open this address in your default browser:\n\nhttps://dorv.example.org/\n\n"
         "Only continue if you just asked the Orvenel for this.\nRequest: r-1"},
        {Action::save_text_file, "Notizen.md (Markdown-Datei, 2.0 KiB)", false,
         "Der Orvenel m\u00f6chte eine Datei auf diesem Rechner speichern:\n\nNotizen.md (Markdown-Datei, 2.0 KiB)\n\n"
         "Im n\u00e4chsten Schritt w\u00e4hlen Sie den Speicherort selbst.\n\n"
         "Nur fortfahren, wenn Sie das gerade im Orvenel angefordert haben.\nAnfrage: r-1"},
        {Action::save_text_file, "a.txt (text file, 1 Byte)", true,
         "The Orvenel wants to save a file on this computer:\n\na.txt (text file, 1 Byte)\n\n"
         "In the next step you choose where it is saved.\n\n"
         "Only continue if you just asked the Orvenel for this.\nRequest: r-1"},
        {Action::open_file, "pdf, txt", false,
         "Der Orvenel m\u00f6chte, dass Sie eine Datei ausw\u00e4hlen, die dann mit dem Standardprogramm ge\u00f6ffnet "
         "wird.\n\nErlaubte Dateitypen: pdf, txt\n\n"
         "Nur fortfahren, wenn Sie das gerade im Orvenel angefordert haben.\nAnfrage: r-1"},
        {Action::open_file, "pdf, txt", true,
         "The Orvenel wants you to pick a file, which is then opened with its default program.\n\n"
         "Allowed file types: pdf, txt\n\nOnly continue if you just asked the Orvenel for this.\nRequest: r-1"},
        {Action::reveal_download, "bericht.pdf", false,
         "Der Orvenel m\u00f6chte den Download-Ordner anzeigen, in dem diese Datei liegt:\n\nbericht.pdf\n\n"
         "Die Datei selbst wird nicht ge\u00f6ffnet.\n\n"
         "Nur fortfahren, wenn Sie das gerade im Orvenel angefordert haben.\nAnfrage: r-1"},
        {Action::reveal_download, "bericht.pdf", true,
         "The Orvenel wants to show the Downloads folder that contains this file:\n\nbericht.pdf\n\n"
         "The file itself is not opened.\n\nOnly continue if you just asked the Orvenel for this.\nRequest: r-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(consent_text(c.action, c.subject, "r-1", c.english), c.text);
    // Braces in a subject are text, never a format.
    EXPECT_NE(consent_text(Action::reveal_download, "{}{0}.txt", "r", false).find("\n\n{}{0}.txt\n\n"),
              std::string::npos);
}

// Called directly, without the id check in front, so an overlong id can arrive: 70 characters are
// cut to 64 in the outcome and in the log line alike. The file name passed as the detail must not
// appear in the line, which is why the whole line is compared.
TEST(LocalActionsFrame, AuditCutsTheIdAndNeverLogsTheDetail) {
    AuditLines log;
    auto o = audit_local_action(Action::open_file, std::string(70, 'x'), OutcomeStatus::approved,
                                std::string("secret-report.pdf"));
    EXPECT_EQ(o.request_id, std::string(64, 'x'));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local-actions: local_open_file approved request=" +
                                                    std::string(64, 'x')});
}

}  // namespace
}  // namespace halvrin::local_actions
