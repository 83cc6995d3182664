// The device status from the logon service: one JSON line on its status
// socket, handed to the page as it came (the core looks only at "schema").
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvrin::device::status {

// At most this much of the service's answer is read.
inline constexpr std::size_t kMaxStatusBytes = 16384;
// The service answers at once; one that accepts and then stays silent is
// given this long for its whole answer.
inline constexpr std::chrono::milliseconds kStatusReadTimeout = std::chrono::seconds(5);

// The answer of `device_status`: the service's object when it was read and
// accepted, else the reason.
struct DeviceStatusReply {
    bool available = false;
    std::optional<nlohmann::ordered_json> status;
    std::optional<std::string> error;
};
// Compact: {"available":…,"status":…,"error":…}, absent values as null.
std::string write_device_status_reply(const DeviceStatusReply& r);
nlohmann::ordered_json to_json(const DeviceStatusReply& r);

// The service's object from the bytes it sent: the first line (without
// its line feed) as one JSON value, an object whose "schema" is the integer
// 1. Errors: "Gerätestatus ungültig: {}" (the JSON reader's text) and
// "Gerätestatus: unbekanntes Schema".
Result<nlohmann::ordered_json> parse_logon_status(std::string_view bytes);

// Connects to the socket, reads at most kMaxStatusBytes within `timeout`
// and parses the answer. Errors besides those of parse_logon_status:
// "Logon-Dienst nicht erreichbar: {}" and "Gerätestatus nicht lesbar: {}"
// with the operating system's text. Blocks: run it on the blocking pool.
Result<nlohmann::ordered_json> read_logon_status(const std::filesystem::path& socket,
                                                 std::chrono::milliseconds timeout = kStatusReadTimeout);

struct DeviceStatusDeps {
    std::filesystem::path socket;  // platform::logon_status_socket_path() in the program
    std::chrono::milliseconds timeout = kStatusReadTimeout;
};

// `device_status`: reads on the blocking pool and never fails; every
// failure is an answer with `available` false.
rt::Task<DeviceStatusReply> device_status(DeviceStatusDeps deps);

}  // namespace halvrin::device::status
