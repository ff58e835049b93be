// The rate limiter, on a clock of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/Rate.h"

namespace {

using std::chrono::milliseconds;

TEST(PipeRate, HoldsTheRateOverAnyStretchAndComesInSmallSteps) {
  using Clock = pipetool::RateLimiter::Clock;
  const Clock::time_point start{};
  pipetool::RateLimiter limiter(1000, start);  // 1000 bytes a second, steps of 50
  EXPECT_EQ(limiter.Allowance(start, 100), 0U);
  EXPECT_EQ(limiter.Delay(start, 100), milliseconds(50));
  std::uint64_t sent = 0;
  Clock::time_point now = start;
  std::uint64_t largest = 0;
  while (now < start + std::chrono::seconds(10)) {
    const std::uint64_t allowed = limiter.Allowance(now, 400);
    if (allowed == 0) {
      now += limiter.Delay(now, 400);
      continue;
    }
    largest = std::max(largest, allowed);
    limiter.Spend(allowed);
    sent += allowed;
  }
  EXPECT_NEAR(static_cast<double>(sent), 10000, 100);
  EXPECT_LE(largest, 50U + 1);
  // An idle stretch saves up no more than one step.
  EXPECT_LE(limiter.Allowance(now + std::chrono::seconds(5), 400), 50U);
  // Whole transfers: all of it or nothing.
  pipetool::RateLimiter whole(1000, start);
  EXPECT_EQ(whole.Allowance(start + milliseconds(100), 200, true), 0U);
  EXPECT_EQ(whole.Allowance(start + milliseconds(200), 200, true), 200U);
}

}  // namespace
