/*
 * Puts the tool's messages on standard error and, once a log is open, appends the same lines there
 * with a time stamp. One mutex covers the log and the route, a callback that can take lines in
 * place of standard error. Public calls take it, and the helpers ending in Locked rely on it being
 * held. A failed log write comes back as text for the caller to show.
 */
#include "report/Messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace pipetool {

namespace {

std::mutex routeLock;  // over the route and the log
MessageRoute route = nullptr;
void* routeContext = nullptr;
int logFd = -1;
std::string logPath;

// "2027-01-02T03:00:01+01:00", local time.
std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[40] = "";
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) {
    return "?";
  }
  std::string stamp = text;
  // The offset has four digits, so the colon goes before the last two: in a 24-character stamp
  // ending in +0100 it lands at index 22.
  if (stamp.size() > 2) {
    stamp.insert(stamp.size() - 2, ":");  // ISO 8601's extended form: +01:00, not +0100
  }
  return stamp;
}

// With routeLock held. Empty, or the message that the log was given up.
std::string LogLocked(const std::string& line) {
  if (logFd < 0) {
    return {};
  }
  const std::string entry = TimeStamp() + " " + line + "\n";
  const ssize_t put = write(logFd, entry.data(), entry.size());
  if (put == static_cast<ssize_t>(entry.size())) {
    return {};
  }
  // Taken before close, which may overwrite errno.
  const int error = put < 0 ? errno : ENOSPC;  // a short write to a regular file: it is full
  (void)close(logFd);
  // Later calls now return early, so the failure is reported once.
  logFd = -1;
  return std::string(kProgram) + ": " + Describe("write error on the log", logPath, error) +
         "; no more lines go to it";
}

// With routeLock held: a line on standard error, through the route if there is one.
void ShowLocked(const std::string& line) {
  if (route != nullptr) {
    // Runs with routeLock held, so the callback must not call Log, Complain, Say or RouteMessages:
    // the mutex is not recursive.
    route(routeContext, line);
    return;
  }
  (void)std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

bool OpenLog(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = Describe("cannot open the log", path, errno);
    return false;
  }
  const std::lock_guard<std::mutex> lock(routeLock);
  logFd = fd;
  logPath = path;
  return true;
}

void Log(const std::string& line) {
  const std::lock_guard<std::mutex> lock(routeLock);
  if (const std::string broken = LogLocked(line); !broken.empty()) {
    ShowLocked(broken);
  }
}

void RouteMessages(MessageRoute to, void* context) {
  // Waits for a routed line in progress, so after this returns the old context is no longer used;
  // ~ProgressDisplay depends on that.
  const std::lock_guard<std::mutex> lock(routeLock);
  route = to;
  routeContext = context;
}

void Complain(const std::string& message) {
  const std::lock_guard<std::mutex> lock(routeLock);
  const std::string line = std::string(kProgram) + ": " + message;
  const std::string broken = LogLocked(line);
  // Shown even if the log has just failed, with the notice of that after it.
  ShowLocked(line);
  if (!broken.empty()) {
    ShowLocked(broken);
  }
}

void Say(const std::string& line) {
  const std::lock_guard<std::mutex> lock(routeLock);
  const std::string broken = LogLocked(line);
  (void)std::fprintf(stderr, "%s\n", line.c_str());
  if (!broken.empty()) {
    ShowLocked(broken);
  }
}

int ComplainUsage(const std::string& message) {
  Complain(message);
  (void)std::fprintf(stderr, "Try '%s -h' for help.\n", kProgram);
  return kUsageStatus;
}

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string SecondsText(double seconds) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%g", seconds);
  // %g keeps six significant digits: 300 gives "300", 1234567 gives "1.23457e+06".
  return text;
}

std::string Describe(const std::string& what, const std::string& name, int error) {
  return what + " " + (name.empty() ? "''" : name) + ": " + ErrorText(error);
}

}  // namespace pipetool
