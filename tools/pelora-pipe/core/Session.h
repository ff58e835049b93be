// Session: one run of pelora-pipe, from the opened ends to the exit status. It builds the ring,
// starts the reader and one writer per output, watches them from the main thread (see Watch),
// and closes the ends and reports at the end.
#ifndef PELORA_PIPE_CORE_SESSION_H_
#define PELORA_PIPE_CORE_SESSION_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Lines.h"
#include "core/Ring.h"
#include "core/Settings.h"
#include "core/Shared.h"
#include "core/Signals.h"
#include "io/Digest.h"
#include "io/Ends.h"
#include "report/Progress.h"

namespace pipetool {

class Session {
 public:
  // `digest`, if any, digests the stream: an output of its own, or with `drop` the wrapper of
  // the one output, so that it digests what reached it. Its results are printed at the end.
  Session(const Settings& settings, std::unique_ptr<Input> input,
          std::vector<std::unique_ptr<Output>> outputs, std::unique_ptr<DigestOutput> digest);

  // The exit status: 0, 1 when something failed or an end stalled (Settings::stallTimeout),
  // 128+N when stopped by signal N.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;

  bool SetUp();
  void OfferRetaining();
  bool StartWorkers();
  int WatchWorkers();
  void Draw(Clock::time_point now);
  void ReportFailure(std::size_t output);
  void ReportStall(std::size_t end);
  void Abandon();
  void ReportDigests();
  void CloseEnds();
  void Summarize(double seconds, int stoppedBy);
  std::vector<std::string> Notes() const;
  void ReportNotes();
  int Status(int stoppedBy);
  std::uint64_t Count(std::uint64_t bytes) const;

  const Settings& settings_;
  std::unique_ptr<Input> input_;
  std::vector<std::unique_ptr<Output>> outputs_;
  DigestOutput* digest_ = nullptr;  // one of outputs_, or wraps one

  // Set up by SetUp. The ring before the shared state: the outputs in it may call into the
  // ring until they are closed, and go first.
  std::unique_ptr<PipeRing> ring_;
  std::unique_ptr<LineLog> lines_;  // line mode
  SignalWatch signals_;
  std::unique_ptr<Shared> shared_;
  std::optional<ProgressDisplay> progress_;
  ProgressFigures figures_;
  bool showProgress_ = false;
  std::vector<bool> reported_;  // output k's failure has been told already
  bool stalled_ = false;        // the local watchdog ended the run
  bool abandoned_ = false;      // ... and a worker did not return (Watch::Abandoned)
  Clock::time_point start_;
  std::thread reader_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_SESSION_H_
