#include "framework/plugins/store.hpp"

#include "core/json/nesting.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <map>
#include <memory>

namespace halvrin::fw::plugins {

Result<Store> Store::open(std::string path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Store(std::move(path), nlohmann::json::object());
    auto text = platform::read_file(path);
    if (!text) return fail(text.error());
    auto data = json::parse_bounded(*text);
    if (!data) return fail(fmt::format("{}: {}", path, data.error()));
    if (!data->is_object()) return fail(fmt::format("{}: not a JSON object", path));
    return Store(std::move(path), std::move(*data));
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void Store::set(const std::string& key, nlohmann::json value) { data_[key] = std::move(value); }
bool Store::erase(const std::string& key) { return data_.erase(key) > 0; }
void Store::clear() { data_ = nlohmann::json::object(); }

std::vector<std::string> Store::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : data_.items()) out.push_back(k);
    return out;
}

Status Store::save() const {
    return platform::write_file_atomic(path_, data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Status Store::change_and_save(const std::function<void(Store&)>& change) {
    nlohmann::json before = data_;
    change(*this);
    auto saved = save();
    if (!saved) data_ = std::move(before);
    return saved;
}

std::optional<nlohmann::json> read_store_value(const std::string& path, const std::string& key) {
    auto store = Store::open(path);
    if (!store) return std::nullopt;
    return store->get(key);
}

namespace {

// A store file name: a plain name in the data folder, never a path.
bool plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255 - platform::kAtomicWriteSuffixMax) return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

struct Stores {
    std::string dir;
    std::mutex mu;
    std::map<std::string, Store> open;
};

}  // namespace

Plugin store_plugin(std::string data_dir) {
    auto stores = std::make_shared<Stores>();
    stores->dir = std::move(data_dir);
    Plugin p;
    p.name = "store";
    p.setup = [](AppHandle&) -> Status { return {}; };
    p.commands = [stores](std::string_view command, InvokeRequest& request, const Responder& responder) -> bool {
        static const std::vector<std::string_view> known = {"load", "get", "set", "has", "delete", "clear", "keys", "save"};
        if (std::find(known.begin(), known.end(), command) == known.end()) return false;
        const auto& args = request.args;
        if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
            responder.reject(fmt::format("command {} missing required key {}", command, "path"));
            return true;
        }
        auto name = args["path"].get<std::string>();
        if (stores->dir.empty()) {
            responder.reject("store unavailable: no data folder");
            return true;
        }
        if (!plain_name(name)) {
            responder.reject("invalid store path");
            return true;
        }
        std::lock_guard lock(stores->mu);
        auto it = stores->open.find(name);
        if (it == stores->open.end()) {
            auto s = Store::open(stores->dir + "/" + name);
            if (!s) {
                responder.reject(s.error());
                return true;
            }
            it = stores->open.emplace(name, std::move(*s)).first;
        }
        auto& store = it->second;
        auto key = [&]() -> std::optional<std::string> {
            if (args.contains("key") && args["key"].is_string()) return args["key"].get<std::string>();
            responder.reject(fmt::format("command {} missing required key {}", command, "key"));
            return std::nullopt;
        };
        if (command == "load") {
            responder.resolve(nullptr);
        } else if (command == "get") {
            if (auto k = key()) responder.resolve(store.get(*k).value_or(nullptr));
        } else if (command == "has") {
            if (auto k = key()) responder.resolve(store.get(*k).has_value());
        } else if (command == "set") {
            if (auto k = key()) {
                auto value = args.contains("value") ? args["value"] : nlohmann::json();
                auto s = store.change_and_save([&](Store& st) { st.set(*k, std::move(value)); });
                s ? responder.resolve(nullptr) : responder.reject(s.error());
            }
        } else if (command == "delete") {
            if (auto k = key()) {
                bool had = false;
                auto s = store.change_and_save([&](Store& st) { had = st.erase(*k); });
                s ? responder.resolve(had) : responder.reject(s.error());
            }
        } else if (command == "clear") {
            auto s = store.change_and_save([](Store& st) { st.clear(); });
            s ? responder.resolve(nullptr) : responder.reject(s.error());
        } else if (command == "keys") {
            responder.resolve(store.keys());
        } else {
            auto s = store.save();
            s ? responder.resolve(nullptr) : responder.reject(s.error());
        }
        return true;
    };
    return p;
}

}  // namespace halvrin::fw::plugins
