#include "core/Watch.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace pipetool {

// Gets the state of all outputs each round; seen_ lets a failure into verdict.failed only once.
// With three outputs, counted_ 2 and keepGoing_ set, failures of 0 and 1 abort although 2 still
// works.
FailurePolicy::Verdict FailurePolicy::Judge(const std::vector<bool>& failed, bool internalError) {
  Verdict verdict;
  std::size_t counted = 0;
  for (std::size_t k = 0; k < failed.size() && k < seen_.size(); ++k) {
    if (!failed[k]) {
      continue;
    }
    if (k < counted_) {
      ++counted;
    }
    if (!seen_[k]) {
      seen_[k] = true;
      verdict.failed.push_back(k);
      verdict.abort = verdict.abort || !keepGoing_;
    }
  }
  // Without the zero test, 0 == 0 would abort a run that has no counted outputs.
  verdict.abort = verdict.abort || internalError || (counted_ != 0 && counted == counted_);
  return verdict;
}

int Watch::Run() {
  auto nextDraw = Clock::now();
  lastCheck_ = nextDraw;
  while (!AllDone()) {
    if (stalled_ && Clock::now() >= giveUpAt_) {
      abandoned_ = true;  // the stuck end did not return from its call even when kicked
      return stoppedBy_;
    }
    const bool kicked = Kick();
    pollfd p{signals_.Fd(), POLLIN, 0};
    if (poll(&p, 1, Timeout(kicked, nextDraw)) > 0) {
      TakeSignals(nextDraw);
    }
    ApplyPolicy();
    const auto now = Clock::now();
    CheckStalls(now);
    if (hooks_.tick != Clock::duration::zero() && now >= nextDraw) {
      hooks_.draw(now);
      nextDraw = now + hooks_.tick;
    }
  }
  Join();
  return stoppedBy_;
}

bool Watch::AllDone() const {
  if (!shared_.readerDone.load(std::memory_order_acquire)) {
    return false;
  }
  return std::all_of(shared_.outputs.begin(), shared_.outputs.end(),
                     [](const auto& slot) { return slot->done.load(std::memory_order_acquire); });
}

// Interrupts the workers that must give up a blocking call. A kick can land just before the
// thread enters its call: the caller repeats until the thread is out.
bool Watch::Kick() {
  bool kicked = false;
  if (shared_.Stopping() && !shared_.readerDone.load(std::memory_order_acquire)) {
    SignalWatch::Kick(reader_);
    kicked = true;
  }
  if (shared_.Aborting()) {
    const bool grace = Clock::now() < graceEnd_;
    for (auto& slot : shared_.outputs) {
      if (!slot->done.load(std::memory_order_acquire)) {
        // Held back, it still needs the short wait: the grace ends without a wake-up.
        if (!grace || !slot->sink->TellsStop() || slot->error.load() != 0) {
          SignalWatch::Kick(slot->thread);
        }
        kicked = true;
      }
    }
  }
  return kicked;
}

int Watch::Timeout(bool kicked, Clock::time_point nextDraw) const {
  constexpr int kKickMs = 20;
  if (kicked) {
    return kKickMs;
  }
  // The watchdog looks a tenth of its limit apart, so that it fires at most 10% late.
  const bool watching = hooks_.stall != Clock::duration::zero() && !stalled_;
  const int checkMs =
      watching
          ? static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(hooks_.stall / 10).count(),
                10, 1000))
          : -1;
  if (hooks_.tick == Clock::duration::zero()) {
    return checkMs;  // -1: a worker that finishes writes to the self-pipe
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextDraw - Clock::now());
  const int drawMs = wait.count() > 0 ? static_cast<int>(wait.count()) : 0;
  return checkMs < 0 ? drawMs : std::min(drawMs, checkMs);
}

void Watch::TakeSignals(Clock::time_point& nextDraw) {
  const SignalWatch::Events events = signals_.Drain();
  for (const int signo : events.stops) {
    if (stoppedBy_ == 0) {
      stoppedBy_ = signo;
      shared_.stopSignal.store(signo, std::memory_order_release);
      shared_.stop.store(true, std::memory_order_release);
      shared_.ring.Stop();  // what is read is in the ring: a reader waiting for room can go
    } else {                // a second signal: do not wait for the sinks either
      AbortAll();
    }
    graceEnd_ = Clock::time_point();  // nor for the stopped outputs to tell their far ends
  }
  if (events.resized) {
    if (hooks_.resized) {
      hooks_.resized();
    }
    nextDraw = Clock::now();
  }
}

// An end is stuck when its read or write has moved nothing for the limit. The first one found
// is reported and ends the run; what it did to the others (a reader waiting for room behind a
// stuck output) is not reported again.
void Watch::CheckStalls(Clock::time_point now) {
  if (hooks_.stall == Clock::duration::zero() || stalled_ || shared_.Aborting()) {
    return;
  }
  // A loop that did not run for far longer than it sleeps means the process was stopped
  // (SIGSTOP, a shell's ^Z) or starved: the ends get the limit anew from now.
  if (now - lastCheck_ > hooks_.stall / 2 + std::chrono::seconds(1)) {
    countFrom_ = now;
  }
  lastCheck_ = now;
  const auto stuck = [&](const std::atomic<std::int64_t>& since) {
    const std::int64_t at = since.load(std::memory_order_relaxed);
    return at != 0 &&
           now - std::max(countFrom_, Clock::time_point(Clock::duration(at))) >= hooks_.stall;
  };
  std::size_t end = kInput;
  bool found = !shared_.Stopping() && stuck(shared_.readingSince);
  for (std::size_t k = 0; !found && k < shared_.outputs.size(); ++k) {
    const OutputSlot& slot = *shared_.outputs[k];
    if (!slot.done.load(std::memory_order_acquire) && stuck(slot.writingSince)) {
      end = k;
      found = true;
    }
  }
  if (!found) {
    return;
  }
  stalled_ = true;
  // A kick ends a stuck read or write at once, unless the call cannot be interrupted (a hard
  // NFS mount, some tape drivers): then the run does not wait for it for ever either.
  giveUpAt_ = now + std::max<Clock::duration>(hooks_.stall, std::chrono::seconds(1));
  if (hooks_.stalled) {
    hooks_.stalled(end);
  }
  AbortAll();
}

void Watch::ApplyPolicy() {
  std::vector<bool> failed(shared_.outputs.size());
  for (std::size_t k = 0; k < failed.size(); ++k) {
    failed[k] = shared_.outputs[k]->error.load(std::memory_order_acquire) != 0;
  }
  const FailurePolicy::Verdict verdict =
      policy_.Judge(failed, shared_.internalError.load(std::memory_order_acquire));
  for (const std::size_t k : verdict.failed) {
    if (hooks_.outputFailed) {
      hooks_.outputFailed(k);
    }
  }
  if (verdict.abort && !shared_.Aborting()) {
    const auto first = std::find(failed.begin(), failed.end(), true);
    if (first != failed.end()) {  // the others tell their far ends why they stop
      const OutputSlot& slot = *shared_.outputs[static_cast<std::size_t>(first - failed.begin())];
      shared_.failure = FailureOf(slot);
      shared_.outputFailed.store(true, std::memory_order_release);
      graceEnd_ = Clock::now() + kEndGrace;
    }
    AbortAll();
  }
}

void Watch::AbortAll() {
  shared_.abort.store(true, std::memory_order_release);
  shared_.ring.Stop();
  shared_.ring.Wake();
}

void Watch::Join() {
  // Threads that never started are marked done but not joinable.
  if (reader_.joinable()) {
    reader_.join();
  }
  for (auto& slot : shared_.outputs) {
    if (slot->thread.joinable()) {
      slot->thread.join();
    }
  }
}

}  // namespace pipetool
