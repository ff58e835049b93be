// The connections' threads take no signal (net/stream/SignalsBlocked.h).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "net/stream/SignalsBlocked.h"

namespace {

bool Blocked(int signo) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// A thread started while it lives blocks every signal, the tool's own and the rest; the caller
// has its mask back once it ends, and a thread started after that takes signals again.
TEST(NetSignalsBlockedTest, ThreadsStartedMeanwhileTakeNoSignalAndTheMaskComesBack) {
  ASSERT_FALSE(Blocked(SIGINT));
  bool inside[2] = {false, false};
  {
    const pipetool::SignalsBlocked blocked;
    std::thread([&] {
      inside[0] = Blocked(SIGINT) && Blocked(SIGTERM) && Blocked(SIGUSR1);
    }).join();
  }
  EXPECT_TRUE(inside[0]);
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGUSR1));
  std::thread([&] { inside[1] = Blocked(SIGINT) || Blocked(SIGUSR1); }).join();
  EXPECT_FALSE(inside[1]);
}

}  // namespace
