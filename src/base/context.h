// Cancellation contexts. A context is done once it is cancelled (the first
// cancellation wins and fixes the cause) or once its deadline has passed.
// Children end with their parent and take the parent's cause. Every
// operation here is safe to call from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace qv {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root: never done.
  static Context Background();

  // A child that is cancelled by Cancel() or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends by itself at `deadline`, with `cause` as the cause.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline, Error cause);
  static Context WithTimeout(const Context& parent, Clock::duration limit, Error cause);

  // Cancels this context and its children. A null cause becomes "context canceled".
  // Later calls change nothing.
  void Cancel(Error cause = Error()) const;

  // Whether the context has ended, without waiting.
  bool Done() const;
  // The cause once done; success while running.
  Error Cause() const;
  // Blocks until the context ends or `limit` has passed; returns Done().
  bool Wait(Clock::duration limit) const;
  // Blocks until the context ends.
  void Wait() const;
  // The deadline in force (its own or an ancestor's); time_point::max() when none.
  Clock::time_point Deadline() const;

 private:
  struct State;
  static void CancelState(const std::shared_ptr<State>& s, const Error& cause);
  static bool CheckDeadline(const std::shared_ptr<State>& s);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qv
