/*
 * Pins how contexts form a tree: cancelling one reaches its descendants and leaves its ancestors
 * and siblings alone, a callback lives only as long as the registration onCancel returned, and a
 * child's deadline can tighten its parent's but not extend it.
 */
#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace talvane {
namespace {

TEST(Context, CancellingAParentCancelsItsChildrenButNotTheOtherWay) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  Context grandchild = child.withCancel();
  Context sibling = root.withCancel();

  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.cancelled());
}

TEST(Context, OnCancelRunsOnceAndAtOnceWhenAlreadyCancelled) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls{0};
  // The registration must be held in a variable, since destroying it withdraws the callback. The
  // second cancel below then has to find the callback already used up.
  auto registration = ctx.onCancel([&] { ++calls; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);

  int late = 0;
  auto lateRegistration = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DroppedRegistrationDoesNotFire) {
  Context ctx = Context::background().withCancel();
  int calls = 0;
  { auto registration = ctx.onCancel([&] { ++calls; }); }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  Context parent = Context::background().withTimeout(std::chrono::hours(1));
  Context shorter = parent.withTimeout(std::chrono::milliseconds(1));
  Context longer = parent.withTimeout(std::chrono::hours(5));
  // Five hours asked under a one-hour parent are cut to the parent's deadline, so this may be
  // equal.
  EXPECT_LE(*longer.deadline(), *parent.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(shorter.expired());
  EXPECT_FALSE(parent.expired());
  EXPECT_EQ(*shorter.remaining(), Context::Clock::duration::zero());
  EXPECT_FALSE(Context::background().remaining().has_value());
}

TEST(Context, ChildOutlivingItsParentHandleStillWorks) {
  // The middle context is a temporary that ends with this statement, so the child must keep
  // working without its parent's handle.
  Context child = Context::background().withCancel().withCancel();
  EXPECT_FALSE(child.cancelled());
  child.cancel();
  EXPECT_TRUE(child.cancelled());
}

}  // namespace
}  // namespace talvane
