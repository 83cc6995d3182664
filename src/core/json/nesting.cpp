#include "core/json/nesting.hpp"

#include "core/json/read.hpp"

#include <fmt/format.h>

namespace halvrin::json {

Status check_nesting(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxDepth) {
                    return fail(fmt::format("recursion limit exceeded at line {} column {}", line, i + 1 - line_start));
                }
                break;
            case ']':
            case '}':
                --depth;
                break;
            case '\n':
                ++line;
                line_start = i + 1;
                break;
            default:
                break;
        }
    }
    return {};
}

Result<nlohmann::json> parse_bounded(std::string_view text) {
    // The strict reader, not nlohmann's parser: that one takes a NUL for the
    // end of the text and would accept a value followed by NUL and anything.
    auto content = parse_content(text);
    if (!content) return fail(std::move(content).error());
    return content->to_tree();
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace halvrin::json
