// The main thread's part of a run, once the workers are started: it kicks the threads that must
// give up, takes the stop signals, applies the failure policy and draws the progress, until
// every worker has finished. Shutdown has one path: a stop or an abort is only ever a flag, and
// this loop kicks and joins the workers however the run ends.
#ifndef PELORA_PIPE_CORE_WATCH_H_
#define PELORA_PIPE_CORE_WATCH_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "core/Shared.h"
#include "core/Signals.h"

namespace pipetool {

// Which failures end the run. A failed output ends it unless --keep-going; with it, the run
// ends once every counted output has failed (a digest of its own is no reason to read on).
// An internal error always ends it.
class FailurePolicy {
 public:
  // Outputs 0..counted-1 carry the stream somewhere; any after them only digest it.
  FailurePolicy(std::size_t outputs, std::size_t counted, bool keepGoing)
      : seen_(outputs, false), counted_(counted), keepGoing_(keepGoing) {}

  struct Verdict {
    bool abort = false;               // stop reading and writing everything now
    std::vector<std::size_t> failed;  // outputs seen failing for the first time
  };
  // `failed[k]`: output k has failed (so far).
  Verdict Judge(const std::vector<bool>& failed, bool internalError);

 private:
  std::vector<bool> seen_;
  std::size_t counted_;
  bool keepGoing_;
};

class Watch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hooks {
    Clock::duration tick{};  // between two draws; zero: never draw
    std::function<void(Clock::time_point)> draw;
    std::function<void()> resized;                  // the terminal changed size
    std::function<void(std::size_t)> outputFailed;  // output k failed (reported once)
    // The local watchdog: an end whose read or write has moved no byte for `stall` (zero:
    // never) is reported once to `stalled` (kInput, or output k), and the run is aborted. A
    // reader or a writer waiting on the ring is not in a read or write and never counts.
    Clock::duration stall{};
    std::function<void(std::size_t)> stalled;
  };
  static constexpr std::size_t kInput = static_cast<std::size_t>(-1);

  Watch(Shared& shared, std::thread& reader, SignalWatch& signals, FailurePolicy policy,
        Hooks hooks)
      : shared_(shared),
        reader_(reader),
        signals_(signals),
        policy_(std::move(policy)),
        hooks_(std::move(hooks)) {}

  // Until every worker has finished; then joins them. Returns the stop signal that came first,
  // 0 for none. Workers that never started must already be marked done. After a stall, a
  // worker still in its call once the limit has passed again is left behind: Run returns
  // without joining, and Abandoned() says so.
  int Run();
  // Some worker is still running after Run: its thread must be detached, and what it uses
  // (the ring, the Shared, the ends) must never be freed.
  bool Abandoned() const noexcept { return abandoned_; }

  // When an output's failure stops the run, the writers of the outputs that tell their far end
  // (Output::TellsStop) are interrupted only after this long, or at a stop signal: time to end
  // the write under way and to tell the far end why its stream stops.
  static constexpr std::chrono::milliseconds kEndGrace{5000};

 private:
  bool AllDone() const;
  bool Kick();
  int Timeout(bool kicked, Clock::time_point nextDraw) const;
  void TakeSignals(Clock::time_point& nextDraw);
  void CheckStalls(Clock::time_point now);
  void ApplyPolicy();
  void AbortAll();
  void Join();

  Shared& shared_;
  std::thread& reader_;
  SignalWatch& signals_;
  FailurePolicy policy_;
  Hooks hooks_;
  int stoppedBy_ = 0;
  Clock::time_point graceEnd_{};  // see kEndGrace
  bool stalled_ = false;          // the watchdog has fired
  Clock::time_point lastCheck_{};
  Clock::time_point countFrom_{};  // no stall counts from before this
  Clock::time_point giveUpAt_{};   // after a stall: when the workers are left behind
  bool abandoned_ = false;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_WATCH_H_
