// The order in which folders are shown.
#include "mail/imap/folders.hpp"
#include "mail/imap/select.hpp"

#include <gtest/gtest.h>

namespace halvrin::mail {
namespace {

// Checks the order that sort_folders and compare_folders give a folder list, and the wire spelling
// that imap_mailbox_wire and imap_mailbox_arg give a mailbox name. Sort cases build folders from a
// name and an optional role, sort them as one list and compare flat strings, so a wrong place and
// a wrong role both show up in a single vector comparison. Wire cases pair a name with its encoded
// form and also require same_mailbox to accept the pair.
Folder folder(std::string name, std::optional<std::string> role = std::nullopt) {
    Folder f;
    f.name = std::move(name);
    f.special_use = std::move(role);
    return f;
}

// Takes the list by value, since sort_folders reorders in place and the case table is const.
std::vector<std::string> names_after_sort(std::vector<Folder> folders) {
    sort_folders(folders);
    std::vector<std::string> out;
    for (const auto& f : folders) out.push_back(f.name + (f.special_use ? "/" + *f.special_use : ""));
    return out;
}

TEST(SortFolders, RoleThenLowerCasedNameThenServerOrder) {
    struct Case {
        const char* name;
        std::vector<Folder> listed;
        std::vector<std::string> expected;
    };
    // An "&" sorts before letters as a raw byte, so the encoded name coming last shows that the
    // readable form is compared. In the sigma case "ΑΣ" and "ας" keep their listed order only if
    // both lower-case to the same text.
    const Case cases[] = {
        {"roles before names",
         {folder("zeta"), folder("Alpha"), folder("INBOX", "inbox"), folder("Trash", "trash"), folder("Sent", "sent")},
         {"INBOX/inbox", "Sent/sent", "Trash/trash", "Alpha", "zeta"}},
        {"every role in its rank",
         {folder("a", "all"), folder("f", "flagged"), folder("t", "trash"), folder("j", "junk"),
          folder("r", "archive"), folder("d", "drafts"), folder("s", "sent"), folder("i", "inbox")},
         {"i/inbox", "s/sent", "d/drafts", "r/archive", "j/junk", "t/trash", "f/flagged", "a/all"}},
        {"non-ASCII after ASCII letters", {folder("Ärger"), folder("zeta"), folder("alpha")}, {"alpha", "zeta", "Ärger"}},
        {"names ordered as people read them", {folder("&AMQ-rger"), folder("zeta"), folder("Beta"), folder("R&D")},
         {"Beta", "R&D", "zeta", "&AMQ-rger"}},
        {"equal when lower-cased: server order kept", {folder("work"), folder("Work"), folder("WORK")},
         {"work", "Work", "WORK"}},
        {"an unknown role ranks with no role", {folder("b", "important"), folder("a"), folder("z", "junk")},
         {"z/junk", "a", "b/important"}},
        {"final sigma lower-cases like a medial one", {folder("ΑΣ"), folder("ας"), folder("ΑΒ")}, {"ΑΒ", "ΑΣ", "ας"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names_after_sort(c.listed), c.expected);
    }
    EXPECT_TRUE(compare_folders(folder("INBOX", "inbox"), folder("Alpha")));
    // By plain bytes "Work" is less than "work"; false here shows that letter case breaks no tie.
    EXPECT_FALSE(compare_folders(folder("Work"), folder("work")));
}

// One rule for every command's mailbox name: the listed spelling goes
// unchanged, the spelling people read goes as modified UTF-7, so both name
// the same mailbox.
TEST(MailboxWire, ListedUnchangedReadableEncoded) {
    const struct {
        std::string name, wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"INBOX.Entw&APw-rfe", "INBOX.Entw&APw-rfe"},
        {"INBOX.Entw\xC3\xBCrfe", "INBOX.Entw&APw-rfe"},
        {"Other Users/bob/Trash", "Other Users/bob/Trash"},
        {"A&-B", "A&-B"},
        {"R&D", "R&-D"},  // a bare "&" is no listed spelling
        {"&", "&-"},
        {"\xC3\x9C" "bersicht & Co", "&ANw-bersicht &- Co"},
        {"a\"b\\c", "a\"b\\c"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(imap_mailbox_wire(c.name), c.wire) << c.name;
        EXPECT_TRUE(same_mailbox(c.name, c.wire)) << c.name;
    }
    EXPECT_EQ(imap_mailbox_arg("INBOX.Entw\xC3\xBCrfe").value(), "\"INBOX.Entw&APw-rfe\"");
    EXPECT_EQ(imap_mailbox_arg("a\"b").value(), "\"a\\\"b\"");
    // A line break inside a quoted argument would end the command line early, so the result is an
    // error, not a cleaned-up name.
    EXPECT_FALSE(imap_mailbox_arg("a\r\nb").ok());
    // These two differ in the case of the first letter as well as in encoding, and the case
    // difference alone keeps them apart.
    EXPECT_FALSE(same_mailbox("Entw&APw-rfe", "entw\xC3\xBCrfe"));
}

}  // namespace
}  // namespace halvrin::mail
