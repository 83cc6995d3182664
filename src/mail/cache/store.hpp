// The offline store's way into an account's cache: the choice of the cache
// key, the opening under the account lock, and the commands that work on
// the cache alone or fall back to it (cached folder list and message, cache
// page, cache clear).
//
// Key choice, in order: the page's MailSecrets.cache_key (a mismatch with the
// file is "cache key mismatch", never a wipe); else the credential entry
// "cache-key::{account id}" of "halvrin-dorv-mail"; a new key is minted and
// stored when the credential store says that entry is absent or the entry
// holds a text that is not a key. The file, unreadable under the new key,
// is then emptied at its opening, queued changes included (their number is
// logged). Any other answer of the store ("store unavailable", a locked
// keyring) fails the command and leaves the cache and its outbox untouched.
//
// SQLite and the credential store block: the coroutines here do that work on
// the blocking pool, never on the network workers.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "mail/cache/database.hpp"
#include "mail/cache/folders.hpp"
#include "mail/cache/locks.hpp"
#include "mail/cache/messages.hpp"
#include "mail/model/account.hpp"
#include "mail/model/message.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::mail::cache {

// What the offline store's commands are given by the program.
struct CacheDeps {
    // The process's per-account locks (one object for the whole program).
    CacheLocks* locks = nullptr;
    // The application data folder ($XDG_DATA_HOME/{identifier}); its error
    // text follows "app data dir: ".
    std::function<Result<std::string>()> app_data_dir;
};

std::string cache_key_entry(std::string_view account_id);  // "cache-key::{id}"

struct ChosenKey {
    CacheCipher cipher;
    KeyOrigin origin;
};
// Blocks (credential store).
Result<ChosenKey> choose_cache_key(std::string_view account_id, const MailSecrets& secrets);

// The account's cache file, "app data dir: {}" when the folder cannot be had.
Result<std::string> cache_data_path(const CacheDeps& deps, std::string_view account_id);

// Opens the account's cache; the caller holds the account lock (`held`) for
// the key choice and the open. The cache holds a shared lease on the files.
rt::Task<Result<MailCache>> open_mail_cache(const CacheDeps& deps, const AccountHold& held, std::string account_id,
                                            MailSecrets secrets);
// The same, taking the account lock for the open only.
rt::Task<Result<MailCache>> open_mail_cache(const CacheDeps& deps, std::string account_id, MailSecrets secrets);

// ---- mail_cache_page ----------------------------------------------------------

struct CachePageRequest {
    std::string account_id;
    std::string folder;
    std::uint32_t page = 0;
    std::uint32_t page_size = 0;  // 0 becomes 1, above 500 becomes 500
    MailSecrets secrets;
};

struct CachePage {
    // Each header as its JSON text (header_text_for_page): the stored text is
    // checked and passed on, not read into a header and written again.
    std::vector<std::string> items;
    std::uint32_t cached = 0;
    std::optional<FolderState> state;
};

// {"items":[...],"cached":n,"state":{...}|null}
void serialize_cache_page(const CachePage& p, std::string& out);
std::uint32_t bounded_page_size(std::uint32_t page_size);

// The page as mail_cache_page answers it, read from an open cache (page_size
// as given). The folder id is computed once and one context opens every
// sealed value; the count and the state come in one statement.
Result<CachePage> read_cache_page(MailCache& cache, std::string_view folder, std::uint32_t page,
                                  std::uint32_t page_size);

rt::Task<Result<CachePage>> mail_cache_page(const CacheDeps& deps, CachePageRequest req);

// ---- mail_cache_clear ---------------------------------------------------------

// Waits until no cache of the account is open in this program, removes the
// database and its -wal and -shm files and the key entry (each outcome
// ignored). Fails only with "app data dir: {}". Resolves to nothing (the
// command answers null).
rt::Task<Status> mail_cache_clear(const CacheDeps& deps, std::string account_id);

// ---- mail_list_folders_cached, mail_fetch_message_cached ----------------------

// True when the text tells of a failed sign-in ("oauth", "auth", "log in",
// "invalid_grant" after lower-casing ASCII letters).
bool is_auth_error(std::string_view text);

struct CachedFolderList {
    std::vector<Folder> folders;
    bool from_cache = false;
};
struct CachedMessage {
    MessageBody body;
    bool from_cache = false;
};
void serialize_cached_folder_list(const CachedFolderList& v, std::string& out);  // {"folders":[...],"fromCache":b}
void serialize_cached_message(const CachedMessage& v, std::string& out);         // {"body":{...},"fromCache":b}

// The server read of a command (its own IMAP session: connect, read, LOGOUT).
using ReadFolders = std::function<rt::Task<Result<std::vector<Folder>>>()>;
using ReadMessage = std::function<rt::Task<Result<MessageBody>>()>;

rt::Task<Result<CachedFolderList>> mail_list_folders_cached(const CacheDeps& deps, std::string account_id,
                                                            MailSecrets secrets, ReadFolders read_server);
rt::Task<Result<CachedMessage>> mail_fetch_message_cached(const CacheDeps& deps, std::string account_id,
                                                          std::string folder, std::uint32_t uid, MailSecrets secrets,
                                                          ReadMessage read_server);

}  // namespace halvrin::mail::cache
