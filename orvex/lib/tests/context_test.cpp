/*
 * Tests Context values: deadlines that can only move earlier, and cancellation that flows from a
 * parent to every context derived from it. It also covers OnCancel registrations, which last only
 * as long as their returned handle, and outgoing metadata carried along. Deriving returns a new
 * value, so the context it came from stays unchanged.
 */
#include "orvex/lib/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using orvex::Context;

TEST(Context, DeadlinesNarrowOnly) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Done(), Context::DoneReason::None);
  const auto t = Context::Clock::now() + std::chrono::hours(1);
  const Context a = bg.WithDeadline(t);
  EXPECT_EQ(*a.Deadline(), t);
  // Asking for a later deadline keeps the earlier one.
  EXPECT_EQ(*a.WithDeadline(t + std::chrono::hours(1)).Deadline(), t);
  EXPECT_FALSE(bg.Deadline());
  // A deadline already in the past makes Done report DeadlineExceeded at once, without any cancel
  // call.
  const Context past = bg.WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past.Done(), Context::DoneReason::DeadlineExceeded);
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = Context::Background().WithCancel();
  // The child passes through a timeout context and its own cancel scope, yet the parent's cancel
  // still reaches it.
  auto [child, cancel_child] = parent.WithTimeout(std::chrono::hours(1)).WithCancel();
  int parent_calls = 0, child_calls = 0, dropped_calls = 0;
  auto r1 = parent.OnCancel([&] { ++parent_calls; });
  auto r2 = child.OnCancel([&] { ++child_calls; });
  {
    auto r3 = child.OnCancel([&] { ++dropped_calls; });
  }  // unregistered: never runs
  cancel();
  // A second cancel does nothing more, so each callback count stays at one.
  cancel();
  EXPECT_EQ(parent_calls, 1);
  EXPECT_EQ(child_calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  EXPECT_EQ(child.Done(), Context::DoneReason::Canceled);
  // Registering on a cancelled context runs at once.
  int late = 0;
  auto r4 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // Cancelling a child leaves the parent running.
  auto [p2, c2] = Context::Background().WithCancel();
  auto [ch2, cc2] = p2.WithCancel();
  // Cancellation flows only downwards, from parent to child.
  cc2();
  EXPECT_EQ(ch2.Done(), Context::DoneReason::Canceled);
  EXPECT_EQ(p2.Done(), Context::DoneReason::None);
}

TEST(Context, ValuesAreCarried) {
  // Keys are stored lower-cased, and a second value for the same key is appended rather than
  // replacing the first.
  const Context c = Context::Background().WithOutgoingMetadata("X-Req", "1").WithOutgoingMetadata("x-req", "2");
  ASSERT_EQ(c.OutgoingMetadata().size(), 2u);
  EXPECT_EQ(c.OutgoingMetadata()[0], (std::pair<std::string, std::string>{"x-req", "1"}));
  EXPECT_EQ(c.OutgoingMetadata()[1].second, "2");
  EXPECT_EQ(c.Span(), nullptr);
}

}  // namespace

namespace {

// Cancellation from one thread while others register and drop callbacks: each callback
// runs at most once, and a dropped registration's callback is not running afterwards.
TEST(Context, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto [child, cancel_child] = ctx.WithCancel();
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread captures its own copy of the child context.
      threads.emplace_back([&, c = child] {
        for (int i = 0; i < 20; ++i) {
          auto alive = std::make_shared<int>(0);
          {
            // alive is shared with the callback, so a callback that ran after its handle was
            // dropped would touch memory the thread writes just below.
            auto reg = c.OnCancel([&ran, alive] { ++*alive, ran.fetch_add(1); });
          }
          *alive = 1;  // after the registration is gone, no callback touches it
        }
      });
    }
    cancel();
    for (auto& th : threads) th.join();
    EXPECT_EQ(child.Done(), Context::DoneReason::Canceled);
    // Four threads times twenty registrations bound the runs at 80.
    EXPECT_LE(ran.load(), 80);
  }
}

}  // namespace
