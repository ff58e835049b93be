/*
 * Turns the command line into a PipeOptions whose sizes the ring can really use. ParsePipeOptions
 * first lets getopt_long walk the arguments, with ParseSize reading the numbers, then turns "-"
 * into an unset file name, and last checks ring and block size against each other, which has to
 * wait until both are known. The first problem found ends the parse with a message, and the
 * options may then be partly filled. getopt keeps its position in globals, so the parse is meant
 * to run once, before other threads start.
 */
#include "PipeOptions.h"

#include <getopt.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace pipetool {
namespace {

// CBufferManager keeps its storage (ring plus two spare blocks) in 32 bits, and its reads and
// writes are int-sized.
constexpr std::uint64_t kStorageLimit = std::numeric_limits<std::uint32_t>::max();
// Two blocks of ring and two spare ones must fit in 32 bits.
constexpr std::uint64_t kMaxBlock = std::uint64_t{512} << 20;

std::string Quoted(const char* text) { return std::string("'") + text + "'"; }

}  // namespace

// Reads the digits, then at most one suffix letter, which becomes a left shift. "64M" gives 64 <<
// 20 = 67108864. On failure `value` is left untouched.
bool ParseSize(const std::string& text, std::uint64_t& value) {
  std::uint64_t number = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, as an unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits (it makes 2^64 - 1), while a 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return false;
    }
    number = number * 10 + digit;
  }
  // No digits at all ("M", "-5", an empty text) or more than one character after them ("64MB") is
  // refused.
  if (i == 0 || text.size() - i > 1) {
    return false;
  }
  unsigned shift = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        return false;
    }
  }
  // The shift must not push bits out at the top: 17179869183G passes, 17179869184G does not.
  if (number > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return false;
  }
  value = number << shift;
  return true;
}

bool ParsePipeOptions(int argc, char** argv, PipeOptions& options, std::string& error) {
  // Starts at 256, above every character code, so that a long option cannot be taken for a short
  // one in the switch.
  enum : int { kDrop = 256, kVersion, kOverwrite };
  static const option kLong[] = {{"drop", no_argument, nullptr, kDrop},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"overwrite", no_argument, nullptr, kOverwrite},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  // The sizes as typed, so that later messages can quote '64M' and not a byte count. Null means
  // the default is in use.
  const char* ringText = nullptr;
  const char* blockText = nullptr;
  opterr = 0;  // the messages below name the program and the option
  for (;;) {
    // Kept to see whether getopt moved on to another argument, which the default case below needs.
    const int before = optind;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): parsed before any thread starts
    const int c = getopt_long(argc, argv, ":m:s:P:i:o:qfh", kLong, nullptr);
    if (c == -1) {
      break;
    }
    switch (c) {
      case 'm':
      case 's': {
        std::uint64_t size = 0;
        // Zero has to be refused here because the ring size is divided by the block size further
        // down.
        if (!ParseSize(optarg, size) || size == 0) {
          error = std::string("option -") + static_cast<char>(c) + ": " + Quoted(optarg) +
                  " is not a size (a positive number, optionally followed by k, M or G)";
          return false;
        }
        (c == 'm' ? options.ringSize : options.blockSize) = size;
        (c == 'm' ? ringText : blockText) = optarg;
        break;
      }
      case 'P': {
        std::uint64_t percent = 0;
        const std::string text = optarg;
        // ParseSize alone would let a suffix through: "0k" is 0 and would pass as a percentage.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
            !ParseSize(text, percent) || percent > 100) {
          error = "option -P: " + Quoted(optarg) + " is not a percentage from 0 to 100";
          return false;
        }
        options.startPercent = static_cast<unsigned>(percent);
        break;
      }
      case 'i':
        options.input = optarg;
        break;
      case 'o':
        options.output = optarg;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'f':
        options.forceProgress = true;
        break;
      case kDrop:
        options.drop = true;
        break;
      case kOverwrite:
        options.overwrite = true;
        break;
      // Help and version end the parse at once: later arguments are not looked at and the ring
      // size is not checked or rounded, so a caller must look at `action` before using the rest.
      case 'h':
        options.action = PipeOptions::Action::kHelp;
        return true;
      case kVersion:
        options.action = PipeOptions::Action::kVersion;
        return true;
      // The leading ':' in the option string makes getopt return this for a missing value. That
      // happens only at the last argument, which optind has already passed.
      case ':':
        error = std::string("option ") + argv[optind - 1] + " needs a value";
        return false;
      default: {
        // A long option is always a whole argument, so getopt has stepped past it; a short one
        // in the middle of a cluster such as -xq has not.
        const char* arg = optind > before ? argv[optind - 1] : "";
        // The name is cut at '=', so "--drop=1" is reported as "option --drop does not take a
        // value".
        if (std::strncmp(arg, "--", 2) == 0) {
          const std::string name(arg, std::strcspn(arg, "="));
          // getopt names the option it knows in optopt; 0 for one it does not.
          error =
              optopt != 0 ? "option " + name + " does not take a value" : "unknown option " + name;
        } else {
          error = std::string("unknown option -") + static_cast<char>(optopt);
        }
        return false;
      }
    }
  }
  if (optind < argc) {
    error = std::string("unexpected argument ") + Quoted(argv[optind]) +
            " (use -i FILE and -o FILE to name files)";
    return false;
  }
  // An empty name stays a name (that cannot be opened): "$UNSET" must not mean a standard stream.
  if (options.input == "-") {
    options.input.reset();
  }
  if (options.output == "-") {
    options.output.reset();
  }

  const std::uint64_t block = options.blockSize;
  // blockText cannot be null here, since the default of 1M is below the limit. The limit also
  // keeps the subtraction of two blocks below from wrapping.
  if (block > kMaxBlock) {
    error = "option -s: " + Quoted(blockText) + " is too large (at most 512M)";
    return false;
  }
  const std::string ringName = ringText != nullptr ? Quoted(ringText) : "the default ring size";
  // The ring holds whole blocks, at least two of them, and the library wants its storage
  // (ring plus two spare blocks) to fit in 32 bits.
  const std::uint64_t capacity = options.ringSize / block * block;
  // With -s 4M, a ring of 10M is rounded down to 8M and passes, while 7M becomes 4M and is
  // refused. The default ring fails as well once -s is above 8M.
  if (capacity < 2 * block) {
    error = "option -m: " + ringName + " is smaller than two blocks of " + std::to_string(block) +
            " bytes (-s)";
    return false;
  }
  // Written as a subtraction because capacity + 2 * block could wrap for a huge -m. With 1M
  // blocks, 4095 whole blocks fit in the limit, so the ring may hold 4093 of them, 4291821568
  // bytes.
  if (capacity > kStorageLimit - 2 * block) {
    error = "option -m: " + ringName + " is too large: with blocks of " + std::to_string(block) +
            " bytes the ring holds at most " + std::to_string((kStorageLimit / block - 2) * block) +
            " bytes";
    return false;
  }
  // Callers get the rounded size, a whole number of blocks, and not the one typed.
  options.ringSize = capacity;
  return true;
}

// The defaults named in this text are typed by hand and must be changed together with those in
// PipeOptions.
std::string UsageText() {
  return R"(Usage: pelora-pipe [OPTION]...
Buffers a byte stream between a source and a sink that run at different paces: a reader thread
reads standard input into a ring, a writer thread writes the ring to standard output.

  -i FILE    read FILE instead of standard input
  -o FILE    write FILE instead of standard output; an existing file is refused
  --overwrite  replace an existing file given with -o
  -m SIZE    ring size (default 16M); SIZE is bytes, or a number with a k, M or G suffix
  -s SIZE    block size: the largest single read and write (default 1M)
  -P PCT     start writing only once the ring is PCT percent full, or the input has ended;
             applies again whenever the ring has run empty (default 0)
  --drop     live source: never hold the reader back; when a piece does not fit, everything
             buffered is dropped, counted and reported (default: the reader waits for room
             and no byte is lost)
  -q         quiet: nothing on standard error but errors
  -f         show progress even when standard error is not a terminal
  -h, --help     show this help
  --version      show the version

Progress (bytes written, current and average rate, ring fill) is shown on standard error when
it is a terminal; a summary line follows at the end. SIGINT or SIGTERM stops reading and flushes
what is buffered; a second one stops at once.

Exit status: 0 on success; 1 when input, output or memory fails; 2 for a bad command line;
128+N when stopped by signal N (what was read has been written, unless stopped twice).
)";
}

}  // namespace pipetool
