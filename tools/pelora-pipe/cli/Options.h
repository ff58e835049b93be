// The command line of pelora-pipe: what to run (the engine's Settings) and which ends to open.
#ifndef PELORA_PIPE_CLI_OPTIONS_H_
#define PELORA_PIPE_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Settings.h"

namespace pipetool {

struct PipeOptions {
  enum class Action { kRun, kHelp, kVersion, kKeygen };

  Action action = Action::kRun;
  // -m, -s, -P, -p, -q, -f, -n, --drop, --keep-going, -B, -r (-L), -R, -S, --interval, -N,
  // --sync, -l, -0; -F, or the -F string that pv's display switches (-b, -t, ...) make up; and
  // --timeout without a network end (the local watchdog, off unless it is given).
  Settings settings;
  bool overwrite = false;            // --overwrite
  bool direct = false;               // --direct: -o files with O_DIRECT
  std::vector<std::string> digests;  // --hash, as OpenSSL names them
  std::optional<std::string> input;  // -i or a single FILE operand; none for standard input
  // Two FILE operands or more, in order; none ('-') for standard input. Then `input` is none.
  std::vector<std::optional<std::string>> files;
  // -o, in order; none for standard output. Empty: standard output only, unless -O is given.
  std::vector<std::optional<std::string>> outputs;
  std::optional<std::string> listen;   // -I [HOST:]PORT, instead of -i
  std::vector<std::string> connect;    // -O HOST:PORT, in order
  bool raw = false;                    // --raw
  std::optional<std::string> keyFile;  // --key
  std::optional<std::string> logFile;  // --log
  std::string keygenFile;              // --keygen
  double connectRetry = 30;            // --connect-retry, seconds
  unsigned streams = 1;                // --streams: connections per -O (4, 6 with --key)
  bool streamsForPath = false;         // not given: more where the path needs them
  double timeout = 60;                 // --timeout: seconds of silence from a peer; 0: none
  double resume = 300;                 // --resume: seconds to wait for a cut stream; 0: none
  std::string bind;                    // --bind: the local address a listener is on
  int family = 0;                      // -4, -6; 0: either
  bool compress = false;               // --compress (a sender's)
  int compressLevel = 0;               // its level, 1..19; 0: auto
};

// What the ring may take on this machine.
struct Machine {
  std::uint64_t memory = 0;  // physical, in bytes (0: unknown); "-m 10%" is of it, and no ring
                             // may be larger (an allocation within it may still fail)
};

// Fills `options` from the command line. On a bad command line returns false with a message
// that names the option and the value in `error`.
bool ParsePipeOptions(int argc, char** argv, PipeOptions& options, std::string& error,
                      const Machine& machine);

}  // namespace pipetool

#endif  // PELORA_PIPE_CLI_OPTIONS_H_
