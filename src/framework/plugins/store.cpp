/*
 * Keeps JSON objects in memory, each backed by a file, and offers them to pages as commands. Most
 * commands go through with_store, which checks the name, takes the one mutex, opens the file on
 * first use and runs the command's function on the Store. Changes run inside change_and_save,
 * which writes the file and restores the old data if that fails. The open stores live in one
 * Stores object that the command functions share.
 */
#include "framework/plugins/store.hpp"

#include "core/json/nesting.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <sys/stat.h>
#include <map>
#include <memory>

namespace halvrin::fw::plugins {

Result<Store> Store::open(std::string path) {
    struct stat st{};
    // lstat looks at the name itself, so a symbolic link to nowhere does not count as a missing
    // file. Only ENOENT gives an empty store; after any other error read_file decides.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Store(std::move(path), nlohmann::json::object());
    auto text = platform::read_file(path);
    if (!text) return fail(text.error());
    auto data = json::parse_bounded(*text);
    if (!data) return fail(fmt::format("{}: {}", path, data.error()));
    // The other methods rely on data_ being an object, so an array or a bare value is refused
    // here.
    if (!data->is_object()) return fail(fmt::format("{}: not a JSON object", path));
    return Store(std::move(path), std::move(*data));
}

// Returns a copy. A key stored with null gives a value holding null, not nullopt.
std::optional<nlohmann::json> Store::get(const std::string& key) const {
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void Store::set(const std::string& key, nlohmann::json value) { data_[key] = std::move(value); }
bool Store::erase(const std::string& key) { return data_.erase(key) > 0; }
// An empty object and not a null value, so that data_ stays an object and is saved as one.
void Store::clear() { data_ = nlohmann::json::object(); }

std::vector<std::string> Store::keys() const {
    std::vector<std::string> out;
    // nlohmann::json keeps object keys sorted by default, so the order is that of the keys, not of
    // insertion.
    for (const auto& [k, v] : data_.items()) out.push_back(k);
    return out;
}

Status Store::save() const {
    // Bytes that are not valid UTF-8 are written as U+FFFD; the default handler would throw
    // instead.
    return platform::write_file_atomic(path_, data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Status Store::change_and_save(const std::function<void(Store&)>& change) {
    // A full copy of the data for each change, so the cost grows with the size of the store.
    nlohmann::json before = data_;
    change(*this);
    auto saved = save();
    if (!saved) data_ = std::move(before);
    return saved;
}

// Reads the file afresh at each call, apart from the stores the plug-in keeps open. Malformed JSON
// looks the same to the caller as a missing key.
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
        // The cast matters where char is signed: the first byte of "é" in UTF-8, 0xC3, would be
        // -61, below 0x20, and the name would be refused.
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// A page may open files by name; the number kept open is bounded.
constexpr std::size_t kMaxOpenStores = 64;

// mu guards the map and also the contents of every Store in it.
struct Stores {
    std::string dir;
    std::mutex mu;
    std::map<std::string, Store> open;
};

struct PathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{ipc::field("path", &PathArgs::path)};
};

struct KeyArgs {
    std::string path;
    std::string key;
    static constexpr auto fields = std::tuple{ipc::field("path", &KeyArgs::path), ipc::field("key", &KeyArgs::key)};
};

struct SetArgs {
    std::string path;
    std::string key;
    std::optional<nlohmann::json> value;  // none: null
    static constexpr auto fields = std::tuple{ipc::field("path", &SetArgs::path), ipc::field("key", &SetArgs::key),
                                              ipc::field("value", &SetArgs::value)};
};

using Json = nlohmann::json;

// Runs `fn` on the store file `name` of the data folder, opened on first use.
template <class F>
Result<Json> with_store(Stores& stores, const std::string& name, F fn) {
    if (stores.dir.empty()) return fail("store unavailable: no data folder");
    if (!plain_name(name)) return fail("invalid store path");
    // Held while fn runs, file writes included, so commands on different stores also wait for each
    // other. fn must not call with_store: the mutex is not recursive and would deadlock.
    std::lock_guard lock(stores.mu);
    auto it = stores.open.find(name);
    if (it == stores.open.end()) {
        // No command closes a store, so each name opened keeps its place, even one whose file does
        // not exist yet. With 64 open, a 65th name fails while the known ones go on working. A
        // failed open takes no place.
        if (stores.open.size() >= kMaxOpenStores) return fail("too many stores");
        auto s = Store::open(stores.dir + "/" + name);
        if (!s) return fail(s.error());
        it = stores.open.emplace(name, std::move(*s)).first;
    }
    return fn(it->second);
}

}  // namespace

Plugin store_plugin(std::string data_dir) {
    // Each command's function holds a share, so the stores live as long as any of those functions
    // does.
    auto stores = std::make_shared<Stores>();
    stores->dir = std::move(data_dir);
    Plugin p;
    p.name = "store";
    p.setup = [](AppHandle&) -> Status { return {}; };
    auto& c = p.commands;
    (void)c.add(ipc::Sync<PathArgs>{"load"}, [stores](const PathArgs& a) {
        // The work is the opening itself, which brings a read or parse error to light. A store
        // already open is not read again; "reload" does that.
        return with_store(*stores, a.path, [](Store&) -> Result<Json> { return Json(nullptr); });
    });
    (void)c.add(ipc::Sync<KeyArgs>{"get"}, [stores](const KeyArgs& a) {
        // A missing key and a stored null both give null here; "has" tells them apart.
        return with_store(*stores, a.path, [&](Store& st) -> Result<Json> { return st.get(a.key).value_or(nullptr); });
    });
    (void)c.add(ipc::Sync<KeyArgs>{"has"}, [stores](const KeyArgs& a) {
        return with_store(*stores, a.path, [&](Store& st) -> Result<Json> { return st.get(a.key).has_value(); });
    });
    (void)c.add(ipc::Sync<SetArgs>{"set"}, [stores](const SetArgs& a) {
        return with_store(*stores, a.path, [&](Store& st) {
            return ipc::null_or(st.change_and_save([&](Store& s) { s.set(a.key, a.value.value_or(nullptr)); }));
        });
    });
    (void)c.add(ipc::Sync<KeyArgs>{"delete"}, [stores](const KeyArgs& a) {
        return with_store(*stores, a.path, [&](Store& st) -> Result<Json> {
            bool had = false;
            // had is set while the change runs, before the save. Deleting a missing key still
            // writes the file and returns false.
            if (auto s = st.change_and_save([&](Store& s) { had = s.erase(a.key); }); !s) return fail(s.error());
            return had;
        });
    });
    (void)c.add(ipc::Sync<PathArgs>{"clear"}, [stores](const PathArgs& a) {
        return with_store(*stores, a.path,
                          [](Store& st) { return ipc::null_or(st.change_and_save([](Store& s) { s.clear(); })); });
    });
    (void)c.add(ipc::Sync<PathArgs>{"keys"}, [stores](const PathArgs& a) {
        return with_store(*stores, a.path, [](Store& st) -> Result<Json> { return st.keys(); });
    });
    (void)c.add(ipc::Sync<PathArgs>{"save"}, [stores](const PathArgs& a) {
        return with_store(*stores, a.path, [](Store& st) { return ipc::null_or(st.save()); });
    });
    (void)c.add(ipc::Sync<PathArgs>{"get_store"}, [stores](const PathArgs& a) -> Result<Json> {
        if (!plain_name(a.path)) return fail("invalid store path");
        std::lock_guard lock(stores->mu);
        // Only looks the name up. with_store would open the file, and the answer could then never
        // be null.
        return stores->open.contains(a.path) ? Json(a.path) : Json(nullptr);
    });
    (void)c.add(ipc::Sync<PathArgs>{"reset"}, [stores](const PathArgs& a) {
        // The store has no defaults: a reset leaves it empty.
        return with_store(*stores, a.path,
                          [](Store& st) { return ipc::null_or(st.change_and_save([](Store& s) { s.clear(); })); });
    });
    (void)c.add(ipc::Sync<PathArgs>{"values"}, [stores](const PathArgs& a) {
        return with_store(*stores, a.path, [](Store& st) -> Result<Json> {
            Json out = Json::array();
            // The key comes from keys() and the lock is still held, so get cannot come back empty.
            for (const auto& k : st.keys()) out.push_back(*st.get(k));
            return out;
        });
    });
    (void)c.add(ipc::Sync<PathArgs>{"entries"}, [stores](const PathArgs& a) {
        return with_store(*stores, a.path, [](Store& st) -> Result<Json> {
            Json out = Json::array();
            // Builds a list of pairs: {"a": 1, "b": 2} becomes [["a", 1], ["b", 2]].
            for (const auto& k : st.keys()) out.push_back(Json::array({k, *st.get(k)}));
            return out;
        });
    });
    (void)c.add(ipc::Sync<PathArgs>{"length"}, [stores](const PathArgs& a) {
        return with_store(*stores, a.path, [](Store& st) -> Result<Json> { return st.keys().size(); });
    });
    (void)c.add(ipc::Sync<PathArgs>{"reload"}, [stores](const PathArgs& a) {
        return with_store(*stores, a.path, [](Store& st) -> Result<Json> {
            auto fresh = Store::open(st.path());
            if (!fresh) return fail(fresh.error());
            // Replaced only after the file was read in full; on an error the data in memory stays.
            // If the file has been deleted, the store becomes empty.
            st = std::move(*fresh);
            return Json(nullptr);
        });
    });
    return p;
}

}  // namespace halvrin::fw::plugins
