/*
 * Keeps message headers and bodies as sealed JSON in SQLite rows keyed by folder id and UID. A
 * write serializes the value, seals it under a context made from table, folder id and UID, and
 * binds the blob; a read rebuilds the same context, opens the blob and parses the text. Flag
 * changes read, alter and reseal headers one at a time inside one transaction. Storing a body also
 * refreshes the matching header and trims the oldest bodies. Transactions opened here are
 * committed last, so an error on the way returns before that point.
 */
#include "mail/cache/messages.hpp"

#include "core/text/text.hpp"
#include "mail/cache/header_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>

namespace halvrin::mail::cache {

namespace {

using Mode = sql::Transaction::Mode;

// Sealing and opening must both build the context from the same table name, folder id and UID; a
// change to one side alone would leave stored headers that no longer match theirs.
std::string header_context(std::string_view folder_id, std::uint32_t uid) {
    return blob_context("messages", folder_id, uid);
}
std::string body_context(std::string_view folder_id, std::uint32_t uid) { return blob_context("bodies", folder_id, uid); }

// Turns the name into the folder id before binding; a folder without a row counts as 0 and not as
// an error.
Result<std::uint32_t> count(MailCache& cache, const char* sql, std::string_view folder) {
    auto st = sql::Stmt::prepare(cache.conn(), sql);
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_text(1, cache.cipher.folder_id(folder)); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    return *row ? static_cast<std::uint32_t>(st->int_at(0)) : 0u;
}

// Matches system flags without their leading backslashes and without regard to ASCII case, so
// \SEEN and seen both mean the seen mark. Any other flag is a keyword, compared with its whole
// text.
void apply_flag(MessageHeader& h, const std::string& flag, bool add) {
    auto name = std::string_view(flag);
    while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
    const auto lower = lower_ascii(name);
    if (lower == "seen") {
        h.seen = add;
    } else if (lower == "flagged") {
        h.flagged = add;
    } else if (lower == "answered") {
        h.answered = add;
    } else if (lower == "draft") {
        h.draft = add;
    } else if (lower == "forwarded" || lower == "$forwarded") {
        h.forwarded = add;
    } else if (lower == "deleted") {
        // The cache keeps no deleted mark: the message goes with the expunge.
    } else {
        const auto wanted = lower_ascii(flag);
        std::erase_if(h.keywords, [&](const std::string& k) { return lower_ascii(k) == wanted; });
        if (add) h.keywords.push_back(flag);
    }
}

}  // namespace

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

Result<std::string> seal_header_blob(BlobSealer& sealer, std::string_view context, const MessageHeader& h) {
    std::string text;
    serialize_message_header(h, text);
    return sealer.seal(context, text);
}

Result<MessageHeader> open_header_blob(const CacheCipher& c, std::string_view context, std::string_view sealed) {
    return open_header_blob(BlobOpener(c), context, sealed);
}

Result<MessageHeader> open_header_blob(const BlobOpener& opener, std::string_view context, std::string_view sealed) {
    MessageHeader h;
    if (auto st = open_header_blob(opener, context, sealed, h); !st) return fail(st.error());
    return h;
}

Status open_header_blob(const BlobOpener& opener, std::string_view context, std::string_view sealed,
                        MessageHeader& out) {
    auto plain = opener.open_view(context, sealed);
    if (!plain) return fail(std::move(plain).error());
    return read_header_text(*plain, out);
}

Status read_header_text(std::string_view text, MessageHeader& out) {
    // A header the compact reader gave up on may already be half filled, so the general reader's
    // result replaces it whole and no partial member survives. When both fail, out holds whatever
    // the compact reader wrote, so callers must drop it.
    if (read_compact_header(text, out)) return {};
    auto general = message_header_from_text(text);
    if (!general) return fail(std::move(general).error());
    out = std::move(*general);
    return {};
}

// Checks the layout without building a header, so a text in the writer's layout is copied as it
// stands and only another layout pays for a parse and a rewrite. When neither reader takes the
// text, out stays empty.
Status header_text_for_page(std::string_view text, std::string& out) {
    out.clear();
    if (is_compact_header(text)) {
        out.append(text);
        return {};
    }
    auto general = message_header_from_text(text);
    if (!general) return fail(std::move(general).error());
    serialize_message_header(*general, out);
    return {};
}

namespace {

constexpr std::string_view kGetHeader = "SELECT header FROM messages WHERE folder = ?1 AND uid = ?2";
// An UPDATE and not an upsert: a UID without a row changes nothing, and put_header_with still
// reports success.
constexpr std::string_view kPutHeader = "UPDATE messages SET seen = ?3, header = ?4 WHERE folder = ?1 AND uid = ?2";

Result<std::optional<MessageHeader>> get_header_with(sql::Stmt& st, const BlobOpener& opener,
                                                     std::string_view folder_id, std::uint32_t uid) {
    st.reset();
    if (auto b = st.bind_text(1, folder_id); !b) return fail(b.error());
    if (auto b = st.bind_int(2, uid); !b) return fail(b.error());
    auto row = st.step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<MessageHeader>{};
    // Opened before the reset, because SQLite keeps a column's bytes valid only until the
    // statement is stepped, reset or finalized. The reset then comes before the result is tested,
    // so the read is finished on success and on failure alike, and the same row can be updated
    // next.
    auto h = open_header_blob(opener, header_context(folder_id, uid), st.blob_view(0));
    st.reset();
    if (!h) return fail(std::move(h).error());
    return std::optional<MessageHeader>(std::move(*h));
}

Status put_header_with(sql::Stmt& st, BlobSealer& sealer, std::string_view folder_id, const MessageHeader& h) {
    auto sealed = seal_header_blob(sealer, header_context(folder_id, h.uid), h);
    if (!sealed) return fail(std::move(sealed).error());
    st.reset();
    if (auto b = st.bind_text(1, folder_id); !b) return b;
    if (auto b = st.bind_int(2, h.uid); !b) return b;
    // Repeats the flag from inside the sealed header, since SQL cannot look into the blob. One
    // statement writes both, so they stay equal.
    if (auto b = st.bind_int(3, h.seen ? 1 : 0); !b) return b;
    if (auto b = st.bind_blob(4, *sealed); !b) return b;
    if (auto r = st.run(); !r) return fail(std::move(r).error());
    return {};
}

// One folder's headers read and written back one by one, inside the
// caller's transaction: both statements prepared once, one context opening
// every sealed header.
class HeaderRewrite {
public:
    // `expected_puts`: how many headers the caller may write back, at most.
    static Result<HeaderRewrite> prepare(MailCache& cache, std::string folder_id, std::size_t expected_puts) {
        auto get = sql::Stmt::prepare(cache.conn(), kGetHeader);
        if (!get) return fail(std::move(get).error());
        auto put = sql::Stmt::prepare(cache.conn(), kPutHeader);
        if (!put) return fail(std::move(put).error());
        return HeaderRewrite(cache.cipher, expected_puts, std::move(folder_id), std::move(*get), std::move(*put));
    }
    Result<std::optional<MessageHeader>> get(std::uint32_t uid) { return get_header_with(get_, opener_, id_, uid); }
    // The header's own uid picks the row, so a caller must not change it between get and put.
    Status put(const MessageHeader& h) { return put_header_with(put_, sealer_, id_, h); }

private:
    HeaderRewrite(const CacheCipher& c, std::size_t expected_puts, std::string id, sql::Stmt get, sql::Stmt put)
        : opener_(c), sealer_(c, expected_puts), id_(std::move(id)), get_(std::move(get)), put_(std::move(put)) {}
    BlobOpener opener_;
    BlobSealer sealer_;
    std::string id_;
    sql::Stmt get_;
    sql::Stmt put_;
};

}  // namespace

Result<std::optional<MessageHeader>> cache_get_header(sqlite3* db, const CacheCipher& c, std::string_view folder_id,
                                                      std::uint32_t uid) {
    auto st = sql::Stmt::prepare(db, kGetHeader);
    if (!st) return fail(std::move(st).error());
    return get_header_with(*st, BlobOpener(c), folder_id, uid);
}

Status cache_update_header(sqlite3* db, const CacheCipher& c, std::string_view folder_id, const MessageHeader& h) {
    auto st = sql::Stmt::prepare(db, kPutHeader);
    if (!st) return fail(std::move(st).error());
    BlobSealer sealer(c, 1);
    return put_header_with(*st, sealer, folder_id, h);
}

Result<std::vector<std::uint32_t>> cache_list_uids(MailCache& cache, std::string_view folder) {
    auto st = sql::Stmt::prepare(cache.conn(), "SELECT uid FROM messages WHERE folder = ?1 ORDER BY uid ASC");
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_text(1, cache.cipher.folder_id(folder)); !b) return fail(b.error());
    std::vector<std::uint32_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(std::move(row).error());
        if (!*row) break;
        out.push_back(static_cast<std::uint32_t>(st->int_at(0)));
    }
    return out;
}

Result<std::uint32_t> cache_put_headers(MailCache& cache, std::string_view folder,
                                        const std::vector<MessageHeader>& headers) {
    const auto id = cache.cipher.folder_id(folder);
    auto tx = sql::Transaction::begin(cache.conn(), Mode::deferred);
    if (!tx) return fail(std::move(tx).error());
    // The upsert changes an existing row in place, so a UID already cached keeps its row and takes
    // the new seen mark and header. If the list names a UID twice, the later header wins, while
    // the returned number still counts both.
    auto st = sql::Stmt::prepare(cache.conn(),
                                 "INSERT INTO messages (folder, uid, seen, header) VALUES (?1, ?2, ?3, ?4)\n"
                                 "                     ON CONFLICT(folder, uid) DO UPDATE SET seen = excluded.seen, "
                                 "header = excluded.header");
    if (!st) return fail(std::move(st).error());
    BlobSealer sealer(cache.cipher, headers.size());
    for (const auto& h : headers) {
        auto sealed = seal_header_blob(sealer, header_context(id, h.uid), h);
        if (!sealed) return fail(std::move(sealed).error());
        st->reset();
        if (auto b = st->bind_text(1, id); !b) return fail(b.error());
        if (auto b = st->bind_int(2, h.uid); !b) return fail(b.error());
        if (auto b = st->bind_int(3, h.seen ? 1 : 0); !b) return fail(b.error());
        if (auto b = st->bind_blob(4, *sealed); !b) return fail(b.error());
        if (auto r = st->run(); !r) return fail(std::move(r).error());
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    return static_cast<std::uint32_t>(headers.size());
}

Result<ServerFlagsResult> cache_apply_server_flags(MailCache& cache, std::string_view folder,
                                                   const std::vector<FlagUpdate>& updates) {
    if (updates.empty()) return ServerFlagsResult{};
    auto tx = sql::Transaction::begin(cache.conn(), Mode::immediate);
    if (!tx) return fail(std::move(tx).error());
    auto rows = HeaderRewrite::prepare(cache, cache.cipher.folder_id(folder), updates.size());
    if (!rows) return fail(std::move(rows).error());
    ServerFlagsResult out;
    for (const auto& u : updates) {
        auto h = rows->get(u.uid);
        if (!h) return fail(std::move(h).error());
        if (!*h) {
            out.missing.push_back(u.uid);
            continue;
        }
        // The text from before the change is kept to tell whether anything differs. A header
        // already marked seen that the server reports seen again, with the rest equal, gives the
        // same text and is neither sealed nor written nor counted in updated.
        std::string before;
        serialize_message_header(**h, before);
        auto& hdr = **h;
        hdr.seen = u.flags.seen;
        hdr.flagged = u.flags.flagged;
        hdr.answered = u.flags.answered;
        hdr.forwarded = u.flags.forwarded;
        hdr.draft = u.flags.draft;
        hdr.keywords = u.keywords;
        std::string after;
        serialize_message_header(hdr, after);
        if (after == before) continue;
        if (auto st = rows->put(hdr); !st) return fail(st.error());
        ++out.updated;
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    return out;
}

Result<std::uint32_t> cache_set_flag(MailCache& cache, std::string_view folder, const std::vector<std::uint32_t>& uids,
                                     const std::vector<std::string>& flags, bool add) {
    auto tx = sql::Transaction::begin(cache.conn(), Mode::immediate);
    if (!tx) return fail(std::move(tx).error());
    auto rows = HeaderRewrite::prepare(cache, cache.cipher.folder_id(folder), uids.size());
    if (!rows) return fail(std::move(rows).error());
    std::uint32_t n = 0;
    for (auto uid : uids) {
        auto h = rows->get(uid);
        if (!h) return fail(std::move(h).error());
        // A UID without a cached header is passed over. A header whose flags already stood as
        // asked is written and counted all the same, so the result is the headers found, not the
        // headers changed.
        if (!*h) continue;
        for (const auto& f : flags) apply_flag(**h, f, add);
        if (auto st = rows->put(**h); !st) return fail(st.error());
        ++n;
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    return n;
}

Result<std::uint32_t> cache_delete_uids(MailCache& cache, std::string_view folder,
                                        const std::vector<std::uint32_t>& uids) {
    std::vector<UidRange> ranges;
    ranges.reserve(uids.size());
    for (auto uid : uids) ranges.push_back(UidRange{uid, uid});
    return cache_delete_uid_ranges(cache, folder, ranges);
}

Result<std::uint32_t> cache_delete_uid_ranges(MailCache& cache, std::string_view folder,
                                              const std::vector<UidRange>& ranges) {
    if (ranges.empty()) return 0u;
    const auto id = cache.cipher.folder_id(folder);
    auto tx = sql::Transaction::begin(cache.conn(), Mode::deferred);
    if (!tx) return fail(std::move(tx).error());
    auto del_header =
        sql::Stmt::prepare(cache.conn(), "DELETE FROM messages WHERE folder = ?1 AND uid BETWEEN ?2 AND ?3");
    if (!del_header) return fail(std::move(del_header).error());
    auto del_body = sql::Stmt::prepare(cache.conn(), "DELETE FROM bodies WHERE folder = ?1 AND uid BETWEEN ?2 AND ?3");
    if (!del_body) return fail(std::move(del_body).error());
    std::uint32_t total = 0;
    for (const auto& r : ranges) {
        // BETWEEN takes in both ends, and each range goes to both tables before the commit. With
        // headers 5, 6 and 7 cached and a body for 6, the range 5 to 7 removes four rows.
        for (auto* st : {&*del_header, &*del_body}) {
            st->reset();
            if (auto b = st->bind_text(1, id); !b) return fail(b.error());
            if (auto b = st->bind_int(2, r.first); !b) return fail(b.error());
            if (auto b = st->bind_int(3, r.last); !b) return fail(b.error());
            auto n = st->run();
            if (!n) return fail(std::move(n).error());
            // Only header rows count: in that example the total is 3. Overlapping ranges do not
            // count a header twice, as it is gone by the second pass.
            if (st == &*del_header) total += static_cast<std::uint32_t>(*n);
        }
    }
    if (auto c = tx->commit(); !c) return fail(c.error());
    return total;
}

// Both counts come from `folder_counts`, which the database's triggers keep
// equal to the rows of `messages` (no row: nothing cached).
Result<std::uint32_t> cache_count_unseen(MailCache& cache, std::string_view folder) {
    return count(cache, "SELECT unseen FROM folder_counts WHERE folder = ?1", folder);
}

Result<std::uint32_t> cache_count_messages(MailCache& cache, std::string_view folder) {
    return count(cache, "SELECT messages FROM folder_counts WHERE folder = ?1", folder);
}

Result<std::vector<MessageHeader>> cache_page_headers(MailCache& cache, std::string_view folder, std::uint32_t page,
                                                      std::uint32_t page_size) {
    return cache_page_headers(cache.conn(), BlobOpener(cache.cipher), cache.cipher.folder_id(folder), page, page_size);
}

// Pages count from 0: page 2 of size 50 skips 100 rows and yields the next 50. The statement comes
// back bound but not yet stepped, ready for open_header_rows.
Result<sql::Stmt> prepare_header_page(sqlite3* db, std::string_view id, std::uint32_t page, std::uint32_t page_size) {
    auto st = sql::Stmt::prepare(db,
                                 "SELECT uid, header FROM messages WHERE folder = ?1 ORDER BY uid DESC LIMIT ?2 OFFSET ?3");
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_text(1, id); !b) return fail(b.error());
    if (auto b = st->bind_int(2, page_size); !b) return fail(b.error());
    // Widened before multiplying. Page 100000 of size 50000 skips 5000000000 rows, which 32 bits
    // would wrap to 705032704, a wrong page.
    if (auto b = st->bind_int(3, static_cast<std::int64_t>(std::uint64_t{page} * page_size)); !b) return fail(b.error());
    return st;
}

Result<std::vector<MessageHeader>> cache_page_headers(sqlite3* db, const BlobOpener& opener, std::string_view id,
                                                      std::uint32_t page, std::uint32_t page_size) {
    auto st = prepare_header_page(db, id, page, page_size);
    if (!st) return fail(std::move(st).error());
    std::vector<MessageHeader> out;
    // The cap bounds the memory set aside in advance, however large a page is asked for; a longer
    // page still comes back whole, as the vector grows.
    out.reserve(std::min<std::uint32_t>(page_size, 500));
    // Each header is added empty and parsed in place. A failed parse leaves a partly filled last
    // element, but the error return below discards the whole vector.
    if (auto rows = open_header_rows(*st, opener, id, [&](std::string_view text) { return read_header_text(text, out.emplace_back()); });
        !rows)
        return fail(rows.error());
    return out;
}

Status open_header_rows(sql::Stmt& st, const BlobOpener& opener, std::string_view id,
                        const std::function<Status(std::string_view text)>& take) {
    // Yields the context for a UID of this folder in the messages table, and must agree with
    // header_context, under which the headers were sealed.
    BlobContexts context("messages", id);
    for (;;) {
        auto row = st.step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return {};
        const auto uid = static_cast<std::uint32_t>(st.int_at(0));
        auto plain = opener.open_view(context(uid), st.blob_view(1));
        if (!plain) return fail(std::move(plain).error());
        if (auto taken = take(*plain); !taken) return taken;
    }
}

Result<std::optional<MessageBody>> cache_get_body(MailCache& cache, std::string_view folder, std::uint32_t uid) {
    const auto id = cache.cipher.folder_id(folder);
    auto st = sql::Stmt::prepare(cache.conn(), "SELECT body FROM bodies WHERE folder = ?1 AND uid = ?2");
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_text(1, id); !b) return fail(b.error());
    if (auto b = st->bind_int(2, uid); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<MessageBody>{};
    auto plain = open_cache_blob(cache.cipher, body_context(id, uid), st->blob_at(0));
    if (!plain) return fail(std::move(plain).error());
    auto body = message_body_from_text(*plain);
    if (!body) return fail(std::move(body).error());
    return std::optional<MessageBody>(std::move(*body));
}

Status cache_put_body(MailCache& cache, std::string_view folder, const MessageBody& body) {
    const auto id = cache.cipher.folder_id(folder);
    std::string text;
    serialize_message_body(body, text);
    // Serializing and sealing come before the transaction, so the write lock is not held during
    // that work, and a failure here leaves the database untouched.
    auto sealed = seal_cache_blob(cache.cipher, body_context(id, body.uid), text);
    if (!sealed) return fail(std::move(sealed).error());

    // Immediate, because the header is read and then written back below; body, header and trimming
    // are committed together or not at all.
    auto tx = sql::Transaction::begin(cache.conn(), Mode::immediate);
    if (!tx) return fail(std::move(tx).error());
    {
        auto st = sql::Stmt::prepare(cache.conn(),
                                     "INSERT INTO bodies (folder, uid, body, fetched_at) VALUES (?1, ?2, ?3, ?4)\n"
                                     "             ON CONFLICT(folder, uid) DO UPDATE SET body = excluded.body, "
                                     "fetched_at = excluded.fetched_at");
        if (!st) return fail(std::move(st).error());
        if (auto b = st->bind_text(1, id); !b) return b;
        if (auto b = st->bind_int(2, body.uid); !b) return b;
        if (auto b = st->bind_blob(3, *sealed); !b) return b;
        if (auto b = st->bind_int(4, static_cast<std::int64_t>(unix_now_secs())); !b) return b;
        if (auto r = st->run(); !r) return fail(std::move(r).error());
    }
    auto h = cache_get_header(cache.conn(), cache.cipher, id, body.uid);
    if (!h) return fail(std::move(h).error());
    // A body may be stored without a cached header. If there is one, its flags, snippet and
    // attachment mark are brought in line with the body, while its keywords stay as they were.
    if (*h) {
        auto& hdr = **h;
        // Inline parts do not count: a message whose one attachment is an inline image shows none.
        hdr.has_attachments = std::any_of(body.attachments.begin(), body.attachments.end(),
                                          [](const Attachment& a) { return !a.inline_; });
        hdr.snippet = body_snippet(body.text);
        hdr.seen = body.flags.seen;
        hdr.flagged = body.flags.flagged;
        hdr.answered = body.flags.answered;
        hdr.forwarded = body.flags.forwarded;
        hdr.draft = body.flags.draft;
        if (auto st = cache_update_header(cache.conn(), cache.cipher, id, hdr); !st) return st;
    }
    {
        // LIMIT -1 means no limit in SQLite, so the subquery skips the newest kBodyCap rows and
        // names the rest: with 1003 bodies the 3 oldest go. Run after the insert, it counts the
        // new body too, and it looks at the whole table, not at one folder. Headers stay.
        auto st = sql::Stmt::prepare(cache.conn(),
                                     "DELETE FROM bodies WHERE rowid IN (\n"
                                     "               SELECT rowid FROM bodies ORDER BY fetched_at DESC LIMIT -1 OFFSET ?1\n"
                                     "             )");
        if (!st) return fail(std::move(st).error());
        if (auto b = st->bind_int(1, kBodyCap); !b) return b;
        if (auto r = st->run(); !r) return fail(std::move(r).error());
    }
    return tx->commit();
}

std::string body_snippet(std::string_view text) {
    // Made valid first, because U8_NEXT yields a negative value for ill-formed bytes, which must
    // not reach the white-space test or be copied out.
    const std::string valid = text::make_valid_utf8(text);
    std::string out;
    bool pending_blank = false;
    std::size_t chars = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto len = static_cast<std::int32_t>(valid.size());
    std::int32_t i = 0;
    while (i < len && chars < 160) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (u_isUWhiteSpace(c)) {
            // White space is only remembered, and not at all while nothing has been written. For
            // two blanks, Hi, a newline, a blank and there, the result is Hi there: the opening
            // run is dropped and the middle one becomes one blank.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            // The blank is written once a character follows, so a run at the end of the text
            // leaves no trace. It uses up one of the 160 as well.
            out.push_back(' ');
            pending_blank = false;
            if (++chars == 160) break;
        }
        out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        ++chars;
    }
    return out;
}

}  // namespace halvrin::mail::cache
