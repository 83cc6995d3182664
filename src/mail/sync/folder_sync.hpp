// Bringing one folder's cached headers up to date with the server over an
// open, authenticated session: QRESYNC when the server offers it, else
// CONDSTORE, else plain searches and flag fetches. A folder without stored
// state, or whose UIDVALIDITY changed, is rebuilt from the newest `limit`
// messages; later runs keep that window current and add what arrives above
// it. Only headers are synchronised.
//
// Every cache operation runs on the blocking pool; the IMAP commands run one
// after another on the caller's session.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/cache/folders.hpp"
#include "mail/imap/session.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvrin::mail::sync {

using cache::FolderState;
using cache::MailCache;

struct SyncResult {
    std::string folder;
    std::uint32_t added = 0;
    std::uint32_t updated = 0;
    std::uint32_t removed = 0;
    bool full = false;
    std::string mode;  // "qresync", "condstore", "basic"; "older" for an older run
    std::uint32_t cached = 0;
    FolderState state;
    bool operator==(const SyncResult&) const = default;
};

// {"folder","added","updated","removed","full","mode","cached","state"}.
void serialize_sync_result(const SyncResult& r, std::string& out);

// "UID SEARCH UID {first}:*" (0 counts as 1): the UIDs ascending, without
// duplicates. "UID SEARCH failed: {}" or the transport's text.
rt::Task<Result<std::vector<std::uint32_t>>> uid_search_from(ImapSession& s, std::uint32_t first);

// Fetches the headers of the UIDs in the selected folder, newest first in
// batches of 200, storing each batch as it comes; the number stored.
// Nothing is sent for no UIDs. Batches stored before a failure stay.
//
// `then`, when given, is the caller's next work on the session: it runs
// while the last batch is stored (or alone when there was nothing to
// fetch), and not at all after a failed fetch.
rt::Task<Result<std::uint32_t>> sync_fetch_headers(ImapSession& s, MailCache& cache, std::string folder,
                                                   std::vector<std::uint32_t> uids,
                                                   std::function<rt::Task<void>()> then = {});

// One synchronisation of the folder (limit 0 counts as 1); the state is
// written once, at the end of a successful run.
rt::Task<Result<SyncResult>> sync_folder(ImapSession& s, MailCache& cache, std::string folder, std::uint32_t limit);

inline constexpr std::size_t kHeaderBatch = 200;

}  // namespace halvrin::mail::sync
