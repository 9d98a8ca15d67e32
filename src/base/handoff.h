// A hand-over queue without storage: a sender waits until a receiver has
// taken its value. Closing it wakes everyone; a receiver then gets nothing.
// Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace qv {

template <class T>
class Handoff {
 public:
  // Hands `value` over and waits until a receiver has taken it. False, with
  // the value not taken, when the queue is closed or `ctx` ends first.
  bool Put(T value, const Context& ctx) {
    std::unique_lock lock(mu_);
    // One sender at a time owns the slot.
    while (slot_ && !closed_ && !ctx.Done()) WaitSlice(lock);
    if (closed_ || ctx.Done()) return false;
    slot_ = std::move(value);
    const auto ticket = ++put_;
    cv_.notify_all();
    while (taken_ < ticket && !closed_ && !ctx.Done()) WaitSlice(lock);
    if (taken_ >= ticket) return true;
    slot_.reset();  // withdrawn: nobody took it
    cv_.notify_all();
    return false;
  }

  // Waits for the next value; nothing once the queue is closed.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Senders also watch their context, which has no way to notify this
  // condition variable: they look again at least this often.
  void WaitSlice(std::unique_lock<std::mutex>& lock) {
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  unsigned long long put_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace qv
