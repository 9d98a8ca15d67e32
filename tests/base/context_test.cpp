#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/wait.h"
#include "support/support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Context, FirstCancelWinsAndChildrenFollow) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithTimeout(child, 1h, Error::New("own deadline"));
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Cause().ok());

  root.Cancel(Error::New("first"));
  root.Cancel(Error::New("second"));
  EXPECT_EQ(root.Cause().message(), "first");
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(grandchild.Cause().message(), "first");

  // A child of an ended parent starts ended; cancelling a child leaves the parent alone.
  EXPECT_EQ(Context::WithCancel(root).Cause().message(), "first");
  Context other = Context::WithCancel(Context::Background());
  Context leaf = Context::WithCancel(other);
  leaf.Cancel();
  EXPECT_EQ(leaf.Cause().message(), "context canceled");
  EXPECT_FALSE(other.Done());
}

TEST(Context, DeadlineEndsWithItsCause) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms, Error::New("scale process timeout"));
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Wait(1ms));
  EXPECT_TRUE(ctx.Wait(5s));  // returns at the deadline, long before the limit
  EXPECT_EQ(ctx.Cause().message(), "scale process timeout");
  EXPECT_EQ(Context::WithTimeout(Context::Background(), 0ms, Error()).Cause().message(),
            "context deadline exceeded");
}

TEST(Context, ParentDeadlineRulesALaterChildDeadline) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms, Error::New("parent limit"));
  Context child = Context::WithTimeout(parent, 1h, Error::New("child limit"));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_EQ(child.Cause().message(), "parent limit");
  // A cancel before the deadline wins over it.
  Context early = Context::WithTimeout(Context::Background(), 1h, Error::New("limit"));
  early.Cancel(Error::New("cancelled by user interrupt"));
  EXPECT_EQ(early.Cause().message(), "cancelled by user interrupt");
}

TEST(Context, CancelFromOtherThreadsWakesWaiters) {
  Context root = Context::WithCancel(Context::Background());
  std::vector<Context> kids;
  for (int i = 0; i < 8; ++i) kids.push_back(Context::WithCancel(root));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (auto& k : kids) {
    waiters.emplace_back([&woken, k] {
      if (k.Wait(10s)) ++woken;
    });
  }
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) {
    static const char* const kCauses[] = {"c0", "c1", "c2", "c3"};
    cancellers.emplace_back([root, i] { root.Cancel(Error::New(kCauses[i])); });
  }
  for (auto& t : cancellers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
  const std::string cause = root.Cause().message();
  for (auto& k : kids) EXPECT_EQ(k.Cause().message(), cause);
}

// Whether `fd` is readable right now.
bool Readable(int fd) {
  auto r = WaitFd(fd, Want::kRead, Clock::now(), Context::Background());
  return r.ok() && r.value;
}

TEST(Context, WakeDescriptorBecomesReadableOnCancel) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithTimeout(root, 1h, Error::New("limit"));
  const int fd = child.WakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child.WakeFd(), fd);  // one per context
  EXPECT_FALSE(Readable(fd));
  root.Cancel();  // through the parent
  EXPECT_TRUE(Readable(fd));
  // Made after the end: readable at once.
  Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  EXPECT_TRUE(Readable(ended.WakeFd()));
}

TEST(Context, HugeDurationsMeanVeryLong) {
  const auto now = Clock::now();
  EXPECT_EQ(After(std::chrono::milliseconds(LLONG_MAX), now), Clock::time_point::max());
  EXPECT_EQ(After(std::chrono::milliseconds(10000000000000LL), now), Clock::time_point::max());
  EXPECT_EQ(After(std::chrono::milliseconds(LLONG_MIN), now), now);
  EXPECT_EQ(After(-1ms, now), now);
  EXPECT_EQ(After(5ms, now), now + 5ms);
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(LLONG_MAX),
                                     Error::New("limit"));
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Deadline(), Clock::time_point::max());
}

// The device side of a pseudo-terminal is a character device, as a serial port is.
struct Pty {
  Pty() : device(::open(line.path.c_str(), O_RDWR | O_NOCTTY)), master(line.master) {
    EXPECT_GE(device, 0);
  }
  ~Pty() { ::close(device); }
  test::PseudoTerminal line;
  int device, master;
};

TEST(WaitFd, TerminalsDeadlinesAndCancellation) {
  Pty pty;
  const Context bg = Context::Background();
  // Nothing to read: the deadline ends the wait.
  auto r = WaitFd(pty.device, Want::kRead, Clock::now() + 30ms, bg);
  EXPECT_TRUE(r.ok() && !r.value) << r.error.message();
  ASSERT_EQ(::write(pty.master, "x\n", 2), 2);
  r = WaitFd(pty.device, Want::kRead, Clock::now() + 5s, bg);
  EXPECT_TRUE(r.ok() && r.value) << r.error.message();
  r = WaitFd(pty.device, Want::kWrite, Clock::now() + 5s, bg);
  EXPECT_TRUE(r.ok() && r.value) << r.error.message();

  // A cancel from another thread ends a wait that has no deadline.
  int quiet[2];
  ASSERT_EQ(::pipe(quiet), 0);
  Context ctx = Context::WithCancel(bg);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  r = WaitFd(quiet[0], Want::kRead, Clock::time_point::max(), ctx);
  canceller.join();
  EXPECT_TRUE(r.ok() && !r.value);
  // So does the context's own deadline.
  Context timed = Context::WithTimeout(bg, 30ms, Error::New("limit"));
  r = WaitFd(quiet[0], Want::kRead, Clock::time_point::max(), timed);
  EXPECT_TRUE(r.ok() && !r.value);
  EXPECT_EQ(timed.Cause().message(), "limit");
  ::close(quiet[0]);
  ::close(quiet[1]);
  EXPECT_FALSE(WaitFd(-1, Want::kRead, Clock::now(), bg).ok());
}

}  // namespace
}  // namespace qv
