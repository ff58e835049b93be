// What the threads of one pelora-pipe run share: the ring, the two ends, the stop requests and
// the counters. The main thread owns it (see Session); the reader and the writers get it by
// reference. Every field that changes while the threads run is atomic; the rest is set before
// they start.
#ifndef PELORA_PIPE_CORE_SHARED_H_
#define PELORA_PIPE_CORE_SHARED_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Lines.h"
#include "core/Ring.h"
#include "io/Ends.h"

namespace pipetool {

struct OutputSlot {
  explicit OutputSlot(std::unique_ptr<Output> output) : sink(std::move(output)) {}
  std::unique_ptr<Output> sink;
  std::atomic<std::uint64_t> written{0};
  std::atomic<int> error{0};      // errno of a failed write
  std::atomic<bool> done{false};  // its writer has returned
  // The local watchdog (Watch): `watched` is set before the threads start; `writingSince` is
  // the steady clock's count when the writer last started a write or saw one move a byte, 0
  // while it is not writing.
  bool watched = false;
  std::atomic<std::int64_t> writingSince{0};
  // Volumes (Settings::changeVolume): the bytes each full volume took, in order; the writer's
  // until it is done. The volume being written took `written` less their sum.
  std::vector<std::uint64_t> volumes;
  // A volume change is under way (the command runs, or the prompt waits): not a stall, and no
  // progress line over the prompt.
  std::atomic<bool> changing{false};
  // A message that says more than `error`'s errno (a volume change that failed), written by
  // the writer before `error` and read only after it.
  std::string failure;
  std::thread thread;
};

// The message for output `slot`'s failure, once its `error` is set.
inline std::string FailureOf(const OutputSlot& slot) {
  return !slot.failure.empty() ? slot.failure
                               : slot.sink->Failure(slot.error.load(std::memory_order_acquire));
}

struct Shared {
  Shared(PipeRing& r, Input& i) : ring(r), input(i) {}

  PipeRing& ring;
  Input& input;
  std::vector<std::unique_ptr<OutputSlot>> outputs;
  // Set before the threads start.
  std::string changeVolume;  // see Settings
  std::uint32_t block = 0;
  unsigned volumes = 0;  // see Settings
  std::uint64_t readRate = 0;
  std::uint64_t writeRate = 0;
  LineLog* lines = nullptr;  // line mode: the reader counts each piece into it
  bool drop = false;
  bool fixedBlocks = false;
  bool inputWatched = false;  // see OutputSlot::watched

  std::atomic<bool> stop{false};   // stop reading, flush what is buffered
  std::atomic<int> stopSignal{0};  // the signal that asked for the stop, for the outputs
  std::atomic<bool> abort{false};  // stop writing too
  // When an output's failure stopped the run: its message, written once by the main thread
  // before `outputFailed` is set and read only after, for the others to tell their far ends.
  std::string failure;
  std::atomic<bool> outputFailed{false};
  std::atomic<int> inputError{0};
  std::atomic<bool> internalError{false};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<bool> readerDone{false};
  // The steady clock's count when the reader started its read into free room; 0 while it is
  // not reading (it waits for room, or for the rate limit).
  std::atomic<std::int64_t> readingSince{0};

  bool Stopping() const noexcept {
    return stop.load(std::memory_order_acquire) || abort.load(std::memory_order_acquire);
  }
  bool Aborting() const noexcept { return abort.load(std::memory_order_acquire); }
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_SHARED_H_
