// Settings: how one run of the engine behaves, whoever chose it. The command line (cli/) fills
// it in; the core reads it and knows nothing of options.
#ifndef PELORA_PIPE_CORE_SETTINGS_H_
#define PELORA_PIPE_CORE_SETTINGS_H_

#include <cstdint>
#include <string>

namespace pipetool {

struct Settings {
  std::uint64_t ringSize = std::uint64_t{16} << 20;  // bytes the ring holds (see PipeRing::Fit)
  std::uint64_t blockSize = std::uint64_t{1} << 20;  // largest read and write
  unsigned highPercent = 0;                          // hold the outputs until the ring is this full
  unsigned lowPercent = 0;                           // ... and again once it has run below this
  bool drop = false;            // never hold the reader back: drop and count instead
  bool keepGoing = false;       // an output that fails does not stop the others
  bool fixedBlocks = false;     // write whole blocks only
  bool sync = false;            // files on stable storage before the run counts as done
  std::uint64_t readRate = 0;   // bytes per second; 0: no limit
  std::uint64_t writeRate = 0;  // per output
  // The local watchdog: a local end that moves no byte for this many seconds while it has
  // bytes to take or room to fill ends the run; 0: never.
  double stallTimeout = 0;
  // Volumes: an output that reports itself full (ENOSPC, EFBIG) goes on in a new volume once
  // this command (run with /bin/sh -c) has put one in place, or once the user says so on the
  // terminal when there is no command; empty and no terminal: the output fails.
  std::string changeVolume;
  unsigned volumes = 0;  // the most volumes of an output; 0: no limit
  // What is shown on standard error.
  bool quiet = false;           // errors and drops only
  bool forceProgress = false;   // progress even when standard error is no terminal
  bool numeric = false;         // progress as plain numbers
  std::uint64_t totalSize = 0;  // expected bytes (lines in line mode); 0: unknown
  double interval = 0.25;       // seconds between progress updates
  std::string name;             // prefixes the progress line
  std::string format;           // the progress line's fields (report/Progress.h); empty: default
  bool cursor = false;          // a line of its own among other instances on the terminal
  // Line mode: the progress and the summary count lines, each ended by the separator.
  bool lineMode = false;
  unsigned char lineSeparator = '\n';  // -0: NUL
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_SETTINGS_H_
