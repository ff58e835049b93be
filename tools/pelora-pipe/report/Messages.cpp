/*
 * Formats the tool's messages and writes them to standard error, or hands Complain's to a route
 * while one is set. RouteMessages and Complain share one lock.
 */
#include "report/Messages.h"

#include <cstdio>
#include <mutex>
#include <system_error>

namespace pipetool {

namespace {

std::mutex routeLock;
MessageRoute route = nullptr;
void* routeContext = nullptr;

}  // namespace

void RouteMessages(MessageRoute to, void* context) {
  const std::lock_guard<std::mutex> lock(routeLock);
  route = to;
  routeContext = context;
}

void Complain(const std::string& message) {
  // Held during the route's call, so once RouteMessages returns, the old context is no longer in
  // use here; a route must not call Complain itself, as this mutex is not recursive.
  const std::lock_guard<std::mutex> lock(routeLock);
  if (route != nullptr) {
    route(routeContext, std::string(kProgram) + ": " + message);
    return;
  }
  (void)std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

void Say(const std::string& line) { (void)std::fprintf(stderr, "%s\n", line.c_str()); }

int ComplainUsage(const std::string& message) {
  Complain(message);
  (void)std::fprintf(stderr, "Try '%s -h' for help.\n", kProgram);
  return kUsageStatus;
}

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string SecondsText(double seconds) {
  // %g keeps six significant digits: 1.50 gives 1.5, 1234567 gives 1.23457e+06.
  char text[32];
  (void)std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string Describe(const std::string& what, const std::string& name, int error) {
  return what + " " + (name.empty() ? "''" : name) + ": " + ErrorText(error);
}

}  // namespace pipetool
