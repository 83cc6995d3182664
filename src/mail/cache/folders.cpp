/*
 * Stores folder data as JSON text sealed with the cache's cipher: one folder list in `meta`, and
 * one sync state per folder in `folders`. A write serializes, seals under a context string, then
 * upserts; a read fetches the blob, opens it under the same context and parses the text. Folder
 * names pass through the cipher's folder_id first, and that id serves both as the row key and as
 * part of the state's context. No function here begins a transaction, so a caller that needs
 * several calls to take effect together must hold one.
 */
#include "mail/cache/folders.hpp"

#include <fmt/format.h>

#include <limits>

namespace halvrin::mail::cache {

namespace {

using json::Presence;
using json::read_into;

// The cursor reports unsigned and signed integers as separate kinds, so both are accepted here. An
// unsigned value is range-checked before the cast: 9223372036854775807 passes, 9223372036854775808
// is an error rather than a negative number.
Result<std::int64_t> read_i64(json::Cursor& c) {
    auto k = c.peek();
    if (!k) return fail(std::move(k).error());
    if (*k == json::Kind::uint) {
        json::Value v = c.take_scalar();
        if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(json::invalid_value(json::describe(v), "i64"));
        }
        return static_cast<std::int64_t>(v.uint);
    }
    if (*k == json::Kind::sint) return c.take_scalar().sint;
    return fail(json::unexpected(c, *k, "i64"));
}

Result<std::optional<std::uint64_t>> read_optional_u64(json::Cursor& c) { return json::read_optional(c, json::read_u64); }

// The keys stand in the same order as the entries of kStateSpec ("lowerUid" is index 3 in both); a
// new field must go into both at the same position.
std::size_t state_field_index(std::string_view key) {
    static constexpr std::string_view keys[] = {"uidvalidity", "uidnext",     "highestmodseq", "lowerUid",
                                                "complete",    "serverTotal", "unseen",        "syncedAt"};
    return json::key_index(keys, key);
}

using FS = FolderState;
constexpr auto R = Presence::required;
// Only highestmodseq may be missing from a stored text; a state without any other field is
// refused.
const json::RecordSpec<FS, 8> kStateSpec{
    "FolderState",
    state_field_index,
    {{
        {"uidvalidity", R, read_into<&FS::uidvalidity, json::read_u32>},
        {"uidnext", R, read_into<&FS::uidnext, json::read_u32>},
        {"highestmodseq", Presence::defaulted, read_into<&FS::highestmodseq, read_optional_u64>},
        {"lowerUid", R, read_into<&FS::lower_uid, json::read_u32>},
        {"complete", R, read_into<&FS::complete, json::read_bool>},
        {"serverTotal", R, read_into<&FS::server_total, json::read_u32>},
        {"unseen", R, read_into<&FS::unseen, json::read_u32>},
        {"syncedAt", R, read_into<&FS::synced_at, read_i64>},
    }}};

constexpr std::string_view kFolderListContext = "meta:folders:0";

// Takes the folder id, not the folder's name. Sealing and opening must build the same context, or
// the blob will not open.
std::string state_context(const std::string& folder_id) { return blob_context("folders", folder_id, 0); }

// Binds the texts to ?1, ?2 and so on, then the blob to the next number: with {id} the blob is ?2,
// with no texts it is ?1. The SQL must number its parameters to match.
Status run_one(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> texts,
               std::optional<std::string_view> blob = std::nullopt) {
    auto st = sql::Stmt::prepare(db, sql);
    if (!st) return fail(std::move(st).error());
    int i = 1;
    for (auto t : texts) {
        if (auto b = st->bind_text(i++, t); !b) return b;
    }
    if (blob) {
        if (auto b = st->bind_blob(i, *blob); !b) return b;
    }
    if (auto r = st->run(); !r) return fail(std::move(r).error());
    return {};
}

}  // namespace

void serialize_folder_state(const FolderState& s, std::string& out) {
    json::ObjectWriter o(out);
    o.open()
        .field("uidvalidity", s.uidvalidity)
        .field("uidnext", s.uidnext)
        .field("highestmodseq", s.highestmodseq)
        .field("lowerUid", s.lower_uid)
        .field("complete", s.complete)
        .field("serverTotal", s.server_total)
        .field("unseen", s.unseen);
    // Written as a plain decimal number, minus sign included, which read_i64 takes back.
    o.key("syncedAt") += fmt::format("{}", s.synced_at);
    o.close();
}

Result<FolderState> read_folder_state(json::Cursor& c) { return json::read_record(c, kStateSpec); }

Result<FolderState> folder_state_from_text(std::string_view text) { return json::read_whole_text(text, read_folder_state); }

// An empty optional means no list was ever stored, while an empty vector is a stored list without
// folders. A row that does not open or parse is an error, not a miss.
Result<std::optional<std::vector<Folder>>> cache_get_folder_list(MailCache& cache) {
    auto blob = sql::query_blob(cache.conn(), "SELECT value FROM meta WHERE key = 'folders'");
    if (!blob) return fail(std::move(blob).error());
    if (!*blob) return std::optional<std::vector<Folder>>{};
    auto plain = open_cache_blob(cache.cipher, kFolderListContext, **blob);
    if (!plain) return fail(std::move(plain).error());
    auto list = folder_list_from_text(*plain);
    if (!list) return fail(std::move(list).error());
    return std::optional<std::vector<Folder>>(std::move(*list));
}

// Sealing comes before the statement, so a failure there leaves the earlier list in place.
Status cache_put_folder_list(MailCache& cache, const std::vector<Folder>& folders) {
    std::string text;
    serialize_folder_list(folders, text);
    auto sealed = seal_cache_blob(cache.cipher, kFolderListContext, text);
    if (!sealed) return fail(std::move(sealed).error());
    return run_one(cache.conn(),
                   "INSERT INTO meta (key, value) VALUES ('folders', ?1)\n"
                   "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   {}, *sealed);
}

Result<std::optional<FolderState>> cache_get_folder_state(MailCache& cache, std::string_view folder) {
    const auto id = cache.cipher.folder_id(folder);
    auto st = sql::Stmt::prepare(cache.conn(), "SELECT state FROM folders WHERE folder = ?1");
    if (!st) return fail(std::move(st).error());
    if (auto b = st->bind_text(1, id); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<FolderState>{};
    // The view points into the statement's current row, so it is opened while `st` is alive and
    // not stepped again.
    auto state = open_folder_state(BlobOpener(cache.cipher), id, st->blob_view(0));
    if (!state) return fail(std::move(state).error());
    return std::optional<FolderState>(*state);
}

Result<FolderState> open_folder_state(const BlobOpener& opener, std::string_view folder_id, std::string_view sealed) {
    auto plain = opener.open(state_context(std::string(folder_id)), sealed);
    if (!plain) return fail(std::move(plain).error());
    return folder_state_from_text(*plain);
}

Status cache_put_folder_state(MailCache& cache, std::string_view folder, const FolderState& state) {
    const auto id = cache.cipher.folder_id(folder);
    std::string text;
    serialize_folder_state(state, text);
    auto sealed = seal_cache_blob(cache.cipher, state_context(id), text);
    if (!sealed) return fail(std::move(sealed).error());
    return run_one(cache.conn(),
                   "INSERT INTO folders (folder, state) VALUES (?1, ?2)\n"
                   "                 ON CONFLICT(folder) DO UPDATE SET state = excluded.state",
                   {id}, *sealed);
}

// Stops at the first failure, with the state row deleted last. folder_counts needs no statement
// here: the delete trigger on `messages` lowers the folder's counts row by row. A folder with
// nothing cached succeeds.
Status cache_clear_folder(MailCache& cache, std::string_view folder) {
    const auto id = cache.cipher.folder_id(folder);
    for (auto sql : {"DELETE FROM messages WHERE folder = ?1", "DELETE FROM bodies WHERE folder = ?1",
                     "DELETE FROM folders WHERE folder = ?1"}) {
        if (auto st = run_one(cache.conn(), sql, {id}); !st) return st;
    }
    return {};
}

}  // namespace halvrin::mail::cache
