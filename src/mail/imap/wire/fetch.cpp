#include "mail/imap/wire/fetch.hpp"

#include "mail/imap/wire/responses.hpp"
#include "mail/imap/wire/tokens.hpp"

namespace halvrin::mail {

std::optional<std::string_view> FetchRecord::first_section_data() const {
    for (const auto& s : sections)
        if (s.data) return s.data;
    return std::nullopt;
}

// Reads the items of one FETCH response from its text, taking the literals
// in the order the text announces them. Every step either reads what it
// expects or reports failure without moving on, so a failure ends the
// record where it stands.
class FetchReader {
public:
    FetchReader(std::string_view text, std::span<const std::string> literals, FetchRecord& out)
        : text_(text), literals_(literals), out_(out) {}

    // The items from "(" at `start` to ")"; true when the closing
    // parenthesis was read.
    bool read_items_from(std::size_t start) {
        pos_ = start;
        skip_blanks();
        if (!take('(')) return false;
        for (;;) {
            skip_blanks();
            if (take(')')) return true;
            if (!read_item()) return false;
        }
    }

private:
    // Where a word ends: a blank, a parenthesis, a quote, a brace, a line
    // end (the join after a literal), or the end of the text.
    static bool ends_word(char c) {
        return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\n';
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void skip_blanks() {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    std::string_view word() {
        const std::size_t start = pos_;
        while (!at_end() && !ends_word(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // An item name: a word, and for a body section its "[...]" (quoted names
    // inside may hold "]") and "<origin>".
    bool item_name(std::string_view& name, std::optional<std::uint32_t>& origin) {
        const std::size_t start = pos_;
        while (!at_end() && !ends_word(text_[pos_]) && text_[pos_] != '[') ++pos_;
        if (take('[')) {
            bool quoted = false;
            for (;;) {
                if (at_end() || text_[pos_] == '\n') return false;
                const char c = text_[pos_++];
                if (quoted && c == '\\' && !at_end()) {
                    ++pos_;
                } else if (c == '"') {
                    quoted = !quoted;
                } else if (c == ']' && !quoted) {
                    break;
                }
            }
        }
        name = text_.substr(start, pos_ - start);
        if (name.empty()) return false;
        if (take('<')) {
            const std::size_t digits = pos_;
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            origin = parse_u32(text_.substr(digits, pos_ - digits));
            if (!take('>')) return false;
        }
        return true;
    }

    // "{n}" (or "{n+}", "~{n}") at the end of a line of the text: the next
    // literal, whose length must be n.
    bool literal(std::string_view& data, std::optional<std::size_t>& index) {
        take('~');
        if (peek() != '{') return false;
        const std::size_t lf = text_.find('\n', pos_);
        if (lf == std::string_view::npos) return false;
        const std::string_view announcement = text_.substr(pos_, lf - pos_);
        // The framing's own rule: the braces end the line, nothing but
        // blanks after them.
        if (announcement.rfind('{') != 0) return false;
        const auto length = literal_length(announcement);
        if (!length || next_literal_ >= literals_.size() || literals_[next_literal_].size() != *length) return false;
        index = next_literal_;
        data = literals_[next_literal_++];
        pos_ = lf + 1;
        return true;
    }

    // A quoted string; a view into the text unless it holds escapes.
    bool quoted(std::string_view& data) {
        if (!take('"')) return false;
        const std::size_t start = pos_;
        bool escaped = false;
        for (;;) {
            if (at_end() || text_[pos_] == '\n') return false;
            const char c = text_[pos_++];
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                if (at_end()) return false;
                ++pos_;
            }
        }
        data = text_.substr(start, pos_ - 1 - start);
        if (escaped) {
            std::string plain;
            plain.reserve(data.size());
            for (std::size_t i = 0; i < data.size(); ++i) {
                if (data[i] == '\\') ++i;
                plain.push_back(data[i]);
            }
            data = out_.unescaped_.emplace_back(std::move(plain));
        }
        return true;
    }

    // NIL, a quoted string or a literal.
    bool nstring(FetchSection& section) {
        const char c = peek();
        if (c == '"') {
            std::string_view data;
            if (!quoted(data)) return false;
            section.data = data;
            return true;
        }
        if (c == '{' || c == '~') {
            std::string_view data;
            if (!literal(data, section.literal)) return false;
            section.data = data;
            return true;
        }
        return ascii_iequals(word(), "NIL");
    }

    // The text of a "(...)" without nested lists, parentheses left out.
    bool flat_list(std::string_view& inside) {
        if (!take('(')) return false;
        const std::size_t start = pos_;
        while (!at_end() && text_[pos_] != ')' && text_[pos_] != '(' && text_[pos_] != '\n') ++pos_;
        if (!take(')')) return false;
        inside = text_.substr(start, pos_ - 1 - start);
        return true;
    }

    // Any one value: a word, a quoted string, a literal, or a list of values
    // nested to any depth (counted, not recursed).
    bool skip_value() {
        std::size_t depth = 0;
        for (;;) {
            skip_blanks();
            const char c = peek();
            if (c == '(') {
                ++pos_;
                ++depth;
                continue;
            }
            if (c == ')') {
                if (depth == 0) return false;
                ++pos_;
                if (--depth == 0) return true;
                continue;
            }
            std::string_view ignored;
            std::optional<std::size_t> index;
            if (c == '"') {
                if (!quoted(ignored)) return false;
            } else if (c == '{' || (c == '~' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '{')) {
                if (!literal(ignored, index)) return false;
            } else {
                // A word; "[...]" as part of it (BODY[1] inside a structure).
                std::optional<std::uint32_t> origin;
                if (!item_name(ignored, origin)) return false;
            }
            if (depth == 0) return true;
        }
    }

    static bool is_section(std::string_view name) {
        const auto bracket = name.find('[');
        if (bracket != std::string_view::npos) {
            const std::string_view base = name.substr(0, bracket);
            return ascii_iequals(base, "BODY") || ascii_iequals(base, "BODY.PEEK") || ascii_iequals(base, "BINARY") ||
                   ascii_iequals(base, "BINARY.PEEK");
        }
        return ascii_iequals(name, "RFC822") || ascii_iequals(name, "RFC822.HEADER") ||
               ascii_iequals(name, "RFC822.TEXT");
    }

    bool read_item() {
        std::string_view name;
        std::optional<std::uint32_t> origin;
        if (!item_name(name, origin)) return false;
        skip_blanks();
        if (ascii_iequals(name, "UID")) {
            out_.uid = parse_u32(word());
            return true;
        }
        if (ascii_iequals(name, "RFC822.SIZE")) {
            out_.size = parse_u32(word());
            return true;
        }
        if (ascii_iequals(name, "FLAGS")) {
            std::string_view list;
            if (!flat_list(list)) return false;
            out_.flags = parse_flags(list);
            return true;
        }
        if (ascii_iequals(name, "MODSEQ")) {
            std::string_view inside;
            if (!flat_list(inside)) return false;
            out_.modseq = parse_u64(trim_white_space(inside));
            return true;
        }
        if (is_section(name)) {
            FetchSection section;
            section.name = name;
            section.origin = origin;
            if (!nstring(section)) return false;
            out_.sections.push_back(section);
            return true;
        }
        return skip_value();
    }

    std::string_view text_;
    std::span<const std::string> literals_;
    FetchRecord& out_;
    std::size_t pos_ = 0;
    std::size_t next_literal_ = 0;
};

std::optional<FetchRecord> read_fetch(std::string_view text, std::span<const std::string> literals) {
    const UntaggedHead head = read_untagged_head(text);
    if (head.kind != UntaggedKind::fetch || !head.number) return std::nullopt;
    FetchRecord record;
    record.seq = *head.number;
    // The items start after the keyword; the reader's positions are those of
    // the whole text, so that a literal's line end is found where it is.
    const std::size_t start = static_cast<std::size_t>(head.rest.data() - text.data());
    FetchReader reader(text, literals, record);
    record.complete = reader.read_items_from(start);
    return record;
}

std::optional<FetchRecord> read_fetch(const ImapResponse& response) {
    return read_fetch(response.text, response.literals);
}

std::optional<FlagUpdate> flag_update(const FetchRecord& record) {
    if (!record.uid) return std::nullopt;
    FlagUpdate update;
    update.uid = *record.uid;
    if (record.flags) {
        update.flags = record.flags->flags;
        update.keywords = record.flags->keywords;
    }
    update.modseq = record.modseq;
    return update;
}

}  // namespace halvrin::mail
