/*
 * Fetches the logon service's status and wraps it as an answer for the page. device_status hands a
 * ReadJob to the blocking pool; the job reads the socket, and parse_logon_status accepts or
 * refuses the bytes. The outcome becomes a reply that holds either the object or the reason, which
 * write_device_status_reply and to_json then render.
 */
#include "device/status/device_status.hpp"

#include "core/json/json.hpp"
#include "device/records.hpp"
#include "platform/status_socket.hpp"

#include <exception>

namespace halvrin::device::status {

namespace {

constexpr std::string_view kUnknownSchema = "Gerätestatus: unbekanntes Schema";

// Owns its path and time-out, since it runs on a pool thread while the coroutine is suspended.
struct ReadJob {
    std::filesystem::path socket;
    std::chrono::milliseconds timeout;
    // The job must not throw into the pool; a failure of its own becomes
    // the answer's reason.
    Result<nlohmann::ordered_json> operator()() const {
        try {
            return read_logon_status(socket, timeout);
        } catch (const std::exception& e) {
            return fail(std::string(e.what()));
        }
    }
};

}  // namespace

std::string write_device_status_reply(const DeviceStatusReply& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.open().field("available", r.available);
    // key() hands out the buffer right after the key, so both branches must append exactly one
    // JSON value. The dump replaces invalid UTF-8, where nlohmann's default would throw.
    std::string& s = w.key("status");
    if (r.status) {
        // Compact, in the service's own member order.
        s += r.status->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
        json::write_null(s);
    }
    w.field("error", r.error).close();
    return out;
}

nlohmann::ordered_json to_json(const DeviceStatusReply& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["available"] = r.available;
    j["status"] = r.status ? *r.status : nlohmann::ordered_json(nullptr);
    j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    return j;
}

Result<nlohmann::ordered_json> parse_logon_status(std::string_view bytes) {
    // Whatever follows the first line feed is dropped unread; without a line feed the whole input
    // counts as the line.
    const auto lf = bytes.find('\n');
    if (lf != std::string_view::npos) bytes = bytes.substr(0, lf);
    auto value = parse_ordered_json_text(bytes);
    if (!value) return fail("Gerätestatus ungültig: " + value.error());
    if (!value->is_object()) return fail(std::string(kUnknownSchema));
    auto schema = value->find("schema");
    // An integer written without fraction or exponent: nlohmann keeps those
    // as integers; 1.0 and 1e0 are floating-point values.
    if (schema == value->end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1)
        return fail(std::string(kUnknownSchema));
    return std::move(*value);
}

Result<nlohmann::ordered_json> read_logon_status(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
    auto bytes = platform::read_unix_socket(socket, kMaxStatusBytes, timeout);
    if (!bytes) {
        const auto& e = bytes.error();
        // A failure at the connect step means that the service could not be reached; failures at
        // later steps are reported as an unreadable status.
        if (e.step == platform::SocketReadError::Step::connect) return fail("Logon-Dienst nicht erreichbar: " + e.text);
        return fail("Gerätestatus nicht lesbar: " + e.text);
    }
    return parse_logon_status(*bytes);
}

// The dependencies are taken by value, so the coroutine's frame owns them and no caller's object
// has to outlive the call.
rt::Task<DeviceStatusReply> device_status(DeviceStatusDeps deps) {
    auto job = rt::spawn_blocking(ReadJob{std::move(deps.socket), deps.timeout});
    auto read = co_await std::move(job);
    DeviceStatusReply reply;
    if (read) {
        reply.available = true;
        reply.status = std::move(*read);
    } else {
        // `available` keeps its default of false, so a reply carries either a status or an error,
        // not both.
        reply.error = std::move(read).error();
    }
    co_return reply;
}

}  // namespace halvrin::device::status
