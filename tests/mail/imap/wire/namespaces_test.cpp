/*
 * Checks how a NAMESPACE response is read into personal, other users' and shared namespaces, and
 * what is then done with them: deciding which kind a mailbox name belongs to and building the full
 * name of a personal folder. The sample server answers are shared by the parsing table and the
 * classification test, which parses them first and relies on that succeeding. Further cases cover
 * malformed input, very many entries and very deep nesting.
 */
#include "mail/imap/wire/namespaces.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace halvrin::mail;

namespace {

// A delimiter of nullopt stands for NIL, a namespace without hierarchy. That differs from an empty
// prefix, which matches names no longer prefix claims.
Namespace ns(std::string prefix, std::optional<std::string> delimiter) { return {std::move(prefix), std::move(delimiter)}; }

// The answers of the servers the tests run against.
const char* kCyrusDebian = R"(* NAMESPACE (("INBOX." ".")) (("user." ".")) (("" ".")))";
const char* kCyrusOwn = R"(* NAMESPACE (("" "/")) (("Other Users/" "/")) (("Shared Folders/" "/")))";
const char* kDovecotShared = R"(* NAMESPACE (("" "/")) (("shared/" "/")) NIL)";

}  // namespace

// The expected lists stand in wire order: personal, other users, shared. NIL gives an empty list,
// but one malformed entry or a missing list makes the whole response nullopt, so no partly read
// result comes out.
TEST(ParseNamespaceResponse, Table) {
    const struct {
        const char* name;
        // In the literal rows {8} and a line feed mark the place in the text, and the 8 bytes
        // "Gemein/x" come from the literals. With that list empty the prefix cannot be known, and
        // the response is refused.
        ImapResponse response;
        std::optional<Namespaces> expected;
    } cases[] = {
        {"Cyrus, Debian's layout", {kCyrusDebian, {}},
         Namespaces{{ns("INBOX.", ".")}, {ns("user.", ".")}, {ns("", ".")}}},
        {"Cyrus, its own defaults", {kCyrusOwn, {}},
         Namespaces{{ns("", "/")}, {ns("Other Users/", "/")}, {ns("Shared Folders/", "/")}}},
        {"Dovecot with a shared namespace", {kDovecotShared, {}}, Namespaces{{ns("", "/")}, {ns("shared/", "/")}, {}}},
        {"an administrator: no personal namespace", {R"(* NAMESPACE NIL (("user/" "/")) (("" "/")))", {}},
         Namespaces{{}, {ns("user/", "/")}, {ns("", "/")}}},
        {"two personal namespaces, extensions stepped over",
         {R"(* NAMESPACE (("" "/" "X-PARAM" ("A" ("B" "C")))("#mh/" "/")) NIL NIL)", {}},
         Namespaces{{ns("", "/"), ns("#mh/", "/")}, {}, {}}},
        {"keyword and NIL in any case, a flat namespace", {R"(* namespace (("" nil)) nil Nil)", {}},
         Namespaces{{ns("", std::nullopt)}, {}, {}}},
        {"escapes in a quoted prefix", {R"(* NAMESPACE (("a\"b\\c/" "/")) NIL NIL)", {}},
         Namespaces{{ns("a\"b\\c/", "/")}, {}, {}}},
        {"a prefix sent as a literal", {"* NAMESPACE NIL NIL (({8}\n \"/\"))", {"Gemein/x"}},
         Namespaces{{}, {}, {ns("Gemein/x", "/")}}},
        {"a literal announced but not read", {"* NAMESPACE NIL NIL (({8}\n \"/\"))", {}}, std::nullopt},
        {"only two lists", {R"(* NAMESPACE (("" "/")) NIL)", {}}, std::nullopt},
        {"an entry without its delimiter", {R"(* NAMESPACE (("")) NIL NIL)", {}}, std::nullopt},
        {"a prefix that is no string", {R"(* NAMESPACE ((INBOX ".")) NIL NIL)", {}}, std::nullopt},
        {"a list never closed", {R"(* NAMESPACE (("" "/") NIL NIL)", {}}, std::nullopt},
        {"an unterminated quoted prefix", {R"(* NAMESPACE (("abc "/")) NIL NIL)", {}}, std::nullopt},
        {"another response", {R"(* LIST () "/" INBOX)", {}}, std::nullopt},
        {"empty", {"", {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_namespace_response(c.response), c.expected) << c.name;
    }
    // The text form reads the first line and no literals.
    EXPECT_EQ(parse_namespace_response(std::string(kCyrusOwn) + "\r\nrest"),
              parse_namespace_response(ImapResponse{kCyrusOwn, {}}));
}

TEST(ParseNamespaceResponse, KeepsABoundedNumberOfEntries) {
    std::string many = "* NAMESPACE (";
    // Builds entries p0/ to p999/, far more than are kept.
    for (int i = 0; i < 1000; ++i) many += "(\"p" + std::to_string(i) + "/\" \"/\")";
    many += ") NIL NIL";
    const auto parsed = parse_namespace_response(many);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->personal.size(), kMaxNamespacesPerKind);
    // Numbering starts at 0, so p31/ as the last entry means that the first 32 were kept. The rest
    // are dropped without failing the response.
    EXPECT_EQ(parsed->personal.back().prefix, "p31/");
    // Deep extension values are counted, not followed.
    std::string deep = "* NAMESPACE ((\"\" \"/\" \"X\" " + std::string(100000, '(') + std::string(100000, ')') + ")) NIL NIL";
    // A parser that called itself for each of the 100000 levels would need as many stack frames.
    // The entry in front of the extension must still come out.
    EXPECT_EQ(parse_namespace_response(deep), (Namespaces{{ns("", "/")}, {}, {}}));
}

// A prefix matches only up to its delimiter: "user" and "user.bob" fall under "user.", but
// "INBOXes" is not under "INBOX." and drops to the empty shared prefix. INBOX matches in any case,
// while "shared folders/Sent" misses "Shared Folders/" by its case and becomes personal. Where
// several prefixes match, the longer one wins over the empty one.
TEST(NamespaceOf, Table) {
    const auto debian = *parse_namespace_response(kCyrusDebian);
    const auto own = *parse_namespace_response(kCyrusOwn);
    const auto dovecot = *parse_namespace_response(kDovecotShared);
    // With no namespaces known, any name counts as personal and is used without a prefix.
    const Namespaces none;
    using K = NamespaceKind;
    const struct {
        const Namespaces* namespaces;
        const char* name;
        NamespaceKind kind;
    } cases[] = {
        {&debian, "INBOX", K::personal},
        {&debian, "inbox", K::personal},
        {&debian, "INBOX.Sent", K::personal},
        {&debian, "Inbox.Trash", K::personal},
        {&debian, "user.bob.Trash", K::other_users},
        {&debian, "user.bob", K::other_users},
        {&debian, "user", K::other_users},
        {&debian, "Abteilung.Papierkorb", K::shared},
        {&debian, "Trash", K::shared},
        {&debian, "INBOXes", K::shared},
        {&own, "INBOX", K::personal},
        {&own, "Sent", K::personal},
        {&own, "Entw&APw-rfe", K::personal},
        {&own, "Other Users/bob/Trash", K::other_users},
        {&own, "Other Users", K::other_users},
        {&own, "Other Users Club", K::personal},
        {&own, "Shared Folders/Sent", K::shared},
        {&own, "shared folders/Sent", K::personal},
        {&dovecot, "Trash", K::personal},
        {&dovecot, "shared/bob/Trash", K::other_users},
        {&none, "user.bob.Trash", K::personal},
    };
    for (const auto& c : cases) EXPECT_EQ(namespace_of(c.name, *c.namespaces), c.kind) << c.name;

    // The personal prefix "INBOX." goes in front here; in the next two cases it is empty or
    // absent, so the name stays as it is.
    EXPECT_EQ(personal_folder_name(debian, "Trash"), "INBOX.Trash");
    EXPECT_EQ(personal_folder_name(own, "Trash"), "Trash");
    EXPECT_EQ(personal_folder_name(none, "Trash"), "Trash");
}
