// A value that lives behind its own mutex and is reached only through a lock
// guard, with the lock-order check of lock_order.hpp in builds that define
// QX_LOCK_ORDER_CHECK (the CMake option of that name; test builds).
#pragma once

#include <mutex>
#include <utility>

#include "core/lock_order.hpp"

namespace qx {

template <class T>
class Guarded {
 public:
  // Access to the value while the lock is held. Move-only; releases on
  // destruction. Must not outlive the Guarded it came from.
  class Locked {
   public:
    Locked(Locked&& other) noexcept
        : lock_(std::move(other.lock_)), value_(other.value_), rank_(other.rank_) {
      other.value_ = nullptr;
    }
    Locked& operator=(Locked&&) = delete;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
      if (value_ == nullptr) return;
      lock_.unlock();
#ifdef QX_LOCK_ORDER_CHECK
      lock_order::after_release(rank_);
#endif
    }

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, T& value, LockRank rank) : value_(&value), rank_(rank) {
#ifdef QX_LOCK_ORDER_CHECK
      lock_order::before_take(rank);
#endif
      lock_ = std::unique_lock<std::mutex>(mu);
    }

    std::unique_lock<std::mutex> lock_;
    T* value_;
    LockRank rank_;
  };

  explicit Guarded(LockRank rank, T value = T{}) : value_(std::move(value)), rank_(rank) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free. With QX_LOCK_ORDER_CHECK, aborts when the
  // calling thread already holds a lock that this one may not nest under.
  Locked lock() { return Locked(mu_, value_, rank_); }

 private:
  std::mutex mu_;
  T value_;
  const LockRank rank_;
};

}  // namespace qx
