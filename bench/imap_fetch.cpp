// Listing message headers from a real Dovecot: search, header fetch and
// parsing into records, against a minimal reader in the same run that sends
// the same commands and only discards the bytes. Prints both and the ratio
// (goal: ours at most 1.3 times the discard reader).
//
//   bench_imap_fetch [count ...]     (default: 10000 100000)
#include "discard_reader.hpp"
#include "mail/imap/auth.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/fetch.hpp"
#include "mail/imap/select.hpp"
#include "mail/tls/tls_config.hpp"
#include "mail/tls/tls_connect.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_account.hpp"
#include "support/run_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace halvrin;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeaderFetch =
    " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID IN-REPLY-TO "
    "REFERENCES)])";

std::string make_message(std::size_t i) {
    return fmt::format(
        "Date: Tue, 15 Dec 2026 10:{:02}:{:02} +0100\r\n"
        "From: Sender {} <sender{}@example.test>\r\n"
        "To: Team <team@example.test>, Other <other{}@example.test>\r\n"
        "Cc: cc@example.test\r\n"
        "Subject: Message number {} about =?UTF-8?Q?=C3=84nderungen?=\r\n"
        "Message-ID: <msg{}@example.test>\r\n"
        "In-Reply-To: <msg{}@example.test>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n"
        "Body of message {}.\r\n",
        (i / 60) % 60, i % 60, i % 100, i % 100, i % 1000, i, i, i > 0 ? i - 1 : 0, i);
}

struct OursResult {
    std::string error;
    std::size_t headers = 0;
    double seconds = 0;
    double read_only_seconds = 0;  // the same commands, responses read but not parsed
};

// Ours: session, SELECT, UID SEARCH ALL, UID FETCH of the headers, records.
rt::Task<OursResult> ours(mail::AccountConfig a, mail::MailSecrets s) {
    OursResult out;
    auto session = co_await mail::imap_connect_account(a, s);
    if (!session) {
        out.error = session.error();
        co_return out;
    }
    const auto start = Clock::now();
    auto selected = co_await mail::imap_select(*session, "INBOX");
    if (!selected) {
        out.error = selected.error();
        co_return out;
    }
    auto searched = co_await mail::imap_run_command(*session, "UID SEARCH ALL");
    if (!searched || !searched->ok) {
        out.error = searched ? searched->status : searched.error();
        co_return out;
    }
    auto uids = mail::imap_search_collect(searched->untagged);
    std::sort(uids.rbegin(), uids.rend());  // newest first, as a listing asks
    auto headers = co_await mail::imap_fetch_headers(*session, uids);
    if (!headers) {
        out.error = headers.error();
        co_return out;
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.headers = headers->size();

    // Where the time goes: the exchange alone, without the record parsing.
    const auto read_start = Clock::now();
    session->selected.reset();
    (void)co_await mail::imap_select(*session, "INBOX");
    (void)co_await mail::imap_run_command(*session, "UID SEARCH ALL");
    (void)co_await mail::imap_run_command(*session, fmt::format("UID FETCH 1:{}{}", uids.size(), kHeaderFetch));
    out.read_only_seconds = std::chrono::duration<double>(Clock::now() - read_start).count();
    (void)co_await mail::imap_run_command(*session, "LOGOUT");
    co_return out;
}

double discard_run(const test::Dovecot& d, const test::DovecotUser& u, std::size_t count) {
    bench::DiscardReader r(d, u);
    const auto start = Clock::now();
    r.command("SELECT \"INBOX\"");
    r.command("UID SEARCH ALL");
    // The same set the client sends for all UIDs: one range.
    r.command(fmt::format("UID FETCH 1:{}{}", count, kHeaderFetch));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.command("LOGOUT");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const auto counts = bench::mailbox_sizes(argc, argv);

    test::Dovecot dovecot;
    std::printf("%-10s %12s %12s %8s   %s\n", "headers", "ours (s)", "discard (s)", "ratio",
                "(ours without record parsing)");
    for (auto count : counts) {
        auto user = dovecot.make_user("bench");
        dovecot.write_maildir_messages(user.email, count, make_message);
        // First SELECT indexes the mailbox; keep that out of both figures.
        discard_run(dovecot, user, count);

        // Best of several alternating rounds: a shared machine's noise only
        // ever adds time.
        double best_ours = 1e9, best_discard = 1e9, best_read = 1e9;
        std::size_t seen = 0;
        for (int round = 0; round < 9; ++round) {
            auto r = test::run_task(ours(test::dovecot_account(dovecot, user), test::dovecot_secrets(user)));
            if (!r.error.empty()) {
                std::fprintf(stderr, "ours failed: %s\n", r.error.c_str());
                return 1;
            }
            seen = r.headers;
            best_ours = std::min(best_ours, r.seconds);
            best_read = std::min(best_read, r.read_only_seconds);
            best_discard = std::min(best_discard, discard_run(dovecot, user, count));
        }
        if (seen != count) {
            std::fprintf(stderr, "expected %zu headers, got %zu\n", count, seen);
            return 1;
        }
        std::printf("%-10zu %12.3f %12.3f %8.2f   (%.3f s, ratio %.2f)\n", count, best_ours, best_discard,
                    best_ours / best_discard, best_read, best_read / best_discard);
    }
    return 0;
}
