// A cursor standing at one JSON value, in one of the three input forms that
// records are read from. Record readers are written once against Cursor.
//
//  - IPC value form: a parsed argument (nlohmann::json). Object members are
//    visited in ascending byte order of their keys; errors carry no position.
//  - JSON text form: strict JSON text kept by the core itself. Errors carry
//    " at line L column C" (added by read_text / read_whole_text); entered
//    arrays and objects have a budget of 128 levels; unknown values are still
//    parsed when skipped, without touching the budget.
//  - Buffered content: a Value tree taken in earlier; repeated keys possible,
//    no positions.
#pragma once

#include "core/json/nesting.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvrin::json {

enum class Form : std::uint8_t { ipc, text, content };

class Cursor {
public:
    virtual ~Cursor() = default;
    virtual Form form() const = 0;

    // The kind of the value at the cursor. In the text form a scalar is parsed
    // here (its syntax errors come from here); containers are not entered.
    virtual Result<Kind> peek() = 0;
    // Takes the scalar at the cursor; peek() must have named a scalar kind.
    virtual Value take_scalar() = 0;

    // Enters the array at the cursor (peek() said array).
    virtual Status enter_array() = 0;
    // True when one more element stands at the cursor, false at the end of the
    // array (nothing consumed; asking again gives false again).
    virtual Result<bool> next_element() = 0;
    // Leaves the array. Elements not yet read fail with the surplus error of
    // the form: "invalid length {n}, expected fewer elements in array" (IPC),
    // "... expected {read} elements in sequence" (buffered content),
    // "trailing characters" or "trailing comma" (text).
    virtual Status leave_array() = 0;

    // Enters the object at the cursor (peek() said object).
    virtual Status enter_object() = 0;
    // Reads the next member's key into `key` (the cursor then stands at its
    // value); false at the end of the object, which is then left.
    virtual Result<bool> next_key(std::string& key) = 0;

    // Skips the value at the cursor.
    virtual Status skip() = 0;
    // Takes the value at the cursor as buffered content.
    virtual Result<Value> take_content() = 0;
};

// The cursor over a tree: buffered content, or an IPC value.
class TreeCursor final : public Cursor {
public:
    TreeCursor(Value root, Form form);
    Form form() const override { return form_; }
    Result<Kind> peek() override;
    Value take_scalar() override;
    Status enter_array() override;
    Result<bool> next_element() override;
    Status leave_array() override;
    Status enter_object() override;
    Result<bool> next_key(std::string& key) override;
    Status skip() override;
    Result<Value> take_content() override;

private:
    struct Frame {
        Value* node;
        std::size_t next = 0;  // index of the next element or member
    };
    Value& current();
    void advance();

    Value root_;
    Form form_;
    bool root_taken_ = false;
    std::vector<Frame> frames_;
    Value* at_ = nullptr;  // the value the cursor stands at
};

// A cursor over the IPC value form.
TreeCursor ipc_cursor(const nlohmann::json& j);
// A cursor over buffered content (takes the tree over).
TreeCursor content_cursor(Value v);

// The strict JSON text reader.
class TextCursor final : public Cursor {
public:
    explicit TextCursor(std::string_view text);
    Form form() const override { return Form::text; }
    Result<Kind> peek() override;
    Value take_scalar() override;
    Status enter_array() override;
    Result<bool> next_element() override;
    Status leave_array() override;
    Status enter_object() override;
    Result<bool> next_key(std::string& key) override;
    Status skip() override;
    Result<Value> take_content() override;

    // Only whitespace may follow: else "trailing characters".
    Status finish();
    // Adds " at line L column C" to an error that left a read: the position of
    // a syntax error, else the position at which the reader stands.
    std::string locate(std::string error) const;

private:
    std::string syntax(std::string_view text, std::size_t index);
    std::optional<unsigned char> peek_ws();
    Status colon();
    Result<Value> scalar_at();
    Result<std::string> parse_string();
    Result<Value> parse_number();
    Status parse_ident(std::string_view rest);
    Result<Value> parse_any(bool keep, bool count_depth);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kMaxDepth + 1;
    std::vector<bool> first_;  // per entered container: no element/member read yet
    bool pending_colon_ = false;
    std::optional<Value> peeked_;
    std::optional<std::size_t> error_index_;
};

}  // namespace halvrin::json
