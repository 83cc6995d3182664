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

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {
template <class J>
Result<J> parse_text(std::string_view text) {
    if (auto st = json::check_nesting(text); !st) return fail(std::move(st).error());
    try {
        return J::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string(e.what()));
    }
}
}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) { return parse_text<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_ordered_json_text(std::string_view text) {
    return parse_text<nlohmann::ordered_json>(text);
}

}  // namespace halvrin::device
