// The harness's own promises, which the tool's tests rely on without exercising them when the
// tool behaves: a child that never ends fails the test within its patience instead of hanging
// it, and a child killed by a signal is told apart from one that exited with 128 + N.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "TestSupport.h"
#include "support/ToolProcess.h"

namespace {

using e2e::Process;
using e2e::ProcessSetup;
using std::chrono::seconds;

TEST(ToolProcess, WaitGivesUpOnAChildThatDoesNotEndAndKillsIt) {
  const testsupport::Watchdog watchdog("a bounded wait", seconds(20));
  ProcessSetup setup;
  setup.patience = std::chrono::milliseconds(300);
  Process sleeper({"sleep", "60"}, setup);
  const auto start = e2e::Clock::now();
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = sleeper.Wait(), "still running after 300 ms");
  EXPECT_LT(e2e::Clock::now() - start, seconds(10));
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(sleeper.Running());
  EXPECT_FALSE(sleeper.Signal(SIGTERM));  // reaped: its id is no longer its own
  EXPECT_EQ(sleeper.Wait(), -1);
}

TEST(ToolProcess, ASignalDeathIsNotAnExitStatus) {
  const testsupport::Watchdog watchdog("a killed child", seconds(60));
  struct Case {
    const char* script;
    int signo;  // sent once it runs, 0: none
    int status;
  };
  // The child says "up" before the signal goes: one that arrives between fork and exec is
  // held back under valgrind and may outlive the wait.
  const Case cases[] = {
      {"echo up && exec sleep 60", SIGTERM, e2e::KilledBy(SIGTERM)},
      {"echo up && exit 143", 0, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    e2e::Pipe output = e2e::MakePipe();
    ProcessSetup setup;
    setup.out = output.write.Get();
    Process child({"sh", "-c", c.script}, setup);
    output.write.Reset();
    unsigned char up[3] = {};
    ASSERT_EQ(e2e::ReadSome(output.read.Get(), up, sizeof up), 3);
    if (c.signo != 0) {
      EXPECT_TRUE(child.Signal(c.signo));
    }
    EXPECT_EQ(child.Wait(), c.status);
  }
}

}  // namespace
