/*
 * Turns a command line into a filled PipeOptions, or into one message that says why it was
 * refused. A single pass of getopt_long hands each option to the member for its kind, which reads
 * the value and stores it at once; the operands that remain become the inputs. Beside the options
 * the parser records which ones were typed, because a rule that spans several options can be
 * judged only when all are in. CheckOptions gets both at the end. The first refusal stops the
 * pass, while a request for help or the version ends it early with success, before the operands
 * and those last checks.
 */
#include "cli/Options.h"

#include <getopt.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cli/Checks.h"
#include "cli/Values.h"
#include "report/Progress.h"

namespace pipetool {
namespace {

// Options without a letter of their own. The values start at 256, above the code of any letter in
// kShort, so one int from getopt_long tells both kinds apart in a single switch.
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
  kVolumes,
  kCompress
};

// pv's display switches: each turns on one field of -F, and those given make up the line.
struct Switch {
  // What getopt_long returns for the switch: a letter, or a value from the enum above, so it need
  // not equal the field.
  int option;
  char field;
  const char* name;  // for messages
};
constexpr Switch kSwitches[] = {{'b', 'b', "-b"},       {'t', 't', "-t"},
                                {kRate, 'r', "--rate"}, {'a', 'a', "-a"},
                                {'T', 'T', "-T"},       {kProgress, 'p', "--progress"},
                                {'e', 'e', "-e"},       {kFineta, 'I', "--fineta"}};

// With a null third column getopt_long returns the fourth, which is the letter where a short form
// exists, so both spellings take the same path. No option may have the value 0, since Refuse reads
// a zero optopt as an unknown name. An optional value counts only when joined with '=': in "--hash
// x" the x is an operand and optarg is null. The last row ends the table.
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
                        {"compress", optional_argument, nullptr, kCompress},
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
// The leading colon makes getopt return ':' instead of '?' when a value is missing, which is how
// Refuse tells the two apart. A colon after a letter means that it takes a value.
constexpr const char* kShort = ":m:s:S:P:p:r:R:L:i:o:I:O:N:F:Bncqfhl0tbaeT46";

// One pass over the command line; each option is taken by the member for its kind, and the
// options that depend on one another are checked at the end (cli/Checks.h).
class Parser {
 public:
  // options and error are held by reference and written during the pass; machine is copied.
  Parser(PipeOptions& options, std::string& error, const Machine& machine)
      : options_(options), settings_(options.settings), error_(error), machine_(machine) {}

  // What was taken before a refusal stays written in the options. The order of arguments decides
  // about help: "-h --streams 0" succeeds, while "--streams 0 -h" fails on the 0.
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
  bool TakeSwitch(int c);
  bool TakeFiles(int argc, char** argv);
  bool Refuse(int c, int before, char** argv);

  PipeOptions& options_;
  // The settings inside options_, under a shorter name: a write here reaches the caller's object
  // directly.
  Settings& settings_;
  std::string& error_;
  const Machine machine_;
  // Its texts point into argv or at literals, so argv must stay in place until CheckOptions has
  // run.
  Given given_;        // what the options named, for the checks across them
  bool done_ = false;  // -h or --version: the rest does not matter
};

bool Parser::Parse(int argc, char** argv) {
  opterr = 0;  // the messages below name the program and the option
  for (;;) {
    // Kept for Refuse, which compares it with optind after the call to learn whether getopt has
    // finished with the argument or is still inside a cluster of letters.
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
  // The operands go first: CheckOptions weighs the inputs against -I, and turns a single input
  // named "-" into standard input.
  return TakeFiles(argc, argv) && CheckOptions(options_, given_, machine_, error_);
}

// Its result goes straight back to Parse, where false ends the pass. optarg belongs to getopt and
// is replaced by the next call, so it is handed on here.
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
      return ReadDigests(optarg, options_.digests, error_);
    case kCompress:
      // Set apart from the level, because --compress may come without one: optarg is then null,
      // and an empty text is read in its place.
      options_.compress = true;
      return ReadCompressLevel(optarg != nullptr ? optarg : "", options_.compressLevel, error_);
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
      // An option with no case above lands in TakeFlag, which accepts values it does not know
      // without doing anything. A new option that takes a value therefore needs its case here.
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
      // Replaces a "--volumes" noted earlier, while --volumes fills this text only when it is
      // empty, so messages name --change-volume whenever both are given, in either order.
      given_.changeVolumeText = "--change-volume";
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

// The last of -4 and -6 wins, and the text changes with it, so that a message names the family in
// force.
bool Parser::TakeMode(int c) {
  if (c == '4' || c == '6') {
    options_.family = c == '4' ? 4 : 6;
    given_.familyText = c == '4' ? "-4" : "-6";
    return true;
  }
  settings_.lineMode = true;
  // -l leaves the separator alone, so -0 holds whichever of the two comes first.
  if (c == '0') {
    settings_.lineSeparator = '\0';
  }
  // The first of the two spellings is kept for messages: "-l -0" is reported as -l, though lines
  // then end at a null byte.
  given_.lineText = given_.lineText != nullptr ? given_.lineText : c == 'l' ? "-l" : "-0";
  return true;
}

bool Parser::TakeSize(int c, const char* arg) {
  std::uint64_t size = 0;
  // The machine's memory goes along for -m alone; the other sizes pass 0 in its place.
  if (!ReadSizeOption(c, arg, c == 'm' ? machine_.memory : 0, size, error_)) {
    return false;
  }
  switch (c) {
    case 'm':
      settings_.ringSize = size;
      // More than text for messages: FitRing may raise the ring for a sender that can resume only
      // while this is null, so a size that was typed is not raised.
      given_.ringText = arg;
      break;
    case 's':
      settings_.blockSize = size;
      given_.blockText = arg;
      break;
    case 'S':
      settings_.totalSize = size;
      break;
    case 'r':
    case 'L':  // pv's name for it
      // -r and -L share one setting, and the later one wins.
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
      // Each percentage is checked alone here. Whether -p lies below -P waits for CheckModes, as
      // the two may come in either order.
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
      // Noted even when the value is 0, so "--connect-retry 0" still counts as given and needs -I
      // or -O. --resume works the same way.
      given_.connectRetryText = arg;
      return true;
    case kTimeout:
      if (!ParseSeconds(arg, 0, 86400, options_.timeout)) {
        error_ = "option --timeout: " + Quoted(arg) +
                 " is not a number of seconds from 0 (no limit) to 86400";
        return false;
      }
      // Lets CheckModes tell a typed timeout from the default: without a network end, only a typed
      // one becomes the stall limit of the local ends.
      given_.timeoutText = arg;
      return true;
    case kResume:
      if (!ParseSeconds(arg, 0, 86400, options_.resume)) {
        error_ = "option --resume: " + Quoted(arg) +
                 " is not a number of seconds from 0 (never) to 86400";
        return false;
      }
      given_.resumeText = arg;
      return true;
    case kVolumes: {
      const std::string text = arg;
      // The order of the tests matters: std::stoul runs only on one to six digits, where it can
      // neither throw nor accept a sign or a leading space. "000005" gives 5, "000000" is refused
      // as below 1, and a seventh digit is refused whatever its value.
      if (text.empty() || text.size() > 6 ||
          text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1) {
        error_ = "option --volumes: " + Quoted(arg) + " is not a number from 1 to 999999";
        return false;
      }
      settings_.volumes = static_cast<unsigned>(std::stoul(text));
      given_.changeVolumeText =
          given_.changeVolumeText != nullptr ? given_.changeVolumeText : "--volumes";
      return true;
    }
    default: {
      const std::string text = arg;
      // The same order as for --volumes, with two digits at most: "16" and "08" pass, "17" fails
      // on its value and "008" on its length.
      if (text.empty() || text.size() > 2 ||
          text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
          std::stoul(text) > 16) {
        error_ = "option --streams: " + Quoted(arg) + " is not a number from 1 to 16";
        return false;
      }
      options_.streams = static_cast<unsigned>(std::stoul(text));
      // While this is null CheckNetwork picks the number of streams itself, so a typed "--streams
      // 4" differs from a default of 4: it is kept, and it needs -O.
      given_.streamsText = arg;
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
      // "-" is stored as a name for now and becomes standard input in CheckStandardStreams. Until
      // then it counts as an input, so a second -i after "-i -" is refused too.
      options_.input = arg;
      given_.inputOption = true;
      return true;
    case 'o':
      // -o and -O may be repeated, each adding an output. A second "-" among the -o names is found
      // later, by CheckStandardStreams.
      options_.outputs.emplace_back(arg);
      return true;
    case 'I':
    case 'O':
      if (!CheckAddress(static_cast<char>(c), arg, error_)) {
        return false;
      }
      if (c == 'I') {
        // Unlike -O, a repeated -I replaces the address before it.
        options_.listen = arg;
      } else {
        options_.connect.emplace_back(arg);
      }
      return true;
    case kKey:
      options_.keyFile = arg;
      return true;
    default:
      // With this action CheckOptions stops after the standard streams, and TakeFiles refuses
      // operands.
      options_.action = PipeOptions::Action::kKeygen;
      options_.keygenFile = arg;
      return true;
  }
}

// Finds the bool that belongs to the option and sets it. Flags are only turned on, so repeating
// one changes nothing. The result is true in every case, which lets Take return it like that of
// the other members.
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

bool Parser::TakeSwitch(int c) {
  for (const Switch& s : kSwitches) {
    if (s.option == c) {
      // A field enters once, at the place where it was first typed: "-t -b -t" gives "tb".
      // CheckDisplay builds the format from this string.
      if (given_.switched.find(s.field) == std::string::npos) {
        given_.switched += s.field;
      }
      // The first switch given stays the one that messages name, under the name in the table even
      // when the long form was typed.
      given_.switchText = given_.switchText != nullptr ? given_.switchText : s.name;
    }
  }
  return true;
}

// The FILE operands, read in order: one is the input as -i names it, several are read one after
// the other.
bool Parser::TakeFiles(int argc, char** argv) {
  // getopt_long has moved the operands behind the options, so they are what is left from optind
  // on. With none, the input stays as -i left it.
  if (optind >= argc) {
    return true;
  }
  const char* const first = argv[optind];
  // inputOption is set together with input, so the name quoted below exists.
  if (given_.inputOption) {
    error_ = std::string("unexpected argument ") + Quoted(first) + " (the input is already " +
             Quoted(options_.input->c_str()) + " from -i; name several inputs without -i)";
    return false;
  }
  if (options_.action == PipeOptions::Action::kKeygen) {
    error_ = std::string("unexpected argument ") + Quoted(first) + " (--keygen reads no input)";
    return false;
  }
  if (argc - optind == 1) {
    // A lone operand takes the path of -i, and files stays empty; files is filled only when there
    // are two or more.
    options_.input = first;
    return true;
  }
  std::size_t standardInputs = 0;
  for (int k = optind; k < argc; ++k) {
    if (std::strcmp(argv[k], "-") == 0) {
      // An empty entry means standard input. It is translated here because CheckStandardStreams
      // looks at the single input and the outputs, not at this list.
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
  // A required value is taken from the next argument whatever that looks like, so it can be
  // missing only at the end of the line, and argv[optind - 1] is the argument with the option.
  if (c == ':') {
    error_ = std::string("option ") + argv[optind - 1] + " needs a value";
    return false;
  }
  // A long option is always a whole argument, so getopt has stepped past it; a short one in the
  // middle of a cluster such as -xq has not.
  const char* arg = optind > before ? argv[optind - 1] : "";
  if (std::strncmp(arg, "--", 2) == 0) {
    // Cut at '=' so that the message names the option alone: "--drop=1" gives "option --drop does
    // not take a value", and "--bogus=1" gives "unknown option --bogus".
    const std::string name(arg, std::strcspn(arg, "="));
    // getopt names the option it knows in optopt; 0 for one it does not.
    error_ = optopt != 0 ? "option " + name + " does not take a value" : "unknown option " + name;
  } else {
    // For a short option getopt leaves the offending letter in optopt, which also works in the
    // middle of a cluster, where no argument has been passed yet.
    error_ = std::string("unknown option -") + static_cast<char>(optopt);
  }
  return false;
}

}  // namespace

// Expects options that hold their defaults: what is not on the command line is mostly left as it
// was, and outputs, addresses and files are appended. getopt keeps its position in globals that
// are not reset here, so the scan begins wherever optind stands, and no other thread may use
// getopt meanwhile.
bool ParsePipeOptions(int argc, char** argv, PipeOptions& options, std::string& error,
                      const Machine& machine) {
  return Parser(options, error, machine).Parse(argc, argv);
}

}  // namespace pipetool
