#include "cli/Options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/Sizes.h"
#include "core/Ring.h"
#include "io/Ends.h"
#include "report/Progress.h"
#ifdef PELORA_PIPE_NET
#include "net/Address.h"
#endif

namespace pipetool {
namespace {

enum : int {
  kDrop = 256,
  kVersion,
  kOverwrite,
  kKeepGoing,
  kHash,
  kInterval,
  kRaw,
  kKey,
  kKeygen,
  kConnectRetry,
  kStreams,
  kTimeout,
  kResume,
  kBind,
  kSync,
  kProgress,
  kFineta,
  kRate,
  kLog,
  kDirect,
  kChangeVolume,
  kVolumes
};

// pv's display switches: each turns on one field of -F, and those given make up the line.
struct Switch {
  int option;
  char field;
  const char* name;  // for messages
};
constexpr Switch kSwitches[] = {{'b', 'b', "-b"},       {'t', 't', "-t"},
                                {kRate, 'r', "--rate"}, {'a', 'a', "-a"},
                                {'T', 'T', "-T"},       {kProgress, 'p', "--progress"},
                                {'e', 'e', "-e"},       {kFineta, 'I', "--fineta"}};

const option kLong[] = {{"input", required_argument, nullptr, 'i'},
                        {"output", required_argument, nullptr, 'o'},
                        {"memory", required_argument, nullptr, 'm'},
                        {"block-size", required_argument, nullptr, 's'},
                        {"size", required_argument, nullptr, 'S'},
                        {"high-watermark", required_argument, nullptr, 'P'},
                        {"low-watermark", required_argument, nullptr, 'p'},
                        {"read-rate", required_argument, nullptr, 'r'},
                        {"write-rate", required_argument, nullptr, 'R'},
                        {"fixed-blocks", no_argument, nullptr, 'B'},
                        {"name", required_argument, nullptr, 'N'},
                        {"numeric", no_argument, nullptr, 'n'},
                        {"cursor", no_argument, nullptr, 'c'},
                        {"format", required_argument, nullptr, 'F'},
                        {"quiet", no_argument, nullptr, 'q'},
                        {"force", no_argument, nullptr, 'f'},
                        {"interval", required_argument, nullptr, kInterval},
                        {"drop", no_argument, nullptr, kDrop},
                        {"overwrite", no_argument, nullptr, kOverwrite},
                        {"keep-going", no_argument, nullptr, kKeepGoing},
                        {"hash", optional_argument, nullptr, kHash},
                        {"listen", required_argument, nullptr, 'I'},
                        {"connect", required_argument, nullptr, 'O'},
                        {"raw", no_argument, nullptr, kRaw},
                        {"key", required_argument, nullptr, kKey},
                        {"keygen", required_argument, nullptr, kKeygen},
                        {"connect-retry", required_argument, nullptr, kConnectRetry},
                        {"streams", required_argument, nullptr, kStreams},
                        {"timeout", required_argument, nullptr, kTimeout},
                        {"resume", required_argument, nullptr, kResume},
                        {"bind", required_argument, nullptr, kBind},
                        {"sync", no_argument, nullptr, kSync},
                        {"rate-limit", required_argument, nullptr, 'L'},
                        {"lines", no_argument, nullptr, 'l'},
                        {"null", no_argument, nullptr, '0'},
                        {"bytes", no_argument, nullptr, 'b'},
                        {"timer", no_argument, nullptr, 't'},
                        {"rate", no_argument, nullptr, kRate},
                        {"average-rate", no_argument, nullptr, 'a'},
                        {"buffer-percent", no_argument, nullptr, 'T'},
                        {"progress", no_argument, nullptr, kProgress},
                        {"eta", no_argument, nullptr, 'e'},
                        {"fineta", no_argument, nullptr, kFineta},
                        {"log", required_argument, nullptr, kLog},
                        {"direct", no_argument, nullptr, kDirect},
                        {"change-volume", required_argument, nullptr, kChangeVolume},
                        {"volumes", required_argument, nullptr, kVolumes},
                        {"help", no_argument, nullptr, 'h'},
                        {"version", no_argument, nullptr, kVersion},
                        {nullptr, 0, nullptr, 0}};
constexpr const char* kShort = ":m:s:S:P:p:r:R:L:i:o:I:O:N:F:Bncqfhl0tbaeT46";

std::string Quoted(const char* text) { return std::string("'") + text + "'"; }

bool ParsePercent(const char* text, unsigned& percent) {
  const std::string s = text;
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const std::uint64_t value = std::strtoull(text, nullptr, 10);
  if (value > 100) {
    return false;
  }
  percent = static_cast<unsigned>(value);
  return true;
}

bool ParseSeconds(const char* text, double low, double high, double& seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= low && value <= high)) {
    return false;
  }
  seconds = value;
  return true;
}

// An -I or -O address; false with a message in `error`.
bool CheckAddress(char option, const char* text, std::string& error) {
#ifdef PELORA_PIPE_NET
  NetAddress address;
  if (!ParseAddress(text, option == 'I', address, error)) {
    error = std::string("option -") + option + ": " + error;
    return false;
  }
  return true;
#else
  (void)text;
  error = std::string("option -") + option + ": this pelora-pipe was built without networking";
  return false;
#endif
}

// One pass over the command line; each option is taken by the member for its kind, and the
// options that depend on one another are checked at the end.
class Parser {
 public:
  Parser(PipeOptions& options, std::string& error, const Machine& machine)
      : options_(options), settings_(options.settings), error_(error), machine_(machine) {}

  bool Parse(int argc, char** argv);

 private:
  bool Take(int c, int before, char** argv);
  bool TakeSize(int c, const char* arg);
  bool TakeNumber(int c, const char* arg);
  bool TakeEnd(int c, const char* arg);
  bool TakeFlag(int c);
  // Options whose value is kept as given (a command, an address, a file, a name, a format).
  bool TakeText(int c, const char* arg);
  // -4 and -6, -l and -0.
  bool TakeMode(int c);
  bool TakeHash(const char* arg);
  bool TakeSwitch(int c);
  bool TakeFiles(int argc, char** argv);
  bool Refuse(int c, int before, char** argv);
  bool CheckStandardStreams();
  bool CheckDisplay();
  bool CheckNetwork();
  bool CheckModes();
  bool FitRing();
  std::string TooLarge(const PipeRing::Sizing& sizing) const;

  PipeOptions& options_;
  Settings& settings_;
  std::string& error_;
  const Machine machine_;
  const char* ringText_ = nullptr;
  const char* blockText_ = nullptr;
  const char* connectRetryText_ = nullptr;
  const char* streamsText_ = nullptr;
  const char* timeoutText_ = nullptr;
  const char* resumeText_ = nullptr;
  const char* familyText_ = nullptr;
  const char* changeVolumeText_ = nullptr;  // --change-volume, or else --volumes
  std::string switched_;                    // the fields of the display switches given
  const char* switchText_ = nullptr;        // the first of them, for messages
  const char* lineText_ = nullptr;          // -l or -0
  bool inputOption_ = false;                // the input was named with -i
  bool done_ = false;                       // -h or --version: the rest does not matter
};

bool Parser::Parse(int argc, char** argv) {
  opterr = 0;  // the messages below name the program and the option
  for (;;) {
    const int before = optind;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): parsed before any thread starts
    const int c = getopt_long(argc, argv, kShort, kLong, nullptr);
    if (c == -1) {
      break;
    }
    if (!Take(c, before, argv)) {
      return false;
    }
    if (done_) {
      return true;
    }
  }
  if (!TakeFiles(argc, argv) || !CheckStandardStreams()) {
    return false;
  }
  if (options_.action == PipeOptions::Action::kKeygen) {
    return true;
  }
  return CheckNetwork() && CheckModes() && CheckDisplay() && FitRing();
}

bool Parser::Take(int c, int before, char** argv) {
  switch (c) {
    case 'm':
    case 's':
    case 'S':
    case 'r':
    case 'R':
    case 'L':
      return TakeSize(c, optarg);
    case 'P':
    case 'p':
    case kInterval:
    case kConnectRetry:
    case kStreams:
    case kTimeout:
    case kResume:
    case kVolumes:
      return TakeNumber(c, optarg);
    case kChangeVolume:
    case kBind:
    case kLog:
    case 'N':
    case 'F':
      return TakeText(c, optarg);
    case '4':
    case '6':
    case 'l':
    case '0':
      return TakeMode(c);
    case 'i':
    case 'o':
    case 'I':
    case 'O':
    case kKey:
    case kKeygen:
      return TakeEnd(c, optarg);
    case kHash:
      return TakeHash(optarg);
    case 'b':
    case 't':
    case kRate:
    case 'a':
    case 'T':
    case kProgress:
    case 'e':
    case kFineta:
      return TakeSwitch(c);
    case 'h':
      options_.action = PipeOptions::Action::kHelp;
      done_ = true;
      return true;
    case kVersion:
      options_.action = PipeOptions::Action::kVersion;
      done_ = true;
      return true;
    case ':':
    case '?':
      return Refuse(c, before, argv);
    default:
      return TakeFlag(c);
  }
}

bool Parser::TakeText(int c, const char* arg) {
  switch (c) {
    case kChangeVolume:
      if (*arg == '\0') {
        error_ = "option --change-volume: the command is empty";
        return false;
      }
      settings_.changeVolume = arg;
      changeVolumeText_ = "--change-volume";
      return true;
    case kBind:
      options_.bind = arg;
      return true;
    case kLog:
      options_.logFile = arg;
      return true;
    case 'N':
      settings_.name = arg;
      return true;
    default:  // 'F'
      if (const std::string why = FormatError(arg); !why.empty()) {
        error_ = "option -F: " + Quoted(arg) + ": " + why;
        return false;
      }
      settings_.format = arg;
      return true;
  }
}

bool Parser::TakeMode(int c) {
  if (c == '4' || c == '6') {
    options_.family = c == '4' ? 4 : 6;
    familyText_ = c == '4' ? "-4" : "-6";
    return true;
  }
  settings_.lineMode = true;
  if (c == '0') {
    settings_.lineSeparator = '\0';
  }
  lineText_ = lineText_ != nullptr ? lineText_ : c == 'l' ? "-l" : "-0";
  return true;
}

bool Parser::TakeSize(int c, const char* arg) {
  std::uint64_t size = 0;
  const SizeParse parsed = ReadSize(arg, size, c == 'm' ? machine_.memory : 0);
  const std::string option = std::string("option -") + static_cast<char>(c) + ": ";
  if (parsed == SizeParse::kFraction) {
    error_ = option + Quoted(arg) + " is not a whole number of bytes";
    return false;
  }
  if (parsed == SizeParse::kOverAll) {
    error_ = option + Quoted(arg) + " is more than the memory of this machine (at most 100%)";
    return false;
  }
  if (parsed != SizeParse::kOk || size == 0) {
    error_ = option + Quoted(arg) +
             " is not a size (a positive number, optionally followed by k, M, G or T" +
             (c == 'm' ? ", or a percentage of the memory" : "") + ")";
    return false;
  }
  switch (c) {
    case 'm':
      settings_.ringSize = size;
      ringText_ = arg;
      break;
    case 's':
      settings_.blockSize = size;
      blockText_ = arg;
      break;
    case 'S':
      settings_.totalSize = size;
      break;
    case 'r':
    case 'L':  // pv's name for it
      settings_.readRate = size;
      break;
    default:
      settings_.writeRate = size;
      break;
  }
  return true;
}

bool Parser::TakeNumber(int c, const char* arg) {
  switch (c) {
    case 'P':
    case 'p':
      if (!ParsePercent(arg, c == 'P' ? settings_.highPercent : settings_.lowPercent)) {
        error_ = std::string("option -") + static_cast<char>(c) + ": " + Quoted(arg) +
                 " is not a percentage from 0 to 100";
        return false;
      }
      return true;
    case kInterval:
      if (!ParseSeconds(arg, 0.01, 3600, settings_.interval)) {
        error_ =
            "option --interval: " + Quoted(arg) + " is not a number of seconds from 0.01 to 3600";
        return false;
      }
      return true;
    case kConnectRetry:
      if (!ParseSeconds(arg, 0, 86400, options_.connectRetry)) {
        error_ = "option --connect-retry: " + Quoted(arg) +
                 " is not a number of seconds from 0 to 86400";
        return false;
      }
      connectRetryText_ = arg;
      return true;
    case kTimeout:
      if (!ParseSeconds(arg, 0, 86400, options_.timeout)) {
        error_ = "option --timeout: " + Quoted(arg) +
                 " is not a number of seconds from 0 (no limit) to 86400";
        return false;
      }
      timeoutText_ = arg;
      return true;
    case kResume:
      if (!ParseSeconds(arg, 0, 86400, options_.resume)) {
        error_ = "option --resume: " + Quoted(arg) +
                 " is not a number of seconds from 0 (never) to 86400";
        return false;
      }
      resumeText_ = arg;
      return true;
    case kVolumes: {
      const std::string text = arg;
      if (text.empty() || text.size() > 6 ||
          text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1) {
        error_ = "option --volumes: " + Quoted(arg) + " is not a number from 1 to 999999";
        return false;
      }
      settings_.volumes = static_cast<unsigned>(std::stoul(text));
      changeVolumeText_ = changeVolumeText_ != nullptr ? changeVolumeText_ : "--volumes";
      return true;
    }
    default: {
      const std::string text = arg;
      if (text.empty() || text.size() > 2 ||
          text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
          std::stoul(text) > 16) {
        error_ = "option --streams: " + Quoted(arg) + " is not a number from 1 to 16";
        return false;
      }
      options_.streams = static_cast<unsigned>(std::stoul(text));
      streamsText_ = arg;
      return true;
    }
  }
}

bool Parser::TakeEnd(int c, const char* arg) {
  switch (c) {
    case 'i':
      // Refused rather than replaced: the run would read only the last one named, and say so
      // nowhere.
      if (options_.input) {
        error_ = "option -i: takes one input only (the input is already " +
                 Quoted(options_.input->c_str()) + ")";
        return false;
      }
      options_.input = arg;
      inputOption_ = true;
      return true;
    case 'o':
      options_.outputs.emplace_back(arg);
      return true;
    case 'I':
    case 'O':
      if (!CheckAddress(static_cast<char>(c), arg, error_)) {
        return false;
      }
      if (c == 'I') {
        options_.listen = arg;
      } else {
        options_.connect.emplace_back(arg);
      }
      return true;
    case kKey:
      options_.keyFile = arg;
      return true;
    default:
      options_.action = PipeOptions::Action::kKeygen;
      options_.keygenFile = arg;
      return true;
  }
}

bool Parser::TakeFlag(int c) {
  bool* const flag = c == 'B'          ? &settings_.fixedBlocks
                     : c == 'n'        ? &settings_.numeric
                     : c == 'c'        ? &settings_.cursor
                     : c == 'q'        ? &settings_.quiet
                     : c == 'f'        ? &settings_.forceProgress
                     : c == kDrop      ? &settings_.drop
                     : c == kKeepGoing ? &settings_.keepGoing
                     : c == kOverwrite ? &options_.overwrite
                     : c == kRaw       ? &options_.raw
                     : c == kSync      ? &settings_.sync
                     : c == kDirect    ? &options_.direct
                                       : nullptr;
  if (flag != nullptr) {
    *flag = true;
  }
  return true;
}

bool Parser::TakeHash(const char* arg) {
  const std::string list = arg != nullptr ? arg : "sha256";
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma == at) {
      error_ = "option --hash: " + Quoted(list.c_str()) + " has an empty digest name";
      return false;
    }
    options_.digests.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return true;
}

bool Parser::TakeSwitch(int c) {
  for (const Switch& s : kSwitches) {
    if (s.option == c) {
      if (switched_.find(s.field) == std::string::npos) {
        switched_ += s.field;
      }
      switchText_ = switchText_ != nullptr ? switchText_ : s.name;
    }
  }
  return true;
}

// The FILE operands, read in order: one is the input as -i names it, several are read one after
// the other.
bool Parser::TakeFiles(int argc, char** argv) {
  if (optind >= argc) {
    return true;
  }
  const char* const first = argv[optind];
  if (inputOption_) {
    error_ = std::string("unexpected argument ") + Quoted(first) + " (the input is already " +
             Quoted(options_.input->c_str()) + " from -i; name several inputs without -i)";
    return false;
  }
  if (options_.action == PipeOptions::Action::kKeygen) {
    error_ = std::string("unexpected argument ") + Quoted(first) + " (--keygen reads no input)";
    return false;
  }
  if (argc - optind == 1) {
    options_.input = first;
    return true;
  }
  std::size_t standardInputs = 0;
  for (int k = optind; k < argc; ++k) {
    if (std::strcmp(argv[k], "-") == 0) {
      options_.files.emplace_back();
      ++standardInputs;
    } else {
      options_.files.emplace_back(argv[k]);
    }
  }
  if (standardInputs > 1) {
    error_ = "standard input ('-') is named more than once";
    return false;
  }
  return true;
}

// What getopt did not take: a missing value, an unknown option, a value where none goes.
bool Parser::Refuse(int c, int before, char** argv) {
  if (c == ':') {
    error_ = std::string("option ") + argv[optind - 1] + " needs a value";
    return false;
  }
  // A long option is always a whole argument, so getopt has stepped past it; a short one in the
  // middle of a cluster such as -xq has not.
  const char* arg = optind > before ? argv[optind - 1] : "";
  if (std::strncmp(arg, "--", 2) == 0) {
    const std::string name(arg, std::strcspn(arg, "="));
    // getopt names the option it knows in optopt; 0 for one it does not.
    error_ = optopt != 0 ? "option " + name + " does not take a value" : "unknown option " + name;
  } else {
    error_ = std::string("unknown option -") + static_cast<char>(optopt);
  }
  return false;
}

// "-" names a standard stream; an empty name stays a name (that cannot be opened), so that
// "$UNSET" never means a standard stream.
bool Parser::CheckStandardStreams() {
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

bool Parser::CheckNetwork() {
  if (options_.listen && (options_.input || !options_.files.empty())) {
    const char* file = options_.input           ? options_.input->c_str()
                       : options_.files.front() ? options_.files.front()->c_str()
                                                : "-";
    error_ =
        "option -I: the input is already the file " + Quoted(file) + (inputOption_ ? " (-i)" : "");
    return false;
  }
  const char* networkOnly = options_.raw                   ? "--raw"
                            : options_.keyFile             ? "--key"
                            : connectRetryText_ != nullptr ? "--connect-retry"
                            : resumeText_ != nullptr       ? "--resume"
                            : familyText_ != nullptr       ? familyText_
                                                           : nullptr;
  if (networkOnly != nullptr && !options_.listen && options_.connect.empty()) {
    error_ = std::string("option ") + networkOnly + ": needs -I or -O";
    return false;
  }
  if (streamsText_ != nullptr && options_.connect.empty()) {
    error_ = "option --streams: needs -O (the sender chooses)";
    return false;
  }
  if (!options_.bind.empty() && !options_.listen) {
    error_ = "option --bind: needs -I (it names the address a listener takes connections on)";
    return false;
  }
  if (options_.raw) {
    if (streamsText_ != nullptr && options_.streams > 1) {
      error_ = "option --streams: --raw sends over one connection";
      return false;
    }
    options_.streams = 1;
  } else if (streamsText_ == nullptr) {
    // Measured on loopback: one connection's copies in the kernel set the pace of a stream, and
    // four connections bring 1.5 to 1.7 times its rate (eight no more). The cipher costs about
    // as much again, and six encrypted connections go 1.2 times as fast as four.
    options_.streams = options_.keyFile ? 6 : 4;
    options_.streamsForPath = true;  // more where a long path needs them
  }
  return true;
}

bool Parser::CheckModes() {
  // The local ends are watched only when asked: a source that pauses is no fault by itself.
  // In a run with a network end --timeout keeps its meaning there alone: a receiver whose sink
  // pauses (a tape rewinding) stays alive to its sender, as it always has.
  const bool network = options_.listen || !options_.connect.empty();
  settings_.stallTimeout = timeoutText_ != nullptr && !network ? options_.timeout : 0;
  if (options_.outputs.empty() && options_.connect.empty()) {
    options_.outputs.emplace_back();
  }
  // A volume is a file or a device that can be opened again: standard output and the network
  // have none.
  if (changeVolumeText_ != nullptr &&
      std::none_of(options_.outputs.begin(), options_.outputs.end(),
                   [](const std::optional<std::string>& name) { return name.has_value(); })) {
    error_ = std::string("option ") + changeVolumeText_ +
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
bool Parser::CheckDisplay() {
  if (lineText_ != nullptr && settings_.drop) {
    error_ = std::string("option ") + lineText_ +
             ": not with --drop (a dropped read cuts lines apart, and they could not be counted)";
    return false;
  }
  if (switchText_ == nullptr) {
    return true;
  }
  if (!settings_.format.empty()) {
    error_ = std::string("option ") + switchText_ + ": not with -F (the format names the fields)";
    return false;
  }
  settings_.format = SwitchedFormat(switched_, !settings_.name.empty() && !settings_.numeric);
  return true;
}

// The ring's rules are the ring's (PipeRing::Fit); the messages name the options.
bool Parser::FitRing() {
  // A sender that can resume keeps in its ring what the receiver has not confirmed, and the
  // sockets hold several MiB of that on a fast link: by default it gets room for both, where the
  // machine has memory to spare.
  constexpr std::uint64_t kResumingRing = std::uint64_t{64} << 20;
  if (ringText_ == nullptr && !options_.connect.empty() && !options_.raw && options_.resume > 0 &&
      !settings_.drop) {
    settings_.ringSize = std::max(
        settings_.ringSize,
        machine_.memory == 0 ? kResumingRing : std::min(kResumingRing, machine_.memory / 16));
  }
  const std::uint64_t block = settings_.blockSize;
  const PipeRing::Sizing sizing =
      PipeRing::Fit(settings_.ringSize, block, machine_.memory, settings_.drop);
  const std::string ringName = ringText_ != nullptr ? Quoted(ringText_) : "the default ring size";
  switch (sizing.verdict) {
    case PipeRing::Sizing::Verdict::kOk:
      settings_.ringSize = sizing.capacity;
      return true;
    case PipeRing::Sizing::Verdict::kBlockTooLarge:
      error_ = "option -s: " + Quoted(blockText_) + " is too large (at most " +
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
std::string Parser::TooLarge(const PipeRing::Sizing& sizing) const {
  const std::string typed = ringText_ != nullptr ? ringText_ : "";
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

bool ParsePipeOptions(int argc, char** argv, PipeOptions& options, std::string& error,
                      const Machine& machine) {
  return Parser(options, error, machine).Parse(argc, argv);
}

}  // namespace pipetool
