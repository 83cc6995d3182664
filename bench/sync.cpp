// Folder synchronisation against a real Dovecot, each figure next to its
// floor in the same run (best of fifteen rounds: a sign-in alone varies by
// tens of milliseconds from one connection to the next; in every other round
// the floor goes first, so neither side always meets the server just after
// the other):
//  - first sync of the newest 500 (a fresh cache) against the same IMAP
//    commands with their answers read and discarded (goal: at most 1.3x);
//  - a resync with nothing changed against a bare SELECT with QRESYNC
//    (goal: at most 1.2x);
//  - a resync after 100 flag changes behind the client's back against the
//    SELECT with QRESYNC that reports them (goal: at most 1.3x);
//  - a no-change resync on the session an earlier sync left signed in, as a
//    running program makes it, against mbsync's no-change run of the same
//    mailbox into a local Maildir it filled in a first run, the peer to beat
//    (goal: at most 0.25x). mbsync signs in with PLAIN, which a password file
//    of the bench adds to the instance.
// In the first three both sides open and sign in a session of their own (the
// sessions our syncs keep are dropped before each of our runs), so both
// figures carry it. For information, the kept-session resync is also shown
// next to the SELECT with QRESYNC alone on an open session (no goal: ours
// opens the encrypted cache and stores the folder state besides).
// Exits 2 when a figure misses its goal.
//
//   bench_sync [count ...]     (default: 10000 100000)
#include "mail/cache/store.hpp"
#include "mail/commands/session_pool.hpp"
#include "mail/imap/auth.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/sync/commands.hpp"
#include "support/offline_store.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace halvrin;
using Clock = std::chrono::steady_clock;

std::string make_message(std::size_t i) {
    return fmt::format(
        "Date: Tue, 15 Dec 2026 10:{:02}:{:02} +0100\r\nFrom: Sender <s{}@example.test>\r\nTo: t@example.test\r\n"
        "Subject: Message {}\r\nMessage-ID: <m{}@example.test>\r\n\r\nBody {}.\r\n",
        (i / 60) % 60, i % 60, i % 100, i, i, i);
}


double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The floor of a first sync: the commands a first sync sends, answers
// discarded.
rt::Task<Result<double>> first_floor(mail::AccountConfig a, mail::MailSecrets s, std::size_t count) {
    const auto start = Clock::now();
    auto session = co_await mail::imap_connect_account(a, s);
    if (!session) co_return fail(session.error());
    const std::uint32_t top = static_cast<std::uint32_t>(count);
    const std::uint32_t low = top > 500 ? top - 499 : 1;
    std::vector<std::string> commands = {"CAPABILITY", "ENABLE QRESYNC", "SELECT \"INBOX\"", "UID SEARCH UID 1:*"};
    for (std::uint32_t hi = top; hi >= low;) {
        const std::uint32_t lo = hi >= low + 199 ? hi - 199 : low;
        commands.push_back(fmt::format(
            "UID FETCH {}:{} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID "
            "IN-REPLY-TO REFERENCES)])",
            lo, hi));
        if (lo == low) break;
        hi = lo - 1;
    }
    commands.push_back("UID SEARCH UNSEEN");
    commands.push_back("LOGOUT");
    for (const auto& c : commands) {
        auto r = co_await mail::imap_run_command(*session, c, mail::keep_untagged());
        if (!r) co_return fail(r.error());
    }
    co_return seconds_since(start);
}

// The QRESYNC floor: sign in, enable, SELECT with the known state.
rt::Task<Result<double>> qresync_floor(mail::AccountConfig a, mail::MailSecrets s, std::uint32_t validity,
                                       std::uint64_t modseq) {
    const auto start = Clock::now();
    auto session = co_await mail::imap_connect_account(a, s);
    if (!session) co_return fail(session.error());
    for (const auto& c : {std::string("ENABLE QRESYNC"),
                          fmt::format("SELECT \"INBOX\" (QRESYNC ({} {}))", validity, modseq), std::string("LOGOUT")}) {
        auto r = co_await mail::imap_run_command(*session, c, mail::keep_untagged());
        if (!r) co_return fail(r.error());
    }
    co_return seconds_since(start);
}

// The same SELECT on a session that stays open, and the UNSELECT our sync
// leaves it with.
rt::Task<Result<double>> qresync_floor_open(mail::ImapSession& session, std::uint32_t validity, std::uint64_t modseq) {
    const auto start = Clock::now();
    for (const auto& c : {fmt::format("SELECT \"INBOX\" (QRESYNC ({} {}))", validity, modseq), std::string("UNSELECT")}) {
        auto r = co_await mail::imap_run_command(session, c, mail::keep_untagged());
        if (!r) co_return fail(r.error());
    }
    co_return seconds_since(start);
}

struct Timed {
    Result<mail::sync::SyncResult> result;
    double seconds;
};
Timed ours(test::OfflineStore& store, const mail::AccountConfig& a, const mail::MailSecrets& s) {
    const auto start = Clock::now();
    auto r = test::run_task(mail::sync::mail_sync_folder(store.deps, {a, "INBOX", std::nullopt, s}));
    return {std::move(r), seconds_since(start)};
}

// Dovecot may still be writing a mailbox's index after it answered a
// session's LOGOUT; a pause before every timed run keeps that work out of
// the next run's time, whichever side that run is.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// Before a run of ours that signs in as the floor does: the session an
// earlier sync kept is closed first (and the server given time to end it).
void settle_signed_out(const mail::AccountConfig& a) {
    mail::SessionPool::shared().drop_account(a.id);
    settle();
}

constexpr int kRounds = 15;

bool missed = false;

void row(const char* what, std::size_t count, double o, double f, double goal) {
    const bool met = o / f <= goal;
    missed = missed || !met;
    std::printf("%-26s %8zu %10.3f %10.3f %7.2f   (goal %.2g)%s\n", what, count, o, f, o / f, goal,
                met ? "" : "  MISSED");
}

void info_row(const char* what, std::size_t count, double o, double f) {
    std::printf("%-26s %8zu %10.3f %10.3f %7.2f   (no goal)\n", what, count, o, f, o / f);
}

void write_text(const std::filesystem::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream f(p, std::ios::out | mode);
    f << text;
}

// mbsync mirroring the user's INBOX into a Maildir of its own under `dir`.
class Mbsync {
public:
    Mbsync(const test::Dovecot& d, const test::DovecotUser& u, std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ / "mail");
        std::ifstream server(d.dir() / "server.crt"), ca(d.dir() / "ca.crt");
        std::string certs((std::istreambuf_iterator<char>(server)), {});
        certs.append((std::istreambuf_iterator<char>(ca)), {});
        write_text(dir_ / "certs.pem", certs);
        const auto mail = (dir_ / "mail").string();
        write_text(dir_ / "mbsyncrc",
                   fmt::format("IMAPAccount remote\nHost {}\nPort {}\nUser {}\nPass {}\nAuthMechs PLAIN\n"
                               "SSLType IMAPS\nCertificateFile {}\n\n"
                               "IMAPStore remote\nAccount remote\n\n"
                               "MaildirStore local\nPath {}/\nInbox {}/INBOX\nSubFolders Verbatim\n\n"
                               "Channel inbox\nFar :remote:INBOX\nNear :local:INBOX\nCreate Near\nSync All\n"
                               "Expunge None\nSyncState *\n",
                               d.host(), d.imap_port(), u.email, kPassword, (dir_ / "certs.pem").string(), mail,
                               mail));
    }
    // One run; its time, or none when it failed (its output on stderr).
    std::optional<double> run() const {
        const auto start = Clock::now();
        auto r = test::run_process({"mbsync", "-q", "-c", (dir_ / "mbsyncrc").string(), "inbox"});
        const double t = seconds_since(start);
        if (r.exit_code != 0) {
            std::fprintf(stderr, "mbsync failed (%d): %s%s\n", r.exit_code, r.out.c_str(), r.err.c_str());
            return std::nullopt;
        }
        return t;
    }

    static constexpr const char* kPassword = "bench";

private:
    std::filesystem::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty()) counts = {10000, 100000};
    test::TempDir peer_dir{"bench-mbsync"};
    const auto passwords = peer_dir.path() / "passwd";
    write_text(passwords, "");
    // Read by Dovecot's auth process, which runs as another user.
    std::filesystem::permissions(peer_dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(passwords, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    test::DovecotOptions options;
    options.extra_config = "auth_mechanisms = xoauth2 oauthbearer external plain\n"
                           "passdb {\n  driver = passwd-file\n  mechanisms = plain\n  args = " +
                           passwords.string() + "\n}\n";
    test::Dovecot dovecot(options);
    std::printf("%-26s %8s %10s %10s %7s\n", "run", "messages", "ours (s)", "floor (s)", "ratio");
    for (auto count : counts) {
        auto user = dovecot.make_user("bench");
        dovecot.write_maildir_messages(user.email, count, make_message);
        write_text(passwords, fmt::format("{}:{{PLAIN}}{}::::::\n", user.email, Mbsync::kPassword), std::ios::app);
        const auto account = test::dovecot_account(dovecot, user);
        const auto secrets = test::offline_secrets(user);
        (void)test::run_task(first_floor(account, secrets, count));  // the first SELECT indexes the mailbox

        double best_first = 1e9, best_first_floor = 1e9;
        mail::sync::SyncResult last;
        for (int round = 0; round < kRounds; ++round) {
            const auto run_floor = [&] {
                settle();
                auto f = test::run_task(first_floor(account, secrets, count));
                if (!f) {
                    std::fprintf(stderr, "floor failed: %s\n", f.error().c_str());
                    return false;
                }
                best_first_floor = std::min(best_first_floor, *f);
                return true;
            };
            if (round % 2 == 1 && !run_floor()) return 1;
            test::OfflineStore store;  // a fresh cache each round
            settle_signed_out(account);
            auto t = ours(store, account, secrets);
            if (!t.result) {
                std::fprintf(stderr, "first sync failed: %s\n", t.result.error().c_str());
                return 1;
            }
            last = *t.result;
            best_first = std::min(best_first, t.seconds);
            if (round % 2 == 0 && !run_floor()) return 1;
        }
        if (last.added != 500) {
            std::fprintf(stderr, "expected 500 headers, got %u\n", last.added);
            return 1;
        }
        row("first sync, 500", count, best_first, best_first_floor, 1.3);

        test::OfflineStore store;
        auto first = ours(store, account, secrets);
        if (!first.result) return 1;
        const auto synced = first.result->state;
        const Mbsync peer(dovecot, user, peer_dir.path() / std::to_string(count));
        if (!peer.run()) return 1;  // the first run fills its Maildir
        auto open_floor = test::run_task(mail::imap_connect_account(account, secrets));
        if (!open_floor || !test::run_task(mail::imap_run_command(*open_floor, "ENABLE QRESYNC"))) return 1;
        double best_same = 1e9, best_same_floor = 1e9, best_peer = 1e9, best_kept = 1e9, best_open_floor = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            // Nothing changes on the server between the runs, so the state
            // of the first sync above is the state of every run.
            const auto run_floor = [&] {
                settle();
                auto f = test::run_task(qresync_floor(account, secrets, synced.uidvalidity,
                                                      synced.highestmodseq.value_or(1)));
                if (!f) return false;
                best_same_floor = std::min(best_same_floor, *f);
                return true;
            };
            if (round % 2 == 1 && !run_floor()) return 1;
            settle_signed_out(account);
            auto t = ours(store, account, secrets);
            if (!t.result || t.result->mode != "qresync" || t.result->state.highestmodseq != synced.highestmodseq) {
                std::fprintf(stderr, "no-change resync: not a QRESYNC run of an unchanged folder\n");
                return 1;
            }
            best_same = std::min(best_same, t.seconds);
            if (round % 2 == 0 && !run_floor()) return 1;
            settle();
            auto k = ours(store, account, secrets);
            if (!k.result || k.result->mode != "qresync") return 1;
            best_kept = std::min(best_kept, k.seconds);
            settle();
            auto o = test::run_task(qresync_floor_open(*open_floor, k.result->state.uidvalidity,
                                                       k.result->state.highestmodseq.value_or(1)));
            if (!o) return 1;
            best_open_floor = std::min(best_open_floor, *o);
            settle();
            auto p = peer.run();
            if (!p) return 1;
            best_peer = std::min(best_peer, *p);
        }
        open_floor->close();
        row("no-change resync", count, best_same, best_same_floor, 1.2);
        row("no-change, kept vs mbsync", count, best_kept, best_peer, 0.25);
        info_row("no-change, kept vs SELECT", count, best_kept, best_open_floor);

        double best_flags = 1e9, best_flags_floor = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            auto before = ours(store, account, secrets);
            if (!before.result) return 1;
            const auto state = before.result->state;
            // 100 changes among the cached window, behind the client's back.
            const std::string set = fmt::format("{}:{}", count - 99, count);
            dovecot.doveadm({"flags", round % 2 ? "remove" : "add", "-u", user.email, "\\Flagged", "mailbox", "INBOX",
                             "uid", set});
            // The floor's SELECT only reads: it reports the same changes
            // whether it runs before or after ours.
            const auto run_floor = [&] {
                settle();
                auto f = test::run_task(
                    qresync_floor(account, secrets, state.uidvalidity, state.highestmodseq.value_or(1)));
                if (!f) return false;
                best_flags_floor = std::min(best_flags_floor, *f);
                return true;
            };
            if (round % 2 == 1 && !run_floor()) return 1;
            settle_signed_out(account);
            auto t = ours(store, account, secrets);
            if (!t.result || t.result->updated != 100) {
                std::fprintf(stderr, "expected 100 updated\n");
                return 1;
            }
            best_flags = std::min(best_flags, t.seconds);
            if (round % 2 == 0 && !run_floor()) return 1;
        }
        row("100 flag changes", count, best_flags, best_flags_floor, 1.3);
    }
    return missed ? 2 : 0;
}
