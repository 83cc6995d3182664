// The mail commands as a page calls them, against a real Dovecot, each next
// to its floor in the same run: the same IMAP commands on a session that is
// already open, answers read and discarded (bench/discard_reader.hpp).
//  - listing a page of 50 (the first, a middle and the last) at 10,000 and
//    100,000 messages, flagging one message and reading one, with the
//    commands' kept sessions warm (goal: at most 1.3x the floor);
//  - a first call with no kept session against the floor plus one sign-in
//    (goal: at most 1.3x).
// Best of several alternating rounds: a shared machine's noise only ever
// adds time. Exits non-zero when a goal is missed.
//
//   bench_mail_commands [count ...]     (default: 10000 100000)
#include "discard_reader.hpp"
#include "mail/commands/change.hpp"
#include "mail/commands/frame.hpp"
#include "mail/commands/read.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/run_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace halvrin;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPageSize = 50;
constexpr double kGoal = 1.3;
constexpr const char* kHeaderItems =
    "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO REFERENCES)])";

std::string make_message(std::size_t i) {
    return fmt::format(
        "Date: Tue, 15 Dec 2026 10:{:02}:{:02} +0100\r\n"
        "From: Sender {} <sender{}@example.test>\r\n"
        "To: Team <team@example.test>\r\n"
        "Subject: Message number {} about =?UTF-8?Q?=C3=84nderungen?=\r\n"
        "Message-ID: <msg{}@example.test>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n"
        "Body of message {}.\r\n",
        (i / 60) % 60, i % 60, i % 100, i % 100, i, i, i);
}


double seconds_of(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Row {
    std::string name;
    double ours = 1e9;
    double floor = 1e9;
};

bool failed = false;

void check(const Result<std::string>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().c_str());
        std::exit(1);
    }
}

// Best of `rounds` alternating runs of both sides. Dovecot goes on updating
// its index files for a moment after a command ends; each timed run starts
// after a pause, so neither side pays for what the other left behind. The
// order turns every round (ours first, then the floor first), so that what
// one side's run leaves the server to do next lands on both sides alike.
Row measure(std::string name, int rounds, const std::function<void()>& ours, const std::function<void()>& floor) {
    Row row{std::move(name)};
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
    const auto run_ours = [&] {
        settle();
        row.ours = std::min(row.ours, seconds_of(ours));
    };
    const auto run_floor = [&] {
        settle();
        row.floor = std::min(row.floor, seconds_of(floor));
    };
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            run_ours();
            run_floor();
        } else {
            run_floor();
            run_ours();
        }
    }
    return row;
}

void print(const Row& r) {
    const double ratio = r.ours / r.floor;
    const bool ok = ratio <= kGoal;
    if (!ok) failed = true;
    std::printf("%-34s %11.3f %11.3f %7.2f  %s\n", r.name.c_str(), r.ours * 1000, r.floor * 1000, ratio,
                ok ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const auto counts = bench::mailbox_sizes(argc, argv);

    // Only Dovecot writes the Maildir once it is seeded: told so, it does
    // not rescan 100,000 file names on a SELECT after a flag rename, which
    // otherwise lands on whichever side runs next and swamps the client's
    // own share of a single-message command.
    test::DovecotOptions options;
    options.extra_config = "maildir_very_dirty_syncs = yes\n";
    // One long-lived imap process serves every connection of the run, ours
    // and the floor's alike. At 100,000 messages a SELECT that then reads a
    // message (or changes its flags) has the server parse the whole
    // dovecot-uidlist again: 35 to 120 ms, depending on the serving
    // process's state more than on the command, against a client share of
    // one to five. With a process per connection one side could draw the
    // slow process for a whole row; with one process both draw the same.
    options.extra_config +=
        "service imap {\n  service_count = 0\n  client_limit = 16\n  process_limit = 1\n}\n";
    test::Dovecot dovecot(options);
    std::printf("%-34s %11s %11s %7s  (goal: ratio <= %.1f)\n", "command", "ours (ms)", "floor (ms)", "ratio", kGoal);
    for (const auto count : counts) {
        auto user = dovecot.make_user("bench");
        dovecot.write_maildir_messages(user.email, count, make_message);
        const auto account = test::dovecot_account(dovecot, user);
        const auto secrets = test::dovecot_secrets(user);
        bench::DiscardReader floor(dovecot, user);
        // The first SELECT indexes the mailbox; keep that out of both figures.
        floor.command("SELECT \"INBOX\"");
        floor.command("UNSELECT");
        check(test::run_task(mail::mail_list_messages(account, secrets, "INBOX", 0, kPageSize)), "warm-up");

        // The single-message rows get more rounds: at 100,000 messages the
        // server's share varies from run to run (see above), and a best
        // figure needs enough of both sides.
        const int rounds = count > 50000 ? 15 : 25;
        const auto pages = static_cast<std::uint32_t>((count + kPageSize - 1) / kPageSize);
        for (const auto& [label, page] : {std::pair{"first", 0u}, {"middle", pages / 2}, {"last", pages - 1}}) {
            // The page's UIDs, newest first: UIDs 1..count, so one range.
            const std::size_t top = count - static_cast<std::size_t>(page) * kPageSize;
            const std::size_t low = top > kPageSize ? top - kPageSize + 1 : 1;
            print(measure(
                fmt::format("list {} page, {} messages", label, count), rounds,
                [&, page = page] { check(test::run_task(mail::mail_list_messages(account, secrets, "INBOX", page, kPageSize)), "list"); },
                [&] {
                    floor.command("SELECT \"INBOX\"");
                    floor.command("UID SEARCH ALL");
                    floor.command(fmt::format("UID FETCH {}:{} {}", low, top, kHeaderItems));
                    floor.command("UNSELECT");
                }));
        }

        const auto uid = static_cast<std::uint32_t>(count / 2);
        print(measure(
            fmt::format("fetch message, {} messages", count), rounds * 4,
            [&] { check(test::run_task(mail::mail_fetch_message(account, secrets, "INBOX", uid)), "fetch"); },
            [&] {
                floor.command("SELECT \"INBOX\"");
                floor.command(fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE BODY.PEEK[])", uid));
                floor.command("UNSELECT");
            }));

        // No kept session: the first call after start signs in, as does the
        // floor's new connection.
        print(measure(
            fmt::format("first call (list), {} messages", count), count > 50000 ? 7 : 9,
            [&] {
                mail::SessionPool::shared().drop_account(account.id);
                check(test::run_task(mail::mail_list_messages(account, secrets, "INBOX", 0, kPageSize)), "first list");
            },
            [&] {
                bench::DiscardReader fresh(dovecot, user);
                fresh.command("SELECT \"INBOX\"");
                fresh.command("UID SEARCH ALL");
                fresh.command(fmt::format("UID FETCH {}:{} {}", count - kPageSize + 1, count, kHeaderItems));
            }));
        // Last: each flag change renames a file of the Maildir, and Dovecot
        // rescans the folder on the SELECTs of the next second or so.
        bool add = true;
        print(measure(
            fmt::format("set flag, {} messages", count), rounds * 4,
            [&] {
                check(test::run_task(mail::mail_set_flag(account, secrets, "INBOX", uid, "\\Flagged", add)), "set flag");
                add = !add;
            },
            [&] {
                floor.command("SELECT \"INBOX\"");
                floor.command(fmt::format("UID STORE {} {}FLAGS (\\Flagged)", uid, add ? '+' : '-'));
                floor.command("UNSELECT");
                add = !add;
            }));
        mail::SessionPool::shared().drop_account(account.id);
    }
    return failed ? 1 : 0;
}
