/*
 * Keeps the commands by name and runs the one a call asks for. The table is not edited in place:
 * put and set_sources copy it, change the copy and swap the pointer, so a call or listing that
 * already holds the old table finishes with its entries and sources unchanged.
 */
#include "framework/ipc/dispatcher.hpp"

#include "core/log.hpp"

namespace halvrin::fw::ipc {

namespace detail {

namespace {
constexpr std::string_view kTarget = "halvrin_desktop_lib::ipc";
}

void answer(const Responder& responder, Result<JsonText> result) {
    if (result) {
        responder.resolve(std::move(*result));
    } else {
        responder.reject(std::move(result).error());
    }
}

// A handler that throws must not take the program down: the page gets the
// text and the failure is logged without the payload.
std::string thrown_text(std::string_view command, std::string_view what) {
    log::error(kTarget, "command {} failed unexpectedly: {}", command, what);
    // The page learns only which command failed; the thrown message stays in the log.
    return fmt::format("{}: interner Fehler", command);
}

}  // namespace detail

struct Dispatcher::Table {
    std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries;
    std::vector<std::string> order;
    Sources sources;
};

Dispatcher::Dispatcher() : table_(std::make_shared<const Table>()) {}

Status Dispatcher::put(std::shared_ptr<Entry> entry) {
    auto copy = std::make_shared<Table>(*table_);
    auto it = copy->entries.find(entry->name);
    if (it == copy->entries.end()) {
        // Only a new name joins the order. Putting a name again with an equal declaration replaces
        // its entry and keeps its place; a different declaration is refused and the current table
        // stays as it was.
        copy->order.push_back(entry->name);
    } else if (it->second->declaration != entry->declaration) {
        return fail(fmt::format("{} is declared with other arguments", entry->name));
    }
    // Copied out first, so the key does not depend on the entry being moved in the same statement.
    const std::string name = entry->name;
    copy->entries[name] = std::move(entry);
    table_ = std::move(copy);
    return {};
}

void Dispatcher::set_sources(Sources sources) {
    auto copy = std::make_shared<Table>(*table_);
    copy->sources = sources;
    table_ = std::move(copy);
}

bool Dispatcher::has(std::string_view name) const { return table_->entries.find(name) != table_->entries.end(); }

bool Dispatcher::empty() const { return table_->entries.empty(); }

std::vector<CommandInfo> Dispatcher::commands() const {
    auto t = table_;
    std::vector<CommandInfo> out;
    for (const auto& name : t->order) {
        // Cannot miss, since put adds a name to order together with its entry.
        const auto& e = *t->entries.at(name);
        out.push_back({e.name, e.mode, e.args, e.supplied});
    }
    return out;
}

bool Dispatcher::invoke(std::string_view name, InvokeRequest& request, const Responder& responder) const {
    std::shared_ptr<const Table> t = table_;
    auto it = t->entries.find(name);
    if (it == t->entries.end()) return false;
    // Held for the whole run, so the entry survives even if the command is replaced meanwhile.
    // True means the entry was run, not that it succeeded.
    std::shared_ptr<const Entry> entry = it->second;
    entry->run(t->sources, request, responder);
    return true;
}

}  // namespace halvrin::fw::ipc
