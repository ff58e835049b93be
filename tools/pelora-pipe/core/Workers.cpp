#include "core/Workers.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "core/Rate.h"
#include "core/Signals.h"
#include "core/Volumes.h"
#include "report/Messages.h"

namespace pipetool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uintptr_t kPage = 4096;

// Waits until `fd` is ready after EAGAIN (a descriptor someone made non-blocking). Returns
// after a kick too, so that the caller looks at its stop flags.
void AwaitReady(int fd, short events) {
  if (fd < 0) {
    return;
  }
  pollfd p{fd, events, 0};
  poll(&p, 1, -1);
}

// Sleeps for `delay`, or until a kick.
void Pause(std::chrono::nanoseconds delay) {
  const auto ns = delay.count();
  timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  nanosleep(&wait, nullptr);
}

// Waits until the limiter lets at least a piece of `want` through; 0 when a stop came first.
std::uint64_t Throttle(RateLimiter& limiter, std::uint64_t want, bool whole,
                       const std::atomic<bool>& stopFlag, const std::atomic<bool>& abortFlag) {
  for (;;) {
    const auto now = Clock::now();
    const std::uint64_t allowed = limiter.Allowance(now, want, whole);
    if (allowed != 0) {
      return allowed;
    }
    if (stopFlag.load(std::memory_order_acquire) || abortFlag.load(std::memory_order_acquire)) {
      return 0;
    }
    Pause(limiter.Delay(now, want, whole));
  }
}

// The most one call into or out of the ring asks for: a block on each of the end's lanes, and
// never more than half the ring, so that the other side of the ring keeps moving.
std::uint32_t Span(const Shared& shared, unsigned lanes) {
  const std::uint64_t span = std::uint64_t{shared.block} * std::max(1U, lanes);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(
      shared.block, std::min<std::uint64_t>({span, shared.ring.Capacity() / 2, INT_MAX})));
}

// Marks a call into an end for the local watchdog (Watch): the time it started, or last moved a
// byte, while it lasts. Nothing when `since` is null (the end is not watched).
class StallMark {
 public:
  explicit StallMark(std::atomic<std::int64_t>* since) : since_(since) { Moved(); }
  ~StallMark() {
    if (since_ != nullptr) {
      since_->store(0, std::memory_order_relaxed);
    }
  }
  StallMark(const StallMark&) = delete;
  StallMark& operator=(const StallMark&) = delete;
  // Out of the call for a while (waiting for a volume): no stall counts until Moved().
  void Pause() {
    if (since_ != nullptr) {
      since_->store(0, std::memory_order_relaxed);
    }
  }
  void Moved() {
    if (since_ != nullptr) {
      // 0 means "not in a call": a clock that reads 0 is taken as 1.
      since_->store(std::max<std::int64_t>(1, Clock::now().time_since_epoch().count()),
                    std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<std::int64_t>* since_;
};

// One read into `data`: > 0 bytes, 0 at the end, -1 on a failure (recorded) or a stop.
// `room` > 0: `data` is the ring's free run of that many bytes (Input::ReadInPlace).
ssize_t ReadOnce(Shared& shared, unsigned char* data, std::size_t length, std::size_t room = 0) {
  const StallMark mark(shared.inputWatched ? &shared.readingSince : nullptr);
  while (!shared.Stopping()) {
    const ssize_t got =
        room > 0 ? shared.input.ReadInPlace(data, length, room) : shared.input.Read(data, length);
    if (got >= 0) {
      return got;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      AwaitReady(shared.input.PollFd(), POLLIN);
      continue;
    }
    shared.inputError.store(errno, std::memory_order_release);
    return -1;
  }
  return -1;
}

void Fail(Shared& shared) {
  shared.internalError.store(true, std::memory_order_release);
  shared.abort.store(true, std::memory_order_release);
  shared.ring.Stop();
  shared.ring.Wake();
}

void ReadLossless(Shared& shared, RateLimiter& limiter) {
  PipeRing& ring = shared.ring;
  const std::uint32_t span = Span(shared, shared.input.Lanes());
  while (!shared.Stopping()) {
    std::uint32_t want = span;
    if (limiter.Limited()) {
      want = static_cast<std::uint32_t>(Throttle(limiter, want, false, shared.stop, shared.abort));
      if (want == 0) {
        break;
      }
    }
    // The whole free run: an input that takes several pieces at once writes them in place
    // anywhere in it, while a call hands on `want` bytes at most.
    const PipeRing::Space space = ring.GetSpace(UINT32_MAX);
    if (space.failed) {
      Fail(shared);
      break;
    }
    if (space.length == 0) {
      break;  // stopped while waiting for room
    }
    // A read that ends on a page boundary of the ring lets the next one start on one, where
    // the kernel's copy out of the pipe's pages runs fastest.
    std::size_t ask = std::min(space.length, want);
    const std::size_t past = (reinterpret_cast<std::uintptr_t>(space.data) + ask) % kPage;
    if (ask > past + kPage) {
      ask -= past;
    }
    const ssize_t got = ReadOnce(shared, space.data, ask, space.length);
    if (got <= 0) {
      break;
    }
    const auto length = static_cast<std::uint32_t>(got);
    if (shared.lines != nullptr) {  // here, where the bytes are still in the cache
      (void)shared.lines->Add(space.data, length);
    }
    shared.bytesIn.fetch_add(length, std::memory_order_relaxed);
    limiter.Spend(length);
    if (!ring.Commit(length)) {
      Fail(shared);
      break;
    }
  }
}

void ReadDropping(Shared& shared, RateLimiter& limiter) {
  // Copies between a source and a destination that disagree on their offset within a page run
  // many times slower on some CPUs, so each read lands at the ring's offset for the next piece.
  std::vector<unsigned char> storage(shared.block + kPage);
  const auto storageOffset = reinterpret_cast<std::uintptr_t>(storage.data()) % kPage;
  PipeRing& ring = shared.ring;
  while (!shared.Stopping()) {
    std::uint32_t want = shared.block;
    if (limiter.Limited()) {
      want = static_cast<std::uint32_t>(Throttle(limiter, want, false, shared.stop, shared.abort));
      if (want == 0) {
        break;
      }
    }
    const auto target = reinterpret_cast<std::uintptr_t>(ring.NextPutAddress()) % kPage;
    unsigned char* piece = storage.data() + (target + kPage - storageOffset) % kPage;
    const ssize_t got = ReadOnce(shared, piece, want);
    if (got <= 0) {
      break;
    }
    const auto length = static_cast<std::uint32_t>(got);
    shared.bytesIn.fetch_add(length, std::memory_order_relaxed);
    limiter.Spend(length);
    if (ring.Put(piece, length) == PipeRing::PutResult::kFailed) {
      Fail(shared);
      break;
    }
  }
}

// Output `slot` is full (ENOSPC, EFBIG): true once it is open on its next volume, and the
// bytes the full one did not take go there. False when there is no next volume; then a
// message in slot.failure when the change was refused (empty: the output fails as any would).
bool ChangeVolume(Shared& shared, OutputSlot& slot, StallMark& mark) {
  if (!slot.sink->Reopenable()) {
    return false;
  }
  std::uint64_t before = 0;
  for (const std::uint64_t bytes : slot.volumes) {
    before += bytes;
  }
  std::vector<std::uint64_t> taken = slot.volumes;
  taken.push_back(slot.written.load(std::memory_order_relaxed) - before);
  const std::string name = slot.sink->Name();
  const std::string number = std::to_string(taken.size());
  if (taken.size() > 1 && taken.back() == 0 && !shared.changeVolume.empty()) {
    // A command that puts no room in place would go on making empty volumes.
    slot.failure = name + ": volume " + number +
                   " took no byte: it is full too; written: " + VolumesText(taken);
    return false;
  }
  if (shared.volumes != 0 && taken.size() >= shared.volumes) {
    slot.failure = name + ": volume " + number + " of " + std::to_string(shared.volumes) +
                   " (--volumes) is full; written: " + VolumesText(taken);
    return false;
  }
  VolumeChange change;
  change.command = shared.changeVolume;
  change.output = name;
  change.next = static_cast<unsigned>(taken.size() + 1);
  change.bytes = taken.back();
  std::string why;
  mark.Pause();  // the command or the user may take long: no stall
  slot.changing.store(true, std::memory_order_release);
  const VolumeResult result = NextVolume(
      change, [&shared] { return shared.Aborting(); }, [&slot] { return slot.sink->Reopen(); },
      why);
  slot.changing.store(false, std::memory_order_release);
  mark.Moved();
  if (result == VolumeResult::kRefused) {
    slot.failure =
        name + ": volume " + number + " is full and " + why + "; written: " + VolumesText(taken);
  }
  if (result != VolumeResult::kReady) {
    return false;
  }
  slot.volumes.push_back(change.bytes);
  Log(std::string(kProgram) + ": " + name + ": volume " + number + " took " +
      std::to_string(change.bytes) + " bytes, volume " + std::to_string(change.next) + " goes on");
  return true;
}

// Writes all of `data` to output k; false on a failure (recorded) or when told to abort. A
// full volume that the user changes is no failure: the rest goes to the next one.
bool WriteAll(Shared& shared, OutputSlot& slot, const unsigned char* data, std::size_t length) {
  StallMark mark(slot.watched ? &slot.writingSince : nullptr);
  while (length > 0) {
    const ssize_t put = slot.sink->Write(data, length);
    if (put > 0) {
      mark.Moved();
      data += put;
      length -= static_cast<std::size_t>(put);
      slot.written.fetch_add(static_cast<std::uint64_t>(put), std::memory_order_relaxed);
      continue;
    }
    if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (errno != EINTR) {
        AwaitReady(slot.sink->PollFd(), POLLOUT);
      }
      // A kick ends the wait either way: a stuck sink must not hold up an abort.
      if (shared.Aborting()) {
        return false;
      }
      continue;
    }
    const int error = put < 0 ? errno : EIO;
    if ((error == ENOSPC || error == EFBIG) && ChangeVolume(shared, slot, mark)) {
      continue;
    }
    slot.error.store(error, std::memory_order_release);
    return false;
  }
  return true;
}

}  // namespace

void ReadLoop(Shared& shared) {
  RateLimiter limiter(shared.readRate, Clock::now());
  if (shared.drop) {
    ReadDropping(shared, limiter);
  } else {
    ReadLossless(shared, limiter);
  }
  shared.ring.EndInput();
  shared.readerDone.store(true, std::memory_order_release);
  SignalWatch::Notify();
}

void WriteLoop(Shared& shared, std::size_t k) {
  OutputSlot& slot = *shared.outputs[k];
  PipeRing& ring = shared.ring;
  RateLimiter limiter(shared.writeRate, Clock::now());
  static const std::atomic<bool> kNoStop{false};  // a writer goes on after a plain stop
  bool complete = false;
  // Whole blocks lie on block boundaries of the ring, which is page-aligned: what O_DIRECT needs.
  const bool whole = shared.fixedBlocks || slot.sink->WholeBlocks();
  const std::uint32_t span = whole ? shared.block : Span(shared, slot.sink->Lanes());
  while (!shared.Aborting()) {
    std::uint32_t want = span;
    if (limiter.Limited()) {
      want = static_cast<std::uint32_t>(Throttle(limiter, want, whole, kNoStop, shared.abort));
      if (want == 0) {
        break;
      }
    }
    // Read before borrowing: once the input has ended, everything is in the ring.
    const bool ended = ring.InputEnded();
    const PipeRing::Run run = ring.Borrow(k, want, whole);
    if (run.failed) {
      Fail(shared);
      break;
    }
    if (run.length == 0) {
      if (ended) {
        complete = true;
        break;
      }
      if (!slot.sink->Idle()) {
        if (errno == EINTR && !shared.Aborting()) {
          continue;
        }
        slot.error.store(errno != 0 && errno != EINTR ? errno : EIO, std::memory_order_release);
        break;
      }
      ring.WaitForData(k);
      continue;
    }
    const bool written = WriteAll(shared, slot, run.data, run.length);
    ring.Release(k, run.length);
    limiter.Spend(run.length);
    if (!written) {
      break;
    }
  }
  // Everything is written, but a network receiver has yet to confirm it (it may be draining a
  // ring of its own into a slow sink, so no time limit). Or another output failed: a receiver
  // still hears why its stream stops here (the watch leaves it a moment for that).
  StreamEnd how;
  if (complete) {  // the reader is done: its stop and its failure are final
    how.signal = shared.stopSignal.load(std::memory_order_acquire);
    if (const int error = shared.inputError.load(std::memory_order_acquire); error != 0) {
      how.inputFailure = shared.input.Failure(error);
    }
  } else if (slot.error.load(std::memory_order_acquire) == 0 &&
             shared.outputFailed.load(std::memory_order_acquire)) {
    how.otherFailure = shared.failure;
  }
  const bool ending = complete || !how.otherFailure.empty();
  while (ending && !slot.sink->EndStream(how)) {
    if (errno != EINTR) {
      if (complete) {  // telling a stopped one is a courtesy: the run has failed already
        slot.error.store(errno != 0 ? errno : EIO, std::memory_order_release);
      }
      break;
    }
    if (shared.Aborting()) {
      break;
    }
  }
  if (slot.error.load(std::memory_order_acquire) != 0) {
    ring.Detach(k);  // the others must not wait for an output that is gone
  }
  slot.done.store(true, std::memory_order_release);
  SignalWatch::Notify();
}

}  // namespace pipetool
