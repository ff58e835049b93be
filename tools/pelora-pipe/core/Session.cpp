#include "core/Session.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "core/Volumes.h"
#include "core/Watch.h"
#include "core/Workers.h"
#include "report/Messages.h"

namespace pipetool {
namespace {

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

std::unique_ptr<PipeRing> MakeRing(const PipeRing::Config& config) {
  try {
    auto ring = std::make_unique<PipeRing>(config);
    return ring->Ok() ? std::move(ring) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A line as "sha256sum --tag" writes it: a name with a backslash or a line break is escaped,
// and the line then starts with a backslash, which tells "sha256sum -c" to undo it.
std::string TaggedLine(const std::string& label, const std::string& file, const std::string& hex) {
  std::string name;
  for (const char c : file) {
    name += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  }
  return (name.size() != file.size() ? "\\" : "") + label + " (" + name + ") = " + hex;
}

}  // namespace

Session::Session(const Settings& settings, std::unique_ptr<Input> input,
                 std::vector<std::unique_ptr<Output>> outputs, std::unique_ptr<DigestOutput> digest)
    : settings_(settings), input_(std::move(input)), outputs_(std::move(outputs)) {
  if (digest != nullptr) {
    // Lossless: an output of its own, with a thread of its own. Drop mode has one output, and
    // the digest is of what reached it.
    if (settings_.drop && !outputs_.empty()) {
      digest->Wrap(std::move(outputs_.front()));
      outputs_.clear();
    }
    digest_ = digest.get();
    outputs_.push_back(std::move(digest));
  }
}

int Session::Run() {
  if (!SetUp()) {
    return 1;
  }
  const bool started = StartWorkers();
  const int stoppedBy = WatchWorkers();
  if (!started) {
    return 1;
  }
  if (abandoned_) {
    Abandon();
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  CloseEnds();
  Summarize(seconds, stoppedBy);
  return Status(stoppedBy);
}

// The ring, the signals, the shared state and the progress display.
bool Session::SetUp() {
  PipeRing::Config config;
  config.capacity = settings_.ringSize;
  config.blockSize = settings_.blockSize;
  config.drop = settings_.drop;
  config.outputs = outputs_.size();
  config.highPercent = settings_.highPercent;
  config.lowPercent = settings_.lowPercent;
  // What outputs hold once sent (a network stream's window) gets room of its own past the size
  // asked for, where the ring can have it: the reader then waits only for bytes still to send.
  std::uint64_t beside = 0;
  for (const auto& output : outputs_) {
    beside = std::max(beside, settings_.drop ? 0 : output->HeldBeside());
  }
  if (beside > 0) {
    PipeRing::Config wider = config;
    wider.capacity =
        PipeRing::Fit(config.capacity + beside + config.blockSize - 1, config.blockSize).capacity;
    wider.unsentLimit = config.capacity;
    if (wider.capacity > config.capacity) {
      ring_ = MakeRing(wider);
    }
  }
  if (ring_ == nullptr) {
    ring_ = MakeRing(config);
  }
  if (ring_ == nullptr) {
    Complain("cannot allocate a ring of " + std::to_string(config.capacity) +
             " bytes: " + ErrorText(ENOMEM));
    return false;
  }
  if (std::string error; !signals_.Start(error)) {
    Complain(error);
    return false;
  }
  shared_ = std::make_unique<Shared>(*ring_, *input_);
  shared_->block = static_cast<std::uint32_t>(settings_.blockSize);  // checked by the ring
  shared_->drop = settings_.drop;
  shared_->fixedBlocks = settings_.fixedBlocks;
  shared_->readRate = settings_.readRate;
  shared_->writeRate = settings_.writeRate;
  shared_->changeVolume = settings_.changeVolume;
  shared_->volumes = settings_.volumes;
  if (settings_.lineMode) {
    // A note every 1/1024 of the ring: the log covers what the ring holds back four times over.
    lines_ = std::make_unique<LineLog>(settings_.lineSeparator, ring_->Capacity() / 1024);
    shared_->lines = lines_.get();
  }
  // The local watchdog covers the ends that have no watch of their own (see StallWatched).
  const bool watchdog = settings_.stallTimeout > 0;
  shared_->inputWatched = watchdog && input_->StallWatched();
  for (auto& output : outputs_) {
    shared_->outputs.push_back(std::make_unique<OutputSlot>(std::move(output)));
    shared_->outputs.back()->watched = watchdog && shared_->outputs.back()->sink->StallWatched();
  }
  PipeRing* ring = ring_.get();
  for (const auto& slot : shared_->outputs) {
    slot->sink->Watch([ring] { ring->Wake(); });
  }
  if (!settings_.drop) {
    OfferRetaining();
  }

  const bool terminal = isatty(STDERR_FILENO) != 0;
  showProgress_ = !settings_.quiet && (settings_.forceProgress || settings_.numeric || terminal);
  // How the progress looks is report/Progress's business; the session feeds it figures.
  ProgressStyle style;
  style.name = settings_.name;
  style.format = settings_.format;
  style.numeric = settings_.numeric;
  style.cursor = settings_.cursor;
  progress_.emplace(style, terminal && showProgress_, stderr);
  progress_->SetWidth(TerminalWidth());
  figures_.drop = settings_.drop;
  figures_.lines = settings_.lineMode;
  // The input knows its bytes, not its lines.
  figures_.total = settings_.totalSize != 0 || settings_.lineMode ? settings_.totalSize
                                                                  : input_->KnownSize().value_or(0);
  start_ = Clock::now();
  return true;
}

// An output that may send bytes again keeps them in the ring until it lets go. Not in drop
// mode: a ring that empties itself cannot keep anything, and such an output does not resume.
void Session::OfferRetaining() {
  PipeRing* ring = ring_.get();  // outlives the outputs (see Session.h)
  for (std::size_t k = 0; k < shared_->outputs.size(); ++k) {
    const auto release = [ring, k](std::uint64_t position) { ring->Acknowledge(k, position); };
    if (shared_->outputs[k]->sink->Retain(ring->Capacity(), release)) {
      ring->Retain(k);
    }
  }
}

// The reader and one writer per output. On a failure the run is aborted, and what did not start
// is marked done, so that the watch loop ends the threads that did.
bool Session::StartWorkers() {
  Shared& shared = *shared_;
  std::size_t startedOutputs = 0;
  try {
    const SignalWatch::Blocked blocked;  // the workers never take the stop signals
    reader_ = std::thread(ReadLoop, std::ref(shared));
    for (; startedOutputs < shared.outputs.size(); ++startedOutputs) {
      shared.outputs[startedOutputs]->thread =
          std::thread(WriteLoop, std::ref(shared), startedOutputs);
    }
    return true;
  } catch (const std::exception& e) {
    Complain(std::string("cannot start a thread: ") + e.what());
  }
  shared.abort.store(true, std::memory_order_release);
  ring_->Stop();
  ring_->Wake();
  if (!reader_.joinable()) {
    shared.readerDone.store(true, std::memory_order_release);
  }
  for (std::size_t k = startedOutputs; k < shared.outputs.size(); ++k) {
    shared.outputs[k]->done.store(true, std::memory_order_release);
  }
  return false;
}

int Session::WatchWorkers() {
  const std::size_t outputs = shared_->outputs.size();
  // A digest of its own is no reason to read on once every real output has failed.
  const std::size_t counted = outputs - (digest_ != nullptr && !settings_.drop ? 1 : 0);
  Watch::Hooks hooks;
  if (showProgress_) {
    hooks.tick = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings_.interval));
    hooks.draw = [this](Clock::time_point now) { Draw(now); };
  }
  hooks.resized = [this] { progress_->SetWidth(TerminalWidth()); };
  reported_.assign(outputs, false);
  if (settings_.keepGoing) {  // the others go on: say so now, not at the end
    hooks.outputFailed = [this](std::size_t k) { ReportFailure(k); };
  }
  if (settings_.stallTimeout > 0) {
    hooks.stall = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings_.stallTimeout));
    hooks.stalled = [this](std::size_t end) { ReportStall(end); };
  }
  Watch watch(*shared_, reader_, signals_, FailurePolicy(outputs, counted, settings_.keepGoing),
              std::move(hooks));
  const int stoppedBy = watch.Run();
  abandoned_ = watch.Abandoned();
  return stoppedBy;
}

// A worker stuck for good in a call into its end (see Watch::Abandoned): the summary, and the
// process ends without it. What it may still touch, the ring, the shared state and the ends,
// is never freed; its thread goes with the process.
void Session::Abandon() {
  Summarize(std::chrono::duration<double>(Clock::now() - start_).count(), 0);
  Complain("the stalled end does not return from its call: exiting without it");
  if (reader_.joinable()) {
    reader_.detach();
  }
  for (const auto& slot : shared_->outputs) {
    if (slot->thread.joinable()) {
      slot->thread.detach();
    }
  }
  (void)shared_.release();
  (void)ring_.release();
  (void)input_.release();
}

// What the progress counts of the first `bytes` of the stream: those, or their lines.
std::uint64_t Session::Count(std::uint64_t bytes) const {
  return lines_ != nullptr ? lines_->Before(bytes) : bytes;
}

void Session::Draw(Clock::time_point now) {
  for (const auto& slot : shared_->outputs) {
    if (slot->changing.load(std::memory_order_acquire)) {
      return;  // the prompt for the next volume may be on the terminal
    }
  }
  figures_.written = Count(Written(*shared_));
  figures_.dropped = ring_->Dropped();
  figures_.seconds = std::chrono::duration<double>(now - start_).count();
  figures_.read =
      lines_ != nullptr ? lines_->Read() : shared_->bytesIn.load(std::memory_order_relaxed);
  figures_.stopping = shared_->stop.load(std::memory_order_acquire);
  figures_.link = input_->LinkNote();
  for (std::size_t k = 0; k < shared_->outputs.size() && figures_.link.empty(); ++k) {
    figures_.link = shared_->outputs[k]->sink->LinkNote();
  }
  figures_.currentRate = progress_->CurrentRate(now, figures_.written);
  const std::uint64_t fill = ring_->Fill();
  figures_.fillPercent = static_cast<unsigned>(std::min<std::uint64_t>(fill, ring_->Capacity()) *
                                               100 / ring_->Capacity());
  progress_->Draw(figures_);
}

void Session::ReportFailure(std::size_t output) {
  const OutputSlot& slot = *shared_->outputs[output];
  progress_->Break();
  Complain(FailureOf(slot));
  reported_[output] = true;
}

// Said at once, as mbuffer's watchdog does: the run is over, and how far the stream got.
void Session::ReportStall(std::size_t end) {
  stalled_ = true;
  const std::string limit = SecondsText(settings_.stallTimeout) + " s (--timeout)";
  const std::uint64_t read = shared_->bytesIn.load(std::memory_order_relaxed);
  progress_->Break();
  if (end == Watch::kInput) {
    Complain(input_->Name() + " delivered no byte for " + limit +
             " with room in the ring: stopped after " + std::to_string(read) + " bytes read");
    return;
  }
  const OutputSlot& slot = *shared_->outputs[end];
  const std::uint64_t written = slot.written.load(std::memory_order_relaxed);
  Complain(slot.sink->Name() + " took no byte for " + limit + " with " +
           std::to_string(read - std::min(read, written)) +
           " bytes waiting for it: stopped after " + std::to_string(written) +
           " bytes written to it");
}

// The digests as "sha256sum --tag" writes them, one line for each file written whole, so that
// "sha256sum -c" can check the files later; else with the program's name, for reading.
void Session::ReportDigests() {
  std::vector<std::string> files;
  for (const auto& slot : shared_->outputs) {
    if (std::string file = slot->sink->FileName(); !file.empty() && slot->error.load() == 0) {
      files.push_back(std::move(file));
    }
  }
  if (files.empty()) {
    for (const std::string& line : digest_->Results()) {
      Complain(line);
    }
    return;
  }
  for (const DigestOutput::Value& value : digest_->Values()) {
    for (const std::string& file : files) {
      Say(TaggedLine(value.label, file, value.hex));
    }
  }
}

// Last words to the outputs that took everything, then every end closed; the input hears
// whether the outputs took the stream.
void Session::CloseEnds() {
  std::string failure;
  for (auto& slot : shared_->outputs) {
    if (slot->error.load() == 0 && !shared_->Aborting()) {
      slot->sink->Finish();
    }
    const int syncError = settings_.sync && slot->error.load() == 0 ? slot->sink->Sync() : 0;
    const int closeError = slot->sink->Close();
    if (slot->error.load() == 0 && (syncError != 0 || closeError != 0)) {
      slot->error.store(syncError != 0 ? syncError : closeError);
    }
    if (const int error = slot->error.load(); error != 0 && failure.empty()) {
      failure = FailureOf(*slot);
    }
  }
  input_->Delivered(failure);
  (void)input_->Close();
}

// What the ends add to the summary (a network end: the stream's checksum), one line each,
// after -N's name.
std::vector<std::string> Session::Notes() const {
  const std::string name = settings_.name.empty() ? "" : settings_.name + ": ";
  std::vector<std::string> notes;
  const auto add = [&](const std::string& note) {
    if (!note.empty()) {
      notes.push_back(name + note);
    }
  };
  add(input_->SummaryNote());
  for (const auto& slot : shared_->outputs) {
    add(slot->sink->SummaryNote());
    if (slot->done.load() && !slot->volumes.empty()) {  // the writer's, until it is done
      std::vector<std::uint64_t> volumes = slot->volumes;
      std::uint64_t before = 0;
      for (const std::uint64_t bytes : volumes) {
        before += bytes;
      }
      volumes.push_back(slot->written.load() - before);
      add(slot->sink->Name() + ": " + std::to_string(volumes.size()) +
          " volumes: " + VolumesText(volumes));
    }
  }
  return notes;
}

void Session::ReportNotes() {
  for (const std::string& note : Notes()) {
    Complain(note);
  }
}

void Session::Summarize(double seconds, int stoppedBy) {
  const std::uint64_t dropped = ring_->Dropped();
  SummaryFigures summary;
  summary.written = Written(*shared_);
  summary.lineMode = lines_ != nullptr;
  summary.lines = Count(summary.written);
  summary.dropped = dropped;
  summary.seconds = seconds;
  summary.peakFillPercent = ring_->PeakFill();
  summary.stoppedBy = stoppedBy != 0 ? SignalWatch::Name(stoppedBy) : nullptr;
  // The log (--log) has the whole summary whatever standard error shows, as mbuffer's does.
  const bool shown = !settings_.quiet && !settings_.numeric;
  Log(SummaryLine(summary, std::string(kProgram) + ": " +
                               (settings_.name.empty() ? "" : settings_.name + ": ")));
  if (!shown) {
    for (const std::string& note : Notes()) {
      Log(std::string(kProgram) + ": " + note);
    }
  }
  // The summary, or under -n (even with -q) the last numbers and nothing else.
  if (!settings_.quiet || settings_.numeric) {
    figures_.written = Count(summary.written);
    figures_.dropped = dropped;
    figures_.read = Count(shared_->bytesIn.load());
    figures_.seconds = seconds;
    figures_.stopping = stoppedBy != 0;
    progress_->Finish(summary, figures_);
    if (!settings_.numeric) {
      ReportNotes();
    }
  }
  if ((settings_.quiet || settings_.numeric) && dropped != 0) {  // lost data is never kept quiet
    progress_->Break();
    Complain(std::to_string(dropped) + " bytes dropped");
  }
  progress_->Break();
}

// What went wrong, the digests, and the exit status.
int Session::Status(int stoppedBy) {
  const Shared& shared = *shared_;
  int status = stalled_ ? 1 : 0;
  if (shared.internalError.load()) {
    Complain("internal error: the ring refused a piece or a loan");
    status = 1;
  }
  if (const int error = shared.inputError.load(); error != 0) {
    Complain(shared.input.Failure(error));
    status = 1;
  }
  bool outputFailed = false;
  for (std::size_t k = 0; k < shared.outputs.size(); ++k) {
    const OutputSlot& slot = *shared.outputs[k];
    if (const int error = slot.error.load(); error != 0) {
      if (!reported_[k]) {
        Complain(FailureOf(slot));
      }
      outputFailed = true;
      status = 1;
    }
  }
  if (digest_ != nullptr) {
    ReportDigests();
  }
  const std::uint64_t bytesIn = shared.bytesIn.load();
  const std::uint64_t bytesOut = Written(shared) + ring_->Dropped();
  if (!outputFailed && shared.Aborting() && stoppedBy != 0 && bytesIn > bytesOut) {
    Complain("stopped by a second " + std::string(SignalWatch::Name(stoppedBy)) + ": " +
             std::to_string(bytesIn - bytesOut) + " bytes read were not written");
  }
  if (status == 0 && stoppedBy != 0) {
    status = 128 + stoppedBy;
  }
  return status;
}

}  // namespace pipetool
