// A value behind its own mutex that becomes poisoned when an exception escapes
// while the lock is held. Callers of a poisoned value skip their change or read
// a default, as each owner decides; the poison lasts for the rest of the run.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quelp {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the lock; poisons the value when destroyed during stack unwinding.
  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept = default;
    ~Lock() {
      if (g_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
    }
    // False when the value was poisoned before this lock was taken.
    explicit operator bool() const { return !g_->poisoned_.load(); }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }
    std::unique_lock<std::mutex>& raw() { return lock_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Lock lock() { return Lock(*this); }

  // Runs `f(T&)` under the lock. Returns nothing when the value is poisoned; an
  // exception thrown by `f` poisons the value and propagates.
  template <class F>
  auto with(F&& f) -> std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, bool,
                                         std::optional<std::invoke_result_t<F, T&>>> {
    Lock l(*this);
    if (!l) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(*l);
      return true;
    } else {
      return std::forward<F>(f)(*l);
    }
  }

  bool poisoned() const { return poisoned_.load(); }
  // Only for tests that check the poisoned paths.
  void poison_for_test() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace quelp
