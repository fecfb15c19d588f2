#pragma once
// A value or the reason there is none: the part of the standard library's `expected` this code
// uses, written out because a standard library may lack it (libstdc++ 12 offers it to g++ only).
// Same spelling as the standard one, so a caller reads the same either way:
//   Expected<std::string, Failure> read();      return text;  or  return Unexpected(failure);
//   if (!result) use(result.error());  else use(*result);
// Only what the code needs is here: no monadic operations, no in-place construction tags.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin {

template <class E>
class Unexpected;
template <class T, class E>
class Expected;

namespace expected_detail {
template <class U>
inline constexpr bool is_expected_or_unexpected = false;
template <class T, class E>
inline constexpr bool is_expected_or_unexpected<Expected<T, E>> = true;
template <class E>
inline constexpr bool is_expected_or_unexpected<Unexpected<E>> = true;

// What a `T` is made from, other than a whole result: a success.
template <class U, class T>
concept ValueSource =
    std::is_constructible_v<T, U&&> && !is_expected_or_unexpected<std::remove_cvref_t<U>>;
// What an `E` is made from, other than an `Unexpected` (which is copied or moved instead).
template <class G, class E>
concept ErrorSource =
    std::is_constructible_v<E, G&&> && !is_expected_or_unexpected<std::remove_cvref_t<G>>;
}  // namespace expected_detail

// The error half of an `Expected`, spelled out at a `return` so that the error type may also be
// the value type (an `Expected<std::string, std::string>`).
template <class E>
class Unexpected {
  public:
    template <expected_detail::ErrorSource<E> G = E>
    constexpr explicit Unexpected(G&& error) : error_(std::forward<G>(error)) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

  private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Thrown by `Expected::value()` when there is no value: a fault in the caller, never a way to
// report a failure. Error reports name it "ValueError", as they name the standard class it
// stands in for, and its text is the one that class carries.
class BadExpectedAccess : public std::exception {
  public:
    const char* what() const noexcept override {
        return "bad access to std::expected without expected value";
    }
};

template <class T, class E>
class Expected {
  public:
    using value_type = T;
    using error_type = E;

    constexpr Expected() : storage_(std::in_place_index<0>) {}

    // Anything a `T` is made from is a success, as `return value;` reads.
    template <expected_detail::ValueSource<T> U = T>
    constexpr Expected(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
    constexpr Expected(const Unexpected<G>& failure)
        : storage_(std::in_place_index<1>, failure.error()) {}
    template <class G>
    constexpr Expected(Unexpected<G>&& failure)
        : storage_(std::in_place_index<1>, std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // The value; only when there is one.
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&storage_); }
    constexpr T& operator*() & noexcept { return *std::get_if<0>(&storage_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&storage_)); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&storage_); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&storage_); }

    // The value, or BadExpectedAccess thrown when there is none.
    constexpr const T& value() const& {
        if (!has_value()) throw BadExpectedAccess();
        return **this;
    }
    constexpr T& value() & {
        if (!has_value()) throw BadExpectedAccess();
        return **this;
    }
    constexpr T&& value() && {
        if (!has_value()) throw BadExpectedAccess();
        return std::move(**this);
    }

    // The error; only when there is no value.
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&storage_); }
    constexpr E& error() & noexcept { return *std::get_if<1>(&storage_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&storage_)); }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    // Equal to a value when it holds an equal one, as the standard one compares.
    template <class U>
    requires(
        !expected_detail::is_expected_or_unexpected<std::remove_cvref_t<U>>) friend constexpr bool
    operator==(const Expected& result, const U& value) {
        return result.has_value() && *result == value;
    }

  private:
    // Index 0 holds the value, index 1 the error, even when both have the same type.
    std::variant<T, E> storage_;
};

// Success carries nothing: `return {};` is success, `return Unexpected(why);` a failure.
template <class E>
class Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    constexpr Expected() noexcept = default;

    template <class G>
    constexpr Expected(const Unexpected<G>& failure) : error_(failure.error()) {}
    template <class G>
    constexpr Expected(Unexpected<G>&& failure) : error_(std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr const E& error() const& noexcept { return *error_; }
    constexpr E& error() & noexcept { return *error_; }
    constexpr E&& error() && noexcept { return std::move(*error_); }

  private:
    std::optional<E> error_;
};

}  // namespace tavrin
