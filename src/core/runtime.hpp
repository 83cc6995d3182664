// The asynchronous run time: worker threads, each running its own asio
// io_context, for the asynchronous commands (C++20 coroutines), a separate
// blocking pool for
// work that blocks (dialogs, sockets read synchronously, SQLite, libsecret),
// timers, an async mutex, a change notifier, a stop signal, and the hook
// through which the GUI layer installs run_on_main.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace halvrin::rt {

template <class T>
using Task = asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

class Runtime {
public:
    // workers == 0: one per core, at least two. blocking == 0: eight.
    //
    // Each worker thread runs an io_context of its own, and a task stays on
    // the context it was started on together with every socket and timer it
    // creates from its own executor: completions never hop between threads
    // (one shared context woke another worker for every completion, which
    // cost more than the work itself on a busy connection). New tasks are
    // spread over the workers in turn.
    explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide run time, started on first use.
    static Runtime& global();

    // The next worker's context (in turn).
    asio::io_context& io();
    asio::any_io_executor executor() { return io().get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a task and keeps no handle; an escaping exception is logged.
    void spawn(Task<void> task);

    // Runs a task on the workers and waits for it on this thread. Never call
    // it from a worker thread of the same run time.
    template <class T>
    T block_on(Task<T> task);

    void stop();

private:
    struct Worker {
        // One thread runs it: asio then never wakes a second thread to take
        // over the reactor after each completion.
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
    asio::thread_pool blocking_;
};

namespace detail {
// Coroutines take what they keep as parameters, never as lambda captures: a
// lambda coroutine's captures die with the lambda object (and g++ 12 destroys
// moved-in captures twice).
template <class F>
Task<std::invoke_result_t<F>> call(F f) {
    co_return f();
}
// Completes with no value; the result goes to `out`. asio's co_spawn and the
// awaitable operators need default-constructible results, a Result<T> is not.
template <class T>
Task<void> store(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
    std::promise<void> p;
    auto f = p.get_future();
    auto done = [&p](std::exception_ptr e) {
        if (e) {
            p.set_exception(e);
        } else {
            p.set_value();
        }
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io(), std::move(task), done);
        f.get();
    } else {
        std::optional<T> out;
        asio::co_spawn(io(), detail::store(std::move(task), out), done);
        f.get();
        return std::move(*out);
    }
}

// Runs a blocking function on the blocking pool of the global run time and
// resumes the calling coroutine on its own executor with the result.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(Runtime::global().blocking_pool(), detail::call(std::move(f)), asio::use_awaitable);
    } else {
        std::optional<R> out;
        co_await asio::co_spawn(Runtime::global().blocking_pool(),
                                detail::store(detail::call(std::move(f)), out), asio::use_awaitable);
        co_return std::move(*out);
    }
}

// Waits for the given time on the calling coroutine's executor.
Task<void> sleep_for(Duration d);

// Races a task against a timer. nullopt (or false for void) when the time ran
// out first; the task is cancelled then. The task must honour cancellation
// (asio sockets and timers, and the primitives below, do).
Task<bool> with_timeout(Task<void> task, Duration d);
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration d) {
    std::optional<T> out;
    if (!co_await with_timeout(detail::store(std::move(task), out), d)) co_return std::nullopt;
    co_return out;
}

// A broadcast notification: every waiter wakes on each notify_all().
// Waiting is cancellable. Thread-safe.
class Notifier {
public:
    explicit Notifier(asio::any_io_executor ex = Runtime::global().executor());
    void notify_all();
    // Waits for the next notify_all() after this call started.
    Task<void> wait();
    // The generation counter: a waiter that saw generation g and finds a
    // different one has missed nothing.
    std::uint64_t generation() const;
    // Waits until the generation differs from `seen` (returns at once if so).
    Task<void> wait_past(std::uint64_t seen);

private:
    // Every operation on the timers runs on this strand: a timer is not safe
    // for a notify and a wait started from two threads at once.
    asio::strand<asio::any_io_executor> strand_;
    mutable std::mutex mu_;
    std::uint64_t gen_ = 0;
    std::shared_ptr<asio::steady_timer> timer_;
};

// A mutex for coroutines: waiting suspends the task, not the worker thread.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    explicit AsyncMutex(asio::any_io_executor ex = Runtime::global().executor()) : released_(std::move(ex)) {}
    Task<Guard> lock();
    std::optional<Guard> try_lock();

private:
    void unlock();
    std::mutex mu_;
    bool locked_ = false;
    Notifier released_;
};

// A stop signal: once stopped it stays stopped; waiting on it is cancellable,
// so a task can race its work against it.
class StopSignal {
public:
    explicit StopSignal(asio::any_io_executor ex = Runtime::global().executor()) : n_(std::move(ex)) {}
    void stop();
    bool stopped() const;
    Task<void> wait();

private:
    mutable std::mutex mu_;
    bool stopped_ = false;
    Notifier n_;
};

// --- the main thread -------------------------------------------------------

// Posts a function to the GUI main loop. Installed by the GUI layer.
using MainPoster = std::function<void(std::function<void()>)>;

// Records the calling thread as the main thread and how to post to it.
void install_main_thread(MainPoster post);
bool on_main_thread();
// Runs fn on the main thread and waits for it; inline when called there, or
// when no main loop is installed. Never call it while holding a lock that code
// on the main thread takes.
void run_on_main(const std::function<void()>& fn);

}  // namespace halvrin::rt
