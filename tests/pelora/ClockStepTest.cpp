// Steps the wall clock under a timed wait. This program defines clock_gettime, gettimeofday and
// time, so the library's clock reads bind to these first: they add an offset to every wall-clock
// reading and pass CLOCK_MONOTONIC through untouched, as when NTP or `date -s` steps the system
// clock. A wait that took its deadline from the wall clock would end at once after a step back
// and last an hour after a step forward; one on the monotonic clock does neither.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pelora/BufferManager.h>
#include <pelora/PlrEvent.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <thread>

#include "TestSupport.h"

namespace {

using testsupport::Watchdog;

std::atomic<long long> wallOffset{0};  // seconds added to every wall-clock reading
thread_local long long clockReads = 0;

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool IsWallClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now) noexcept {
  using Fn = int (*)(clockid_t, timespec*);
  static const Fn next = Next<Fn>("clock_gettime");
  ++clockReads;
  const int result = next(clock, now);
  if (result == 0 && IsWallClock(clock)) {
    now->tv_sec += static_cast<time_t>(wallOffset.load());
  }
  return result;
}

int gettimeofday(timeval* now, void* zone) noexcept {
  using Fn = int (*)(timeval*, void*);
  static const Fn next = Next<Fn>("gettimeofday");
  ++clockReads;
  const int result = next(now, zone);
  if (result == 0) {
    now->tv_sec += static_cast<time_t>(wallOffset.load());
  }
  return result;
}

time_t time(time_t* out) noexcept {
  using Fn = time_t (*)(time_t*);
  static const Fn next = Next<Fn>("time");
  ++clockReads;
  const time_t now = next(nullptr) + static_cast<time_t>(wallOffset.load());
  if (out != nullptr) {
    *out = now;
  }
  return now;
}

}  // extern "C"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, passed through
using std::chrono::milliseconds;

constexpr long long kHour = 3600;

struct Case {
  long long step;   // seconds
  bool duringWait;  // false: before the wait starts
  int timeout;      // of the wait, in milliseconds
  int setAfter;     // milliseconds after the start; 0: never set
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.step > 0 ? "+" : "") << c.step << " s " << (c.duringWait ? "during" : "before")
      << " a wait(" << c.timeout << ")" << (c.setAfter > 0 ? " that is set" : "");
}

class ClockStep : public testing::TestWithParam<Case> {
 protected:
  void TearDown() override { wallOffset = 0; }

  // Runs `wait(timeout)` while the wall clock steps as the case says, and `wake()` from another
  // thread at `setAfter`, then checks that the wait kept to the monotonic clock.
  void Check(const std::function<bool(int)>& wait, const std::function<void()>& wake) {
    const Case c = GetParam();
    const Watchdog watchdog("the clock-step wait", std::chrono::seconds(60));
    if (!c.duringWait) {
      wallOffset = c.step;
    }
    const auto start = Clock::now();
    struct Outcome {
      bool result;
      long long reads;
    };
    auto waited = std::async(std::launch::async, [&] {
      clockReads = 0;
      const bool result = wait(c.timeout);
      return Outcome{result, clockReads};
    });
    std::thread actor([&] {
      if (c.duringWait) {
        std::this_thread::sleep_for(milliseconds(100));
        wallOffset = c.step;
      }
      if (c.setAfter > 0) {
        std::this_thread::sleep_until(start + milliseconds(c.setAfter));
        wake();
      }
    });
    const bool finished = waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    actor.join();
    // The waiting thread cannot be joined if this fails: the watchdog then ends the program.
    ASSERT_TRUE(finished) << "the wait was still running after 20 s: its deadline follows the "
                             "wall clock";
    const Outcome outcome = waited.get();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();

    EXPECT_GT(outcome.reads, 0) << "the library's clock reads do not reach this program's";
    const int expected = c.setAfter > 0 ? c.setAfter : c.timeout;
    EXPECT_EQ(outcome.result, c.setAfter > 0);
    EXPECT_GE(elapsed, expected - 5) << "the wait ended early";
    EXPECT_LT(elapsed, expected + 5000);
  }
};

TEST_P(ClockStep, ATimedEventWaitKeepsToItsTimeout) {
  CPlrEvent event(false, false);
  Check([&](int timeout) { return event.wait(timeout); }, [&] { event.set(); });
}

TEST_P(ClockStep, AWaitForRoomKeepsToItsTimeout) {
  CBufferManager bm(4, 16);
  const unsigned char full[12] = {};
  ASSERT_EQ(bm.PutData(full, sizeof full, nullptr), 12);
  unsigned char* chunk = nullptr;
  ASSERT_EQ(bm.GetData(&chunk, 4), 4);
  Check([&](int timeout) { return bm.WaitForSpace(4, timeout); }, [&] { bm.ReleaseData(); });
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStep,
                         testing::Values(Case{kHour, false, 300, 0}, Case{-kHour, false, 300, 0},
                                         Case{kHour, true, 300, 0}, Case{-kHour, true, 300, 0},
                                         Case{-kHour, false, 10000, 300},
                                         Case{kHour, true, 10000, 300}),
                         [](const testing::TestParamInfo<Case>& info) {
                           const Case& c = info.param;
                           return std::string(c.step > 0 ? "Forward" : "Back") +
                                  (c.duringWait ? "During" : "Before") +
                                  (c.setAfter > 0 ? "ThenSet" : "");
                         });

}  // namespace
