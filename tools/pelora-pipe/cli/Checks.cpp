#include "cli/Checks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/Sizes.h"
#include "cli/Values.h"
#include "core/Ring.h"
#include "io/Ends.h"
#include "report/Progress.h"

namespace pipetool {
namespace {

// The checks in the order they are made; each fills in what it settles.
class Checker {
 public:
  Checker(PipeOptions& options, const Given& given, const Machine& machine, std::string& error)
      : options_(options),
        settings_(options.settings),
        given_(given),
        error_(error),
        machine_(machine) {}

  bool Check();

 private:
  bool CheckStandardStreams();
  bool CheckDisplay();
  bool CheckNetwork();
  bool CheckModes();
  bool FitRing();
  std::string TooLarge(const PipeRing::Sizing& sizing) const;

  PipeOptions& options_;
  Settings& settings_;
  const Given& given_;
  std::string& error_;
  const Machine machine_;
};

bool Checker::Check() {
  if (!CheckStandardStreams()) {
    return false;
  }
  if (options_.action == PipeOptions::Action::kKeygen) {
    return true;
  }
  return CheckNetwork() && CheckModes() && CheckDisplay() && FitRing();
}

// "-" names a standard stream; an empty name stays a name (that cannot be opened), so that
// "$UNSET" never means a standard stream.
bool Checker::CheckStandardStreams() {
  if (options_.input == "-") {
    options_.input.reset();
  }
  std::size_t standardOutputs = 0;
  for (std::optional<std::string>& output : options_.outputs) {
    if (output == "-") {
      output.reset();
    }
    if (!output) {
      ++standardOutputs;
    }
  }
  if (standardOutputs > 1) {
    error_ = "option -o: standard output ('-') is named more than once";
    return false;
  }
  return true;
}

bool Checker::CheckNetwork() {
  if (options_.listen && (options_.input || !options_.files.empty())) {
    const char* file = options_.input           ? options_.input->c_str()
                       : options_.files.front() ? options_.files.front()->c_str()
                                                : "-";
    error_ = "option -I: the input is already the file " + Quoted(file) +
             (given_.inputOption ? " (-i)" : "");
    return false;
  }
  const char* networkOnly = options_.raw                         ? "--raw"
                            : options_.keyFile                   ? "--key"
                            : given_.connectRetryText != nullptr ? "--connect-retry"
                            : given_.resumeText != nullptr       ? "--resume"
                            : given_.familyText != nullptr       ? given_.familyText
                                                                 : nullptr;
  if (networkOnly != nullptr && !options_.listen && options_.connect.empty()) {
    error_ = std::string("option ") + networkOnly + ": needs -I or -O";
    return false;
  }
  if (given_.streamsText != nullptr && options_.connect.empty()) {
    error_ = "option --streams: needs -O (the sender chooses)";
    return false;
  }
  if (options_.compress && options_.connect.empty()) {
    error_ = "option --compress: needs -O (the sender compresses, the receiver learns it)";
    return false;
  }
  if (options_.compress && options_.raw) {
    error_ = "option --compress: --raw sends the bytes as they come";
    return false;
  }
  if (!options_.bind.empty() && !options_.listen) {
    error_ = "option --bind: needs -I (it names the address a listener takes connections on)";
    return false;
  }
  if (options_.raw) {
    if (given_.streamsText != nullptr && options_.streams > 1) {
      error_ = "option --streams: --raw sends over one connection";
      return false;
    }
    options_.streams = 1;
  } else if (given_.streamsText == nullptr) {
    // Measured on loopback: one connection's copies in the kernel set the pace of a stream, and
    // four connections bring 1.5 to 1.7 times its rate (eight no more). The cipher costs about
    // as much again, and six encrypted connections go 1.2 times as fast as four.
    options_.streams = options_.keyFile ? 6 : 4;
    options_.streamsForPath = true;  // more where a long path needs them
  }
  return true;
}

bool Checker::CheckModes() {
  // The local ends are watched only when asked: a source that pauses is no fault by itself.
  // In a run with a network end --timeout keeps its meaning there alone: a receiver whose sink
  // pauses (a tape rewinding) stays alive to its sender, as it always has.
  const bool network = options_.listen || !options_.connect.empty();
  settings_.stallTimeout = given_.timeoutText != nullptr && !network ? options_.timeout : 0;
  if (options_.outputs.empty() && options_.connect.empty()) {
    options_.outputs.emplace_back();
  }
  // A volume is a file or a device that can be opened again: standard output and the network
  // have none.
  if (given_.changeVolumeText != nullptr &&
      std::none_of(options_.outputs.begin(), options_.outputs.end(),
                   [](const std::optional<std::string>& name) { return name.has_value(); })) {
    error_ = std::string("option ") + given_.changeVolumeText +
             ": needs -o FILE (a file or a device that takes volumes)";
    return false;
  }
  if (settings_.drop && options_.outputs.size() + options_.connect.size() > 1) {
    error_ = "option --drop: takes one output only (each output would drop other bytes)";
    return false;
  }
  if (settings_.drop && settings_.fixedBlocks) {
    error_ = "option -B: --drop writes whole reads, not fixed blocks";
    return false;
  }
  if (options_.direct && settings_.drop) {
    error_ = "option --direct: --drop writes whole reads, not whole blocks";
    return false;
  }
  if (options_.direct && settings_.blockSize % kDirectAlignment != 0) {
    error_ = "option --direct: the block size (-s) must be a multiple of " +
             std::to_string(kDirectAlignment) + " bytes";
    return false;
  }
  if (settings_.lowPercent != 0 && settings_.highPercent == 0) {
    error_ =
        "option -p: needs -P (the outputs wait for the ring to fill to -P again once it has "
        "run below -p)";
    return false;
  }
  if (settings_.lowPercent > settings_.highPercent) {
    error_ = "option -p: " + std::to_string(settings_.lowPercent) + " is above -P " +
             std::to_string(settings_.highPercent);
    return false;
  }
  return true;
}

// Line mode and pv's display switches, which become a -F string.
bool Checker::CheckDisplay() {
  if (given_.lineText != nullptr && settings_.drop) {
    error_ = std::string("option ") + given_.lineText +
             ": not with --drop (a dropped read cuts lines apart, and they could not be counted)";
    return false;
  }
  if (given_.switchText == nullptr) {
    return true;
  }
  if (!settings_.format.empty()) {
    error_ =
        std::string("option ") + given_.switchText + ": not with -F (the format names the fields)";
    return false;
  }
  settings_.format = SwitchedFormat(given_.switched, !settings_.name.empty() && !settings_.numeric);
  return true;
}

// The ring's rules are the ring's (PipeRing::Fit); the messages name the options.
bool Checker::FitRing() {
  // A sender that can resume keeps in its ring what the receiver has not confirmed, and the
  // sockets hold several MiB of that on a fast link: by default it gets room for both, where the
  // machine has memory to spare.
  constexpr std::uint64_t kResumingRing = std::uint64_t{64} << 20;
  if (given_.ringText == nullptr && !options_.connect.empty() && !options_.raw &&
      options_.resume > 0 && !settings_.drop) {
    settings_.ringSize = std::max(
        settings_.ringSize,
        machine_.memory == 0 ? kResumingRing : std::min(kResumingRing, machine_.memory / 16));
  }
  const std::uint64_t block = settings_.blockSize;
  const PipeRing::Sizing sizing =
      PipeRing::Fit(settings_.ringSize, block, machine_.memory, settings_.drop);
  const std::string ringName =
      given_.ringText != nullptr ? Quoted(given_.ringText) : "the default ring size";
  switch (sizing.verdict) {
    case PipeRing::Sizing::Verdict::kOk:
      settings_.ringSize = sizing.capacity;
      return true;
    case PipeRing::Sizing::Verdict::kBlockTooLarge:
      error_ = "option -s: " + Quoted(given_.blockText) + " is too large (at most " +
               SizeInUnitsOf(PipeRing::kMaxBlock, "M") + ")";
      return false;
    case PipeRing::Sizing::Verdict::kTooSmall:
      error_ = "option -m: " + ringName + " is smaller than two blocks of " +
               std::to_string(block) + " bytes (-s)";
      return false;
    case PipeRing::Sizing::Verdict::kTooLarge:
      error_ = "option -m: " + ringName + TooLarge(sizing);
      return false;
  }
  return false;
}

// Why the ring is too large, and the largest there is, in the unit the user typed.
std::string Checker::TooLarge(const PipeRing::Sizing& sizing) const {
  const std::string typed = given_.ringText != nullptr ? given_.ringText : "";
  const std::string largest = SizeInUnitsOf(sizing.largest, typed, machine_.memory);
  const std::string bytes = std::to_string(sizing.largest);
  const std::string atMost =
      largest == bytes ? bytes + " bytes" : largest + " (" + bytes + " bytes)";
  if (sizing.oneSegment) {
    return std::string(" is too large") + (settings_.drop ? " for --drop" : "") +
           ": with blocks of " + std::to_string(settings_.blockSize) +
           " bytes the ring holds at most " + atMost;
  }
  return " is more than the memory of this machine: the ring holds at most " + atMost;
}

}  // namespace

bool CheckOptions(PipeOptions& options, const Given& given, const Machine& machine,
                  std::string& error) {
  return Checker(options, given, machine, error).Check();
}

}  // namespace pipetool
