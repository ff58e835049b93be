#include <gtest/gtest.h>
#include <pelora/CriticalSection.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "TestSupport.h"

namespace {

using testsupport::Watchdog;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough for a thread that should get through to do so on a loaded machine.
constexpr seconds kFinishes{10};
// Long enough for a thread that should be blocked to have got through if it could.
constexpr milliseconds kStaysBlocked{100};

static_assert(std::has_virtual_destructor_v<CriticalSection>);
static_assert(!std::is_copy_constructible_v<CriticalSection>);
static_assert(!std::is_copy_assignable_v<CriticalSection>);

// The parameter is how many times each thread takes the lock before it lets go.
class CriticalSectionDepth : public ::testing::TestWithParam<int> {};

TEST_P(CriticalSectionDepth, OtherThreadEntersOnlyAfterHoldersLastUnlock) {
  const Watchdog watchdog("the recursion test", seconds(60));
  const int depth = GetParam();
  CriticalSection section;
  for (int i = 0; i < depth; ++i) {
    section.lock();
  }

  std::promise<void> entered;
  std::future<void> entered_future = entered.get_future();
  std::thread other([&] {
    for (int i = 0; i < depth; ++i) {
      section.lock();
    }
    entered.set_value();
    for (int i = 0; i < depth; ++i) {
      section.unlock();
    }
  });

  for (int held = depth; held > 0; --held) {
    EXPECT_EQ(entered_future.wait_for(kStaysBlocked), std::future_status::timeout)
        << "the other thread got in while this one held the lock " << held << " time(s)";
    section.unlock();
  }
  EXPECT_EQ(entered_future.wait_for(kFinishes), std::future_status::ready)
      << "the other thread did not get in after the last unlock";
  other.join();

  // The other thread's unlocks must have freed the lock as well.
  section.lock();
  section.unlock();
}

INSTANTIATE_TEST_SUITE_P(Depths, CriticalSectionDepth, ::testing::Values(1, 2, 3));

}  // namespace
