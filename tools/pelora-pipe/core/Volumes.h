// Volumes: what happens between an output's full volume and its next one (--change-volume),
// as mbuffer -A does it for tapes. The writer thread of the output calls these; the wait for
// the next volume blocks that writer alone, and the ring holds the stream for it meanwhile.
#ifndef PELORA_PIPE_CORE_VOLUMES_H_
#define PELORA_PIPE_CORE_VOLUMES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pipetool {

struct VolumeChange {
  std::string command;      // run with /bin/sh -c; empty: ask on the terminal
  std::string output;       // the output's name
  unsigned next = 0;        // the number of the volume to come: 2 after the first
  std::uint64_t bytes = 0;  // what the full volume took
};

enum class VolumeResult {
  kReady,    // the output is open on the next volume
  kNoWay,    // no command and no terminal: nothing was done
  kRefused,  // the run must end; why in `failure`
};

// Gets the next volume in place and calls `reopen` (false with errno when the output cannot be
// opened again). The command gets PELORA_VOLUME (change.next), PELORA_VOLUME_BYTES and
// PELORA_OUTPUT in its environment, never in its text; its standard input is /dev/null, its
// output goes to standard error, and any exit but 0 refuses. Without a command the user is
// asked on /dev/tty (standard input may be the stream) and asked again when `reopen` fails.
// `aborting` is asked whenever a kick interrupts the wait: when true, the command is ended (on
// SIGTERM, then SIGKILL a second later) and the change refused. `failure` completes "volume N
// is full and ..." ("--change-volume failed (exit status 3)").
VolumeResult NextVolume(const VolumeChange& change, const std::function<bool()>& aborting,
                        const std::function<bool()>& reopen, std::string& failure);

// What each volume took, for messages and the summary: "volume 1 4096 bytes, volume 2 10
// bytes".
std::string VolumesText(const std::vector<std::uint64_t>& bytes);

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_VOLUMES_H_
