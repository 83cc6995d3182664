/*
 * Dumps JSON values to compact text and parses that text back on request.
 */
#include "framework/ipc/json_text.hpp"

namespace halvrin::fw {

JsonText::JsonText(const nlohmann::json& value)
    : text_(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

JsonText::JsonText(const nlohmann::ordered_json& value)
    : text_(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {}

JsonText JsonText::written(std::string text) {
    JsonText t;
    t.text_ = std::move(text);
    return t;
}

nlohmann::json JsonText::value() const {
    // With exceptions off, text that fails to parse gives a discarded value, which is returned as
    // null.
    auto v = nlohmann::json::parse(text_, nullptr, false);
    return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

}  // namespace halvrin::fw
