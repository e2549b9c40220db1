#include "main/stop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kv {
namespace {

TEST(StopControl, ACancelOverridesAPauseAndAPauseNeverACancel) {
  StopControl paused_first;
  EXPECT_TRUE(paused_first.request(StopReason::pause));
  EXPECT_TRUE(paused_first.request(StopReason::cancel));
  EXPECT_EQ(paused_first.reason(), StopReason::cancel);
  StopControl cancelled_first;
  EXPECT_TRUE(cancelled_first.request(StopReason::cancel));
  EXPECT_TRUE(cancelled_first.request(StopReason::pause));
  EXPECT_EQ(cancelled_first.finish(), StopReason::cancel);
  EXPECT_TRUE(cancelled_first.token().stop_requested());
}

// A request either reaches the work before it finishes, and the work sees it, or is
// told that it reached nothing: never taken and then lost, whichever thread wins.
TEST(StopControl, ARequestRacingTheEndIsSeenByTheWorkOrRefused) {
  for (int round = 0; round < 2000; ++round) {
    StopControl stop;
    bool accepted = false;
    std::jthread player([&] { accepted = stop.request(StopReason::cancel); });
    StopReason seen_by_work = stop.finish();
    player.join();
    EXPECT_EQ(accepted, seen_by_work == StopReason::cancel) << round;
  }
  StopControl finished;
  EXPECT_EQ(finished.finish(), StopReason::none);
  EXPECT_FALSE(finished.request(StopReason::pause));
  EXPECT_FALSE(finished.request(StopReason::cancel));
  EXPECT_EQ(finished.reason(), StopReason::none);
}

}  // namespace
}  // namespace kv
