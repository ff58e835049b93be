#include "core/Session.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>

#include "core/Shared.h"
#include "core/Signals.h"
#include "io/Digest.h"
#include "report/Progress.h"

namespace pipetool {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) {
    return size.ws_col;
  }
  return 0;
}

// The stream position of the slowest output that has not failed (of all, if every one did).
std::uint64_t Written(const Shared& shared) {
  std::uint64_t slowest = UINT64_MAX;
  std::uint64_t any = 0;
  for (const auto& slot : shared.outputs) {
    const std::uint64_t written = slot->written.load(std::memory_order_relaxed);
    any = std::max(any, written);
    if (slot->error.load(std::memory_order_acquire) == 0) {
      slowest = std::min(slowest, written);
    }
  }
  return slowest != UINT64_MAX ? slowest : any;
}

}  // namespace

void Complain(const std::string& message) {
  (void)std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

Session::Session(const PipeOptions& options, std::unique_ptr<Input> input,
                 std::vector<std::unique_ptr<Output>> outputs, DigestOutput* digest)
    : options_(options), input_(std::move(input)), outputs_(std::move(outputs)), digest_(digest) {}

int Session::Run() {
  PipeRing::Config config;
  config.capacity = static_cast<std::uint32_t>(options_.ringSize);
  config.blockSize = static_cast<std::uint32_t>(options_.blockSize);
  config.drop = options_.drop;
  config.outputs = outputs_.size();
  config.highPercent = options_.highPercent;
  config.lowPercent = options_.lowPercent;
  std::unique_ptr<PipeRing> ring;
  try {
    ring = std::make_unique<PipeRing>(config);
  } catch (const std::bad_alloc&) {
    ring.reset();
  }
  if (ring == nullptr || !ring->Ok()) {
    Complain("cannot allocate a ring of " + std::to_string(config.capacity) +
             " bytes: " + ErrorText(ENOMEM));
    return 1;
  }

  SignalWatch signals;
  if (std::string error; !signals.Start(error)) {
    Complain(error);
    return 1;
  }

  Shared shared(*ring, *input_);
  shared.block = config.blockSize;
  shared.drop = options_.drop;
  shared.fixedBlocks = options_.fixedBlocks;
  shared.readRate = options_.readRate;
  shared.writeRate = options_.writeRate;
  for (auto& output : outputs_) {
    shared.outputs.push_back(std::make_unique<OutputSlot>(std::move(output)));
  }
  const std::size_t outputCount = shared.outputs.size();

  const bool terminal = isatty(STDERR_FILENO) != 0;
  const bool showProgress =
      !options_.quiet && (options_.forceProgress || options_.numeric || terminal);
  // How the progress looks is report/Progress's business; the session feeds it figures.
  ProgressStyle style;
  style.name = options_.name;
  style.numeric = options_.numeric;
  ProgressDisplay progress(style, terminal && showProgress, stderr);
  progress.SetWidth(TerminalWidth());
  ProgressFigures figures;
  figures.drop = options_.drop;
  figures.total = options_.totalSize != 0 ? options_.totalSize : input_->KnownSize().value_or(0);
  const auto start = Clock::now();

  std::thread reader;
  try {
    const SignalWatch::Blocked blocked;  // the workers never take the stop signals
    reader = std::thread(ReadLoop, std::ref(shared));
    for (std::size_t k = 0; k < outputCount; ++k) {
      shared.outputs[k]->thread = std::thread(WriteLoop, std::ref(shared), k);
    }
  } catch (const std::exception& e) {
    Complain(std::string("cannot start a thread: ") + e.what());
    shared.abort.store(true);
    ring->Stop();
    ring->Wake();
    if (reader.joinable()) {
      while (!shared.readerDone.load()) {
        SignalWatch::Kick(reader);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      reader.join();
    }
    for (auto& slot : shared.outputs) {
      if (slot->thread.joinable()) {
        while (!slot->done.load()) {
          SignalWatch::Kick(slot->thread);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        slot->thread.join();
      }
    }
    return 1;
  }

  const auto tick =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.interval));
  constexpr int kKickMs = 20;
  int stoppedBy = 0;
  std::vector<bool> failureSeen(outputCount, false);
  // A digest of its own is no reason to read on once every real output has failed.
  const std::size_t realOutputs = outputCount - (digest_ != nullptr && !options_.drop ? 1 : 0);
  auto nextDraw = start;
  const auto allDone = [&] {
    if (!shared.readerDone.load(std::memory_order_acquire)) {
      return false;
    }
    return std::all_of(shared.outputs.begin(), shared.outputs.end(),
                       [](const auto& slot) { return slot->done.load(std::memory_order_acquire); });
  };
  const auto abortAll = [&] {
    shared.abort.store(true, std::memory_order_release);
    ring->Stop();
    ring->Wake();
  };
  while (!allDone()) {
    // A kick can land just before the thread enters its call: repeat until it is out.
    bool kicked = false;
    if (shared.Stopping() && !shared.readerDone.load(std::memory_order_acquire)) {
      SignalWatch::Kick(reader);
      kicked = true;
    }
    if (shared.Aborting()) {
      for (auto& slot : shared.outputs) {
        if (!slot->done.load(std::memory_order_acquire)) {
          SignalWatch::Kick(slot->thread);
          kicked = true;
        }
      }
    }
    int timeout = -1;
    if (kicked) {
      timeout = kKickMs;
    } else if (showProgress) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(nextDraw - Clock::now());
      timeout = wait.count() > 0 ? static_cast<int>(wait.count()) : 0;
    }
    pollfd p{signals.Fd(), POLLIN, 0};
    if (poll(&p, 1, timeout) > 0) {
      const SignalWatch::Events events = signals.Drain();
      for (const int signo : events.stops) {
        if (stoppedBy == 0) {
          stoppedBy = signo;
          shared.stop.store(true, std::memory_order_release);
          ring->Stop();  // what is read is in the ring: a reader waiting for room can go
        } else {         // a second signal: do not wait for the sinks either
          abortAll();
        }
      }
      if (events.resized) {
        progress.SetWidth(TerminalWidth());
        nextDraw = Clock::now();
      }
    }
    std::size_t failed = 0;
    for (std::size_t k = 0; k < outputCount; ++k) {
      if (shared.outputs[k]->error.load(std::memory_order_acquire) != 0) {
        ++failed;
        if (!failureSeen[k]) {
          failureSeen[k] = true;
          if (!options_.keepGoing) {
            abortAll();
          }
        }
      }
    }
    if (failed == realOutputs && !shared.Aborting()) {
      abortAll();  // nobody left to write to
    }
    if (shared.internalError.load(std::memory_order_acquire) && !shared.Aborting()) {
      abortAll();
    }
    const auto now = Clock::now();
    if (showProgress && now >= nextDraw) {
      figures.written = Written(shared);
      figures.dropped = ring->Dropped();
      figures.seconds = std::chrono::duration<double>(now - start).count();
      figures.read = shared.bytesIn.load(std::memory_order_relaxed);
      figures.stopping = stoppedBy != 0;
      figures.currentRate = progress.CurrentRate(now, figures.written);
      const std::uint64_t fill = ring->Fill();
      figures.fillPercent = static_cast<unsigned>(std::min<std::uint64_t>(fill, ring->Capacity()) *
                                                  100 / ring->Capacity());
      progress.Draw(figures);
      nextDraw = now + tick;
    }
  }
  reader.join();
  for (auto& slot : shared.outputs) {
    slot->thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  for (auto& slot : shared.outputs) {
    if (slot->error.load() == 0 && !shared.Aborting()) {
      slot->sink->Finish();
    }
    const int closeError = slot->sink->Close();
    if (slot->error.load() == 0 && closeError != 0) {
      slot->error.store(closeError);
    }
  }
  (void)input_->Close();

  const std::uint64_t bytesIn = shared.bytesIn.load();
  const std::uint64_t bytesOut = Written(shared);
  const std::uint64_t dropped = ring->Dropped();
  // The summary, or under -n (even with -q) the last numbers and nothing else.
  if (!options_.quiet || options_.numeric) {
    SummaryFigures summary;
    summary.written = bytesOut;
    summary.dropped = dropped;
    summary.seconds = seconds;
    summary.peakFillPercent = ring->PeakFill();
    summary.stoppedBy = stoppedBy != 0 ? SignalWatch::Name(stoppedBy) : nullptr;
    figures.written = bytesOut;
    figures.dropped = dropped;
    figures.read = bytesIn;
    figures.seconds = seconds;
    figures.stopping = stoppedBy != 0;
    progress.Finish(summary, figures);
  }
  if ((options_.quiet || options_.numeric) && dropped != 0) {  // lost data is never kept quiet
    progress.Break();
    Complain(std::to_string(dropped) + " bytes dropped");
  }
  progress.Break();

  int status = 0;
  if (shared.internalError.load()) {
    Complain("internal error: the ring refused a piece or a loan");
    status = 1;
  }
  if (const int error = shared.inputError.load(); error != 0) {
    Complain(shared.input.Failure(error));
    status = 1;
  }
  bool outputFailed = false;
  for (const auto& slot : shared.outputs) {
    if (const int error = slot->error.load(); error != 0) {
      Complain(slot->sink->Failure(error));
      outputFailed = true;
      status = 1;
    }
  }
  if (digest_ != nullptr && !digest_->Results().empty()) {
    for (const std::string& line : digest_->Results()) {
      Complain(line);
    }
  }
  if (!outputFailed && shared.Aborting() && stoppedBy != 0 && bytesIn > bytesOut + dropped) {
    Complain("stopped by a second " + std::string(SignalWatch::Name(stoppedBy)) + ": " +
             std::to_string(bytesIn - bytesOut - dropped) + " bytes read were not written");
  }
  if (status == 0 && stoppedBy != 0) {
    status = 128 + stoppedBy;
  }
  return status;
}

}  // namespace pipetool
