/*
 * Provides two pull readers for JSON with the same set of calls: TreeCursor walks a Value that
 * already exists, TextCursor parses text as it is asked to. A reader peeks at the kind, then takes
 * a scalar, enters a container, skips the value or takes it whole as a Value. Arrays run through
 * enter_array, next_element and leave_array; objects have no leave call because next_key closes
 * them when it returns false. In the text form, syntax errors record a byte index that locate()
 * turns into line and column, and finish() checks that nothing follows the root value.
 */
#include "core/json/cursor.hpp"

#include "core/json/errors.hpp"
#include "core/text/ascii.hpp"
#include "core/text/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace halvrin::json {

// ---------------------------------------------------------------- tree form

TreeCursor::TreeCursor(Value root, Form form) : root_(std::move(root)), form_(form) { at_ = &root_; }

// The cursor's at_ points into its own root_, so it matters that the returned object is
// constructed directly in the caller's variable.
TreeCursor ipc_cursor(const nlohmann::json& j) { return TreeCursor(Value::from_ipc(j), Form::ipc); }

TreeCursor content_cursor(Value v) { return TreeCursor(std::move(v), Form::content); }

// There is no value after one was taken or skipped, or after a container was entered, until
// next_element or next_key supplies the next.
Result<Kind> TreeCursor::peek() {
    if (!at_) return fail("no value at the cursor");
    return at_->kind;
}

// Moves the value out of the tree, so it can be read once. A second call finds no value and
// returns a default one.
Value TreeCursor::take_scalar() {
    Value v = at_ ? std::move(*at_) : Value{};
    at_ = nullptr;
    return v;
}

// The frame stores the array node and the index of the next element. The caller must have a value
// at the cursor, as peek() confirms, because the node is dereferenced later without a check.
Status TreeCursor::enter_array() {
    frames_.push_back({at_, 0});
    at_ = nullptr;
    return {};
}

// Returning false leaves the frame in place; leave_array removes it.
Result<bool> TreeCursor::next_element() {
    auto& f = frames_.back();
    if (f.next < f.node->items.size()) {
        at_ = &f.node->items[f.next++];
        return true;
    }
    return false;
}

// Leaving before the last element is an error whose wording depends on the form. With 5 elements
// of which 3 were read, both report length 5; the ipc form adds a fixed expectation, the content
// form one built from the 3.
Status TreeCursor::leave_array() {
    // A copy, because pop_back destroys the original and the counts are still needed.
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::size_t total = f.node->items.size();
    if (f.next == total) return {};
    if (form_ == Form::ipc) return fail(invalid_length(total, kFewerElements));
    return fail(invalid_length(total, elements_in_sequence(f.next)));
}

Status TreeCursor::enter_object() {
    frames_.push_back({at_, 0});
    at_ = nullptr;
    return {};
}

Result<bool> TreeCursor::next_key(std::string& key) {
    auto& f = frames_.back();
    if (f.next < f.node->members.size()) {
        auto& m = f.node->members[f.next++];
        key = m.key;
        at_ = &m.value;
        return true;
    }
    // The end of the object removes its own frame, so a caller has to read keys until false before
    // going on with the parent.
    frames_.pop_back();
    return false;
}

// The parent's index moved on when this value was handed out, so forgetting the pointer is enough.
Status TreeCursor::skip() {
    at_ = nullptr;
    return {};
}

// The move takes the whole subtree along, so this works for containers as well as scalars.
Result<Value> TreeCursor::take_content() { return take_scalar(); }

// ---------------------------------------------------------------- text form

namespace {
// These texts carry no position; locate() appends it.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursion = "recursion limit exceeded";

// Exactly the four blanks that JSON allows between tokens.
bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }


}  // namespace

// Keeps a view, so the text has to outlive the cursor.
TextCursor::TextCursor(std::string_view text) : text_(text) {}

// The index counts the bytes up to and including the offending one. Callers pass pos_ + 1 when
// that byte is still unread and pos_ when it has been consumed. At the end of the text the first
// form would point one too far, which the clamp corrects.
std::string TextCursor::syntax(std::string_view text, std::size_t index) {
    error_index_ = std::min(index, text_.size());
    return std::string(text);
}

std::string TextCursor::locate(std::string error) const {
    // An error that did not come from syntax() has no recorded index and is placed at the current
    // position.
    const std::size_t index = error_index_.value_or(pos_);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", error, line, index - line_start);
}

// Moves past blanks but leaves the byte it returns unread.
std::optional<unsigned char> TextCursor::peek_ws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[pos_]);
}

// next_key leaves the colon unread, and the first access to the value consumes it here. A missing
// colon is therefore reported when the value is read, not with the key. Without a pending key this
// does nothing.
Status TextCursor::colon() {
    if (!pending_colon_) return {};
    pending_colon_ = false;
    auto c = peek_ws();
    if (!c) return fail(syntax(kEofObject, pos_ + 1));
    if (*c != ':') return fail(syntax(kExpectedColon, pos_ + 1));
    ++pos_;
    return {};
}

// A container is recognised by its bracket, which stays unread for enter_array or enter_object. A
// scalar is parsed completely and kept in peeked_, so its syntax errors appear here and a repeated
// call does not parse again.
Result<Kind> TextCursor::peek() {
    if (peeked_) return peeked_->kind;
    if (auto st = colon(); !st) return fail(std::move(st).error());
    auto c = peek_ws();
    if (!c) return fail(syntax(kEofValue, pos_ + 1));
    if (*c == '[') return Kind::array;
    if (*c == '{') return Kind::object;
    auto v = scalar_at();
    if (!v) return fail(std::move(v).error());
    peeked_ = std::move(*v);
    return peeked_->kind;
}

// Hands over what peek() parsed. Without a preceding peek() there is nothing stored and a default
// Value is returned.
Value TextCursor::take_scalar() {
    Value v = peeked_ ? std::move(*peeked_) : Value{};
    peeked_.reset();
    return v;
}

// The caller has used peek_ws, so pos_ is on an existing byte that is not a blank.
Result<Value> TextCursor::scalar_at() {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    switch (c) {
        case '"': {
            ++pos_;
            auto s = parse_string();
            if (!s) return fail(std::move(s).error());
            return Value::from_string(std::move(*s));
        }
        case 'n': {
            ++pos_;
            if (auto st = parse_ident("ull"); !st) return fail(std::move(st).error());
            return Value::null_value();
        }
        case 't': {
            ++pos_;
            if (auto st = parse_ident("rue"); !st) return fail(std::move(st).error());
            return Value::from_bool(true);
        }
        case 'f': {
            ++pos_;
            if (auto st = parse_ident("alse"); !st) return fail(std::move(st).error());
            return Value::from_bool(false);
        }
        default:
            if (c == '-' || is_digit(c)) return parse_number();
            return fail(syntax(kExpectedValue, pos_ + 1));
    }
}

// The first letter is already consumed. Nothing is checked behind the word: in "nullx" the x is
// left for the next call to reject.
Status TextCursor::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return fail(syntax(kEofValue, pos_));
        if (text_[pos_++] != expected) return fail(syntax(kExpectedIdent, pos_));
    }
    return {};
}

// Scans the token by JSON's grammar first and converts it afterwards, because from_chars would
// accept forms that JSON forbids, such as "01". The scan also remembers where the integer and
// fraction digits lie, for the range test further down.
Result<Value> TextCursor::parse_number() {
    const std::size_t start = pos_;
    const bool neg = text_[pos_] == '-';
    if (neg) ++pos_;
    auto at_end = [&] { return pos_ >= text_.size(); };
    auto cur = [&] { return static_cast<unsigned char>(text_[pos_]); };
    if (at_end()) return fail(syntax(kEofValue, pos_));
    const std::size_t int_start = pos_;
    if (cur() == '0') {
        ++pos_;
        if (!at_end() && is_digit(cur())) return fail(syntax(kInvalidNumber, pos_ + 1));
    } else if (is_digit(cur())) {
        while (!at_end() && is_digit(cur())) ++pos_;
    } else {
        // The wrong byte is consumed first so that pos_ is its reported index: "-x" fails at
        // column 2.
        ++pos_;
        return fail(syntax(kInvalidNumber, pos_));
    }
    const std::size_t int_end = pos_;
    bool real = false;
    // Both ends are equal when there is no fraction, so the later append adds nothing.
    std::size_t frac_start = pos_, frac_end = pos_;
    if (!at_end() && cur() == '.') {
        real = true;
        ++pos_;
        frac_start = pos_;
        if (at_end()) return fail(syntax(kEofValue, pos_));
        if (!is_digit(cur())) return fail(syntax(kInvalidNumber, pos_ + 1));
        while (!at_end() && is_digit(cur())) ++pos_;
        frac_end = pos_;
    }
    long long exponent = 0;
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
        real = true;
        ++pos_;
        bool exp_neg = false;
        if (!at_end() && (cur() == '+' || cur() == '-')) {
            exp_neg = cur() == '-';
            ++pos_;
        }
        if (at_end()) return fail(syntax(kEofValue, pos_));
        if (!is_digit(cur())) return fail(syntax(kInvalidNumber, pos_ + 1));
        while (!at_end() && is_digit(cur())) {
            // Stops accumulating once the value reaches 100000000, so a very long exponent cannot
            // overflow. The value stays below one thousand million, and the remaining digits are
            // still consumed.
            if (exponent < 100000000) exponent = exponent * 10 + (cur() - '0');
            ++pos_;
        }
        if (exp_neg) exponent = -exponent;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    // Without a fraction or exponent the number stays an exact integer if it fits: up to 2^64 - 1
    // without a sign, down to -2^63 with one.
    if (!real) {
        std::uint64_t magnitude = 0;
        auto r = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
        if (r.ec == std::errc{}) {
            if (!neg) return Value::from_uint(magnitude);
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                // 2^63 itself does not fit into int64_t, so its negative cannot be formed by
                // negation and is given as the minimum directly. A magnitude of 5 becomes -5 the
                // ordinary way.
                return Value::from_sint(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                   : -static_cast<std::int64_t>(magnitude));
            }
            // -0 and integers beyond 64 bits are floating-point numbers.
        }
    }
    double d = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow by the decimal exponent of the first
        // non-zero digit.
        std::string digits(text_.substr(int_start, int_end - int_start));
        digits += text_.substr(frac_start, frac_end - frac_start);
        const auto first = digits.find_first_not_of('0');
        // The power of ten of the first non-zero digit. For "12e400" it is 400 + 2 - 0 - 1 = 401,
        // an overflow, which is an error. For "0.001e-400" the digits are "0001" and it is -400 +
        // 1 - 3 - 1 = -403, an underflow, which becomes a zero that keeps its sign.
        const long long lead = exponent + static_cast<long long>(int_end - int_start) -
                               static_cast<long long>(first == std::string::npos ? 0 : first) - 1;
        if (first != std::string::npos && lead > 0) return fail(syntax(kNumberOutOfRange, pos_));
        return Value::from_real(neg ? -0.0 : 0.0);
    }
    if (r.ec != std::errc{}) return fail(syntax(kInvalidNumber, pos_));
    return Value::from_real(d);
}

// Starts behind the opening quote and consumes the closing one; it serves values and keys alike.
// Text without escapes is copied in runs, and an escape is decoded between two runs.
Result<std::string> TextCursor::parse_string() {
    std::string out;
    // Reads exactly four hex digits, most significant first. The digit is consumed before it is
    // checked, so the error index points at the bad one.
    auto read_hex4 = [&]() -> Result<char32_t> {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return fail(syntax(kEofString, pos_));
            const int h = text::hex_digit_value(static_cast<unsigned char>(text_[pos_++]));
            if (h < 0) return fail(syntax(kInvalidEscape, pos_));
            v = (v << 4) | static_cast<char32_t>(h);
        }
        return v;
    };
    for (;;) {
        std::size_t run = pos_;
        while (run < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[run]);
            // Bytes from 0x80 up belong to the run; whether they form valid UTF-8 is checked once
            // at the end.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++run;
        }
        out.append(text_.substr(pos_, run - pos_));
        pos_ = run;
        if (pos_ >= text_.size()) return fail(syntax(kEofString, pos_));
        const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '"') break;
        if (c < 0x20) return fail(syntax(kControlChar, pos_));
        // A backslash escape.
        if (pos_ >= text_.size()) return fail(syntax(kEofString, pos_));
        const unsigned char e = static_cast<unsigned char>(text_[pos_++]);
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = read_hex4();
                if (!cp) return fail(std::move(cp).error());
                char32_t code = *cp;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return fail(syntax(kLoneSurrogate, pos_));
                    }
                    pos_ += 2;
                    auto low = read_hex4();
                    if (!low) return fail(std::move(low).error());
                    if (*low < 0xDC00 || *low > 0xDFFF) return fail(syntax(kLoneSurrogate, pos_));
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return fail(syntax(kInvalidCodePoint, pos_));
                }
                text::append_utf8(out, code);
                break;
            }
            default:
                return fail(syntax(kInvalidEscape, pos_));
        }
    }
    // Catches malformed bytes that were copied in runs. The check sees the finished string, so the
    // error is placed behind the closing quote and not at the bad byte.
    if (!text::is_valid_utf8(out)) {
        return fail(syntax(kInvalidCodePoint, pos_));
    }
    return out;
}

Status TextCursor::enter_array() {
    if (auto st = colon(); !st) return st;
    auto c = peek_ws();
    // A stored scalar means that the value was already parsed as something other than a container.
    if (peeked_ || !c || *c != '[') return fail(syntax(kExpectedValue, pos_ + 1));
    // The budget is charged on entry and given back when the container closes. Reaching zero is
    // the failure, so a budget of 3 admits 2 open containers.
    if (--remaining_depth_ == 0) return fail(syntax(kRecursion, pos_ + 1));
    ++pos_;
    // One flag per open container, shared by arrays and objects: true until the first element or
    // key, which has no comma before it.
    first_.push_back(true);
    return {};
}

// Leaves the closing bracket unread so that leave_array can consume it. It moves to the start of
// the next element without looking at it: for "[,1]" it returns true and reading the element then
// fails.
Result<bool> TextCursor::next_element() {
    auto c = peek_ws();
    if (!c) return fail(syntax(kEofList, pos_ + 1));
    if (*c == ']') return false;
    if (first_.back()) {
        first_.back() = false;
        return true;
    }
    if (*c != ',') return fail(syntax(kListCommaOrEnd, pos_ + 1));
    ++pos_;
    auto n = peek_ws();
    if (!n) return fail(syntax(kEofValue, pos_ + 1));
    // A bracket straight after a comma is named here as a trailing comma; otherwise the element's
    // reader would report a less exact error.
    if (*n == ']') return fail(syntax(kTrailingComma, pos_ + 1));
    return true;
}

// Succeeds when the closing bracket is next. A reader that stops early meets the comma before the
// next element and gets "trailing characters", or "trailing comma" if the bracket follows that
// comma.
Status TextCursor::leave_array() {
    auto c = peek_ws();
    if (!c) return fail(syntax(kEofList, pos_ + 1));
    if (*c == ']') {
        ++pos_;
        first_.pop_back();
        ++remaining_depth_;
        return {};
    }
    if (*c == ',') {
        ++pos_;
        auto n = peek_ws();
        if (n && *n == ']') return fail(syntax(kTrailingComma, pos_ + 1));
    }
    return fail(syntax(kTrailingCharacters, pos_ + 1));
}

Status TextCursor::enter_object() {
    if (auto st = colon(); !st) return st;
    auto c = peek_ws();
    if (peeked_ || !c || *c != '{') return fail(syntax(kExpectedValue, pos_ + 1));
    if (--remaining_depth_ == 0) return fail(syntax(kRecursion, pos_ + 1));
    ++pos_;
    first_.push_back(true);
    return {};
}

Result<bool> TextCursor::next_key(std::string& key) {
    auto c = peek_ws();
    if (!c) return fail(syntax(kEofObject, pos_ + 1));
    // Consumes the brace and undoes what enter_object did to first_ and the depth budget.
    if (*c == '}') {
        ++pos_;
        first_.pop_back();
        ++remaining_depth_;
        return false;
    }
    if (first_.back()) {
        first_.back() = false;
    } else if (*c == ',') {
        ++pos_;
        c = peek_ws();
        if (!c) return fail(syntax(kEofValue, pos_ + 1));
    } else {
        return fail(syntax(kObjectCommaOrEnd, pos_ + 1));
    }
    if (*c == '"') {
        ++pos_;
        auto k = parse_string();
        if (!k) return fail(std::move(k).error());
        key = std::move(*k);
        // The key is complete but its colon is still unread. Any of peek, the enter calls, skip
        // and take_content consumes it by way of colon().
        pending_colon_ = true;
        return true;
    }
    // A brace can get here only behind a comma, since one in the first place closed the object
    // above.
    if (*c == '}') return fail(syntax(kTrailingComma, pos_ + 1));
    return fail(syntax(kKeyMustBeString, pos_ + 1));
}

// A scalar seen by peek() is already consumed and just has to be dropped. Anything else is parsed
// without building a tree: its syntax is still checked, but its nesting is not charged to the
// depth budget.
Status TextCursor::skip() {
    if (peeked_) {
        peeked_.reset();
        return {};
    }
    auto v = parse_any(false, false);
    if (!v) return fail(std::move(v).error());
    return {};
}

// The counterpart of skip that builds the value and does charge nested containers to the budget,
// on top of those already open.
Result<Value> TextCursor::take_content() {
    if (peeked_) return take_scalar();
    return parse_any(true, true);
}

// Call this after the root value; blanks may follow it and nothing else.
Status TextCursor::finish() {
    if (peek_ws()) return fail(syntax(kTrailingCharacters, pos_ + 1));
    return {};
}

// Parses one whole value without recursion. With `keep` the value is built
// as buffered content; with `count_depth` entered containers use the budget.
Result<Value> TextCursor::parse_any(bool keep, bool count_depth) {
    if (auto st = colon(); !st) return fail(std::move(st).error());
    Value root;
    // One open container. The explicit stack replaces recursion, so deep nesting in skipped text
    // uses heap and not the call stack. node is null when nothing is kept.
    struct Frame {
        Value* node;
        bool object;
        bool first;
    };
    std::vector<Frame> stack;
    // Where the next parsed value goes; null means parse and discard.
    Value* target = keep ? &root : nullptr;
    // Each turn parses one scalar or opens one container; the inner loop then moves to the place
    // of the value after it.
    for (;;) {
        auto c = peek_ws();
        if (!c) return fail(syntax(kEofValue, pos_ + 1));
        if (*c == '[' || *c == '{') {
            if (count_depth && --remaining_depth_ == 0) return fail(syntax(kRecursion, pos_ + 1));
            ++pos_;
            const bool object = *c == '{';
            if (target) target->kind = object ? Kind::object : Kind::array;
            stack.push_back({target, object, true});
        } else {
            auto v = scalar_at();
            if (!v) return fail(std::move(v).error());
            if (target) *target = std::move(*v);
            if (stack.empty()) return root;
        }
        // Find where the next value goes, closing finished containers.
        for (;;) {
            // Fetched anew on each pass, because closing a container removes the entry this
            // reference names.
            Frame& f = stack.back();
            const unsigned char close = f.object ? '}' : ']';
            auto n = peek_ws();
            if (!n) return fail(syntax(f.object ? kEofObject : kEofList, pos_ + 1));
            if (*n == close) {
                ++pos_;
                stack.pop_back();
                if (count_depth) ++remaining_depth_;
                if (stack.empty()) return root;
                // Several containers may end in a row: in "[[1]]" both brackets are consumed here
                // before the root is returned.
                continue;
            }
            if (f.first) {
                f.first = false;
            } else if (*n == ',') {
                ++pos_;
                n = peek_ws();
                if (!n) return fail(syntax(kEofValue, pos_ + 1));
                if (*n == close) return fail(syntax(kTrailingComma, pos_ + 1));
            } else {
                return fail(syntax(f.object ? kObjectCommaOrEnd : kListCommaOrEnd, pos_ + 1));
            }
            if (f.object) {
                if (*n != '"') return fail(syntax(kKeyMustBeString, pos_ + 1));
                ++pos_;
                auto key = parse_string();
                if (!key) return fail(std::move(key).error());
                auto col = peek_ws();
                if (!col) return fail(syntax(kEofObject, pos_ + 1));
                if (*col != ':') return fail(syntax(kExpectedColon, pos_ + 1));
                ++pos_;
                if (f.node) {
                    // Growing the vector may move earlier members, but those are finished. The
                    // nodes on the stack stay valid, because a parent gains no member while one of
                    // its children is open. Repeated keys are kept in order, not merged.
                    f.node->members.push_back({std::move(*key), Value{}});
                    target = &f.node->members.back().value;
                } else {
                    target = nullptr;
                }
            } else {
                if (f.node) {
                    // The same holds for array elements: the slot is created empty first, and the
                    // next turn of the outer loop fills it through target.
                    f.node->items.emplace_back();
                    target = &f.node->items.back();
                } else {
                    target = nullptr;
                }
            }
            break;
        }
    }
}

}  // namespace halvrin::json
