#include "device/records.hpp"

#include "core/json/json.hpp"
#include "secrets/services.hpp"

namespace halvrin::device {

Result<std::string> device_keyring_get(std::string_view entry) {
    auto r = secrets::secret_load(secrets::kDeviceService, entry);
    if (!r) return fail(std::move(r).error().text);
    return std::move(r).value();
}

Status device_keyring_set(std::string_view entry, std::string_view value) {
    auto r = secrets::secret_store(secrets::kDeviceService, entry, value);
    if (!r) return fail(std::move(r).error().text);
    return {};
}

std::string write_device_cert_record(const DeviceCertRecord& r) {
    std::string out;
    json::ObjectWriter(out)
        .open()
        .field("ca_chain_pem", r.ca_chain_pem)
        .field("certificate_pem", r.certificate_pem)
        .field("headscale_preauth_key", r.headscale_preauth_key)
        .field("headscale_server_url", r.headscale_server_url)
        .field("private_key_pem", r.private_key_pem)
        .close();
    return out;
}

namespace {

// The strict reader judges the text: its errors name a position and never
// quote the text, which may hold a key.
template <class J>
J to_tree(const json::Value& v) {
    switch (v.kind) {
        case json::Kind::null: return J(nullptr);
        case json::Kind::boolean: return J(v.boolean);
        case json::Kind::uint: return J(v.uint);
        case json::Kind::sint: return J(v.sint);
        case json::Kind::real: return J(v.real);
        case json::Kind::string: return J(v.string);
        case json::Kind::array: {
            J out = J::array();
            for (const auto& item : v.items) out.push_back(to_tree<J>(item));
            return out;
        }
        case json::Kind::object: {
            J out = J::object();
            for (const auto& m : v.members) out[m.key] = to_tree<J>(m.value);
            return out;
        }
    }
    return J(nullptr);
}

template <class J>
Result<J> parse_text(std::string_view text) {
    auto content = json::parse_content(text);
    if (!content) return fail(std::move(content).error());
    return to_tree<J>(*content);
}

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) { return parse_text<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_ordered_json_text(std::string_view text) {
    return parse_text<nlohmann::ordered_json>(text);
}

}  // namespace halvrin::device
