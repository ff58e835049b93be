// The threads that serve the connections after the first (net/stream/Crew.h).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "net/stream/Crew.h"

namespace {

using pipetool::Crew;

// Starts thousands of rounds of varying size on one Crew and counts the runs of each job, then
// checks that a signal ends Wait(true) while a job is still running. Start hands out the jobs from
// 1 up and leaves job 0 to the caller; each Start is paired with a Wait that returns true before
// the counters or flags are judged.
TEST(NetCrewTest, EveryRoundRunsEachJobOnceAndWaitSeesTheLast) {
  constexpr std::size_t kWorkers = 5;
  Crew crew(kWorkers);
  const testsupport::Watchdog watchdog("crew rounds", std::chrono::seconds(60));
  std::vector<std::atomic<unsigned>> runs(kWorkers + 1);
  for (unsigned round = 0; round < 3000; ++round) {
    // Goes through 1 to 6: round 0 starts no worker's job, round 2 starts jobs 1 and 2, and round
    // 5 keeps all five workers busy.
    const std::size_t count = 1 + round % (kWorkers + 1);
    for (auto& r : runs) {
      r = 0;
    }
    crew.Start(count, [&](std::size_t k) { ++runs[k]; });
    ASSERT_TRUE(crew.Wait(false));
    for (std::size_t k = 1; k <= kWorkers; ++k) {
      ASSERT_EQ(runs[k].load(), k < count ? 1U : 0U) << "round " << round << " job " << k;
    }
    EXPECT_EQ(runs[0].load(), 0U);  // the caller's own job
  }
}

void Ignore(int) {}

TEST(NetCrewTest, SignalEndsAnInterruptibleWaitAndJobsRunSignalsBlocked) {
  struct sigaction action {};
  action.sa_handler = Ignore;  // no SA_RESTART: poll(2) returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  {
    Crew crew(1);
    const testsupport::Watchdog watchdog("crew interrupt", std::chrono::seconds(60));
    std::atomic<bool> release{false};
    std::atomic<bool> blocked{false};
    crew.Start(2, [&](std::size_t) {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      blocked = sigismember(&mask, SIGUSR1) == 1;
      // Keeps the job unfinished, so that only the signal can end the first wait.
      while (!release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const pthread_t waiter = pthread_self();
    std::atomic<bool> returned{false};
    std::thread kicker([&] {  // again and again: one might come before the wait sleeps
      while (!returned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(waiter, SIGUSR1);
      }
    });
    EXPECT_FALSE(crew.Wait(true));
    returned = true;
    // The kicker is joined before the job is released, so no more signals arrive during the second
    // wait.
    kicker.join();
    release = true;
    EXPECT_TRUE(crew.Wait(false));
    EXPECT_TRUE(blocked);
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
