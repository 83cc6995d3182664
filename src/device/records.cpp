/*
 * Moves text between the device flows and the secret store, and JSON between text and trees. The
 * two keyring functions reduce the store's typed error to its text, so their callers cannot branch
 * on the kind of failure.
 */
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

// The writer emits fields in call order, so the byte order of the stored keys rests on the order
// of these calls; a new member must be inserted at its sorted place.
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

Result<nlohmann::json> parse_json_text(std::string_view text) { return json::parse_bounded(text); }
Result<nlohmann::ordered_json> parse_ordered_json_text(std::string_view text) {
    auto content = json::parse_content(text);
    if (!content) return fail(std::move(content).error());
    return content->to_ordered_tree();
}

}  // namespace halvrin::device
