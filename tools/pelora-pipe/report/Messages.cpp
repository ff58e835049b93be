#include "report/Messages.h"

#include <cstdio>
#include <system_error>

namespace pipetool {

void Complain(const std::string& message) {
  (void)std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

int ComplainUsage(const std::string& message) {
  Complain(message);
  (void)std::fprintf(stderr, "Try '%s -h' for help.\n", kProgram);
  return kUsageStatus;
}

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string Describe(const std::string& what, const std::string& name, int error) {
  return what + " " + (name.empty() ? "''" : name) + ": " + ErrorText(error);
}

}  // namespace pipetool
