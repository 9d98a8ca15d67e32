// Cancellation contexts. A context is done once it is cancelled (the first
// cancellation wins and fixes the cause) or once its deadline has passed.
// Children end with their parent and take the parent's cause. A waiter can
// sleep on a descriptor that becomes readable when the context is cancelled
// (deadlines are for the waiter to honour). Every operation here is safe to
// call from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace qv {

using Clock = std::chrono::steady_clock;

// `from` + `d`, held at time_point::max() (no deadline) where the sum would
// not fit; a negative `d` counts as zero. Durations taken from requests can be
// huge: they mean "very long", never "already expired".
Clock::time_point After(std::chrono::milliseconds d, Clock::time_point from = Clock::now());

class Context {
 public:
  // The root: never done.
  static Context Background();

  // A child that is cancelled by Cancel() or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends by itself at `deadline`, with `cause` as the cause.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline, Error cause);
  static Context WithTimeout(const Context& parent, std::chrono::milliseconds limit, Error cause);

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
  // A descriptor that becomes readable once the context is cancelled (by
  // itself or through a parent); never read from it. Made on first use and
  // kept for the context's life. -1 when no descriptor could be made: the
  // caller then waits in short slices.
  int WakeFd() const;

 private:
  struct State;
  static void CancelState(const std::shared_ptr<State>& s, const Error& cause);
  static bool CheckDeadline(const std::shared_ptr<State>& s);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qv
