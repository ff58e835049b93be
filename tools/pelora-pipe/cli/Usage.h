// The text of -h.
#ifndef PELORA_PIPE_CLI_USAGE_H_
#define PELORA_PIPE_CLI_USAGE_H_

#include <string>

namespace pipetool {

std::string UsageText();

}  // namespace pipetool

#endif  // PELORA_PIPE_CLI_USAGE_H_
