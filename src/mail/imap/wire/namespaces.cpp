/*
 * Reads a NAMESPACE answer into its three lists of prefixes and sorts mailbox names by the longest
 * prefix they lie under. A tokenizer merges the text and the response's literals into one stream,
 * and a single pass over it tracks the nesting, giving none for a malformed answer. The lookups
 * work on the parsed lists alone, and dropping foreign roles asks the same lookup about every
 * folder.
 */
#include "mail/imap/wire/namespaces.hpp"

#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

#include <array>

namespace halvrin::mail {
namespace {

// The pieces of a NAMESPACE answer: parentheses, NIL, strings (quoted or
// literal) and other atoms.
struct Token {
    enum class Kind { open, close, nil, string, atom, end, bad } kind = Kind::end;
    std::string value;
};

// Views the text and refers to the literals without copying either, so both must outlive it.
// Literals are handed out in the order of their announcements, which holds as long as the tokens
// are drawn from the front and none is skipped.
class Tokens {
public:
    Tokens(std::string_view text, const std::vector<std::string>& literals) : text_(text), literals_(literals) {}

    Token next() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
        // A default token has the kind `end`, which stops the reader's loop.
        if (pos_ >= text_.size()) return {};
        const char c = text_[pos_];
        if (c == '(' || c == ')') {
            ++pos_;
            return {c == '(' ? Token::Kind::open : Token::Kind::close, {}};
        }
        if (c == '"') return quoted();
        if (c == '{') return literal();
        // Blanks and parentheses are dealt with above, so the word has at least one character and
        // every call moves on.
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != '(' && text_[pos_] != ')' &&
               text_[pos_] != '\n')
            ++pos_;
        std::string word(text_.substr(start, pos_ - start));
        // Just the bare word is NIL; a quoted "NIL" has already become a string.
        if (word == "NIL" || word == "nil" || word == "Nil") return {Token::Kind::nil, {}};
        return {Token::Kind::atom, std::move(word)};
    }

private:
    Token quoted() {
        // Steps over the opening quote. A backslash takes the next character as it is, so "a\"b"
        // reads as a"b; a line end or the end of the text before the closing quote makes the token
        // bad.
        ++pos_;
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return {Token::Kind::string, std::move(out)};
            if (c == '\n') break;
            if (c == '\\') {
                if (pos_ >= text_.size()) break;
                out.push_back(text_[pos_++]);
                continue;
            }
            out.push_back(c);
        }
        return {Token::Kind::bad, {}};
    }

    // "{n}" (or "{n+}") at the end of a line: the string is the next literal.
    Token literal() {
        // Everything from the brace to the line end must read as an announcement. Reading then
        // goes on with the next line, where the framer put the text that follows the literal.
        const auto end = text_.find('\n', pos_);
        if (end == std::string_view::npos || !literal_length(text_.substr(pos_, end - pos_)) ||
            next_literal_ >= literals_.size()) {
            return {Token::Kind::bad, {}};
        }
        pos_ = end + 1;
        return {Token::Kind::string, literals_[next_literal_++]};
    }

    std::string_view text_;
    const std::vector<std::string>& literals_;
    std::size_t pos_ = 0;
    std::size_t next_literal_ = 0;
};

std::optional<Namespaces> read_namespaces(std::string_view text, const std::vector<std::string>& literals) {
    const UntaggedHead head = read_untagged_head(text);
    if (head.kind != UntaggedKind::namespaces) return std::nullopt;
    Namespaces out;
    // In the order the answer gives them; `kind` is the index of the list being read and reaches 3
    // when all are done.
    const std::array<std::vector<Namespace>*, 3> kinds{&out.personal, &out.other_users, &out.shared};
    std::size_t kind = 0;
    // 0: between the lists, 1: inside a list, 2: inside an entry, 3 and
    // more: inside an entry's extension values (stepped over by counting).
    std::size_t depth = 0;
    std::size_t field = 0;
    Namespace entry;
    Tokens tokens(head.rest, literals);
    // For (("" "/")) NIL NIL the depth goes to 1 and 2, the two strings fill the prefix and the
    // delimiter, the closing parentheses store the entry and end the first list, and each NIL
    // counts one more list, so `kind` ends at 3 and the depth at 0.
    for (Token t = tokens.next(); t.kind != Token::Kind::end; t = tokens.next()) {
        if (t.kind == Token::Kind::bad) return std::nullopt;
        if (depth == 0) {
            if (kind == kinds.size()) break;  // anything after the third list
            if (t.kind == Token::Kind::nil) {
                ++kind;
            } else if (t.kind == Token::Kind::open) {
                depth = 1;
            } else {
                return std::nullopt;
            }
        } else if (depth == 1) {
            if (t.kind == Token::Kind::open) {
                depth = 2;
                field = 0;
                entry = Namespace{};
            } else if (t.kind == Token::Kind::close) {
                depth = 0;
                ++kind;
            } else {
                return std::nullopt;
            }
        } else if (depth == 2) {
            if (t.kind == Token::Kind::close) {
                // An entry needs both a prefix and a delimiter, even if the delimiter is NIL.
                if (field < 2) return std::nullopt;
                // Entries over the bound are still read, to keep the nesting right, but not kept.
                // The moved-from entry is made anew at the next opening parenthesis.
                if (kinds[kind]->size() < kMaxNamespacesPerKind) kinds[kind]->push_back(std::move(entry));
                depth = 1;
            } else if (field == 0) {
                if (t.kind != Token::Kind::string) return std::nullopt;
                entry.prefix = std::move(t.value);
                field = 1;
            } else if (field == 1) {
                // NIL leaves the delimiter unset, while an empty string is refused, so a delimiter
                // that is set has at least one character.
                if (t.kind == Token::Kind::string && !t.value.empty()) {
                    entry.delimiter = std::move(t.value);
                } else if (t.kind != Token::Kind::nil) {
                    return std::nullopt;
                }
                // From here on strings and atoms are extension values and pass unread; just
                // parentheses still matter.
                field = 2;
            } else if (t.kind == Token::Kind::open) {
                depth = 3;
            }
        } else if (t.kind == Token::Kind::open) {
            ++depth;
        } else if (t.kind == Token::Kind::close) {
            --depth;
        }
    }
    // Fewer than three lists, or an open parenthesis at the end, is no answer.
    if (kind != kinds.size() || depth != 0) return std::nullopt;
    return out;
}

// The name begins with the prefix (its leading "INBOX" in any case), or is
// the prefix without its trailing delimiter.
bool under_prefix(std::string_view name, const Namespace& ns) {
    std::string_view prefix = ns.prefix;
    if (prefix.empty()) return true;
    const auto starts = [](std::string_view text, std::string_view head) {
        if (text.size() < head.size()) return false;
        // With the prefix "INBOX." the name "inbox.Trash" matches, for the first five characters
        // may differ in case; with "Shared/" the name "shared/x" does not, as the rest is compared
        // exactly.
        const std::size_t inbox = head.size() >= 5 && ascii_iequals(head.substr(0, 5), "INBOX") ? 5 : 0;
        return ascii_iequals(text.substr(0, inbox), head.substr(0, inbox)) &&
               text.substr(inbox, head.size() - inbox) == head.substr(inbox);
    };
    if (starts(name, prefix)) return true;
    if (ns.delimiter && prefix.ends_with(*ns.delimiter)) {
        prefix.remove_suffix(ns.delimiter->size());
        // The equal length matters: "Shared" lies under "Shared/", but "Shared2" does not.
        return name.size() == prefix.size() && starts(name, prefix);
    }
    return false;
}

}  // namespace

std::optional<Namespaces> parse_namespace_response(const ImapResponse& response) {
    return read_namespaces(response.text, response.literals);
}

std::optional<Namespaces> parse_namespace_response(std::string_view text) {
    static const std::vector<std::string> kNoLiterals;
    // With no literals to draw on, an announced literal is a bad token and the answer reads as
    // none.
    return read_namespaces(first_line(text), kNoLiterals);
}

NamespaceKind namespace_of(std::string_view name, const Namespaces& namespaces) {
    // Settled before the prefixes, so that an empty prefix in another list cannot claim INBOX.
    if (ascii_iequals(name, "INBOX")) return NamespaceKind::personal;
    NamespaceKind best = NamespaceKind::personal;
    std::optional<std::size_t> best_length;
    const std::pair<const std::vector<Namespace>*, NamespaceKind> kinds[] = {
        {&namespaces.personal, NamespaceKind::personal},
        {&namespaces.other_users, NamespaceKind::other_users},
        {&namespaces.shared, NamespaceKind::shared},
    };
    for (const auto& [list, kind] : kinds) {
        for (const Namespace& ns : *list) {
            if (!under_prefix(name, ns)) continue;
            // A tie keeps the earlier kind, personal first. With a personal "" and a shared
            // "Shared/", the name "Shared/Team" matches at length 0 and then at 7, and so is
            // shared.
            if (best_length && *best_length >= ns.prefix.size()) continue;
            best = kind;
            best_length = ns.prefix.size();
        }
    }
    return best;
}

std::string personal_folder_name(const Namespaces& namespaces, std::string_view name) {
    // Without a personal namespace there is no prefix to add.
    if (namespaces.personal.empty()) return std::string(name);
    return namespaces.personal.front().prefix + std::string(name);
}

void keep_personal_roles(std::vector<Folder>& folders, const Namespaces& namespaces) {
    for (Folder& f : folders) {
        // The folder itself stays in the list; it merely loses its role.
        if (namespace_of(f.name, namespaces) != NamespaceKind::personal) f.special_use.reset();
    }
}

}  // namespace halvrin::mail
