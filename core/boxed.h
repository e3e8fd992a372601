#pragma once
// Boxed<T>: an optional T kept on the heap, read and written like std::optional<T>. A timer's
// record has parts that most timers lack (a pending retry) or gain only at their first run (the
// last run's outcome). Inline, each would take its whole size in every record; boxed, it takes one
// pointer until it is set. Smaller records are less memory per idle timer, and less fresh memory
// for the replay at open to fault in. Copies are deep; assigning a value to a set box reuses it.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vesk {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  ~Boxed() = default;

  Boxed& operator=(const Boxed& other) {
    if (other.value_) return *this = *other.value_;
    reset();
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>)
  Boxed& operator=(U&& value) {
    if (value_) {
      *value_ = std::forward<U>(value);
    } else {
      value_ = std::make_unique<T>(std::forward<U>(value));
    }
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return value_.get(); }
  const T* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.value_ ? b.value_ && *a.value_ == *b.value_ : !b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace vesk
