// The command line of pelora-pipe.
#ifndef PELORA_PIPE_CLI_OPTIONS_H_
#define PELORA_PIPE_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipetool {

constexpr const char* kProgram = "pelora-pipe";

struct PipeOptions {
  enum class Action { kRun, kHelp, kVersion, kKeygen };

  Action action = Action::kRun;
  std::uint64_t ringSize = std::uint64_t{16} << 20;  // -m: bytes the ring holds
  std::uint64_t blockSize = std::uint64_t{1} << 20;  // -s: largest read and write
  unsigned highPercent = 0;                          // -P
  unsigned lowPercent = 0;                           // -p
  bool quiet = false;                                // -q
  bool forceProgress = false;                        // -f
  bool numeric = false;                              // -n
  bool drop = false;                                 // --drop
  bool overwrite = false;                            // --overwrite
  bool keepGoing = false;                            // --keep-going
  bool fixedBlocks = false;                          // -B
  std::uint64_t readRate = 0;                        // -r, bytes per second; 0: no limit
  std::uint64_t writeRate = 0;                       // -R, per output
  std::uint64_t totalSize = 0;                       // -S; 0: unknown
  double interval = 0.25;                            // --interval, seconds
  std::string name;                                  // -N
  std::vector<std::string> digests;                  // --hash, as OpenSSL names them
  std::optional<std::string> input;                  // -i; none for standard input
  // -o, in order; none for standard output. Empty: standard output only, unless -O is given.
  std::vector<std::optional<std::string>> outputs;
  std::optional<std::string> listen;   // -I [HOST:]PORT, instead of -i
  std::vector<std::string> connect;    // -O HOST:PORT, in order
  bool raw = false;                    // --raw
  std::optional<std::string> keyFile;  // --key
  std::string keygenFile;              // --keygen
  double connectRetry = 30;            // --connect-retry, seconds
  unsigned streams = 1;                // --streams: connections per -O (4, 6 with --key)
};

// A byte count as mbuffer and pv users type it: digits with an optional fraction, then an
// optional binary suffix k, M, G or T (either case): "4096", "128k", "1.5G". With a nonzero
// `percentOf`, "10%" is that share of it. The result is rounded down to whole bytes. False for
// anything else: no digits, signs, other suffixes, values of 2^64 and more.
bool ParseSize(const std::string& text, std::uint64_t& value, std::uint64_t percentOf = 0);

// `bytes` in the unit of the suffix of `typed` (as ParseSize reads it), rounded down to two
// decimals: for a message that names a limit in the user's own terms ("3.99G").
std::string SizeInUnitsOf(std::uint64_t bytes, const std::string& typed);

// Fills `options` from the command line. On a bad command line returns false with a message
// that names the option and the value in `error`. `physicalMemory` is what "-m 10%" refers to.
bool ParsePipeOptions(int argc, char** argv, PipeOptions& options, std::string& error,
                      std::uint64_t physicalMemory);

// The text of -h.
std::string UsageText();

}  // namespace pipetool

#endif  // PELORA_PIPE_CLI_OPTIONS_H_
