/*
 * Turns framed server responses into typed values: folders, status counts, capabilities, search
 * results, the facts of a SELECT, and the UIDs in COPYUID and APPENDUID codes. A shared reader
 * splits off the number and keyword of an untagged line, and the folder parser builds on it; the
 * others look for their own marker in the text. Overloads that take a whole response deal with
 * literals, and those for folders and status fall back on the text overloads when the name is not
 * one. Nothing is kept between calls.
 */
#include "mail/imap/wire/responses.hpp"

#include "mail/imap/wire/fetch.hpp"
#include "mail/imap/wire/flags.hpp"
#include "mail/imap/wire/mutf7.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "core/text/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace halvrin::mail {

namespace {

// Keys must be in lower case, umlauts included, for they are compared byte for byte with a lowered
// name. The array size has to follow the number of rows; a size left too large would add rows with
// empty keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kWellKnownFolderNames{{
    {"posteingang", "inbox"},
    {"sent", "sent"},
    {"sent items", "sent"},
    {"sent messages", "sent"},
    {"gesendet", "sent"},
    {"gesendete elemente", "sent"},
    {"gesendete objekte", "sent"},
    {"drafts", "drafts"},
    {"entwürfe", "drafts"},
    {"entwuerfe", "drafts"},
    {"archive", "archive"},
    {"archiv", "archive"},
    {"junk", "junk"},
    {"spam", "junk"},
    {"junk-e-mail", "junk"},
    {"trash", "trash"},
    {"deleted", "trash"},
    {"deleted items", "trash"},
    {"deleted messages", "trash"},
    {"papierkorb", "trash"},
    {"gelöscht", "trash"},
    {"geloescht", "trash"},
    {"gelöschte elemente", "trash"},
    {"geloeschte elemente", "trash"},
}};

// Written without the backslash and in lower case, the form attribute_role brings an attribute
// into before it compares.
constexpr std::array<std::string_view, 8> kRoleAttributes{
    "all", "archive", "drafts", "flagged", "inbox", "junk", "sent", "trash"};

// The position is the rank special_use_rank gives, from 0 for "inbox" to 7 for "all".
constexpr std::array<std::string_view, 8> kRoleRank{
    "inbox", "sent", "drafts", "archive", "junk", "trash", "flagged", "all"};

}  // namespace

// Cuts at the last "." or "/", whatever delimiter the server names: "INBOX.Sent" gives "Sent". A
// name that ends in one of them gives an empty segment, which has no role.
std::string_view last_name_segment(std::string_view name) noexcept {
    const auto cut = name.find_last_of("./");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The caller must lower the segment first; "Sent" as it stands finds nothing.
std::optional<std::string> well_known_folder_role(std::string_view lowered_segment) {
    if (lowered_segment.empty()) return std::nullopt;
    for (const auto& [key, role] : kWellKnownFolderNames)
        if (key == lowered_segment) return std::string(role);
    return std::nullopt;
}

std::optional<std::string> attribute_role(const std::vector<std::string>& attributes) {
    // The first attribute that names a role wins, in the server's order. "\HasNoChildren" is
    // passed over and "\Trash" gives "trash"; the backslash may also be missing.
    for (const std::string& attr : attributes) {
        std::string_view word = attr;
        while (!word.empty() && word.front() == '\\') word.remove_prefix(1);
        if (word.empty()) continue;
        const std::string lower = ascii_lower(word);
        for (const std::string_view role : kRoleAttributes)
            if (lower == role) return std::string(role);
    }
    return std::nullopt;
}

namespace {

// A LIST line up to the end of its attribute list: the attributes, and the
// tokens after the list (delimiter, name, …); none when it is no LIST line.
std::optional<Folder> list_head(std::string_view line, std::vector<std::string>& tokens) {
    const UntaggedHead head = read_untagged_head(line);
    if (head.kind != UntaggedKind::list) return std::nullopt;
    const std::string_view rest = trim_white_space_start(head.rest);
    // The first ")" ends the attribute list, so parentheses later in the line, in a name for
    // instance, do no harm.
    const auto close = rest.find(')');
    if (!rest.starts_with('(') || close == std::string_view::npos) return std::nullopt;
    Folder folder;
    // The attributes are read after the exact-case keyword only.
    if (head.keyword == "LIST")
        for (const std::string_view a : split_white_space(rest.substr(1, close - 1))) folder.attributes.emplace_back(a);
    // What is left is the delimiter and the name, or the delimiter alone when the caller has cut
    // off a literal's announcement.
    tokens = split_imap_tokens(trim_white_space(rest.substr(close + 1)));
    return folder;
}

// The role from the first role attribute, else from the name: INBOX, or a
// well-known name in its last segment (read decoded, as people wrote it).
void assign_role(Folder& folder) {
    // The assignment is meant: an attribute's role is stored and ends the search, and without one
    // the name decides.
    if ((folder.special_use = attribute_role(folder.attributes))) return;
    // The whole name must be INBOX. A nested "Work/INBOX" gets no role, since the table has no
    // "inbox" key.
    if (folder.name.size() == 5 && ascii_iequals(folder.name, "inbox")) {
        folder.special_use = "inbox";
        return;
    }
    // Decoding comes first, so "Entw&APw-rfe" becomes "entwürfe" and finds "drafts". The segment
    // is a view into the temporary decoded name, so these steps must stay in one statement.
    folder.special_use =
        well_known_folder_role(text::lower_case(last_name_segment(mailbox_display_name(folder.name))));
}

void set_delimiter(Folder& folder, std::string& token) {
    // NIL stands for a mailbox without hierarchy and leaves the delimiter unset.
    if (token != "NIL") folder.delimiter = std::move(token);
}

}  // namespace

// Splits "* 12 FETCH (FLAGS ())" into the number 12, the keyword "FETCH" and the rest "(FLAGS
// ())". A line that does not begin with "* ", such as a tagged one, gives a head left as it was
// constructed.
UntaggedHead read_untagged_head(std::string_view text) noexcept {
    UntaggedHead head;
    const std::string_view line = first_line(text);
    if (!line.starts_with("* ")) return head;
    std::size_t pos = 2;
    const auto next_word = [&]() {
        // Without another blank the word runs to the end of the line, and `pos` then stays there.
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        const std::string_view word = line.substr(pos, end - pos);
        pos = end < line.size() ? end + 1 : end;
        return word;
    };
    std::string_view word = next_word();
    // A number is digits, as parse_u32 reads them (a "+" before them too).
    const std::string_view digits = word.starts_with('+') ? word.substr(1) : word;
    // A number word is stepped over whatever parse_u32 makes of it, so the keyword is found either
    // way.
    if (!digits.empty() && leading_digits(digits).size() == digits.size()) {
        head.number = parse_u32(word);
        word = next_word();
    }
    head.keyword = word;
    // Cut from the whole text and not from the line, so that the lines after a literal stay in it;
    // the NAMESPACE reader needs them.
    head.rest = text.substr(std::min(pos, text.size()));
    static constexpr std::pair<std::string_view, UntaggedKind> kKinds[] = {
        {"LIST", UntaggedKind::list},         {"STATUS", UntaggedKind::status},
        {"SEARCH", UntaggedKind::search},     {"ESEARCH", UntaggedKind::search},
        {"CAPABILITY", UntaggedKind::capability}, {"FETCH", UntaggedKind::fetch},
        {"OK", UntaggedKind::ok},             {"NO", UntaggedKind::ok},
        {"BAD", UntaggedKind::ok},            {"EXISTS", UntaggedKind::exists},
        {"EXPUNGE", UntaggedKind::expunge},   {"VANISHED", UntaggedKind::vanished},
        {"BYE", UntaggedKind::bye},           {"NAMESPACE", UntaggedKind::namespaces},
    };
    // NO and BAD share the kind of OK, and ESEARCH that of SEARCH; a caller that must tell them
    // apart has to look at the keyword.
    for (const auto& [keyword, kind] : kKinds) {
        if (ascii_iequals(word, keyword)) {
            head.kind = kind;
            break;
        }
    }
    return head;
}

UntaggedKind untagged_kind(std::string_view text) noexcept { return read_untagged_head(text).kind; }

std::optional<Folder> parse_list_response(std::string_view text) {
    std::vector<std::string> tokens;
    auto folder = list_head(first_line(text), tokens);
    // Both the delimiter and the name must be there; further tokens are ignored.
    if (!folder || tokens.size() < 2) return std::nullopt;
    set_delimiter(*folder, tokens[0]);
    folder->name = std::move(tokens[1]);
    assign_role(*folder);
    return folder;
}

// Takes the name from the first literal when the line announces it in the name's place, and
// otherwise leaves the response to the text overload.
std::optional<Folder> parse_list_response(const ImapResponse& response) {
    const std::string_view line = first_line(response.text);
    if (response.literals.empty() || !literal_length(line)) return parse_list_response(response.text);
    // A literal announced right after the delimiter is the name.
    std::vector<std::string> tokens;
    auto folder = list_head(line.substr(0, line.rfind('{')), tokens);
    // For * LIST () "/" {5} the cut line leaves the one token "/". Any other count means that the
    // literal does not stand where the name belongs.
    if (!folder || tokens.size() != 1) return parse_list_response(response.text);
    set_delimiter(*folder, tokens[0]);
    // The framer makes lines valid UTF-8 but leaves literals untouched, so this has to happen
    // here.
    folder->name = text::make_valid_utf8(response.literals.front());
    assign_role(*folder);
    return folder;
}

bool is_selectable_folder(const Folder& folder) {
    for (const std::string& attr : folder.attributes)
        if (ascii_iequals(attr, "\\Noselect")) return false;
    return true;
}

bool folder_is_selectable(const Folder& folder) { return is_selectable_folder(folder); }

int special_use_rank(const std::optional<std::string>& role) {
    // 8 comes after all ranked roles and serves both a folder without a role and a role that is
    // not in the list.
    if (!role) return 8;
    for (std::size_t i = 0; i < kRoleRank.size(); ++i)
        if (*role == kRoleRank[i]) return static_cast<int>(i);
    return 8;
}

namespace {

// The MESSAGES and UNSEEN counts of the text after a STATUS name: the items
// between the last "(" and, when one follows it, the last ")", read as name
// and value pairs (names in any case); an item missing or not a number is 0.
void read_status_counts(std::string_view rest, MailboxStatus& status) {
    // Both callers have made sure of a "(". Without one, npos + 1 wraps to 0 and the whole text
    // would be read as counts.
    std::string_view counts = rest.substr(rest.rfind('(') + 1);
    if (const auto close = counts.rfind(')'); close != std::string_view::npos) counts = counts.substr(0, close);
    const auto words = split_white_space(counts);
    std::optional<std::uint32_t> messages;
    std::optional<std::uint32_t> unseen;
    // "MESSAGES 12 UNSEEN 3" gives 12 and 3. A last word without a partner is left out, and of
    // repeated items the first with a readable number counts.
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        const auto value = parse_u32(leading_digits(words[i + 1]));
        if (ascii_iequals(words[i], "MESSAGES") && !messages) messages = value;
        else if (ascii_iequals(words[i], "UNSEEN") && !unseen) unseen = value;
    }
    status.messages = messages.value_or(0);
    status.unseen = unseen.value_or(0);
}

bool is_status_line(std::string_view line) {
    // The keyword is taken in all upper or all lower case. The callers cut off its 9 characters
    // without checking again.
    return line.size() >= 9 && (line.starts_with("* STATUS ") || line.starts_with("* status "));
}

}  // namespace

std::optional<MailboxStatus> parse_status_response(std::string_view text) {
    const std::string_view line = first_line(text);
    if (!is_status_line(line)) return std::nullopt;
    const std::string_view rest = line.substr(9);
    // The last "(" opens the counts, as a name may hold parentheses itself: * STATUS "Work (old)"
    // (MESSAGES 3).
    const auto open = rest.rfind('(');
    if (open == std::string_view::npos) return std::nullopt;
    auto tokens = split_imap_tokens(trim_white_space(rest.substr(0, open)));
    if (tokens.empty()) return std::nullopt;
    MailboxStatus status;
    status.name = std::move(tokens[0]);
    read_status_counts(rest, status);
    return status;
}

std::optional<MailboxStatus> parse_status_response(const ImapResponse& response) {
    const std::string_view text = response.text;
    const std::string_view line = first_line(text);
    // The name as a literal: "* STATUS {n}", the counts on the line after it.
    if (response.literals.empty() || !is_status_line(line) || !literal_length(line) ||
        !trim_white_space(line.substr(9)).starts_with('{')) {
        return parse_status_response(text);
    }
    // The framer joins the line after the literal with "\n", so the counts begin behind the first
    // one.
    const auto lf = text.find('\n');
    const std::string_view after = lf == std::string_view::npos ? std::string_view() : first_line(text.substr(lf + 1));
    if (after.find('(') == std::string_view::npos) return std::nullopt;
    MailboxStatus status;
    status.name = text::make_valid_utf8(response.literals.front());
    read_status_counts(after, status);
    return status;
}

// Works on an untagged CAPABILITY line and on the code inside an OK alike: "* OK [CAPABILITY
// IMAP4rev1 IDLE] ready" gives "IMAP4REV1" and "IDLE". The names come back in upper case, so
// callers must compare them with upper-case text.
std::vector<std::string> parse_capability_response(std::string_view text) {
    const std::string upper = ascii_upper(first_line(text));
    const auto at = upper.find("CAPABILITY");
    if (at == std::string::npos) return {};
    std::string_view rest = std::string_view(upper).substr(at + std::string_view("CAPABILITY").size());
    if (const auto bracket = rest.find(']'); bracket != std::string_view::npos) rest = rest.substr(0, bracket);
    std::vector<std::string> out;
    for (const std::string_view piece : split_white_space(rest)) out.emplace_back(piece);
    return out;
}

std::vector<std::uint32_t> parse_search_response(std::string_view text) {
    const std::string_view line = first_line(text);
    // Found in any letter case, without an upper-cased copy of the whole line.
    constexpr std::string_view kSearch = "SEARCH";
    const auto found = std::search(line.begin(), line.end(), kSearch.begin(), kSearch.end(), [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
    });
    if (found == line.end()) return {};
    const auto at = static_cast<std::size_t>(found - line.begin());
    const std::string_view rest = line.substr(at + 6);
    std::vector<std::uint32_t> out;
    const bool ascii = std::all_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The one-pass split below knows just the ASCII blanks, so text with other bytes goes through
    // split_white_space. Both ways skip words that parse_u32 refuses.
    if (!ascii) {
        for (const std::string_view piece : split_white_space(rest))
            if (const auto uid = parse_u32(piece)) out.push_back(*uid);
        return out;
    }
    // The usual answer, digits and blanks only (some 600 KB for 100,000
    // UIDs): the same pieces, split in one pass without a list of them.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // A guess that saves regrowing: 600,000 bytes reserve 150,000 places, enough for 100,000 UIDs.
    // A list of very short numbers may still grow past it.
    out.reserve(rest.size() / 4);
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && blank(rest[i])) ++i;
        const std::size_t start = i;
        while (i < rest.size() && !blank(rest[i])) ++i;
        // Blanks at the end of the line leave an empty piece, which is no UID.
        if (i > start) {
            if (const auto uid = parse_u32(rest.substr(start, i - start))) out.push_back(*uid);
        }
    }
    return out;
}

namespace {

// Adds what one response says to `info`. Later numbers replace earlier ones, while vanished UIDs
// and flag changes pile up, so the responses must be applied in the order they came. Codes, counts
// and VANISHED are tried first, and what remains is read as a FETCH.
void apply_select_line(SelectInfo& info, std::string_view text, std::span<const std::string> literals) {
    const std::string_view line = first_line(text);
    const std::string upper = ascii_upper(line);

    if (upper.starts_with("* OK [")) {
        // The response code: "[NAME value]" right after "OK ".
        std::string_view code = std::string_view(upper).substr(6);
        // "* OK [UIDNEXT 42] next" gives the code "UIDNEXT 42", and from it the name "UIDNEXT" and
        // the value "42". A missing "]" takes the rest of the line.
        code = code.substr(0, code.find(']'));
        const auto blank = code.find(' ');
        const std::string_view name = code.substr(0, blank);
        const std::string_view value = blank == std::string_view::npos ? std::string_view() : code.substr(blank + 1);
        if (name == "UIDVALIDITY") {
            // A value that does not parse leaves the field as it was.
            if (const auto v = parse_u32(leading_digits(value))) info.uidvalidity = *v;
        } else if (name == "UIDNEXT") {
            if (const auto n = parse_u32(leading_digits(value))) info.uidnext = *n;
        } else if (name == "HIGHESTMODSEQ") {
            if (const auto m = parse_u64(leading_digits(value))) info.highestmodseq = *m;
        } else if (name == "NOMODSEQ" && blank == std::string_view::npos) {
            // Takes back a HIGHESTMODSEQ from an earlier line.
            info.highestmodseq.reset();
        }
        // Codes not named here end here too and are not tried as anything else.
        return;
    }
    if (upper.ends_with(" EXISTS")) {
        if (upper.starts_with("* ")) {
            const auto pieces = split_white_space(std::string_view(upper).substr(2));
            if (!pieces.empty())
                if (const auto n = parse_u32(pieces.front())) info.exists = *n;
        }
        return;
    }
    // The keyword fills characters 2 to 9, so the UIDs, or "(EARLIER)" before them, are looked for
    // from character 10.
    if (line.size() >= 10 && line.starts_with("* ") && ascii_iequals(line.substr(2, 8), "vanished")) {
        std::string_view rest = trim_white_space_start(line.substr(10));
        if (rest.size() >= 9 && (rest.starts_with("(EARLIER)") || rest.starts_with("(earlier)")))
            rest.remove_prefix(9);
        const auto uids = parse_uid_set(trim_white_space(rest));
        // The whole list is bounded like one UID set, however many lines come.
        const std::size_t room = kMaxUidSetSize - std::min(kMaxUidSetSize, info.vanished.size());
        if (uids.size() <= room) info.vanished.insert(info.vanished.end(), uids.begin(), uids.end());
        return;
    }
    // Takes the whole text and its literals, since a FETCH may go on past its first line. A record
    // from which flag_update makes nothing adds no change.
    if (const auto record = read_fetch(text, literals))
        if (auto update = flag_update(*record)) info.changed.push_back(std::move(*update));
}

}  // namespace

SelectInfo parse_select_response(std::span<const std::string> texts) {
    SelectInfo info;
    // Plain texts bring no literals, so a FETCH is read from its text alone.
    for (const std::string& text : texts) apply_select_line(info, text, {});
    return info;
}

SelectInfo parse_select_response(std::span<const ImapResponse> responses) {
    SelectInfo info;
    for (const ImapResponse& r : responses) apply_select_line(info, r.text, r.literals);
    return info;
}

// Gives the UIDs of the copies: in "[COPYUID 7 4,9 21:22]" the pieces are the target's
// UIDVALIDITY, the source UIDs and the new UIDs, and the set "21:22" is read. The code may stand
// anywhere in the text, but in upper case. The UIDVALIDITY is not passed on, and an empty result
// means that no usable code was found.
std::vector<std::uint32_t> parse_copyuid(std::string_view text) {
    const auto at = text.find("[COPYUID ");
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + 9);
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    const auto pieces = split_white_space(rest.substr(0, close));
    if (pieces.size() < 3) return {};
    return parse_uid_set(pieces[2]);
}

// Reads the second piece, the new message's UID: "[APPENDUID 7 42]" gives 42. As with COPYUID, the
// UIDVALIDITY before it is not passed on, and a code without its "]" or with fewer than two pieces
// gives none.
std::optional<std::uint32_t> parse_appenduid(std::string_view text) {
    const auto at = text.find("[APPENDUID ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + 11);
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto pieces = split_white_space(rest.substr(0, close));
    if (pieces.size() < 2) return std::nullopt;
    return parse_u32(pieces[1]);
}

}  // namespace halvrin::mail
