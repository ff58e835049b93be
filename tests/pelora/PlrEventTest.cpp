#include <gtest/gtest.h>
#include <pelora/PlrEvent.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using testsupport::Watchdog;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bound for "should have happened by now" on a loaded two-core machine.
constexpr auto kPatience = std::chrono::seconds(10);
// Long enough for a thread that is going to return wrongly to have done so.
constexpr auto kSettle = milliseconds(200);
// A thread still blocked after this is stuck for good: the watchdog aborts the program.
constexpr auto kStall = std::chrono::seconds(60);

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(PlrEvent, StartsInTheRequestedState) {
  CPlrEvent byDefault;
  EXPECT_FALSE(byDefault.isSet());

  CPlrEvent set(true, true);
  EXPECT_TRUE(set.isSet());
  CPlrEvent clear(true, false);
  EXPECT_TRUE(clear.isNotSet());
}

// isSet() consumes an auto-reset event's signal and leaves a manual-reset event alone; isNotSet()
// is its exact negation, consumption included.
TEST(PlrEvent, PollingConsumesOnlyAnAutoResetSignal) {
  struct Case {
    bool manualReset;
    bool secondPoll;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
    CPlrEvent event(c.manualReset, false);
    EXPECT_FALSE(event.isSet());
    event.set();
    EXPECT_TRUE(event.isSet());
    EXPECT_EQ(event.isSet(), c.secondPoll);

    event.set();
    EXPECT_FALSE(event.isNotSet());
    EXPECT_EQ(event.isNotSet(), !c.secondPoll);

    event.reset();
    EXPECT_TRUE(event.isNotSet());
  }
}

TEST(PlrEvent, SettingASetEventCountsOnce) {
  CPlrEvent event(false, false);
  event.setEvent();
  event.setEvent();
  EXPECT_TRUE(event.timedWaitForEvent(0));
  EXPECT_FALSE(event.timedWaitForEvent(50));
}

TEST(PlrEvent, ManualResetReleasesEveryWaiterAndStaysSet) {
  const Watchdog watchdog("the manual-reset waiters", kStall);
  CPlrEvent event(true, false);
  constexpr int kWaiters = 4;
  std::vector<std::future<bool>> waiters;
  waiters.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return event.waitForEvent(); }));
  }
  std::this_thread::sleep_for(kSettle);
  for (auto& w : waiters) {
    EXPECT_EQ(w.wait_for(milliseconds(0)), std::future_status::timeout) << "returned before set";
  }

  event.set();
  bool allReturned = true;
  for (auto& w : waiters) {
    allReturned = allReturned && w.wait_for(kPatience) == std::future_status::ready;
  }
  // A stuck waiter cannot be joined: after the failure the watchdog ends the program.
  ASSERT_TRUE(allReturned) << "a waiter slept through a manual-reset set()";
  for (auto& w : waiters) {
    EXPECT_TRUE(w.get());
  }
  EXPECT_TRUE(event.timedWaitForEvent(0));
  EXPECT_TRUE(event.waitForEvent());
  event.reset();
  EXPECT_FALSE(event.timedWaitForEvent(0));
}

TEST(PlrEvent, AutoResetWakesExactlyOneWaiterPerSet) {
  const Watchdog watchdog("the auto-reset waiters", kStall);
  CPlrEvent event(false, false);
  std::atomic<int> released{0};
  std::atomic<int> timedOut{0};
  auto waiter = [&] {
    // Bounded, so that a lost wake-up fails the test instead of hanging it.
    if (event.timedWaitForEvent(static_cast<int>(kPatience.count() * 1000))) {
      ++released;
    } else {
      ++timedOut;
    }
  };
  std::thread first(waiter);
  std::thread second(waiter);
  std::this_thread::sleep_for(kSettle);

  event.set();
  const auto start = Clock::now();
  while (released == 0 && Clock::now() - start < kPatience) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(released, 1);

  event.set();
  first.join();
  second.join();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(timedOut, 0);
  EXPECT_FALSE(event.isSet()) << "the second waiter should have consumed the signal";
}

TEST(PlrEvent, AutoResetSetWithNoWaiterIsKeptForTheNextWait) {
  const Watchdog watchdog("the wait after a set", kStall);
  CPlrEvent event;
  event.set();
  auto result = std::async(std::launch::async, [&] { return event.wait(); });
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(event.isSet());
}

TEST(PlrEvent, TimedWaitOnAClearEventTimesOut) {
  struct Case {
    int timeout;
    long long atLeast;
  };
  // 1500 ms always carries the microsecond sum into the seconds; -1 and INT_MIN act as 0.
  for (const Case c :
       {Case{0, 0}, Case{-1, 0}, Case{INT_MIN, 0}, Case{200, 195}, Case{1500, 1490}}) {
    SCOPED_TRACE(c.timeout);
    CPlrEvent event(false, false);
    const auto start = Clock::now();
    EXPECT_FALSE(event.wait(c.timeout));
    const long long elapsed = MillisSince(start);
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, c.atLeast + 5000);
  }
}

TEST(PlrEvent, TimedWaitReturnsWhenSetMeanwhile) {
  const Watchdog watchdog("the timed wait", kStall);
  // INT_MAX milliseconds overflows 32-bit microsecond arithmetic; it must act as a long wait.
  for (const int timeout : {10000, INT_MAX}) {
    SCOPED_TRACE(timeout);
    CPlrEvent event(false, false);
    const auto start = Clock::now();
    auto result = std::async(std::launch::async, [&] { return event.timedWaitForEvent(timeout); });
    std::this_thread::sleep_for(milliseconds(50));
    event.set();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready)
        << "the timed wait slept through set()";
    EXPECT_TRUE(result.get());
    EXPECT_GE(MillisSince(start), 45);
    EXPECT_FALSE(event.isSet());
  }
}

TEST(PlrEvent, ResetBeforeTheWaiterRunsSendsItBackToSleep) {
  CPlrEvent event(true, false);
  event.set();
  event.reset();
  EXPECT_FALSE(event.wait(100));
}

TEST(PlrEvent, InertOverloadsReturnAtOnce) {
  CPlrEvent event(false, false);
  EXPECT_EQ(event.getEventHandle(), 0);
  const auto start = Clock::now();
  EXPECT_FALSE(event.waitForEvent(7U));
  EXPECT_FALSE(event.waitForEvent(7U, 1000));
  EXPECT_LT(MillisSince(start), 500);
  event.set();
  EXPECT_FALSE(event.waitForEvent(7U));
  EXPECT_TRUE(event.isSet()) << "the inert overloads must not consume the signal";
}

}  // namespace
