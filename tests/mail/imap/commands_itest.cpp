// Every command the mail engine uses, against a real Dovecot whose mailboxes
// the test fills and inspects with doveadm behind the client's back.
#include "mail/imap/changes.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/folders.hpp"
#include "mail/imap/select.hpp"
#include "mail/imap/wire/responses.hpp"

#include "imap_test_util.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace halvrin::mail {
namespace {

using test::Dovecot;
using test::DovecotUser;
using testing::run_task;

// Lines end in CRLF throughout, so the stored text is already in the form IMAP counts and sends.
// Tests can then compare raw bodies and sizes with this string directly. The body parameter should
// end in CRLF as well.
std::string message(const std::string& subject, const std::string& from, const std::string& id,
                    const std::string& body = "Hello there.\r\n") {
    return "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\nFrom: " + from + "\r\nTo: Team <team@example.test>\r\n" +
           "Subject: " + subject + "\r\nMessage-ID: <" + id + ">\r\nMIME-Version: 1.0\r\n" +
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Flags of one message as doveadm sees them.
std::string flags_of(Dovecot& d, const std::string& email, const std::string& mailbox, std::uint32_t uid) {
    // The result is doveadm's raw output, not a parsed list. Callers search it for a flag's
    // spelling such as "\\Seen", and npos means the flag is absent.
    return d.doveadm({"-f", "flow", "fetch", "-u", email, "flags", "mailbox", mailbox, "uid", std::to_string(uid)});
}
// Mailbox names go to doveadm as readable UTF-8 ("Ärger"), while the client uses the listed form
// ("&AMQ-rger"). Both name the same folder.
std::vector<std::uint32_t> uids_in(Dovecot& d, const std::string& email, const std::string& mailbox) {
    auto out = d.doveadm({"-f", "flow", "fetch", "-u", email, "uid", "mailbox", mailbox, "all"});
    std::vector<std::uint32_t> uids;
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
        // Only words that start with "uid=" count, and substr(4) drops that prefix: "uid=12" gives
        // 12. Other words in the output are skipped.
        if (word.rfind("uid=", 0) == 0) uids.push_back(static_cast<std::uint32_t>(std::stoul(word.substr(4))));
    }
    return uids;
}

// --- folders -----------------------------------------------------------------

struct Listed {
    // Starts as a failure, so a run that ends before the listing cannot pass for an empty but
    // successful one.
    Result<std::vector<Folder>> folders = fail("not run");
    // Every selectable folder selected by its listed name, then its headers:
    // "name: subject, …" or "name: the error".
    std::vector<std::string> opened;
};

// A failed connect or listing ends the run with its error in folders. Trouble with a single folder
// is written into opened under that folder's name and the loop goes on, so one bad name doesn't
// hide the results of the others.
rt::Task<Listed> list_folders(AccountConfig a, MailSecrets s) {
    Listed out;
    auto session = co_await imap_connect_account(a, s);
    if (!session) {
        out.folders = fail(session.error());
        co_return out;
    }
    out.folders = co_await imap_list_folders(*session);
    if (!out.folders) co_return out;
    for (const auto& f : *out.folders) {
        // Folders without messages are left out, so the expected opened list names only the three
        // folders the test filled. The selectable check comes first because a SELECT of a
        // container-only folder would fail.
        if (!folder_is_selectable(f) || f.total == 0) continue;
        std::string line = f.name + ":";
        auto selected = co_await imap_select(*session, f.name);
        if (!selected) {
            out.opened.push_back(line + " " + selected.error());
            continue;
        }
        auto found = co_await imap_run_command(*session, "UID SEARCH ALL");
        if (!found) {
            out.opened.push_back(line + " " + found.error());
            continue;
        }
        // The search works on whichever folder is selected, so these UIDs are valid only until the
        // next pass of the loop selects another one.
        const auto uids = imap_search_collect(found->untagged);
        auto headers = co_await imap_fetch_headers(*session, uids);
        if (!headers) line += " " + headers.error();
        else
            for (const auto& h : *headers) line += " " + h.subject;
        out.opened.push_back(std::move(line));
    }
    co_return out;
}

TEST(ImapCommands, ListsFoldersWithCountsInTheirOrder) {
    auto& d = Dovecot::shared();
    const auto u = d.make_user("folders");
    // Dovecot lists the name full of quotes as a literal, and the others in
    // modified UTF-7 ("&AMQ-rger", "Entw&APw-rfe").
    const std::string quotes = "q\"q\"q\"q\"q\"q";
    // doveadm takes the names in UTF-8. These six make up half of the twelve names expected below;
    // the other six, INBOX to Trash, are not created here.
    d.doveadm({"mailbox", "create", "-u", u.email, "zeta", "Alpha", "Ärger", "Alpha/Sub", quotes, "Entwürfe"});
    d.save_message(u.email, "INBOX", message("one", "a@example.test", "1@x"));
    d.save_message(u.email, "INBOX", message("two", "a@example.test", "2@x"));
    d.save_message(u.email, "INBOX", message("three", "a@example.test", "3@x"));
    // UID 1 is the first message saved into this user's new INBOX. Marking it read is what makes
    // the expected counts differ: 3 in total, 2 unseen.
    d.doveadm({"flags", "add", "-u", u.email, "\\Seen", "mailbox", "INBOX", "uid", "1"});
    d.save_message(u.email, "Ärger", message("umlaut", "a@example.test", "4@x"));
    d.save_message(u.email, quotes, message("quoted", "a@example.test", "5@x"));
    d.save_message(u.email, quotes, message("quoted too", "a@example.test", "6@x"));

    auto listed = run_task(list_folders(test::dovecot_account(d, u), test::dovecot_secrets(u)));
    auto& folders = listed.folders;
    ASSERT_TRUE(folders.ok()) << folders.error();
    std::vector<std::string> names;
    for (const auto& f : *folders) names.push_back(f.name);
    // Names exactly as listed, ordered by role and then by the name people
    // read ("Entwürfe" is a drafts folder, "Ärger" sorts after "zeta").
    const std::vector<std::string> expected = {"INBOX", "Sent",      "Drafts", "Entw&APw-rfe", "Archive", "Junk",
                                               "Trash", "Alpha",     "Alpha/Sub", quotes,      "zeta",    "&AMQ-rger"};
    EXPECT_EQ(names, expected);
    // This must be an ASSERT. The comparison above only records a mismatch and carries on, and the
    // fixed indexes below, up to 9, would then read past the end of a shorter list.
    ASSERT_EQ(folders->size(), expected.size());
    EXPECT_EQ((*folders)[3].special_use, std::optional<std::string>("drafts"));
    // Index 9 is the folder whose name is full of quotes. Its two unread messages show that a
    // STATUS answer is matched to a name the server had to send as a literal.
    EXPECT_EQ((*folders)[9].total, 2u);
    EXPECT_EQ((*folders)[9].unseen, 2u);
    // Every listed name selects its folder.
    EXPECT_EQ(listed.opened, (std::vector<std::string>{"INBOX: one two three", quotes + ": quoted quoted too",
                                                       "&AMQ-rger: umlaut"}));
    const auto& inbox = folders->front();
    EXPECT_EQ(inbox.special_use, std::optional<std::string>("inbox"));
    EXPECT_EQ(inbox.total, 3u);
    EXPECT_EQ(inbox.unseen, 2u);
    EXPECT_EQ((*folders)[1].special_use, std::optional<std::string>("sent"));
    EXPECT_EQ((*folders)[1].delimiter, std::optional<std::string>("/"));
    const auto& umlaut = folders->back();
    EXPECT_EQ(umlaut.total, 1u);
    EXPECT_EQ(umlaut.unseen, 1u);
}

// --- search, headers, messages ---------------------------------------------------

struct Read {
    std::vector<std::uint32_t> found;
    Result<std::vector<MessageHeader>> headers = fail("not run");
    Result<FetchedMessage> raw = fail("not run");
    Result<MessageBody> body = fail("not run");
    Result<FetchedMessage> missing = fail("not run");
    Result<std::vector<MessageHeader>> none = fail("not run");
};

// The order list needs at least two UIDs: order[1] is fetched raw and order[0] as a parsed
// message. If connecting or selecting fails, the remaining results keep their "not run" error,
// which the test's assertions then print.
rt::Task<Read> read_messages(AccountConfig a, MailSecrets s, std::vector<std::uint32_t> order) {
    Read out;
    auto session = co_await imap_connect_account(a, s);
    if (!session) co_return out;
    // The search and the header fetch take no folder name and use the selected one, so INBOX has
    // to be selected before them.
    if (!(co_await imap_select(*session, "INBOX"))) co_return out;
    auto searched = co_await imap_run_command(*session, "UID SEARCH ALL");
    // Two things are checked: that the command got an answer, and that the server completed it
    // with OK. If either fails, found stays empty and the comparison in the test reports it.
    if (searched && searched->ok) out.found = imap_search_collect(searched->untagged);
    out.headers = co_await imap_fetch_headers(*session, order);
    out.raw = co_await imap_fetch_raw(*session, "INBOX", order[1]);
    out.body = co_await imap_fetch_message(*session, "INBOX", order[0]);
    // The mailbox holds three messages, so UID 999 matches none. The result must be an error and
    // not an empty message.
    out.missing = co_await imap_fetch_raw(*session, "INBOX", 999);
    const std::vector<std::uint32_t> empty;
    out.none = co_await imap_fetch_headers(*session, empty);
    co_return out;
}

TEST(ImapCommands, SearchesAndFetchesHeadersAndMessages) {
    auto& d = Dovecot::shared();
    const auto u = d.make_user("fetch");
    const auto m1 = message("first", "Anna <anna@example.test>", "1@x");
    const auto m2 = message("second", "bert@example.test", "2@x", "Line one.\r\nLine two.\r\n");
    // The subject is an RFC 2047 encoded word: "_" stands for a space and "=C3=84" for the UTF-8
    // bytes of "Ä", so the client should report "dritte Änderung".
    const auto m3 = message("=?UTF-8?Q?dritte_=C3=84nderung?=", "Cara <cara@example.test>", "3@x");
    const auto u1 = d.save_message(u.email, "INBOX", m1);
    const auto u2 = d.save_message(u.email, "INBOX", m2);
    const auto u3 = d.save_message(u.email, "INBOX", m3);
    d.doveadm({"flags", "add", "-u", u.email, "\\Seen $Forwarded", "mailbox", "INBOX", "uid", std::to_string(u2)});

    // The UIDs are passed highest first. The search answers in ascending order, so headers that
    // merely followed the server's order would fail the checks below.
    auto out = run_task(read_messages(test::dovecot_account(d, u), test::dovecot_secrets(u), {u3, u2, u1}));
    EXPECT_EQ(out.found, (std::vector<std::uint32_t>{u1, u2, u3}));

    ASSERT_TRUE(out.headers.ok()) << out.headers.error();
    ASSERT_EQ(out.headers->size(), 3u);
    EXPECT_EQ((*out.headers)[0].uid, u3);
    EXPECT_EQ((*out.headers)[0].subject, "dritte Änderung");
    EXPECT_EQ((*out.headers)[0].from, "Cara <cara@example.test>");
    EXPECT_EQ((*out.headers)[1].uid, u2);
    EXPECT_TRUE((*out.headers)[1].seen);
    EXPECT_TRUE((*out.headers)[1].forwarded);
    EXPECT_EQ((*out.headers)[2].uid, u1);
    EXPECT_FALSE((*out.headers)[2].seen);
    // The header holds "<1@x>"; the client reports the ID without its angle brackets.
    EXPECT_EQ((*out.headers)[2].message_id, std::optional<std::string>("1@x"));
    EXPECT_EQ((*out.headers)[2].size, std::optional<std::uint32_t>(static_cast<std::uint32_t>(m1.size())));

    ASSERT_TRUE(out.raw.ok()) << out.raw.error();
    // The raw fetch has to return the stored message byte for byte, with both body lines and their
    // CRLFs, not a decoded or reformatted version.
    EXPECT_EQ(out.raw->raw, m2);
    EXPECT_TRUE(out.raw->flags.seen);
    EXPECT_TRUE(out.raw->flags.forwarded);
    EXPECT_FALSE(out.raw->flags.flagged);
    EXPECT_EQ(out.raw->size, std::optional<std::uint32_t>(static_cast<std::uint32_t>(m2.size())));

    ASSERT_TRUE(out.body.ok()) << out.body.error();
    EXPECT_EQ(out.body->uid, u3);
    EXPECT_EQ(out.body->subject, "dritte Änderung");
    EXPECT_EQ(out.body->to, std::vector<std::string>{"Team <team@example.test>"});

    ASSERT_FALSE(out.missing.ok());
    // A UID FETCH that matches nothing still completes with OK, so this text comes from the client
    // noticing that no body arrived, not from a server refusal.
    EXPECT_EQ(out.missing.error(), "message body not found");
    ASSERT_TRUE(out.none.ok());
    EXPECT_TRUE(out.none->empty());
    // The header fetch leaves \Seen alone.
    EXPECT_EQ(flags_of(d, u.email, "INBOX", u1).find("\\Seen"), std::string::npos);
}

// A listing long enough to be parsed in several chunks keeps the caller's order.
std::string numbered(std::size_t i) {
    return "Subject: number " + std::to_string(i) + "\r\nMessage-ID: <n" + std::to_string(i) +
           "@x>\r\n\r\nbody\r\n";
}

rt::Task<Result<std::vector<MessageHeader>>> list_newest_first(AccountConfig a, MailSecrets s) {
    auto session = co_await imap_connect_account(a, s);
    if (!session) co_return fail(session.error());
    auto selected = co_await imap_select(*session, "INBOX");
    if (!selected) co_return fail(selected.error());
    auto searched = co_await imap_run_command(*session, "UID SEARCH ALL");
    if (!searched) co_return fail(searched.error());
    auto uids = imap_search_collect(searched->untagged);
    // Sorting through reverse iterators puts the largest UID first: {1, 2, 3} becomes {3, 2, 1}.
    // That is the opposite of ascending mailbox order, so the fetch has real reordering to do.
    std::sort(uids.rbegin(), uids.rend());
    co_return co_await imap_fetch_headers(*session, uids);
}

TEST(ImapCommands, LongListingKeepsTheRequestedOrder) {
    auto& d = Dovecot::shared();
    const auto u = d.make_user("long");
    constexpr std::size_t kCount = 2500;
    // Writes the messages straight into the maildir instead of saving 2500 of them one by one. The
    // expected UIDs rely on a new mailbox numbering them 1 to 2500.
    d.write_maildir_messages(u.email, kCount, numbered);
    auto headers = run_task(list_newest_first(test::dovecot_account(d, u), test::dovecot_secrets(u)));
    ASSERT_TRUE(headers.ok()) << headers.error();
    ASSERT_EQ(headers->size(), kCount);
    std::vector<std::uint32_t> got, expected;
    std::size_t with_subject = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        got.push_back((*headers)[i].uid);
        // Newest first means that i = 0 expects UID 2500 and i = 2499 expects UID 1.
        expected.push_back(static_cast<std::uint32_t>(kCount - i));
        // Checks only that each subject begins with "number ". This catches a header that kept its
        // UID but lost its text, without tying a subject to a certain UID, since the numbering of
        // the files is not what is tested.
        if ((*headers)[i].subject.rfind("number ", 0) == 0) ++with_subject;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(with_subject, kCount);
}

// --- changes -------------------------------------------------------------------

struct Changed {
    std::vector<std::string> steps;  // "ok" or the error of each step
    // UIDs the messages received in the destination folder, not the ones they had in INBOX.
    std::vector<std::uint32_t> copied, moved;
    std::optional<std::uint32_t> appended, appended_umlaut;
    std::uint32_t tags_before_bad_flag = 0, tags_after_bad_flag = 0;
};

template <class R>
void note(Changed& c, const R& r) {
    c.steps.push_back(r.ok() ? "ok" : r.error());
}

// Runs the changes in a fixed order on one session and needs three UIDs. The test reads steps by
// index, so a new note() call in the middle shifts every later index. A failed connect leaves a
// single step, which the size check in the test catches.
rt::Task<Changed> change_messages(AccountConfig a, MailSecrets s, std::vector<std::uint32_t> uids) {
    Changed out;
    auto session = co_await imap_connect_account(a, s);
    if (!session) {
        out.steps.push_back(session.error());
        co_return out;
    }
    auto& x = *session;
    const std::vector<std::uint32_t> first = {uids[0]}, second = {uids[1]}, third = {uids[2]};
    const std::vector<std::string> seen_flagged = {"seen", "flagged", "$Work"};
    const std::vector<std::string> flagged = {"flagged"};
    const std::vector<std::string> deleted = {"deleted"};
    const std::vector<std::string> draft = {"seen", "draft"};
    const std::vector<std::string> none;
    // The last argument chooses between adding (true) and removing (false) flags. All three
    // messages get the flags, then the next call takes only "flagged" off the first, which must
    // keep \Seen and $Work.
    note(out, co_await imap_store_flags(x, "INBOX", uids, seen_flagged, true));
    note(out, co_await imap_store_flags(x, "INBOX", first, flagged, false));
    auto copied = co_await imap_copy(x, "INBOX", first, "Archive");
    note(out, copied);
    if (copied) out.copied = *copied;
    auto moved = co_await imap_move(x, "INBOX", second, "&AMQ-rger");  // the name as listed
    note(out, moved);
    if (moved) out.moved = *moved;
    // The order matters: UID EXPUNGE removes only messages that already carry \Deleted, so without
    // this store the third message would stay.
    note(out, co_await imap_store_flags(x, "INBOX", third, deleted, true));
    note(out, co_await imap_uid_expunge(x, "INBOX", third));
    auto appended = co_await imap_append(x, "Drafts", message("draft", "me@example.test", "d@x"), draft);
    note(out, appended);
    if (appended) out.appended = *appended;
    // The moved message took UID 1 in this folder, so this one is expected to get UID 2. The step
    // is not noted; a failure shows as an empty appended_umlaut.
    auto appended2 = co_await imap_append(x, "&AMQ-rger", message("plain", "me@example.test", "e@x"), none);
    if (appended2) out.appended_umlaut = *appended2;
    out.tags_before_bad_flag = x.tag_counter;
    // Sent as it stands, the line break would end the STORE line and make "A9 LOGOUT" a command of
    // its own. "Trash" is not the folder in use, so an unchanged tag counter also shows that the
    // flags are checked before any SELECT.
    const std::vector<std::string> bad = {"seen", "a\r\nA9 LOGOUT"};
    note(out, co_await imap_store_flags(x, "Trash", first, bad, true));
    out.tags_after_bad_flag = x.tag_counter;
    // The server knows MOVE but answers NO because the target doesn't exist. The first message
    // must therefore still be in INBOX at the end.
    note(out, co_await imap_move(x, "INBOX", first, "Nowhere"));
    // Nothing is marked \Deleted by now, so the plain EXPUNGE succeeds and removes nothing.
    note(out, co_await imap_expunge(x, "INBOX"));
    co_return out;
}

TEST(ImapCommands, ChangesFlagsCopiesMovesExpungesAndAppends) {
    auto& d = Dovecot::shared();
    const auto u = d.make_user("change");
    d.doveadm({"mailbox", "create", "-u", u.email, "Ärger"});
    const auto u1 = d.save_message(u.email, "INBOX", message("one", "a@example.test", "1@x"));
    const auto u2 = d.save_message(u.email, "INBOX", message("two", "a@example.test", "2@x"));
    const auto u3 = d.save_message(u.email, "INBOX", message("three", "a@example.test", "3@x"));

    auto out = run_task(change_messages(test::dovecot_account(d, u), test::dovecot_secrets(u), {u1, u2, u3}));
    // Must stop the test here, because steps 0 to 9 are read by index below. The first seven are
    // the changes that should succeed, 7 is the bad flag, 8 the move to a missing folder and 9 the
    // final EXPUNGE.
    ASSERT_GE(out.steps.size(), 10u);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(out.steps[i], "ok") << "step " << i;
    // The error shows the line break as the visible characters \r\n, so the message itself stays
    // on one line.
    EXPECT_EQ(out.steps[7], "invalid flag name \"a\\r\\nA9 LOGOUT\"");
    EXPECT_EQ(out.tags_after_bad_flag, out.tags_before_bad_flag);  // nothing was sent
    // Only the start is compared, because the text after NO is Dovecot's own wording.
    EXPECT_EQ(out.steps[8].rfind("UID MOVE failed: NO ", 0), 0u) << out.steps[8];
    EXPECT_EQ(out.steps[9], "ok");

    EXPECT_EQ(out.copied, std::vector<std::uint32_t>{1});
    EXPECT_EQ(out.moved, std::vector<std::uint32_t>{1});
    EXPECT_EQ(out.appended, std::optional<std::uint32_t>(1));
    EXPECT_EQ(out.appended_umlaut, std::optional<std::uint32_t>(2));

    const auto f1 = flags_of(d, u.email, "INBOX", u1);
    EXPECT_NE(f1.find("\\Seen"), std::string::npos) << f1;
    EXPECT_NE(f1.find("$Work"), std::string::npos) << f1;
    EXPECT_EQ(f1.find("\\Flagged"), std::string::npos) << f1;
    // Only u1 is left: u2 was moved away and u3 expunged. u1 was copied, which leaves the original
    // in place.
    EXPECT_EQ(uids_in(d, u.email, "INBOX"), std::vector<std::uint32_t>{u1});
    EXPECT_EQ(uids_in(d, u.email, "Archive"), std::vector<std::uint32_t>{1});
    EXPECT_EQ(uids_in(d, u.email, "Ärger"), (std::vector<std::uint32_t>{1, 2}));
    const auto fd = flags_of(d, u.email, "Drafts", 1);
    EXPECT_NE(fd.find("\\Draft"), std::string::npos) << fd;
    EXPECT_NE(fd.find("\\Seen"), std::string::npos) << fd;
}

}  // namespace
}  // namespace halvrin::mail
