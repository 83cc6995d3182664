// The plug-in "store": key-value files of JSON values in the application's
// data folder. The program's own file is "settings.json".
#pragma once

#include "core/result.hpp"
#include "framework/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace halvrin::fw::plugins {

inline constexpr std::string_view kSettingsFile = "settings.json";

class Store {
public:
    // Reads the file; a missing file is an empty store. Errors: the file
    // cannot be read or is not a JSON object.
    static Result<Store> open(std::string path);

    std::optional<nlohmann::json> get(const std::string& key) const;
    void set(const std::string& key, nlohmann::json value);
    bool erase(const std::string& key);
    void clear();
    std::vector<std::string> keys() const;
    // Writes the file whole (mode 0600).
    Status save() const;
    // Makes a change and saves it. When the save fails the change is undone:
    // the store never holds a value that its file would not give back.
    Status change_and_save(const std::function<void(Store&)>& change);
    const std::string& path() const { return path_; }

private:
    Store(std::string path, nlohmann::json data) : path_(std::move(path)), data_(std::move(data)) {}
    std::string path_;
    nlohmann::json data_;
};

// The value of `key` in the store file at `path`; nullopt when the file or
// the key is missing or the file cannot be read.
std::optional<nlohmann::json> read_store_value(const std::string& path, const std::string& key);

// The store files of the application's data folder `dir`, by plain file
// name (at most 64 open at once); the pages' commands: load, get_store, get,
// set, has, delete, clear, reset, keys, values, entries, length, reload,
// save. A change is saved at once.
// A name leaves room in the file system's 255 bytes for the name of the
// temporary file every save writes first.
Plugin store_plugin(std::string data_dir);

}  // namespace halvrin::fw::plugins
