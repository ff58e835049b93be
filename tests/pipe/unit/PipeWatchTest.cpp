// The watch loop: which failures end a run (the policy on its own), and the loop itself
// driving real workers over fake ends, where a wrong decision shows as lost bytes or a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/Watch.h"
#include "core/Workers.h"

namespace {

using pipetool::FailurePolicy;
using pipetool::OutputSlot;
using pipetool::PipeRing;
using pipetool::Shared;
using pipetool::SignalWatch;
using pipetool::Watch;

TEST(PipeFailurePolicy, DecidesWhenAFailureEndsTheRun) {
  struct Step {
    // The state of every output at this step, not only what is new. `reported` lists just the
    // outputs whose failure had not been reported before.
    std::vector<bool> failed;
    bool internalError;
    bool abort;
    std::vector<std::size_t> reported;
  };
  struct Case {
    const char* what;
    std::size_t outputs;
    // How many outputs, from the first on, are a reason to keep reading; digests come after them.
    // With 2 outputs and 1 counted, losing output 0 ends the run even with --keep-going.
    std::size_t counted;
    bool keepGoing;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing failed", 2, 2, false, {{{false, false}, false, false, {}}}},
      {"one failure ends the run", 2, 2, false, {{{false, true}, false, true, {1}}}},
      {"--keep-going goes on with the others",
       3,
       3,
       true,
       {{{true, false, false}, false, false, {0}},
        {{true, false, true}, false, false, {2}},
        {{true, true, true}, false, true, {1}}}},
      {"a failure is reported once",
       2,
       2,
       true,
       {{{true, false}, false, false, {0}}, {{true, false}, false, false, {}}}},
      {"a digest alone is no reason to read on", 2, 1, true, {{{true, false}, false, true, {0}}}},
      {"a failed digest leaves the real outputs going",
       3,
       2,
       true,
       {{{false, false, true}, false, false, {2}}}},
      {"an internal error ends the run", 2, 2, true, {{{false, false}, true, true, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One policy serves all steps of a case, because it has to remember which failures it has
    // already reported.
    FailurePolicy policy(c.outputs, c.counted, c.keepGoing);
    for (const Step& step : c.steps) {
      const FailurePolicy::Verdict verdict = policy.Judge(step.failed, step.internalError);
      EXPECT_EQ(verdict.abort, step.abort);
      EXPECT_EQ(verdict.failed, step.reported);
    }
  }
}

// A stream of `total` test bytes, read in pieces of at most 4 KiB.
class StreamInput final : public pipetool::Input {
 public:
  explicit StreamInput(std::uint64_t total) : total_(total) {}
  const std::string& Name() const noexcept override { return name_; }
  ssize_t Read(unsigned char* data, std::size_t length) override {
    // The smallest of the room offered, what is left and 4096. A total of 10000 is read as 4096,
    // 4096 and 1808 bytes, and then as 0, which means the end of the input.
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>({length, total_ - position_, 4096}));
    // The 3 must match the one in CheckedOutput, or every comparison there would fail.
    testsupport::FillStream(data, position_, n, 3);
    position_ += n;
    return static_cast<ssize_t>(n);
  }
  int PollFd() const noexcept override { return -1; }
  int Close() override { return 0; }

 private:
  std::string name_ = "the stream";
  std::uint64_t total_;
  std::uint64_t position_ = 0;
};

// Takes bytes and checks them against the stream; fails with EIO after `failAfter` bytes.
class CheckedOutput final : public pipetool::Output {
 public:
  explicit CheckedOutput(std::uint64_t failAfter = UINT64_MAX) : failAfter_(failAfter) {}
  const std::string& Name() const noexcept override { return name_; }
  ssize_t Write(const unsigned char* data, std::size_t length) override {
    if (position_ >= failAfter_) {
      errno = EIO;
      return -1;
    }
    // The write that would cross the limit is cut short, so the output takes exactly `failAfter_`
    // bytes and fails on the next call. Tests can then compare the written count exactly.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, failAfter_ - position_));
    std::vector<unsigned char> expected(length);
    testsupport::FillStream(expected.data(), position_, length, 3);
    // Once a comparison has failed, this stays false for the rest of the run.
    intact_ = intact_ && std::memcmp(data, expected.data(), length) == 0;
    position_ += length;
    return static_cast<ssize_t>(length);
  }
  int PollFd() const noexcept override { return -1; }
  int Close() override { return 0; }
  bool Intact() const { return intact_; }

 private:
  std::string name_ = "checked";
  std::uint64_t failAfter_;
  std::uint64_t position_ = 0;
  bool intact_ = true;
};

struct Outcome {
  std::vector<std::uint64_t> written;
  std::vector<int> errors;
  std::vector<std::size_t> reported;
  bool intact = true;
  bool aborted = false;
  // Stays at -1 until Run has returned; a run that no stop signal ended gives 0.
  int stoppedBy = -1;
};

// The signal watch of every run here: the handlers are the process's, installed once.
SignalWatch& Signals() {
  static SignalWatch signals;
  static const bool started = [] {
    std::string error;
    return signals.Start(error);
  }();
  EXPECT_TRUE(started);
  return signals;
}

// One run of `total` bytes through a small ring to outputs that fail after the given counts.
// `extra`, if any, goes last.
Outcome RunThrough(std::uint64_t total, const std::vector<std::uint64_t>& failAfter, bool keepGoing,
                   std::unique_ptr<pipetool::Output> extra = nullptr) {
  SignalWatch& signals = Signals();
  PipeRing::Config config;
  config.capacity = 64 << 10;
  config.blockSize = 4 << 10;
  config.outputs = failAfter.size() + (extra ? 1 : 0);
  PipeRing ring(config);
  EXPECT_TRUE(ring.Ok());
  StreamInput input(total);
  Shared shared(ring, input);
  shared.block = 4 << 10;
  std::vector<CheckedOutput*> sinks;
  for (const std::uint64_t limit : failAfter) {
    auto output = std::make_unique<CheckedOutput>(limit);
    sinks.push_back(output.get());
    shared.outputs.push_back(std::make_unique<OutputSlot>(std::move(output)));
  }
  if (extra) {
    shared.outputs.push_back(std::make_unique<OutputSlot>(std::move(extra)));
  }
  const std::size_t outputs = shared.outputs.size();
  Outcome outcome;
  std::thread reader;
  {
    const SignalWatch::Blocked blocked;
    reader = std::thread(pipetool::ReadLoop, std::ref(shared));
    for (std::size_t k = 0; k < shared.outputs.size(); ++k) {
      shared.outputs[k]->thread = std::thread(pipetool::WriteLoop, std::ref(shared), k);
    }
  }
  Watch::Hooks hooks;
  hooks.outputFailed = [&](std::size_t k) { outcome.reported.push_back(k); };
  Watch watch(shared, reader, signals, FailurePolicy(outputs, outputs, keepGoing),
              std::move(hooks));
  outcome.stoppedBy = watch.Run();
  for (std::size_t k = 0; k < shared.outputs.size(); ++k) {
    outcome.written.push_back(shared.outputs[k]->written.load());
    outcome.errors.push_back(shared.outputs[k]->error.load());
    outcome.intact = outcome.intact && (k >= sinks.size() || sinks[k]->Intact());
  }
  outcome.aborted = shared.Aborting();
  return outcome;
}

constexpr std::uint64_t kTotal = 8 << 20;           // many times the ring
constexpr std::uint64_t kEndless = UINT64_MAX / 2;  // more than a test could read in its time

TEST(PipeWatch, EveryByteReachesEveryOutput) {
  const testsupport::Watchdog watchdog("a run of three outputs", std::chrono::seconds(30));
  const Outcome outcome = RunThrough(kTotal, {UINT64_MAX, UINT64_MAX, UINT64_MAX}, false);
  EXPECT_EQ(outcome.stoppedBy, 0);
  EXPECT_FALSE(outcome.aborted);
  EXPECT_EQ(outcome.written, std::vector<std::uint64_t>(3, kTotal));
  EXPECT_TRUE(outcome.intact);
}

TEST(PipeWatch, AFailedOutputEndsTheRunAndIsReportedOnce) {
  const testsupport::Watchdog watchdog("a run with a failing output", std::chrono::seconds(30));
  // An endless stream: the run ends only if the healthy output is stopped too.
  const Outcome outcome = RunThrough(kEndless, {UINT64_MAX, 1 << 20}, false);
  EXPECT_TRUE(outcome.aborted);
  // The healthy output keeps error 0: being stopped along with the run does not count as a failure
  // of its own.
  EXPECT_EQ(outcome.errors, (std::vector<int>{0, EIO}));
  EXPECT_EQ(outcome.reported, std::vector<std::size_t>{1});
}

TEST(PipeWatch, KeepGoingCarriesTheWholeStreamToTheOthers) {
  const testsupport::Watchdog watchdog("a run that keeps going", std::chrono::seconds(30));
  const Outcome outcome = RunThrough(kTotal, {1 << 20, UINT64_MAX, 2 << 20}, true);
  EXPECT_FALSE(outcome.aborted);
  EXPECT_EQ(outcome.written[1], kTotal);
  // The two failing outputs stop at exactly 1 and 2 MiB of the 8, while output 1 still counts and
  // keeps the run going.
  EXPECT_EQ(outcome.written[0], 1U << 20);
  EXPECT_EQ(outcome.written[2], 2U << 20);
  EXPECT_TRUE(outcome.intact);
  std::vector<std::size_t> reported = outcome.reported;
  // The outputs fail on threads of their own, so the order of the reports is not fixed.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::size_t>{0, 2}));
}

TEST(PipeWatch, OnceEveryOutputHasFailedTheReaderStops) {
  const testsupport::Watchdog watchdog("a run whose outputs all failed", std::chrono::seconds(30));
  // Even with --keep-going, the second failure leaves nobody to read for. The input has no end
  // within the time allowed, so only an abort can finish this run.
  const Outcome outcome = RunThrough(kEndless, {1 << 20, 2 << 20}, true);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_EQ(outcome.errors, (std::vector<int>{EIO, EIO}));
}

// An end on a pipe that nothing moves: reads find it empty and writes find it full, and both
// block until a kick (EINTR), as a quiet source or a hung sink does. With `deaf` a write ignores
// kicks too, until Free(): a call the kernel does not interrupt (a hard NFS mount).
class StuckEnd final : public pipetool::Input, public pipetool::Output {
 public:
  explicit StuckEnd(bool deaf = false) : deaf_(deaf) {
    EXPECT_EQ(pipe(fds_), 0);
    // Full, so that a write blocks.
    EXPECT_EQ(fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
    const std::vector<unsigned char> fill(64 << 10);
    while (write(fds_[1], fill.data(), fill.size()) > 0) {
    }
    EXPECT_EQ(fcntl(fds_[1], F_SETFL, 0), 0);
  }
  ~StuckEnd() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  StuckEnd(const StuckEnd&) = delete;
  StuckEnd& operator=(const StuckEnd&) = delete;
  const std::string& Name() const noexcept override { return name_; }
  ssize_t Read(unsigned char* data, std::size_t length) override {
    // The pipe is full of zeros: read from an empty one of its own instead.
    return read(empty_.Fd(), data, length);
  }
  ssize_t Write(const unsigned char* data, std::size_t length) override {
    if (deaf_) {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait(lock, [&] { return free_; });
      errno = EIO;
      return -1;
    }
    return write(fds_[1], data, length);
  }
  int PollFd() const noexcept override { return -1; }
  int Close() override { return 0; }
  bool StallWatched() const noexcept override { return true; }
  void Free() {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
    freed_.notify_all();
  }

 private:
  // A pipe whose write end stays open and empty.
  struct EmptyPipe {
    EmptyPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~EmptyPipe() {
      close(fds[0]);
      close(fds[1]);
    }
    EmptyPipe(const EmptyPipe&) = delete;
    EmptyPipe& operator=(const EmptyPipe&) = delete;
    int Fd() const { return fds[0]; }
    int fds[2] = {-1, -1};
  };
  const bool deaf_;
  int fds_[2] = {-1, -1};
  EmptyPipe empty_;
  std::string name_ = "stuck";
  std::mutex mutex_;
  std::condition_variable freed_;
  bool free_ = false;
};

struct StallOutcome {
  std::vector<std::size_t> stalled;  // as reported, in order
  bool aborted = false;
  bool abandoned = false;
  double seconds = 0;  // until Run returned
};

// One run with a limit of `stall` over `input` and `output`, either of which may be stuck. A
// run that leaves a worker behind has `release` called, and the workers joined, here.
StallOutcome RunStalling(pipetool::Input& input, std::unique_ptr<pipetool::Output> output,
                         std::chrono::milliseconds stall, const std::function<void()>& release) {
  SignalWatch& signals = Signals();
  PipeRing::Config config;
  config.capacity = 64 << 10;
  config.blockSize = 4 << 10;
  PipeRing ring(config);
  Shared shared(ring, input);
  shared.block = 4 << 10;
  shared.inputWatched = input.StallWatched();
  shared.outputs.push_back(std::make_unique<OutputSlot>(std::move(output)));
  shared.outputs[0]->watched = shared.outputs[0]->sink->StallWatched();
  std::thread reader;
  {
    const SignalWatch::Blocked blocked;
    reader = std::thread(pipetool::ReadLoop, std::ref(shared));
    shared.outputs[0]->thread = std::thread(pipetool::WriteLoop, std::ref(shared), 0);
  }
  StallOutcome outcome;
  Watch::Hooks hooks;
  hooks.stall = stall;
  hooks.stalled = [&](std::size_t end) { outcome.stalled.push_back(end); };
  Watch watch(shared, reader, signals, FailurePolicy(1, 1, false), std::move(hooks));
  const auto start = std::chrono::steady_clock::now();
  watch.Run();
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.aborted = shared.Aborting();
  outcome.abandoned = watch.Abandoned();
  if (outcome.abandoned) {
    release();
    reader.join();
    shared.outputs[0]->thread.join();
  }
  return outcome;
}

TEST(PipeWatch, AStuckEndIsReportedOnceAndEndsTheRun) {
  const testsupport::Watchdog watchdog("stuck ends", std::chrono::seconds(30));
  constexpr auto kStall = std::chrono::milliseconds(300);
  {
    SCOPED_TRACE("a source that delivers nothing");
    StuckEnd source;
    const StallOutcome outcome =
        RunStalling(source, std::make_unique<CheckedOutput>(), kStall, [] {});
    EXPECT_EQ(outcome.stalled, std::vector<std::size_t>{Watch::kInput});
    EXPECT_TRUE(outcome.aborted);
    EXPECT_FALSE(outcome.abandoned);
    EXPECT_GE(outcome.seconds, 0.25);
  }
  {
    SCOPED_TRACE("a sink that takes nothing");
    StreamInput stream(kEndless);
    const StallOutcome outcome = RunStalling(stream, std::make_unique<StuckEnd>(), kStall, [] {});
    EXPECT_EQ(outcome.stalled, std::vector<std::size_t>{0});
    EXPECT_TRUE(outcome.aborted);
    EXPECT_FALSE(outcome.abandoned);
  }
}

TEST(PipeWatch, AStuckEndThatIgnoresTheKickIsLeftBehind) {
  const testsupport::Watchdog watchdog("a deaf sink", std::chrono::seconds(30));
  StreamInput stream(kEndless);
  auto sink = std::make_unique<StuckEnd>(true);
  StuckEnd* deaf = sink.get();
  const StallOutcome outcome =
      RunStalling(stream, std::move(sink), std::chrono::milliseconds(300), [&] { deaf->Free(); });
  EXPECT_EQ(outcome.stalled, std::vector<std::size_t>{0});
  EXPECT_TRUE(outcome.abandoned);
  EXPECT_GE(outcome.seconds, 1.2);  // the limit, then a second at least for the kick to work
}

}  // namespace

// An output that tells its far end how the stream stopped (as a network sender does): each
// write takes a while, and a kick shows as an interrupted one. What it saw outlives it.
struct Telling {
  bool interrupted = false;
  std::string told;
};
class TellingOutput final : public pipetool::Output {
 public:
  explicit TellingOutput(Telling& seen) : seen_(seen) {}
  const std::string& Name() const noexcept override { return name_; }
  ssize_t Write(const unsigned char* data, std::size_t length) override {
    (void)data;
    if (poll(nullptr, 0, 20) < 0 && errno == EINTR) {
      seen_.interrupted = true;
      return -1;
    }
    return static_cast<ssize_t>(length);
  }
  int PollFd() const noexcept override { return -1; }
  bool TellsStop() const noexcept override { return true; }
  bool EndStream(const pipetool::StreamEnd& how) override {
    seen_.told = how.otherFailure;
    return true;
  }
  int Close() override { return 0; }

 private:
  std::string name_ = "telling";
  Telling& seen_;
};

// The healthy output ends the write under way and hears why the run stopped it; the one that
// failed is not told anything.
TEST(PipeWatch, OutputsThatTellTheirFarEndHearWhichFailureStoppedThem) {
  const testsupport::Watchdog watchdog("a run with a telling output", std::chrono::seconds(30));
  Telling seen;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome =
      RunThrough(kEndless, {16 << 10}, false, std::make_unique<TellingOutput>(seen));
  EXPECT_TRUE(outcome.aborted);
  EXPECT_EQ(outcome.errors, (std::vector<int>{EIO, 0}));
  EXPECT_FALSE(seen.interrupted);
  EXPECT_EQ(seen.told, "write error on checked: Input/output error");
  // Done at once, not held for the whole grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, Watch::kEndGrace);
}
