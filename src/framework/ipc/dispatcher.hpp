// Commands by name, each declared with how it answers, its argument struct
// and the values supplied beside the arguments; the program's command table
// and every plug-in hold one.
//
//   struct KeyArgs {
//       std::string path, key;
//       static constexpr auto fields =
//           std::tuple{ipc::field("path", &KeyArgs::path), ipc::field("key", &KeyArgs::key)};
//   };
//   commands.add(ipc::Sync<KeyArgs>{"get"}, [](const KeyArgs& a) -> Result<nlohmann::json> { … });
//   commands.add(ipc::Async<NoArgs, AppHandle>{"flush"}, [](AppHandle& app, NoArgs) -> rt::Task<…> { … });
//
// A call first gets its supplied values (supply.hpp), in declaration order,
// then its arguments (binding.hpp); the first failure is its answer. Then:
//   Sync      Result<V>(supplied…, const Args&): runs on the calling (main)
//             thread and answers before invoke returns;
//   Async     rt::Task<Result<V>>(supplied…, Args): a detached task on the
//             run time's workers; it takes its arguments by value (the task
//             outlives the call that starts it), while supplied values may be
//             taken by reference: they live until the task ends;
//   Deferred  void(supplied…, Args, Responder): runs on the calling thread
//             and answers through the responder when it can (a dialog).
// V is what the page gets (json_text.hpp): fw::JsonText (a record's written
// text, passed on as it stands), nlohmann::ordered_json (insertion order) or
// nlohmann::json (sorted keys).
// A handler that throws answers "{command}: interner Fehler"; the failure is
// logged without the payload. Every call gets exactly one answer.
//
// Adding is not meant to race with invoking: the program fills its tables
// before the event loop runs. A call keeps the handler it started with.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "framework/ipc/binding.hpp"
#include "framework/ipc/call.hpp"
#include "framework/ipc/json_text.hpp"
#include "framework/ipc/supply.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvrin::fw::ipc {

enum class Mode { sync, async, deferred };

template <class A, class... S>
struct Sync {
    using Args = A;
    std::string_view name;
};
template <class A, class... S>
struct Async {
    using Args = A;
    std::string_view name;
};
template <class A, class... S>
struct Deferred {
    using Args = A;
    std::string_view name;
};

// The results a handler may answer with: what it holds goes to the page.
template <class R>
struct IsAnswer : std::false_type {};
template <>
struct IsAnswer<Result<JsonText>> : std::true_type {};
template <>
struct IsAnswer<Result<nlohmann::json>> : std::true_type {};
template <>
struct IsAnswer<Result<nlohmann::ordered_json>> : std::true_type {};
template <class R>
struct IsAnswerTask : std::false_type {};
template <class R>
struct IsAnswerTask<rt::Task<R>> : IsAnswer<R> {};

template <class Decl>
struct HandlerOf;
template <class A, class... S>
struct HandlerOf<Sync<A, S...>> {
    using type = std::function<Result<JsonText>(typename Supply<S>::Param..., const A&)>;
    template <class F>
    static constexpr bool takes() {
        if constexpr (std::is_invocable_v<F&, typename Supply<S>::Param..., const A&>) {
            return IsAnswer<std::invoke_result_t<F&, typename Supply<S>::Param..., const A&>>::value;
        } else {
            return false;
        }
    }
};
template <class A, class... S>
struct HandlerOf<Async<A, S...>> {
    using type = std::function<rt::Task<Result<JsonText>>(typename Supply<S>::Param..., A)>;
    template <class F>
    static constexpr bool takes() {
        if constexpr (std::is_invocable_v<F&, typename Supply<S>::Param..., A>) {
            return IsAnswerTask<std::invoke_result_t<F&, typename Supply<S>::Param..., A>>::value;
        } else {
            return false;
        }
    }
};
template <class A, class... S>
struct HandlerOf<Deferred<A, S...>> {
    using type = std::function<void(typename Supply<S>::Param..., A, Responder)>;
    template <class F>
    static constexpr bool takes() {
        return std::is_constructible_v<type, F>;
    }
};
// The handler a declaration keeps.
template <class Decl>
using Handler = typename HandlerOf<Decl>::type;
// Whether F can serve as the handler of a declaration: it takes the supplied
// values and the arguments and answers with one of the results above. (A
// null handler is taken too, and refused when it is added.)
template <class F, class Decl>
concept HandlerFor = std::is_null_pointer_v<std::decay_t<F>> || HandlerOf<Decl>::template takes<std::decay_t<F>>();

// The answer of a command that resolves with null when it succeeds.
inline Result<nlohmann::json> null_or(const Status& s) {
    if (!s) return fail(s.error());
    return nlohmann::json(nullptr);
}

// What a table shows of one command.
struct CommandInfo {
    std::string name;
    Mode mode;
    std::vector<ArgInfo> args;
    std::vector<std::string_view> supplied;  // "app", "caller", "window", "state"
};

namespace detail {

void answer(const Responder& responder, Result<JsonText> result);
std::string thrown_text(std::string_view command, std::string_view what);

template <class V>
Result<JsonText> to_answer(Result<V> r) {
    if (!r) return fail(std::move(r).error());
    if constexpr (std::is_same_v<V, JsonText>) {
        return r;
    } else {
        return JsonText(*r);
    }
}

template <class V>
rt::Task<Result<JsonText>> to_answer_task(rt::Task<Result<V>> task) {
    Result<V> r = co_await std::move(task);
    co_return to_answer(std::move(r));
}

// A handler as the dispatcher keeps it.
template <class A, class... S, class F>
Handler<Sync<A, S...>> keep(const Sync<A, S...>&, F f) {
    if constexpr (std::is_same_v<F, Handler<Sync<A, S...>>>) {
        return f;
    } else {
        return [f = std::move(f)](typename Supply<S>::Param... supplied, const A& args) mutable {
            return to_answer(f(supplied..., args));
        };
    }
}
template <class A, class... S, class F>
Handler<Async<A, S...>> keep(const Async<A, S...>&, F f) {
    if constexpr (std::is_same_v<F, Handler<Async<A, S...>>>) {
        return f;
    } else {
        return [f = std::move(f)](typename Supply<S>::Param... supplied, A args) mutable {
            return to_answer_task(f(supplied..., std::move(args)));
        };
    }
}
template <class A, class... S, class F>
Handler<Deferred<A, S...>> keep(const Deferred<A, S...>&, F f) {
    return Handler<Deferred<A, S...>>(std::move(f));
}

// An empty std::function or null function pointer is no handler.
template <class F>
bool is_empty(const F& f) {
    if constexpr (std::is_null_pointer_v<F>) {
        return true;
    } else if constexpr (requires { f == nullptr; }) {
        return f == nullptr;
    } else {
        return false;
    }
}

template <class Decl>
inline constexpr char kDeclKey = 0;

template <class... S, std::size_t... I>
Result<std::tuple<typename Supply<S>::Value...>> supply(std::index_sequence<I...>, [[maybe_unused]] const Sources& sources,
                                                         [[maybe_unused]] const Caller& caller,
                                                         [[maybe_unused]] std::string_view command) {
    std::tuple<std::optional<typename Supply<S>::Value>...> got;
    std::optional<std::string> error;
    (
        [&] {
            if (error) return;
            auto r = Supply<S>::get(sources, caller, command);
            if (r) {
                std::get<I>(got) = std::move(*r);
            } else {
                error = r.error();
            }
        }(),
        ...);
    if (error) return fail(std::move(*error));
    return std::tuple<typename Supply<S>::Value...>{std::move(*std::get<I>(got))...};
}

template <class... S>
Result<std::tuple<typename Supply<S>::Value...>> supply(const Sources& sources, const Caller& caller,
                                                         std::string_view command) {
    return supply<S...>(std::index_sequence_for<S...>{}, sources, caller, command);
}

// A call's supplied values, then its arguments; the first failure answers
// the call and gives nothing.
template <class A, class... S>
struct Prepared {
    std::tuple<typename Supply<S>::Value...> values;
    A args;
};
template <class A, class... S>
std::optional<Prepared<A, S...>> prepare(const Sources& sources, const InvokeRequest& request, std::string_view name,
                                         const Responder& responder) {
    auto values = supply<S...>(sources, request.caller, name);
    if (!values) {
        responder.reject(values.error());
        return std::nullopt;
    }
    auto args = bind_args<A>(name, request.args, request.raw.has_value());
    if (!args) {
        responder.reject(args.error());
        return std::nullopt;
    }
    return Prepared<A, S...>{std::move(*values), std::move(*args)};
}

template <class A, class... S>
rt::Task<void> run_async(std::shared_ptr<const Handler<Async<A, S...>>> handler, std::string name, Sources sources,
                         InvokeRequest request, Responder responder) {
    auto call = prepare<A, S...>(sources, request, name, responder);
    if (!call) co_return;
    Result<JsonText> result = fail(std::string());
    try {
        result = co_await std::apply(
            [&](auto&... v) { return (*handler)(Supply<S>::pass(v)..., std::move(call->args)); }, call->values);
    } catch (const std::exception& e) {
        result = fail(thrown_text(name, e.what()));
    }
    answer(responder, std::move(result));
}

}  // namespace detail

class Dispatcher {
public:
    Dispatcher();

    // Adds the command, or gives a command added with the same declaration a
    // new handler. Fails for a name declared otherwise and for an empty
    // handler.
    template <class Decl, HandlerFor<Decl> F>
    Status add(const Decl& decl, F handler);

    // Where supplied values come from.
    void set_sources(Sources sources);

    bool has(std::string_view name) const;
    bool empty() const;
    // Every command, in the order added.
    std::vector<CommandInfo> commands() const;

    // Handles a call to the command `name` (for a plug-in, the part after
    // "|"; the refusal texts name it so). False when there is no such
    // command: nothing is answered and the request is untouched. Otherwise
    // the request's payload may have moved into the command's task.
    bool invoke(std::string_view name, InvokeRequest& request, const Responder& responder) const;

    struct Entry {
        std::string name;
        Mode mode;
        const void* declaration;  // one address per declaration type
        std::vector<ArgInfo> args;
        std::vector<std::string_view> supplied;
        std::function<void(const Sources&, InvokeRequest&, const Responder&)> run;
    };

private:
    struct Table;
    Status put(std::shared_ptr<Entry> entry);
    template <class Decl, class... S>
    static std::shared_ptr<Entry> entry_for(const Decl& decl, Mode mode);
    // The entry of a declaration with the handler it keeps.
    template <class A, class... S>
    static std::shared_ptr<Entry> entry(const Sync<A, S...>& decl, Handler<Sync<A, S...>> handler);
    template <class A, class... S>
    static std::shared_ptr<Entry> entry(const Async<A, S...>& decl, Handler<Async<A, S...>> handler);
    template <class A, class... S>
    static std::shared_ptr<Entry> entry(const Deferred<A, S...>& decl, Handler<Deferred<A, S...>> handler);

    // Copy-on-write: a call keeps the table it started with.
    std::shared_ptr<const Table> table_;
};

template <class Decl, class... S>
std::shared_ptr<Dispatcher::Entry> Dispatcher::entry_for(const Decl& decl, Mode mode) {
    auto e = std::make_shared<Entry>();
    e->name = std::string(decl.name);
    e->mode = mode;
    e->declaration = &detail::kDeclKey<Decl>;
    e->args = describe_args<typename Decl::Args>();
    e->supplied = {Supply<S>::name...};
    return e;
}

template <class Decl, HandlerFor<Decl> F>
Status Dispatcher::add(const Decl& decl, F handler) {
    if (detail::is_empty(handler)) return fail(fmt::format("{}: empty handler", decl.name));
    if constexpr (std::is_null_pointer_v<F>) {
        return {};
    } else {
        return put(entry(decl, detail::keep(decl, std::move(handler))));
    }
}

template <class A, class... S>
std::shared_ptr<Dispatcher::Entry> Dispatcher::entry(const Sync<A, S...>& decl, Handler<Sync<A, S...>> handler) {
    auto e = entry_for<Sync<A, S...>, S...>(decl, Mode::sync);
    auto h = std::make_shared<const Handler<Sync<A, S...>>>(std::move(handler));
    e->run = [h, name = e->name](const Sources& sources, InvokeRequest& request, const Responder& responder) {
        auto call = detail::prepare<A, S...>(sources, request, name, responder);
        if (!call) return;
        Result<JsonText> result = fail(std::string());
        try {
            result = std::apply([&](auto&... v) { return (*h)(Supply<S>::pass(v)..., call->args); }, call->values);
        } catch (const std::exception& ex) {
            result = fail(detail::thrown_text(name, ex.what()));
        }
        detail::answer(responder, std::move(result));
    };
    return e;
}

template <class A, class... S>
std::shared_ptr<Dispatcher::Entry> Dispatcher::entry(const Async<A, S...>& decl, Handler<Async<A, S...>> handler) {
    auto e = entry_for<Async<A, S...>, S...>(decl, Mode::async);
    auto h = std::make_shared<const Handler<Async<A, S...>>>(std::move(handler));
    e->run = [h, name = e->name](const Sources& sources, InvokeRequest& request, const Responder& responder) {
        // Detached: nothing keeps or waits for the task; it answers by itself.
        // The payload moves with it (attachments can be large).
        rt::Runtime::global().spawn(detail::run_async<A, S...>(h, name, sources, std::move(request), responder));
    };
    return e;
}

template <class A, class... S>
std::shared_ptr<Dispatcher::Entry> Dispatcher::entry(const Deferred<A, S...>& decl,
                                                     Handler<Deferred<A, S...>> handler) {
    auto e = entry_for<Deferred<A, S...>, S...>(decl, Mode::deferred);
    auto h = std::make_shared<const Handler<Deferred<A, S...>>>(std::move(handler));
    e->run = [h, name = e->name](const Sources& sources, InvokeRequest& request, const Responder& responder) {
        auto call = detail::prepare<A, S...>(sources, request, name, responder);
        if (!call) return;
        try {
            std::apply([&](auto&... v) { (*h)(Supply<S>::pass(v)..., std::move(call->args), responder); },
                       call->values);
        } catch (const std::exception& ex) {
            responder.reject(detail::thrown_text(name, ex.what()));
        }
    };
    return e;
}

}  // namespace halvrin::fw::ipc
