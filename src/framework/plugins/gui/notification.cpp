/*
 * Shows desktop notifications through libnotify for the pages' commands and remembers those shown,
 * so that a page can list or close them later. The commands reach libnotify in jobs given to
 * ipc::answer_off_main, one at a time under service_mutex(), since the library keeps process-wide
 * state. What the pages left behind sits in one Kept object, shared by handlers and jobs and
 * guarded by its own mutex. A handler checks its arguments before it starts a job, so a malformed
 * request never reaches the service. The two mutexes are never held together, which keeps the list
 * readable while the service is slow to answer.
 */
#include "framework/plugins/gui/notification.hpp"

#include "framework/ipc/off_main.hpp"
#include "framework/plugins/listeners.hpp"

#include <libnotify/notify.h>

#include <deque>
#include <map>
#include <mutex>

namespace halvrin::fw::plugins {

namespace {

using Json = nlohmann::json;

// At most this many characters of a text go to the service.
constexpr std::size_t kMaxText = 4096;
// A channel or action-type description from a page, as JSON text.
constexpr std::size_t kMaxRecordBytes = 4096;

// The limit counts bytes, so the cut can fall inside a character. Say the last two bytes kept are
// E2 82, the start of a three-byte sequence: lead steps back from 4096 to 4095, the byte at 4094
// asks for three, only two are there, and the text ends at 4094. Had all three fitted, nothing
// more would be removed.
std::string clipped(std::string s) {
    if (s.size() <= kMaxText) return s;
    s.resize(kMaxText);
    // Never cut a UTF-8 sequence in two: a last sequence the cut left short goes.
    std::size_t lead = s.size();
    while (lead > 0 && s.size() - lead < 4 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
    // Reached when the text holds nothing but continuation bytes back to its start; there is no
    // lead byte to measure, and s[lead - 1] would read out of range.
    if (lead == 0) return s;
    const auto b = static_cast<unsigned char>(s[lead - 1]);
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (s.size() - (lead - 1) < length) s.resize(lead - 1);
    return s;
}

// A value of another type gives an empty text instead of an error; a caller that needs a string
// has to check for one first.
std::string clipped(const Json& v) { return v.is_string() ? clipped(v.get<std::string>()) : std::string(); }

// Held around every libnotify call made here. A retry tears the library down and starts it again,
// which must not happen while another job is in the middle of a call. The functions ending in
// _locked, and show_once, expect the caller to hold it.
std::mutex& service_mutex() {
    static std::mutex mu;
    return mu;
}

// Does nothing when the library is already up, so each call can begin with it. After
// notify_uninit() the same line starts the library anew, and the retries below depend on that.
bool init_locked(const std::string& app_name) { return notify_is_initted() || notify_init(app_name.c_str()); }

// Shows one notification and hands back the object that can close it.
Result<NotifyNotification*> show_once(const std::string& app_name, const NotificationText& text) {
    if (!init_locked(app_name)) return fail("notifications are not available");
    // An empty body is passed as null, so the notification has a title only.
    NotifyNotification* n =
        notify_notification_new(text.title.c_str(), text.body.empty() ? nullptr : text.body.c_str(), nullptr);
    GError* error = nullptr;
    // Blocks until the service has answered. On success the reference goes to the caller, who must
    // unref it; on failure it is released here, after the message has been copied out of the
    // GError.
    if (!notify_notification_show(n, &error)) {
        std::string e = error ? error->message : "notification not shown";
        if (error) g_error_free(error);
        g_object_unref(n);
        return fail(e);
    }
    return n;
}

// libnotify keeps one bus proxy for the life of the process, made on a
// thread whose context runs no loop: it never learns that the service went
// away and came back, and keeps calling the old owner. A failed call is
// tried once more on a fresh proxy.
Result<NotifyNotification*> show_locked(const std::string& app_name, const NotificationText& text) {
    auto shown = show_once(app_name, text);
    if (shown) return shown;
    // Without this the second attempt would find the library still initialised and go through the
    // same proxy. If that attempt fails as well, its error is the one reported.
    notify_uninit();
    return show_once(app_name, text);
}

// Asks for the server's details only to learn whether something answers. The four strings belong
// to the caller; they start as null, so freeing them is also correct when the call failed and set
// none.
bool server_info_locked(const std::string& app_name) {
    if (!init_locked(app_name)) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
}

// What the plug-in keeps for the pages.
struct Kept {
    // Each entry owns one reference to its handle. It is given up when the entry is evicted,
    // replaced or destroyed, or passes to the caller of take().
    struct Shown {
        std::int64_t id;
        NotificationText text;
        NotifyNotification* handle;
    };
    std::string app_name;
    std::mutex mu;
    std::int64_t next_id = 1;
    // Oldest first, with at most one entry for an id.
    std::deque<Shown> active;
    std::map<std::string, Json> channels;
    Json action_types = Json::array();

    // Releases the handles without closing anything on the screen. The handlers and their jobs
    // hold the shared pointer, so this cannot run while one of them still uses the object.
    ~Kept() {
        for (auto& s : active) g_object_unref(s.handle);
    }

    // Shows it and keeps it; the id given, or the next free one.
    Result<std::int64_t> show(const NotificationText& text, std::optional<std::int64_t> wanted) {
        NotifyNotification* handle = nullptr;
        {
            // The lock ends with this block. Waiting for the service with mu held would stall
            // get_active and the channel commands for as long as the service takes.
            std::lock_guard lock(service_mutex());
            auto shown = show_locked(app_name, text);
            if (!shown) return fail(shown.error());
            handle = *shown;
        }
        std::lock_guard lock(mu);
        const std::int64_t id = wanted.value_or(next_id++);
        // An entry with the same id goes first, so that a page that shows id 7 twice finds a
        // single 7 in the list, with the newer text, and take(7) can only mean that one.
        forget_locked(id);
        active.push_back({id, text, handle});
        // With 64 entries kept, the 65th pushes out the oldest. Only the reference is dropped and
        // no close is sent; from then on that id is unknown to remove_active.
        while (active.size() > kMaxActiveNotifications) {
            g_object_unref(active.front().handle);
            active.pop_front();
        }
        return id;
    }

    // Takes the notification out of the list; the caller closes it.
    NotifyNotification* take(std::int64_t id) {
        // Looks in the list only, without talking to the service, so it is quick enough for a
        // handler to call directly. The reference moves to the caller along with the pointer; null
        // means that no entry has this id.
        std::lock_guard lock(mu);
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->id == id) {
                auto* h = it->handle;
                active.erase(it);
                return h;
            }
        }
        return nullptr;
    }

    // Call with mu held. Unlike take() it releases the reference itself, and an unknown id is no
    // error.
    void forget_locked(std::int64_t id) {
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->id == id) {
                g_object_unref(it->handle);
                active.erase(it);
                return;
            }
        }
    }
};

// The text of an options object (title required, body optional).
Result<NotificationText> options_text(const Json& options, std::string_view command) {
    // Wraps the object as the options of a "notify" call to reuse its checks. The error from there
    // would name "notify", so it is replaced by one with the actual command; a value that is not
    // an object ends in the same error, as no top-level title is set.
    NotifyArgs a;
    a.options = options;
    auto t = notification_text(a);
    if (!t) return fail(ipc::missing_key_text(command, "title"));
    return t;
}

// An id that is not an integer, such as "7" or 7.5, is treated as not given, and the notification
// gets one from the counter.
std::optional<std::int64_t> options_id(const Json& options) {
    if (options.is_object() && options.contains("id") && options["id"].is_number_integer()) {
        return options["id"].get<std::int64_t>();
    }
    return std::nullopt;
}

struct OptionsArgs {
    Json options;
    static constexpr auto fields = std::tuple{ipc::field("options", &OptionsArgs::options)};
};
struct BatchArgs {
    Json notifications;
    static constexpr auto fields = std::tuple{ipc::field("notifications", &BatchArgs::notifications)};
};
struct ChannelArgs {
    Json channel;
    static constexpr auto fields = std::tuple{ipc::field("channel", &ChannelArgs::channel)};
};
struct IdArgs {
    std::string id;
    static constexpr auto fields = std::tuple{ipc::field("id", &IdArgs::id)};
};
struct TypesArgs {
    Json types;
    static constexpr auto fields = std::tuple{ipc::field("types", &TypesArgs::types)};
};

// The ids of a remove_active or cancel list: numbers, or objects with one.
Result<std::vector<std::int64_t>> id_list(const Json& v, std::string_view command) {
    // The whole list is checked before any id is used, so one bad item rejects the request with
    // nothing removed. Both [3, {"id": 4}] and [3, 4] give 3 and 4; an object without an id is
    // tested as it stands and fails as a non-integer.
    if (!v.is_array()) return fail(ipc::invalid_args_text("notifications", command, ipc::expected_text("a list", v)));
    if (v.size() > kMaxActiveNotifications) {
        return fail(ipc::invalid_args_text("notifications", command, "too many notifications"));
    }
    std::vector<std::int64_t> out;
    for (const auto& item : v) {
        const Json& id = item.is_object() && item.contains("id") ? item["id"] : item;
        if (!id.is_number_integer()) {
            return fail(ipc::invalid_args_text("notifications", command, ipc::expected_text("an id", id)));
        }
        out.push_back(id.get<std::int64_t>());
    }
    return out;
}

// Measures the compact JSON text. The replace handler matters: with the default one, dump() throws
// on a string that is not valid UTF-8.
bool small_record(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace).size() <= kMaxRecordBytes;
}

}  // namespace

Result<NotificationText> notification_text(const NotifyArgs& args) {
    if (args.options && args.options->is_object()) {
        const auto& o = *args.options;
        // Once options is an object it alone counts: without a string title in it the call fails,
        // even if a title was also given at the top level.
        if (!o.contains("title") || !o["title"].is_string()) return fail(ipc::missing_key_text("notify", "title"));
        return NotificationText{clipped(o["title"]), o.contains("body") ? clipped(o["body"]) : std::string()};
    }
    if (!args.title) return fail(ipc::missing_key_text("notify", "title"));
    return NotificationText{clipped(*args.title), args.body ? clipped(*args.body) : std::string()};
}

Status show_notification(const std::string& app_name, const NotificationText& text) {
    std::lock_guard lock(service_mutex());
    auto shown = show_locked(app_name, text);
    if (!shown) return fail(shown.error());
    // No one will close this notification later, so the handle is dropped at once; it stays on the
    // screen.
    g_object_unref(*shown);
    return {};
}

bool notification_service_available(const std::string& app_name) {
    std::lock_guard lock(service_mutex());
    if (server_info_locked(app_name)) return true;
    // The first failure may come from a proxy that still points at a service since restarted, so
    // the question is put once more after a fresh start, as show_locked does.
    notify_uninit();
    return server_info_locked(app_name);
}

Plugin notification_plugin(std::string app_name) {
    using ipc::NoArgs;
    auto kept = std::make_shared<Kept>();
    kept->app_name = app_name;
    Plugin p;
    p.name = "notification";
    p.setup = [](AppHandle&) -> Status { return {}; };
    auto& c = p.commands;

    auto permission = [app_name]() -> Json {
        return notification_service_available(app_name) ? "granted" : "denied";
    };
    (void)c.add(ipc::Deferred<NoArgs>{"is_permission_granted"}, [app_name](NoArgs, Responder r) {
        ipc::answer_off_main("is_permission_granted", std::move(r),
                             [app_name]() -> Result<Json> { return notification_service_available(app_name); });
    });
    // The names are string literals, so the string_view captured by each handler stays valid for
    // the life of the program.
    for (std::string_view command : {"request_permission", "permission_state"}) {
        (void)c.add(ipc::Deferred<NoArgs>{command}, [permission, command](NoArgs, Responder r) {
            ipc::answer_off_main(std::string(command), std::move(r), [permission]() -> Result<Json> { return permission(); });
        });
    }
    (void)c.add(ipc::Deferred<NoArgs>{"check_permissions"}, [permission](NoArgs, Responder r) {
        ipc::answer_off_main("check_permissions", std::move(r),
                             [permission]() -> Result<Json> { return Json{{"display", permission()}}; });
    });

    (void)c.add(ipc::Deferred<NotifyArgs>{"notify"}, [kept](NotifyArgs args, Responder r) {
        auto text = notification_text(args);
        // Rejected here, while the responder is still in hand; the next statement moves it into
        // the job.
        if (!text) return r.reject(text.error());
        ipc::answer_off_main("notify", std::move(r), [kept, t = std::move(*text)]() -> Result<Json> {
            auto id = kept->show(t, std::nullopt);
            if (!id) return fail(id.error());
            return Json(nullptr);
        });
    });
    (void)c.add(ipc::Deferred<OptionsArgs>{"show"}, [kept](OptionsArgs args, Responder r) {
        auto text = options_text(args.options, "show");
        if (!text) return r.reject(text.error());
        ipc::answer_off_main("show", std::move(r), [kept, t = std::move(*text), id = options_id(args.options)]() -> Result<Json> {
            auto shown = kept->show(t, id);
            if (!shown) return fail(shown.error());
            return *shown;
        });
    });
    (void)c.add(ipc::Deferred<BatchArgs>{"batch"}, [kept](BatchArgs args, Responder r) {
        if (!args.notifications.is_array()) {
            return r.reject(ipc::invalid_args_text("notifications", "batch", ipc::expected_text("a list", args.notifications)));
        }
        if (args.notifications.size() > kMaxBatch) {
            return r.reject(ipc::invalid_args_text("notifications", "batch", "too many notifications"));
        }
        // Every text is checked before the first is shown, so a bad third item means that none
        // appears. A failure of the service is different: it ends the batch, and those already
        // shown stay.
        std::vector<std::pair<NotificationText, std::optional<std::int64_t>>> all;
        for (const auto& o : args.notifications) {
            auto text = options_text(o, "batch");
            if (!text) return r.reject(text.error());
            all.emplace_back(std::move(*text), options_id(o));
        }
        ipc::answer_off_main("batch", std::move(r), [kept, all = std::move(all)]() -> Result<Json> {
            for (const auto& [t, id] : all) {
                if (auto s = kept->show(t, id); !s) return fail(s.error());
            }
            return Json(nullptr);
        });
    });
    (void)c.add(ipc::Sync<NoArgs>{"get_active"}, [kept](const NoArgs&) -> Result<nlohmann::ordered_json> {
        std::lock_guard lock(kept->mu);
        auto out = nlohmann::ordered_json::array();
        for (const auto& s : kept->active) out.push_back({{"id", s.id}, {"title", s.text.title}, {"body", s.text.body}});
        return out;
    });
    (void)c.add(ipc::Deferred<BatchArgs>{"remove_active"}, [kept](BatchArgs args, Responder r) {
        auto ids = id_list(args.notifications, "remove_active");
        if (!ids) return r.reject(ids.error());
        std::vector<NotifyNotification*> handles;
        // Taken out before the job starts, so get_active stops listing them right away. An unknown
        // id, or the second of two equal ones, yields null and is skipped.
        for (auto id : *ids) {
            if (auto* h = kept->take(id)) handles.push_back(h);
        }
        ipc::answer_off_main("remove_active", std::move(r), [handles]() -> Result<Json> {
            std::lock_guard lock(service_mutex());
            for (auto* h : handles) {
                // A notification the person closed already is no error.
                notify_notification_close(h, nullptr);
                // Gives up the reference that take() handed over, whether or not the close
                // succeeded.
                g_object_unref(h);
            }
            return Json(nullptr);
        });
    });
    (void)c.add(ipc::Sync<NoArgs>{"get_pending"}, [](const NoArgs&) -> Result<Json> { return Json::array(); });
    (void)c.add(ipc::Sync<BatchArgs>{"cancel"}, [](const BatchArgs& a) -> Result<Json> {
        // Nothing is scheduled, so there is nothing to cancel; a malformed list is still refused.
        if (auto ids = id_list(a.notifications, "cancel"); !ids) return fail(ids.error());
        return Json(nullptr);
    });

    (void)c.add(ipc::Sync<ChannelArgs>{"create_channel"}, [kept](const ChannelArgs& a) -> Result<Json> {
        const auto& ch = a.channel;
        if (!ch.is_object() || !ch.contains("id") || !ch["id"].is_string() || !ch.contains("name") ||
            !ch["name"].is_string()) {
            return fail(ipc::invalid_args_text("channel", "create_channel", "a channel needs an id and a name"));
        }
        if (!small_record(ch)) return fail(ipc::invalid_args_text("channel", "create_channel", "channel too large"));
        std::lock_guard lock(kept->mu);
        const auto id = ch["id"].get<std::string>();
        // The limit applies to new ids only: with 64 channels kept, a 65th is refused while an
        // existing one can still be replaced.
        if (!kept->channels.contains(id) && kept->channels.size() >= kMaxChannels) return fail("too many channels");
        kept->channels[id] = ch;
        return Json(nullptr);
    });
    (void)c.add(ipc::Sync<IdArgs>{"delete_channel"}, [kept](const IdArgs& a) -> Result<Json> {
        std::lock_guard lock(kept->mu);
        kept->channels.erase(a.id);
        return Json(nullptr);
    });
    (void)c.add(ipc::Sync<NoArgs>{"list_channels"}, [kept](const NoArgs&) -> Result<Json> {
        std::lock_guard lock(kept->mu);
        Json out = Json::array();
        // The map is sorted by id, so the channels come in that order and not in the order of
        // their creation.
        for (const auto& [id, ch] : kept->channels) out.push_back(ch);
        return out;
    });
    (void)c.add(ipc::Sync<TypesArgs>{"register_action_types"}, [kept](const TypesArgs& a) -> Result<Json> {
        if (!a.types.is_array()) {
            return fail(ipc::invalid_args_text("types", "register_action_types", ipc::expected_text("a list", a.types)));
        }
        // Here the size limit covers the list as a whole, whereas each channel is measured on its
        // own.
        if (a.types.size() > kMaxChannels || !small_record(a.types)) {
            return fail(ipc::invalid_args_text("types", "register_action_types", "too many action types"));
        }
        std::lock_guard lock(kept->mu);
        // Replaces the earlier list and does not add to it.
        kept->action_types = a.types;
        return Json(nullptr);
    });
    add_listener_commands(c, std::make_shared<ListenerSet>());
    return p;
}

}  // namespace halvrin::fw::plugins
