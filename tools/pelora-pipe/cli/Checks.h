// The checks across the options of one command line, once the parse has taken them all: what
// needs -I or -O, what --raw, --drop, --direct and the display switches exclude, -p against -P,
// and the ring against its blocks and the machine. They also settle what depends on several
// options: the standard streams, --streams, --timeout, the -F of the display switches and the
// size of the ring. The parse's thread, before any other starts.
#ifndef PELORA_PIPE_CLI_CHECKS_H_
#define PELORA_PIPE_CLI_CHECKS_H_

#include <string>

#include "cli/Options.h"

namespace pipetool {

// What the parse saw of the options, as typed (null: not given): the messages name them, and a
// default applies only where its option was not given.
struct Given {
  const char* ringText = nullptr;          // -m
  const char* blockText = nullptr;         // -s
  const char* connectRetryText = nullptr;  // --connect-retry
  const char* streamsText = nullptr;       // --streams
  const char* timeoutText = nullptr;       // --timeout
  const char* resumeText = nullptr;        // --resume
  const char* familyText = nullptr;        // -4 or -6
  const char* changeVolumeText = nullptr;  // --change-volume, or else --volumes
  std::string switched;                    // the fields of the display switches given
  const char* switchText = nullptr;        // the first of them, for messages
  const char* lineText = nullptr;          // -l or -0
  bool inputOption = false;                // the input was named with -i
};

// Checks and completes `options`, which the parse filled in from the command line (`given`
// says what it saw). On a conflict returns false with a message that names the options in
// `error`. --keygen is checked for its standard streams only.
bool CheckOptions(PipeOptions& options, const Given& given, const Machine& machine,
                  std::string& error);

}  // namespace pipetool

#endif  // PELORA_PIPE_CLI_CHECKS_H_
