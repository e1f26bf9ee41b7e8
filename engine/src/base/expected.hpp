// A small stand-in for tl::expected (no Debian 12 package ships it, and g++ 12
// has no std::expected in C++20). It keeps tl::expected's names and semantics
// for the parts we use, so the real header can replace it unchanged.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tl {

// Marks a value as a failure, so that returning it picks the error side of an expected even when T
// could itself be built from an E.
template <class E>
class unexpected {
 public:
  explicit unexpected(E error) : error_(std::move(error)) {}
  const E& value() const& { return error_; }
  E& value() & { return error_; }
  E&& value() && { return std::move(error_); }

 private:
  E error_;
};

// Decays the argument, so a string literal is held as a const char* and not as an array.
template <class E>
unexpected<std::decay_t<E>> make_unexpected(E&& error) {
  return unexpected<std::decay_t<E>>(std::forward<E>(error));
}

struct bad_expected_access_tag {};

template <class T, class E>
class [[nodiscard]] expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : store_(std::in_place_index<0>) {}
  // The two exclusions keep this greedy template from capturing copies and moves of expected
  // itself, or an unexpected<E>, as a plain value.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::decay_t<U>, expected>) &&
             (!std::is_same_v<std::decay_t<U>, unexpected<E>>)
  expected(U&& value) : store_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Implicit, so a function can return an unexpected directly; G may differ from E as long as an E
  // can be built from it.
  template <class G>
  expected(const unexpected<G>& error) : store_(std::in_place_index<1>, error.value()) {}
  template <class G>
  expected(unexpected<G>&& error) : store_(std::in_place_index<1>, std::move(error).value()) {}

  bool has_value() const { return store_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // With NDEBUG the assert is gone and std::get throws std::bad_variant_access on a failed result.
  T& value() & { assert(has_value()); return std::get<0>(store_); }
  const T& value() const& { assert(has_value()); return std::get<0>(store_); }
  // Moving the value out leaves has_value() true, with a moved-from T inside.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(store_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(store_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(store_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(store_)); }

  // Copies the held value, even from a temporary, so T must be copyable.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Built and read by index, not by type, so T and E may be the same type.
  std::variant<T, E> store_;
};

// Separate because std::variant cannot hold void; a default-constructed one means success.
template <class E>
class [[nodiscard]] expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& error) : error_(error.value()), has_error_(true) {}
  template <class G>
  expected(unexpected<G>&& error) : error_(std::move(error).value()), has_error_(true) {}

  bool has_value() const { return !has_error_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  void operator*() const {}

  E& error() & { assert(has_error_); return error_; }
  const E& error() const& { assert(has_error_); return error_; }
  E&& error() && { assert(has_error_); return std::move(error_); }

 private:
  // Present on success too, so E must be default-constructible; has_error_ alone decides the
  // state, and an error with empty text still counts as one.
  E error_{};
  bool has_error_ = false;
};

}  // namespace tl
