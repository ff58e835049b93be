/*
 * Moves bytes between the caller's buffers and a connected socket unencrypted, with one system
 * call per read or write, so short counts reach the caller. A failing call leaves its errno in
 * error_, which a later success does not clear, and Failure turns it into text.
 */
#include "net/Transport.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace pipetool {

PlainTransport::~PlainTransport() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

ssize_t PlainTransport::Read(void* into, std::size_t length) {
  const ssize_t got = read(fd_, into, length);
  if (got < 0) {
    error_ = errno;
  }
  return got;
}

ssize_t PlainTransport::WriteV(const iovec* parts, int count) {
  // send(2) semantics without SIGPIPE, whatever the process does with that signal.
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  const ssize_t put = sendmsg(fd_, &message, MSG_NOSIGNAL);
  if (put < 0) {
    error_ = errno;
  }
  return put;
}

bool PlainTransport::Finish() {
  // Ends only the sending direction: the peer reads an end of stream, while this side can still
  // receive.
  if (shutdown(fd_, SHUT_WR) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

std::string PlainTransport::Failure() const {
  return std::error_code(error_, std::generic_category()).message();
}

void PlainTransport::SetQuiet(int readMs, int writeMs) {
  // A socket timeout of zero means no limit, so a negative argument becomes 0 and an argument of 0
  // is raised to 1 ms.
  SetReceiveTimeout(fd_, readMs < 0 ? 0 : std::max(readMs, 1));
  timeval limit{};
  const int ms = writeMs < 0 ? 0 : std::max(writeMs, 1);
  limit.tv_sec = ms / 1000;
  limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void SetReceiveTimeout(int fd, int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000 us.
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace pipetool
