#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
    cancellers.emplace_back([root, i] { root.Cancel(Error::New("c" + std::to_string(i))); });
  }
  for (auto& t : cancellers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
  const std::string cause = root.Cause().message();
  for (auto& k : kids) EXPECT_EQ(k.Cause().message(), cause);
}

}  // namespace
}  // namespace qv
