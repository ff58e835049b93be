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

// While a progress display is up it takes the messages (see ProgressDisplay), so that none is
// written into the progress line or moves the lines of -c. Null: straight to standard error.
using MessageRoute = void (*)(void* context, const std::string& line);
void RouteMessages(MessageRoute route, void* context);

// A line on standard error without the program's name: for lines that other programs read
// (a checksum line for "sha256sum -c").
void Say(const std::string& line);

// --log: from now on every line of Complain and Say, and every line given to Log, is also
// appended to the file at `path` (created with mode 0644 less the umask), after an ISO-8601
// local time stamp: "2027-01-02T03:00:01+01:00 pelora-pipe: ...". One write per line, so that
// runs sharing a log do not mix their lines. False with a message in `error` when the file
// cannot be opened. The main thread, before any other thread starts; the log stays open until
// the process ends. Should a write to it fail, that is said once on standard error and the
// log is given up; the run goes on.
bool OpenLog(const std::string& path, std::string& error);

// A line for the log alone (the summary, which -q keeps off standard error); nothing without a
// log. Any thread.
void Log(const std::string& line);

// A bad command line: the message, then "Try 'pelora-pipe -h' for help.". Returns kUsageStatus.
int ComplainUsage(const std::string& message);

// strerror's text, from a call that is safe while other threads run.
std::string ErrorText(int error);

// "WHAT NAME: ERROR" ("cannot open FILE: No such file or directory"), an empty name shown as ''.
std::string Describe(const std::string& what, const std::string& name, int error);

// A number of seconds as a user gives it: "300", "1.5".
std::string SecondsText(double seconds);

}  // namespace pipetool

#endif  // PELORA_PIPE_REPORT_MESSAGES_H_
