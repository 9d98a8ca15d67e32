/*
 * Cancellation contexts form a tree of shared State records, each guarded by its own mutex.
 * Cancelling marks a State done, fixes its cause, pokes its wake pipe and wakes condition-variable
 * waiters, then cancels the live children after the lock is released. Deadlines run no timer:
 * Done, Cause and Wait notice a passed deadline when called and turn it into a cancellation
 * through CheckDeadline. A parent holds only weak references to its children, and expired ones are
 * pruned whenever a child is added.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/io.h"

namespace qv {

Clock::time_point After(std::chrono::milliseconds d, Clock::time_point from) {
  using std::chrono::milliseconds;
  if (d.count() <= 0) return from;
  // Whole milliseconds left before the clock's end, rounded down.
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - from);
  if (d >= room) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(d);
}

struct Context::State {
  // The pipe lives as long as the State, so the descriptor WakeFd hands out stays open while any
  // copy of the Context exists.
  ~State() {
    io::CloseFd(wake_read);
    io::CloseFd(wake_write);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error cause;
  Clock::time_point deadline = Clock::time_point::max();
  Error deadline_cause;
  std::vector<std::weak_ptr<State>> children;
  int wake_read = -1;  // the wake pipe, made on first use
  int wake_write = -1;
};

void Context::CancelState(const std::shared_ptr<State>& s, const Error& cause) {
  std::vector<std::weak_ptr<State>> children;
  Error taken;
  {
    std::lock_guard lock(s->mu);
    // An early return keeps the first cause; later cancellations change nothing.
    if (s->done) return;
    s->done = true;
    s->cause = cause.ok() ? Error::New("context canceled") : cause;
    taken = s->cause;
    // Children are taken out so that they are cancelled without this lock held, and only one lock
    // is held at a time.
    children.swap(s->children);
    // The poke is made under the lock, so a WakeFd racing with it either sees the pipe poked here
    // or sees done and pokes it itself.
    if (s->wake_write >= 0) io::Poke(s->wake_write);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    // Children already destroyed are skipped, and each live one ends with the same cause as its
    // parent.
    if (auto c = w.lock()) CancelState(c, taken);
  }
}

// Ends the context when its deadline has passed. Returns whether it is done.
bool Context::CheckDeadline(const std::shared_ptr<State>& s) {
  Error cause;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return true;
    if (Clock::now() < s->deadline) return false;
    // The cause is chosen under the lock, but CancelState takes the same mutex, so it is called
    // after release; if another cancellation gets in between, its cause wins.
    cause = s->deadline_cause.ok() ? Error::New("context deadline exceeded") : s->deadline_cause;
  }
  CancelState(s, cause);
  return true;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max(), Error());
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline, Error cause) {
  auto child = std::make_shared<State>();
  child->deadline = deadline;
  child->deadline_cause = std::move(cause);
  Error parent_cause;
  {
    std::lock_guard lock(parent.s_->mu);
    // The earlier deadline wins: with a parent at 5 s and a child asking for 10 s, the child takes
    // 5 s and the parent's cause, and a tie also goes to the parent.
    if (parent.s_->deadline <= child->deadline) {
      // The parent ends first: its deadline and cause rule.
      child->deadline = parent.s_->deadline;
      child->deadline_cause = parent.s_->deadline_cause;
    }
    // A parent whose deadline has passed but has not been checked is not yet done; the child still
    // ends on time through the deadline it inherited.
    if (parent.s_->done) {
      parent_cause = parent.s_->cause;
    } else {
      auto& list = parent.s_->children;
      std::erase_if(list, [](const std::weak_ptr<State>& w) { return w.expired(); });
      list.push_back(child);
    }
  }
  // The child is cancelled outside the parent's lock, with the parent's cause.
  if (!parent_cause.ok()) CancelState(child, parent_cause);
  return Context(child);
}

Context Context::WithTimeout(const Context& parent, std::chrono::milliseconds limit, Error cause) {
  return WithDeadline(parent, After(limit), std::move(cause));
}

void Context::Cancel(Error cause) const { CancelState(s_, cause); }

bool Context::Done() const { return CheckDeadline(s_); }

Error Context::Cause() const {
  CheckDeadline(s_);
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

bool Context::Wait(Clock::duration limit) const {
  const auto now = Clock::now();
  // A limit too large to add saturates to time_point::max().
  const auto until = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  {
    std::unique_lock lock(s_->mu);
    // Waking at the deadline lets CheckDeadline below end the context on time, since nothing
    // notifies the condition variable when a deadline passes.
    const auto stop = std::min(until, s_->deadline);
    if (stop == Clock::time_point::max()) {
      s_->cv.wait(lock, [&] { return s_->done; });
    } else {
      s_->cv.wait_until(lock, stop, [&] { return s_->done; });
    }
  }
  return CheckDeadline(s_);
}

void Context::Wait() const {
  while (!Wait(Clock::duration::max())) {
  }
}

Clock::time_point Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

int Context::WakeFd() const {
  std::lock_guard lock(s_->mu);
  if (s_->wake_read < 0) {
    if (io::MakeWakePipe(s_->wake_read, s_->wake_write)) return -1;
    // A context cancelled before its pipe existed is poked now, so the new descriptor is readable
    // at once.
    if (s_->done) io::Poke(s_->wake_write);
  }
  return s_->wake_read;
}

}  // namespace qv
