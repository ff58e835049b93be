#include "cli/Options.h"

#include <getopt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#ifdef PELORA_PIPE_NET
#include "net/Address.h"
#endif

namespace pipetool {
namespace {

// CBufferManager keeps its storage (ring plus two spare blocks) in 32 bits, and its reads and
// writes are int-sized.
constexpr std::uint64_t kStorageLimit = std::numeric_limits<std::uint32_t>::max();
// Two blocks of ring and two spare ones must fit in 32 bits.
constexpr std::uint64_t kMaxBlock = std::uint64_t{512} << 20;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string Quoted(const char* text) { return std::string("'") + text + "'"; }

unsigned ShiftOf(char suffix) {
  switch (suffix) {
    case 'k':
    case 'K':
      return 10;
    case 'm':
    case 'M':
      return 20;
    case 'g':
    case 'G':
      return 30;
    case 't':
    case 'T':
      return 40;
    default:
      return 64;  // not a suffix
  }
}

bool ParsePercent(const char* text, unsigned& percent) {
  std::uint64_t value = 0;
  const std::string s = text;
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::strtoull(text, nullptr, 10);
  if (value > 100) {
    return false;
  }
  percent = static_cast<unsigned>(value);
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

bool ParseSeconds(const char* text, double& seconds) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0.01 && value <= 3600)) {
    return false;
  }
  seconds = value;
  return true;
}

}  // namespace

bool ParseSize(const std::string& text, std::uint64_t& value, std::uint64_t percentOf) {
  std::uint64_t whole = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (whole > (kMax - digit) / 10) {
      return false;
    }
    whole = whole * 10 + digit;
  }
  const std::size_t wholeDigits = i;
  // Up to 18 decimals of fraction: enough for any byte count, and 10^18 fits in 64 bits.
  std::uint64_t fraction = 0;
  std::uint64_t scale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (i - start < 18) {
        fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        scale *= 10;
      }
    }
    if (i == start) {
      return false;
    }
  }
  if (wholeDigits == 0 || text.size() - i > 1) {
    return false;
  }
  if (i < text.size() && text[i] == '%') {
    if (percentOf == 0 || whole > 100 || (whole == 100 && fraction != 0)) {
      return false;
    }
    // percentOf < 2^64 and whole <= 100: split to stay in 64 bits.
    const long double share =
        (static_cast<long double>(whole) +
         static_cast<long double>(fraction) / static_cast<long double>(scale)) /
        100;
    value = static_cast<std::uint64_t>(share * static_cast<long double>(percentOf));
    return true;
  }
  unsigned shift = 0;
  if (i < text.size()) {
    shift = ShiftOf(text[i]);
    if (shift == 64) {
      return false;
    }
  }
  if (whole > (kMax >> shift)) {
    return false;
  }
  // fraction / scale < 1, so its share of 2^shift is below 2^shift: no overflow past the check.
  const auto part = static_cast<std::uint64_t>(static_cast<long double>(fraction) /
                                               static_cast<long double>(scale) *
                                               static_cast<long double>(std::uint64_t{1} << shift));
  const std::uint64_t base = whole << shift;
  if (part > kMax - base) {
    return false;
  }
  value = base + part;
  return true;
}

std::string SizeInUnitsOf(std::uint64_t bytes, const std::string& typed) {
  const char last = typed.empty() ? '\0' : typed.back();
  const unsigned shift = ShiftOf(last);
  if (shift == 64) {
    return std::to_string(bytes);
  }
  const std::uint64_t unit = std::uint64_t{1} << shift;
  const auto hundredths = static_cast<std::uint64_t>(static_cast<long double>(bytes) * 100 /
                                                     static_cast<long double>(unit));
  std::string text = std::to_string(hundredths / 100);
  if (const std::uint64_t rest = hundredths % 100; rest != 0) {
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) {
      text += static_cast<char>('0' + rest % 10);
    }
  }
  return text + last;
}

bool ParsePipeOptions(int argc, char** argv, PipeOptions& options, std::string& error,
                      std::uint64_t physicalMemory) {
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
    kStreams
  };
  static const option kLong[] = {{"input", required_argument, nullptr, 'i'},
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
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  const char* ringText = nullptr;
  const char* blockText = nullptr;
  const char* connectRetryText = nullptr;
  const char* streamsText = nullptr;
  opterr = 0;  // the messages below name the program and the option
  for (;;) {
    const int before = optind;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): parsed before any thread starts
    const int c = getopt_long(argc, argv, ":m:s:S:P:p:r:R:i:o:I:O:N:Bnqfh", kLong, nullptr);
    if (c == -1) {
      break;
    }
    switch (c) {
      case 'm':
      case 's':
      case 'S':
      case 'r':
      case 'R': {
        std::uint64_t size = 0;
        if (!ParseSize(optarg, size, c == 'm' ? physicalMemory : 0) || size == 0) {
          error = std::string("option -") + static_cast<char>(c) + ": " + Quoted(optarg) +
                  " is not a size (a positive number, optionally followed by k, M, G or T" +
                  (c == 'm' ? ", or a percentage of the memory" : "") + ")";
          return false;
        }
        switch (c) {
          case 'm':
            options.ringSize = size;
            ringText = optarg;
            break;
          case 's':
            options.blockSize = size;
            blockText = optarg;
            break;
          case 'S':
            options.totalSize = size;
            break;
          case 'r':
            options.readRate = size;
            break;
          default:
            options.writeRate = size;
            break;
        }
        break;
      }
      case 'P':
      case 'p':
        if (!ParsePercent(optarg, c == 'P' ? options.highPercent : options.lowPercent)) {
          error = std::string("option -") + static_cast<char>(c) + ": " + Quoted(optarg) +
                  " is not a percentage from 0 to 100";
          return false;
        }
        break;
      case kInterval:
        if (!ParseSeconds(optarg, options.interval)) {
          error = "option --interval: " + Quoted(optarg) +
                  " is not a number of seconds from 0.01 to 3600";
          return false;
        }
        break;
      case 'i':
        options.input = optarg;
        break;
      case 'o':
        options.outputs.emplace_back(optarg);
        break;
      case 'I':
      case 'O':
        if (!CheckAddress(static_cast<char>(c), optarg, error)) {
          return false;
        }
        if (c == 'I') {
          options.listen = optarg;
        } else {
          options.connect.emplace_back(optarg);
        }
        break;
      case kRaw:
        options.raw = true;
        break;
      case kKey:
        options.keyFile = optarg;
        break;
      case kKeygen:
        options.action = PipeOptions::Action::kKeygen;
        options.keygenFile = optarg;
        break;
      case kConnectRetry: {
        char* end = nullptr;
        options.connectRetry = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(options.connectRetry >= 0) ||
            options.connectRetry > 86400) {
          error = "option --connect-retry: " + Quoted(optarg) +
                  " is not a number of seconds from 0 to 86400";
          return false;
        }
        connectRetryText = optarg;
        break;
      }
      case kStreams: {
        const std::string text = optarg;
        if (text.empty() || text.size() > 2 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) < 1 ||
            std::stoul(text) > 16) {
          error = "option --streams: " + Quoted(optarg) + " is not a number from 1 to 16";
          return false;
        }
        options.streams = static_cast<unsigned>(std::stoul(text));
        streamsText = optarg;
        break;
      }
      case 'N':
        options.name = optarg;
        break;
      case 'B':
        options.fixedBlocks = true;
        break;
      case 'n':
        options.numeric = true;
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
      case kKeepGoing:
        options.keepGoing = true;
        break;
      case kHash: {
        const std::string list = optarg != nullptr ? optarg : "sha256";
        for (std::size_t at = 0; at <= list.size();) {
          const std::size_t comma = std::min(list.find(',', at), list.size());
          if (comma == at) {
            error = "option --hash: " + Quoted(list.c_str()) + " has an empty digest name";
            return false;
          }
          options.digests.push_back(list.substr(at, comma - at));
          at = comma + 1;
        }
        break;
      }
      case 'h':
        options.action = PipeOptions::Action::kHelp;
        return true;
      case kVersion:
        options.action = PipeOptions::Action::kVersion;
        return true;
      case ':':
        error = std::string("option ") + argv[optind - 1] + " needs a value";
        return false;
      default: {
        // A long option is always a whole argument, so getopt has stepped past it; a short one
        // in the middle of a cluster such as -xq has not.
        const char* arg = optind > before ? argv[optind - 1] : "";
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
  std::size_t standardOutputs = 0;
  for (std::optional<std::string>& output : options.outputs) {
    if (output == "-") {
      output.reset();
    }
    if (!output) {
      ++standardOutputs;
    }
  }
  if (standardOutputs > 1) {
    error = "option -o: standard output ('-') is named more than once";
    return false;
  }
  if (options.action == PipeOptions::Action::kKeygen) {
    return true;
  }
  if (options.listen && options.input) {
    error = "option -I: the input is already the file " + Quoted(options.input->c_str()) + " (-i)";
    return false;
  }
  const char* networkOnly = options.raw                   ? "--raw"
                            : options.keyFile             ? "--key"
                            : connectRetryText != nullptr ? "--connect-retry"
                                                          : nullptr;
  if (networkOnly != nullptr && !options.listen && options.connect.empty()) {
    error = std::string("option ") + networkOnly + ": needs -I or -O";
    return false;
  }
  if (streamsText != nullptr && options.connect.empty()) {
    error = "option --streams: needs -O (the sender chooses)";
    return false;
  }
  if (options.raw) {
    if (streamsText != nullptr && options.streams > 1) {
      error = "option --streams: --raw sends over one connection";
      return false;
    }
    options.streams = 1;
  } else if (streamsText == nullptr) {
    // Measured on loopback: one connection's copies in the kernel set the pace of a stream, and
    // four connections bring 1.5 to 1.7 times its rate (eight no more). The cipher costs about
    // as much again, and six encrypted connections go 1.2 times as fast as four.
    options.streams = options.keyFile ? 6 : 4;
  }
  if (options.outputs.empty() && options.connect.empty()) {
    options.outputs.emplace_back();
  }
  if (options.drop && options.outputs.size() + options.connect.size() > 1) {
    error = "option --drop: takes one output only (each output would drop other bytes)";
    return false;
  }
  if (options.drop && options.fixedBlocks) {
    error = "option -B: --drop writes whole reads, not fixed blocks";
    return false;
  }
  if (options.lowPercent > options.highPercent) {
    error = "option -p: " + std::to_string(options.lowPercent) + " is above -P " +
            std::to_string(options.highPercent);
    return false;
  }

  const std::uint64_t block = options.blockSize;
  if (block > kMaxBlock) {
    error = "option -s: " + Quoted(blockText) + " is too large (at most 512M)";
    return false;
  }
  const std::string ringName = ringText != nullptr ? Quoted(ringText) : "the default ring size";
  // The ring holds whole blocks, at least two of them, and the library wants its storage
  // (ring plus two spare blocks) to fit in 32 bits.
  const std::uint64_t capacity = options.ringSize / block * block;
  if (capacity < 2 * block) {
    error = "option -m: " + ringName + " is smaller than two blocks of " + std::to_string(block) +
            " bytes (-s)";
    return false;
  }
  if (capacity > kStorageLimit - 2 * block) {
    const std::uint64_t largest = (kStorageLimit / block - 2) * block;
    error = "option -m: " + ringName + " is too large: with blocks of " + std::to_string(block) +
            " bytes the ring holds at most " +
            SizeInUnitsOf(largest, ringText != nullptr ? ringText : "") + " (" +
            std::to_string(largest) + " bytes)";
    return false;
  }
  options.ringSize = capacity;
  return true;
}

std::string UsageText() {
  return R"(Usage: pelora-pipe [OPTION]...
Buffers a byte stream between a source and a sink that run at different paces.

  -i, --input FILE        read FILE instead of standard input
  -o, --output FILE       write FILE ('-': standard output); repeatable
      --overwrite         replace an existing file given with -o
      --keep-going        when one output fails, go on with the others
  -m, --memory SIZE       ring size (default 16M): 1.5G, 512k, 10% of memory
  -s, --block-size SIZE   largest single read and write (default 1M)
  -B, --fixed-blocks      write whole blocks only (all but the last write)
  -P, --high-watermark PCT  start writing once the ring is PCT percent full
  -p, --low-watermark PCT   after running below PCT percent, wait for -P again
  -r, --read-rate SIZE    read at most SIZE bytes a second
  -R, --write-rate SIZE   write at most SIZE bytes a second to each output
      --drop              never hold the reader back: drop and count instead
      --hash[=NAMES]      print digests of the stream (default sha256)
  -O, --connect HOST:PORT send to a pelora-pipe listening there ([::1]:PORT for
                          IPv6); repeat, or add -o, for several outputs
  -I, --listen [HOST:]PORT  take the input from one sender (from HOST only, if
                          given); the stream is PLAINTEXT unless --key
      --key FILE          TLS 1.3, authenticated by the key in FILE (both sides)
      --keygen FILE       write a new random key to FILE (mode 0600) and exit
      --raw               bare bytes, no end check (for nc, socat, mbuffer)
      --connect-retry SEC keep trying to connect for SEC seconds (default 30)
      --streams N         connections per -O (default 4, 6 with --key)
  -S, --size SIZE         expected total, for percent and ETA
  -N, --name NAME         prefix the progress line with NAME
  -n, --numeric           progress as plain numbers, one line at a time
      --interval SEC      progress update period (default 0.25)
  -f, --force             show progress even if standard error is no terminal
  -q, --quiet             nothing on standard error but errors and drops
  -h, --help              show this help
      --version           show the version

Exit status: 0 success; 1 input, output or memory failed; 2 bad command line;
128+N stopped by signal N. See pelora-pipe(1).
)";
}

}  // namespace pipetool
