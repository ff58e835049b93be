#include "net/transport/Transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pipetool {

PlainTransport::~PlainTransport() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// A quiet limit is a poll(2) after a read or write that would block, not a socket timeout:
// those make recv(2) fail with EINTR after the process is stopped and continued (signal(7)).
bool PlainTransport::Await(short events, int ms) {
  pollfd p{fd_, events, 0};
  const int ready = poll(&p, 1, ms);
  if (ready > 0) {
    return true;
  }
  error_ = ready == 0 ? EAGAIN : errno;
  errno = error_;
  return false;
}

ssize_t PlainTransport::Read(void* into, std::size_t length) {
  const int quiet = readQuietMs_;
  for (;;) {
    const ssize_t got = recv(fd_, into, length, quiet >= 0 ? MSG_DONTWAIT : 0);
    if (got >= 0) {
      return got;
    }
    if (quiet < 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      error_ = errno;
      return -1;
    }
    if (!Await(POLLIN, quiet)) {
      return -1;
    }
  }
}

ssize_t PlainTransport::WriteV(const iovec* parts, int count) {
  // send(2) semantics without SIGPIPE, whatever the process does with that signal.
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  const int quiet = writeQuietMs_;
  for (;;) {
    const ssize_t put = sendmsg(fd_, &message, MSG_NOSIGNAL | (quiet >= 0 ? MSG_DONTWAIT : 0));
    if (put >= 0) {
      return put;
    }
    if (quiet < 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      error_ = errno;
      return -1;
    }
    if (!Await(POLLOUT, quiet)) {
      return -1;
    }
  }
}

bool PlainTransport::Finish() {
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
  readQuietMs_ = readMs;
  writeQuietMs_ = writeMs;
}

void SetReceiveTimeout(int fd, int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace pipetool
