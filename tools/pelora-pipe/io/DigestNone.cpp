// DigestOutput where there is no OpenSSL: it exists so that the engine links the same way, and
// says why it cannot digest (main refuses --hash before one is made).
#include <cerrno>

#include "io/Digest.h"

namespace pipetool {

struct DigestOutput::Digest {};

DigestOutput::DigestOutput(const std::vector<std::string>& names) {
  (void)names;
  error_ = "this pelora-pipe was built without OpenSSL";
}

DigestOutput::~DigestOutput() = default;

const std::string& DigestOutput::Name() const noexcept { return name_; }

ssize_t DigestOutput::Write(const unsigned char* data, std::size_t length) {
  (void)data;
  (void)length;
  errno = ENOSYS;
  return -1;
}

int DigestOutput::PollFd() const noexcept { return -1; }

void DigestOutput::Finish() {}

std::string DigestOutput::FileName() const { return {}; }

int DigestOutput::Close() { return 0; }

}  // namespace pipetool
