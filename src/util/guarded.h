// Guarded<T>: a value and the one mutex that guards it, so the lock always sits beside its data.
#pragma once

#include <mutex>
#include <utility>

namespace vpn {

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(T&) with the lock held; keep fn short (no I/O, no logging, no other module's locks).
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  // A held lock and the value, for callers that must keep the lock across several statements.
  class Locked {
   public:
    Locked(Mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<Mutex> lock_;
    T& value_;
  };
  Locked lock() { return Locked(mutex_, value_); }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace vpn
