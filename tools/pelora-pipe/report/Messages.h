// What pelora-pipe says on standard error besides the progress line: diagnostics, the hint after
// a bad command line, and the text of system errors. Every message of the tool goes out through
// here, so that each has the same form ("pelora-pipe: MESSAGE").
#ifndef PELORA_PIPE_REPORT_MESSAGES_H_
#define PELORA_PIPE_REPORT_MESSAGES_H_

#include <string>

namespace pipetool {

constexpr const char* kProgram = "pelora-pipe";

// The exit status of a bad command line.
constexpr int kUsageStatus = 2;

// "pelora-pipe: MESSAGE" on standard error.
void Complain(const std::string& message);

// A bad command line: the message, then "Try 'pelora-pipe -h' for help.". Returns kUsageStatus.
int ComplainUsage(const std::string& message);

// strerror's text, from a call that is safe while other threads run.
std::string ErrorText(int error);

// "WHAT NAME: ERROR" ("cannot open FILE: No such file or directory"), an empty name shown as ''.
std::string Describe(const std::string& what, const std::string& name, int error);

}  // namespace pipetool

#endif  // PELORA_PIPE_REPORT_MESSAGES_H_
