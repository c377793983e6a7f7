// A value behind a mutex that breaks for good when a holder leaves by an
// exception, so that no one works on a value a failed change left half done.
//
//   Guarded<Record> record("record store mutex poisoned");
//   auto lock = record.lock();
//   if (!lock) return std::unexpected(lock.error());  // broken earlier
//   (*lock)->field = 1;
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace velto {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : held_(std::move(other.held_)),
          owner_(std::exchange(other.owner_, nullptr)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->broken_.store(true, std::memory_order_relaxed);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : held_(owner.mutex_), owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

    std::unique_lock<std::mutex> held_;  // released after the destructor's body ran
    Guarded* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(std::string poisoned_message, Args&&... args)
      : message_(std::move(poisoned_message)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; fails with the poisoned message once a holder has
  // left by an exception.
  Result<Lock> lock() {
    Lock held(*this);
    if (broken_.load(std::memory_order_relaxed)) {
      return fail(message_);
    }
    return held;
  }

  bool broken() const { return broken_.load(std::memory_order_relaxed); }
  const std::string& poisoned_message() const { return message_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_ = false;
  std::string message_;
  T value_;
};

}  // namespace velto
