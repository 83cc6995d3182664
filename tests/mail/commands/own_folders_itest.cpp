// The mail commands against Cyrus IMAP in both of its usual layouts, where
// every user also sees a colleague's Trash and Sent and shared folders named
// Trash, Sent and Papierkorb, all writable: deletes, the Sent copy of a sent
// message and the removal of its draft use the person's own folders only; a
// folder with a name outside ASCII is reached by its listed and its decoded
// spelling alike; a server going down for maintenance tells the page why.
#include "mail/commands/change.hpp"
#include "mail/commands/folder_commands.hpp"
#include "mail/commands/frame.hpp"
#include "mail/commands/read.hpp"
#include "mail/commands/send.hpp"

#include "core/crypto/base64.hpp"
#include "support/cyrus.hpp"
#include "support/dovecot.hpp"
#include "support/run_task.hpp"
#include "support/smtp_sink.hpp"
#include "support/submission.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>

namespace halvrin::mail {
namespace {

using Json = nlohmann::json;
using test::Cyrus;
using test::run_task;

test::SmtpSink& sink() { return test::submission_sink(); }
// The submission server the Cyrus users send through (Cyrus has none).
test::Dovecot& submission() { return test::submission_dovecot(); }

Json ok(Result<std::string> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? Json::parse(*r) : Json();
}
std::string error_of(Result<std::string> r) { return r.ok() ? "resolved: " + *r : r.error(); }

std::string message(const std::string& id, const std::string& subject = "Hallo") {
    return fmt::format("From: a@example.net\r\nTo: b@example.org\r\nSubject: {}\r\nMessage-ID: <{}>\r\n\r\nbody\r\n",
                       subject, id);
}

bool holds(const std::vector<std::string>& raws, const std::string& needle) {
    for (const auto& r : raws) {
        if (r.find(needle) != std::string::npos) return true;
    }
    return false;
}

class OnCyrus : public ::testing::TestWithParam<Cyrus::Layout> {
protected:
    void SetUp() override {
        if (!Cyrus::available()) GTEST_FAIL() << "Cyrus IMAP is not unpacked here (scripts/install-deps)";
    }
    Cyrus& cyrus() { return Cyrus::shared(GetParam()); }

    // No message with `needle` in a colleague's or a shared folder.
    void expect_others_untouched(const Cyrus::User& u, const std::string& needle) {
        for (const auto& other : cyrus().others()) EXPECT_FALSE(holds(cyrus().raw_messages(u, other), needle)) << other;
    }
};

TEST_P(OnCyrus, DeleteSentCopyAndDraftRemovalUseOnlyThePersonsOwnFolders) {
    const auto u = cyrus().make_user("own");
    const std::string tag = u.email;  // in every message of this test: its messages are told apart
    const auto first = cyrus().save_message(u, "INBOX", message("del-1@" + tag));
    const auto second = cyrus().save_message(u, "INBOX", message("del-2@" + tag));

    // The listing shows the colleague's and shared folders, none with a role.
    std::map<std::string, std::string> roles;
    for (const auto& f : ok(run_task(mail_list_folders(u.account, u.secrets)))) {
        roles[f["name"]] = f["special_use"].is_null() ? "-" : f["special_use"].get<std::string>();
    }
    EXPECT_EQ(roles["INBOX"], "inbox");
    EXPECT_EQ(roles[cyrus().own("Sent")], "sent");
    EXPECT_EQ(roles[cyrus().own("Drafts")], "drafts");
    EXPECT_EQ(roles[cyrus().own("Trash")], "trash");
    for (const auto& other : cyrus().others()) EXPECT_EQ(roles[other], "-") << other;

    // A delete goes to the person's own Trash; one there goes for good.
    auto trashed = ok(run_task(mail_delete_messages(u.account, u.secrets, "INBOX", {first}, false)));
    EXPECT_EQ(trashed["affected"], 1);
    EXPECT_EQ(trashed["newUids"].size(), 1u);
    EXPECT_TRUE(holds(cyrus().raw_messages(u, cyrus().own("Trash")), "del-1@" + tag));
    auto moved = ok(run_task(mail_move_messages(u.account, u.secrets, "INBOX", cyrus().own("Trash"), {second})));
    EXPECT_EQ(moved["affected"], 1);
    const auto in_trash = cyrus().uids(u, cyrus().own("Trash"));
    ASSERT_EQ(in_trash.size(), 2u);
    EXPECT_EQ(ok(run_task(mail_delete_messages(u.account, u.secrets, cyrus().own("Trash"), {in_trash[0]}, false))),
              Json::parse(R"({"affected":1,"newUids":[]})"));
    EXPECT_EQ(cyrus().uids(u, cyrus().own("Trash")).size(), 1u);
    expect_others_untouched(u, "del-1@" + tag);

    // A message sent from a draft: its copy in the person's own Sent, the
    // draft gone from the person's own Drafts.
    submission().add_user(u.email);
    const auto draft = cyrus().save_message(u, cyrus().own("Drafts"), message("draft@" + tag, "Entwurf"));
    auto account = u.account;
    account.smtp_host = "127.0.0.1";
    account.smtp_port = submission().submissions_port();
    account.smtp_security = Security::tls;
    OutgoingMessage m;
    m.to = {"bob@example.net"};
    m.subject = "Gesendet";
    m.body_text = "hallo";
    m.message_id = "<sent@" + tag + ">";
    const auto before = sink().messages().size();
    auto sent = run_task(send_outgoing_message(account, u.secrets, m, std::nullopt, draft, std::nullopt, false));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->sent_folder, cyrus().own("Sent"));
    EXPECT_TRUE(sent->sent_uid);
    EXPECT_TRUE(sink().wait_for(before + 1));
    EXPECT_TRUE(holds(cyrus().raw_messages(u, cyrus().own("Sent")), "Message-ID: <sent@" + tag + ">"));
    EXPECT_TRUE(cyrus().uids(u, cyrus().own("Drafts")).empty());
    expect_others_untouched(u, "sent@" + tag);
}

TEST_P(OnCyrus, AFolderNamedOutsideAsciiIsReachedByEitherSpelling) {
    const auto u = cyrus().make_user("names");
    const auto& a = u.account;
    const auto& s = u.secrets;
    const std::string decoded = cyrus().own("\xc3\x9c" "bersicht");
    const std::string listed = cyrus().own("&ANw-bersicht");
    const std::string renamed_decoded = cyrus().own("\xc3\x84rger");
    const std::string renamed_listed = cyrus().own("&AMQ-rger");

    EXPECT_EQ(ok(run_task(mail_folder_create(a, s, decoded))), nullptr);
    EXPECT_TRUE(error_of(run_task(mail_folder_create(a, s, listed))).starts_with("CREATE " + listed + " failed: NO "));
    std::vector<std::string> names;
    for (const auto& f : ok(run_task(mail_list_folders(a, s)))) names.push_back(f["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), listed), names.end());

    // Filled, counted, selected and copied into by both spellings.
    EXPECT_TRUE(ok(run_task(mail_append(a, s, decoded, crypto::base64_encode(message("n1@x")), {"seen"}))).is_number());
    EXPECT_TRUE(ok(run_task(mail_append(a, s, listed, crypto::base64_encode(message("n2@x")), {}))).is_number());
    EXPECT_EQ(ok(run_task(mail_folder_status(a, s, decoded))), Json::parse(R"({"total":2,"unseen":1})"));
    EXPECT_EQ(ok(run_task(mail_folder_status(a, s, listed))), Json::parse(R"({"total":2,"unseen":1})"));
    EXPECT_EQ(ok(run_task(mail_list_messages(a, s, decoded, 0, 10))).size(), 2u);
    EXPECT_EQ(ok(run_task(mail_list_messages(a, s, listed, 0, 10))).size(), 2u);
    const auto uid = cyrus().save_message(u, "INBOX", message("n3@x"));
    EXPECT_EQ(ok(run_task(mail_copy_messages(a, s, "INBOX", decoded, {uid})))["newUids"].size(), 1u);
    EXPECT_EQ(ok(run_task(mail_expunge(a, s, decoded))), nullptr);

    // Renamed from one spelling to the other's form, deleted by the other.
    EXPECT_EQ(ok(run_task(mail_folder_rename(a, s, decoded, renamed_decoded))), nullptr);
    EXPECT_EQ(ok(run_task(mail_folder_status(a, s, renamed_listed))), Json::parse(R"({"total":3,"unseen":2})"));
    EXPECT_EQ(ok(run_task(mail_folder_rename(a, s, renamed_listed, decoded))), nullptr);
    EXPECT_EQ(ok(run_task(mail_folder_delete(a, s, listed))), nullptr);
    EXPECT_TRUE(error_of(run_task(mail_folder_delete(a, s, decoded))).starts_with("DELETE " + decoded + " failed: NO "));
    names.clear();
    for (const auto& f : ok(run_task(mail_list_folders(a, s)))) names.push_back(f["name"]);
    EXPECT_EQ(std::find(names.begin(), names.end(), listed), names.end());
}

TEST_P(OnCyrus, AShutdownMessageReachesThePage) {
    const auto u = cyrus().make_user("bye");
    // A kept session from before the shutdown, and a new one.
    EXPECT_EQ(ok(run_task(mail_test_connection(u.account, u.secrets))), true);
    struct Clear {
        Cyrus& c;
        ~Clear() { c.clear_shutdown_message(); }
    } clear{cyrus()};
    cyrus().set_shutdown_message("Wartung bis 04:00");
    EXPECT_EQ(error_of(run_task(mail_list_folders(u.account, u.secrets))),
              "imap connection closed: [ALERT] Wartung bis 04:00");
    EXPECT_EQ(error_of(run_task(mail_folder_status(u.account, u.secrets, "INBOX"))),
              "imap connection closed: [ALERT] Wartung bis 04:00");
    SessionPool::shared().drop_account(u.account.id);
    cyrus().clear_shutdown_message();
    EXPECT_EQ(ok(run_task(mail_folder_status(u.account, u.secrets, "INBOX"))), Json::parse(R"({"total":0,"unseen":0})"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, OnCyrus, ::testing::Values(Cyrus::Layout::debian, Cyrus::Layout::cyrus),
                         [](const auto& info) { return info.param == Cyrus::Layout::debian ? "Debian" : "Cyrus"; });

}  // namespace
}  // namespace halvrin::mail
