// The signal unit: stop signals and resizes reach the main thread through the self-pipe in
// order, a kick gets a worker out of a blocking call, and workers never take the stop signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/Signals.h"

namespace {

using pipetool::SignalWatch;

class PipeSignals : public ::testing::Test {
 protected:
  // The handlers belong to the process: installed once for every test here.
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(watch().Start(error)) << error;
  }
  static SignalWatch& watch() {
    static SignalWatch signals;
    return signals;
  }
  void SetUp() override { (void)watch().Drain(); }

  static bool Readable(int timeoutMs) {
    pollfd p{watch().Fd(), POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
  }
};

TEST_F(PipeSignals, StopsArriveInOrderAndAResizeIsNoStop) {
  const testsupport::Watchdog watchdog("draining the self-pipe", std::chrono::seconds(30));
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGWINCH), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_TRUE(Readable(5000));
  const SignalWatch::Events events = watch().Drain();
  EXPECT_EQ(events.stops, (std::vector<int>{SIGTERM, SIGHUP, SIGINT}));
  EXPECT_TRUE(events.resized);
  // Everything was taken, and an empty pipe does not block.
  EXPECT_FALSE(Readable(0));
  const SignalWatch::Events none = watch().Drain();
  EXPECT_TRUE(none.stops.empty());
  EXPECT_FALSE(none.resized);
}

TEST_F(PipeSignals, AFinishedWorkerWakesTheMainThreadWithoutAStop) {
  const testsupport::Watchdog watchdog("a worker's wake-up", std::chrono::seconds(30));
  std::thread worker([] { SignalWatch::Notify(); });
  worker.join();
  EXPECT_TRUE(Readable(5000));
  const SignalWatch::Events events = watch().Drain();
  EXPECT_TRUE(events.stops.empty());
  EXPECT_FALSE(events.resized);
}

TEST_F(PipeSignals, AKickEndsABlockingRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> result{1};
  std::atomic<int> error{0};
  std::atomic<bool> out{false};
  std::thread worker;
  {
    const SignalWatch::Blocked blocked;
    worker = std::thread([&] {
      char byte = 0;
      result = static_cast<int>(read(fds[0], &byte, 1));  // nothing comes
      error = errno;
      out = true;
    });
  }
  // The kick can land before the read starts: repeat, for a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out && std::chrono::steady_clock::now() < deadline) {
    SignalWatch::Kick(worker);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!out) {  // the kick did not interrupt it (a restarting handler): free it to fail
    const char byte = 'x';
    ASSERT_EQ(write(fds[1], &byte, 1), 1);
  }
  worker.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), EINTR);
}

TEST_F(PipeSignals, WorkersBlockTheStopSignalsButNotTheKick) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  sigset_t inWorker;
  {
    const SignalWatch::Blocked blocked;
    std::thread worker([&] { pthread_sigmask(SIG_BLOCK, nullptr, &inWorker); });
    worker.join();
  }
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
    SCOPED_TRACE(SignalWatch::Name(signo));
    EXPECT_EQ(sigismember(&inWorker, signo), 1);
  }
  EXPECT_EQ(sigismember(&inWorker, SIGUSR1), 0);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));  // restored
}

TEST_F(PipeSignals, NamesForMessages) {
  EXPECT_STREQ(SignalWatch::Name(SIGINT), "SIGINT");
  EXPECT_STREQ(SignalWatch::Name(SIGTERM), "SIGTERM");
  EXPECT_STREQ(SignalWatch::Name(SIGHUP), "SIGHUP");
  EXPECT_STREQ(SignalWatch::Name(SIGUSR2), "a signal");
}

}  // namespace
