// The command line of pelora-pipe.
#ifndef PELORA_TOOLS_PIPEOPTIONS_H_
#define PELORA_TOOLS_PIPEOPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace pipetool {

constexpr const char* kProgram = "pelora-pipe";

struct PipeOptions {
  enum class Action { kRun, kHelp, kVersion };

  Action action = Action::kRun;
  std::uint64_t ringSize = std::uint64_t{16} << 20;  // -m: bytes the ring holds
  std::uint64_t blockSize = std::uint64_t{1} << 20;  // -s: largest read and write
  unsigned startPercent = 0;                         // -P
  bool quiet = false;                                // -q
  bool forceProgress = false;                        // -f
  bool drop = false;                                 // --drop
  bool overwrite = false;                            // --overwrite
  std::optional<std::string> input;                  // -i; none for standard input
  std::optional<std::string> output;                 // -o; none for standard output
};

// A byte count with an optional binary suffix k, M or G (either case): "4096", "128k", "64M".
// False for anything else: no digits, signs, other suffixes, values of 2^64 and more.
bool ParseSize(const std::string& text, std::uint64_t& value);

// Fills `options` from the command line. On a bad command line returns false with a message
// that names the option and the value in `error`.
bool ParsePipeOptions(int argc, char** argv, PipeOptions& options, std::string& error);

// The text of -h.
std::string UsageText();

}  // namespace pipetool

#endif  // PELORA_TOOLS_PIPEOPTIONS_H_
