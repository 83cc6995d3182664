// Result<T, E>: a value or an error, the way failures cross module boundaries.
// Errors are values; nothing here throws across a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvrin {

// Tags a value as the error side until a Result takes it over, so a function returning Result<int>
// can return fail("text") without naming the Result type.
template <class E>
struct Failure {
    E error;
};

// fail("text") builds the error side of any Result<T, std::string>.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}
// A string literal selects this overload over the template, which would store a bare const char*.
// e must not be null.
inline Failure<std::string> fail(const char* e) { return {std::string(e)}; }

// The variant's index tells the sides apart, 0 for the value and 1 for the error, so T and E may
// be the same type.
template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Accepts anything T can be built from, such as a literal for Result<std::string>. T and
    // Result are excluded so that they reach their own constructors.
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // Moves the value out but leaves the index at 0, so ok() stays true afterwards.
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // Copies the value even from a temporary Result, so T must be copyable.
    template <class U>
    T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-constructed object means success, and E must be default-constructible because e_
    // exists even then.
    Result() = default;
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> f) : ok_(false), e_(std::move(f.error)) {}

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const E& error() const& { assert(!ok_); return e_; }
    E&& error() && { assert(!ok_); return std::move(e_); }

private:
    bool ok_ = true;
    E e_{};
};

using Status = Result<void, std::string>;

}  // namespace halvrin
