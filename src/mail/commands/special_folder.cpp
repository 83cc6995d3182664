#include "mail/commands/special_folder.hpp"

#include "mail/imap/folders.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <vector>

namespace halvrin::mail {

rt::Task<Result<std::string>> find_special_folder(ImapSession& s, std::string_view special_use, std::string_view name) {
    constexpr UntaggedKeep kListAnswers = keep_untagged(UntaggedKind::list);
    auto r = co_await imap_run_command(s, "LIST \"\" \"*\" RETURN (SPECIAL-USE)", kListAnswers);
    if (!r) co_return fail(std::move(r).error());
    if (!r->ok) {
        r = co_await imap_run_command(s, "LIST \"\" \"*\"", kListAnswers);
        if (!r) co_return fail(std::move(r).error());
        if (!r->ok) co_return fail("LIST failed: " + r->status);
    }
    std::vector<Folder> folders;
    for (const auto& resp : r->untagged) {
        if (auto f = parse_list_response(resp)) folders.push_back(std::move(*f));
    }
    sort_folders(folders);
    for (auto& f : folders) {
        if (f.special_use && *f.special_use == special_use) co_return std::move(f.name);
    }
    for (auto& f : folders) {
        if (ascii_iequals(mailbox_display_name(f.name), name)) co_return std::move(f.name);
    }
    co_return std::string(name);
}

}  // namespace halvrin::mail
