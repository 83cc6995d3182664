// mail_cache_page at 100,000 cached messages: the first, a middle and the
// last page of 50 headers (opened and checked, with the folder's count and
// state, as the command reads them) next to a bare SQLite read of the same
// rows from an unencrypted table of the same records in the same file (the
// reference: the rows stepped and their columns copied, nothing opened or
// parsed). Goal: at most 3x the reference; exits 2 when it is missed.
// Ours is read_cache_page, the body of the command once the cache is open.
#include "mail/cache/database.hpp"
#include "mail/cache/folders.hpp"
#include "mail/cache/messages.hpp"
#include "mail/cache/store.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace halvrin;
using namespace halvrin::mail;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMessages = 100000;
constexpr std::uint32_t kPageSize = 50;

MessageHeader make_header(std::uint32_t uid) {
    MessageHeader h;
    h.uid = uid;
    h.subject = "Re: Quartalsbericht " + std::to_string(uid) + " – Abstimmung der Zahlen";
    h.from = "Anna Beispiel <anna.beispiel@example.org>";
    h.date = "2026-03-01T10:00:00+01:00";
    h.seen = uid % 3 != 0;
    h.size = 2048 + uid % 4096;
    h.message_id = "<" + std::to_string(uid) + ".4f2a@mail.example.org>";
    h.to = {"team@example.org"};
    h.snippet = "Hallo zusammen, anbei die aktualisierten Zahlen für das Quartal; bitte bis Freitag prüfen.";
    return h;
}

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double time_us(const std::function<void()>& f, int runs) {
    for (int i = 0; i < 5; ++i) f();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return median_us(t);
}

// Two figures of a row, each the median of its runs. The two take turns in
// blocks of ten runs, so that a machine that speeds up or slows down in the
// middle of a row weighs on both alike; within a block each runs with the
// caches as it leaves them (run by run, each would evict the other's).
std::array<double, 2> interleaved_us(const std::array<std::function<void()>, 2>& f, int blocks) {
    constexpr int kBlock = 10;
    std::array<std::vector<double>, 2> t;
    for (int b = 0; b < blocks; ++b) {
        for (int k = 0; k < 2; ++k) {
            const int i = (b + k) % 2;
            f[i]();  // the first run of a block finds the other's data in the caches
            for (int r = 0; r < kBlock; ++r) {
                const auto start = Clock::now();
                f[i]();
                t[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    }
    return {median_us(t[0]), median_us(t[1])};
}

void must(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    test::TempDir dir{"bench-cache-page"};
    const auto path = (dir.path() / "mail-cache" / "bench.sqlite").string();
    auto cipher = cache::cache_cipher_from_key(std::string(32, 'k'));
    auto opened = cache::open_cache_database(path, *cipher, cache::KeyOrigin::stored);
    must(opened.ok(), opened ? "" : opened.error());
    auto& c = *opened;
    const std::string folder = "INBOX";
    const std::string folder_id = c.cipher.folder_id(folder);

    must(cache::sql::exec(c.conn(),
                          "CREATE TABLE plain (folder TEXT NOT NULL, uid INTEGER NOT NULL, seen INTEGER NOT NULL, "
                          "header BLOB NOT NULL, PRIMARY KEY (folder, uid));"
                          "CREATE INDEX plain_folder_uid ON plain (folder, uid DESC);")
             .ok(),
         "reference table");
    const auto fill_start = Clock::now();
    for (std::uint32_t first = 1; first <= kMessages; first += 5000) {
        std::vector<MessageHeader> batch;
        for (std::uint32_t uid = first; uid < first + 5000 && uid <= kMessages; ++uid) batch.push_back(make_header(uid));
        must(cache::cache_put_headers(c, folder, batch).ok(), "fill");
        must(cache::sql::exec(c.conn(), "BEGIN").ok(), "begin");
        auto ins = cache::sql::Stmt::prepare(c.conn(), "INSERT INTO plain VALUES (?1, ?2, ?3, ?4)");
        for (const auto& h : batch) {
            std::string text;
            serialize_message_header(h, text);
            ins->reset();
            (void)ins->bind_text(1, folder_id);
            (void)ins->bind_int(2, h.uid);
            (void)ins->bind_int(3, h.seen);
            (void)ins->bind_blob(4, text);
            must(ins->run().ok(), "reference fill");
        }
        must(cache::sql::exec(c.conn(), "COMMIT").ok(), "commit");
    }
    cache::FolderState state;
    state.uidvalidity = 1;
    state.uidnext = kMessages + 1;
    state.lower_uid = 1;
    state.complete = true;
    state.server_total = kMessages;
    must(cache::cache_put_folder_state(c, folder, state).ok(), "state");
    std::printf("filled %u messages in %.1f s\n", kMessages,
                std::chrono::duration<double>(Clock::now() - fill_start).count());

    auto reference = [&](std::uint32_t page) {
        auto st = cache::sql::Stmt::prepare(
            c.conn(), "SELECT uid, header FROM plain WHERE folder = ?1 ORDER BY uid DESC LIMIT ?2 OFFSET ?3");
        (void)st->bind_text(1, folder_id);
        (void)st->bind_int(2, kPageSize);
        (void)st->bind_int(3, std::int64_t{page} * kPageSize);
        std::vector<std::pair<std::int64_t, std::string>> rows;
        while (*st->step()) rows.emplace_back(st->int_at(0), st->blob_at(1));
        must(rows.size() == kPageSize, "reference page size");
    };
    auto ours = [&](std::uint32_t page) {
        auto p = cache::read_cache_page(c, folder, page, kPageSize);
        must(p && p->items.size() == kPageSize && p->cached == kMessages && p->state == state, "page");
    };

    auto plain_count = [&] {
        auto st = cache::sql::Stmt::prepare(c.conn(), "SELECT COUNT(*) FROM plain WHERE folder = ?1");
        (void)st->bind_text(1, folder_id);
        must(*st->step() && st->int_at(0) == kMessages, "reference count");
    };
    const double count_us = time_us([&] { must(cache::cache_count_messages(c, folder).ok(), "count"); }, 50);
    const double plain_count_us = time_us(plain_count, 50);
    const double page_us = time_us([&] { must(cache::cache_page_headers(c, folder, 0, kPageSize).ok(), "page"); }, 200);
    std::printf("parts of ours: count %.1f us (unencrypted table %.1f us), first page alone %.1f us\n", count_us,
                plain_count_us, page_us);

    // A: the page's rows only. B: the same statements the command runs (rows
    // and count) on the unencrypted table, nothing opened or parsed.
    std::printf("%-8s %10s %10s %10s %9s %9s\n", "page", "ours us", "A us", "B us", "ours/A", "ours/B");
    const std::pair<const char*, std::uint32_t> pages[] = {
        {"first", 0}, {"middle", kMessages / kPageSize / 2}, {"last", kMessages / kPageSize - 1}};
    double worst_a = 0, worst_b = 0;
    for (const auto& [label, page] : pages) {
        const auto [a, mine] = interleaved_us({[&] { reference(page); }, [&] { ours(page); }}, 11);
        // B walks the whole plain table: taking turns with it would leave the
        // other two reading from cold caches.
        const double b = time_us([&] { reference(page); plain_count(); }, 100);
        worst_a = std::max(worst_a, mine / a);
        worst_b = std::max(worst_b, mine / b);
        std::printf("%-8s %10.1f %10.1f %10.1f %8.2fx %8.2fx\n", label, mine, a, b, mine / a, mine / b);
    }
    std::printf("worst ratio against A %.2fx, against B %.2fx (goal <= 3x)%s\n", worst_a, worst_b,
                worst_a <= 3 ? "" : "  MISSED");
    return worst_a <= 3 ? 0 : 2;
}
