// Runs a task of the global run time from a test thread and gives its result.
// Result has no empty state, which block_on needs, so the task is wrapped.
#pragma once

#include "core/runtime.hpp"

#include <optional>
#include <type_traits>

// g++ 12 at -O2 warns wrongly when a coroutine's start is inlined into a test
// body: it pairs asio's frame allocator with the global delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace halvrin::test {

template <class T>
rt::Task<std::optional<T>> wrapped_task(rt::Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

template <class T>
T run_task(rt::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        rt::Runtime::global().block_on(std::move(task));
    } else {
        return *rt::Runtime::global().block_on(wrapped_task(std::move(task)));
    }
}

}  // namespace halvrin::test
