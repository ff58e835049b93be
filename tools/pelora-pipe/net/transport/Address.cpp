/*
 * Turns address text into connected or listening TCP sockets and tells who is at the other end.
 * The listening path goes from ParseAddress to Listen, then to PeerFilter, which resolves the
 * permitted host once and compares each accepted peer with that list. The sending path is Connect,
 * which repeats resolve, connect and pause until it succeeds, is interrupted or runs out of time.
 * Peer addresses pass through Normalise before they are compared or printed, so an IPv4 peer looks
 * the same whichever socket family took it. Failures are reported as text in `error`, and sockets
 * that are not returned are closed here.
 */
#include "net/transport/Address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "report/Messages.h"

namespace pipetool {
namespace {

using Clock = std::chrono::steady_clock;

// How often Connect tries again.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// Floor for one attempt's wait. With a 5 s limit and 4.2 s gone, 800 ms remain, but the attempt
// still gets 1000, so Connect can run somewhat past its limit. The floor also keeps the value from
// going negative after the deadline, which poll would take as no limit.
constexpr long long kShortestAttemptMs = 1000;

// connect(2) that waits at most `ms` (-1: as long as the system does): 0 or the errno.
int ConnectWithin(int fd, const sockaddr* to, socklen_t length, int ms) {
  // Non-blocking makes connect return EINPROGRESS at once, so that poll can bound the wait.
  SetNonBlocking(fd, true);
  int result = connect(fd, to, length) == 0 ? 0 : errno;
  if (result == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, ms);
    // A signal during the wait comes back as EINTR, which Connect treats as a request to stop.
    if (ready < 0) {
      result = errno;
    } else if (ready == 0) {
      result = ETIMEDOUT;
    } else {
      socklen_t size = sizeof result;
      // Writability only says that the attempt is over. SO_ERROR tells how it ended and overwrites
      // `result` with 0 or the errno.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
        result = errno;
      }
    }
  }
  // The caller gets a blocking socket back, whatever the result.
  SetNonBlocking(fd, false);
  return result;
}

bool Cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// With an empty host, getaddrinfo gets a null name: `passive` then yields the wildcard addresses
// to bind. AI_NUMERICSERV avoids a service lookup, as the port is already digits, and
// AI_ADDRCONFIG leaves out families for which this machine has no address.
AddrInfoList Resolve(const NetAddress& address, bool passive, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : AI_ADDRCONFIG);
  addrinfo* list = nullptr;
  const char* host = address.host.empty() ? nullptr : address.host.c_str();
  const int status = getaddrinfo(host, address.port.c_str(), &hints, &list);
  if (status != 0) {
    // For EAI_SYSTEM the reason is in errno; the other codes have their own text.
    error = "cannot resolve " + (address.host.empty() ? address.Text() : address.host) + ": " +
            (status == EAI_SYSTEM ? ErrorText(errno) : gai_strerror(status));
    return nullptr;
  }
  return AddrInfoList(list);
}

// An IPv4 peer seen through an IPv6 socket (::ffff:a.b.c.d) compares as the IPv4 address.
void Normalise(sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) {
    return;
  }
  sockaddr_in6 v6{};
  std::memcpy(&v6, &address, sizeof v6);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    return;
  }
  // A mapped address holds the IPv4 one in bytes 12 to 15. The port is carried over too, because
  // PeerAddress reads it after this conversion.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  address = sockaddr_storage{};
  std::memcpy(&address, &v4, sizeof v4);
}

// Ports are ignored, since a client's source port differs per connection. Both sides must have
// been through Normalise, or a mapped IPv4 address would fail the family test.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) {
    return false;
  }
  if (a.ss_family == AF_INET) {
    sockaddr_in x{};
    sockaddr_in y{};
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    sockaddr_in6 x{};
    sockaddr_in6 y{};
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The text stays "?" for a family other than IPv4 and IPv6.
std::string HostText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::string NetAddress::Text() const {
  // Only an IPv6 literal contains a colon, and without brackets its end would run into the port.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

bool ParseAddress(const std::string& text, bool listening, NetAddress& address,
                  std::string& error) {
  std::string host;
  std::string port;
  const std::string quoted = "'" + text + "'";
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:9090" `close` is 4, so the host is the 3 characters from index 1 and the port
    // starts at index 6.
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = quoted + " is not [IPV6-ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty()) {
      error = quoted + " names no host";
      return false;
    }
  } else {
    // Splitting at the last colon turns "::1:9090" into host "::1", whose own colons then give it
    // away as an unbracketed IPv6 address.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      if (!listening) {
        error = quoted + " is not HOST:PORT";
        return false;
      }
      port = text;
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (host.find(':') != std::string::npos) {
        error = quoted + ": put an IPv6 address in brackets, as [" + host + "]:PORT";
        return false;
      }
      if (host.empty()) {
        error = quoted + " names no host";
        return false;
      }
    }
  }
  unsigned long number = 0;
  // The length and digit checks come first so that stoul can neither throw nor overflow; "99999"
  // gets through them and fails the range check.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    number = std::stoul(port);
  }
  if (!digits || number == 0 || number > 65535) {
    error = quoted + ": the port must be a number from 1 to 65535";
    return false;
  }
  // `address` is written only on success. Converting the number back drops leading zeros, so
  // "00080" is stored as "80".
  address.host = host;
  address.port = std::to_string(number);
  return true;
}

int Listen(const NetAddress& address, const std::string& bind, int family, std::string& error) {
  // Any local address: an IPv6 socket that takes IPv4 too, else an IPv4 one.
  const NetAddress local{bind, address.port};
  AddrInfoList list = Resolve(local, true, error);
  if (!list) {
    return -1;
  }
  // Reported when no resolved address is of the requested family.
  int lastError = EAFNOSUPPORT;
  // IPv6 goes first because one such socket can serve both families; IPv4 is the fallback.
  for (const int tried : {AF_INET6, AF_INET}) {
    if (family != AF_UNSPEC && tried != family) {
      continue;
    }
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != tried) {
        continue;
      }
      const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      const int on = 1;
      // Only an explicit AF_INET6 request shuts IPv4 out. The option is set either way, since the
      // system's default varies.
      const int v6only = family == AF_INET6 ? 1 : 0;
      // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (tried == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      }
      // Room for strangers connecting at once beside the sender's own connections.
      constexpr int kBacklog = 64;
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, kBacklog) == 0) {
        // AcceptPending relies on this: accept must report EAGAIN, not block, when nothing is
        // waiting.
        SetNonBlocking(fd, true);
        return fd;
      }
      // Saved before close, which may change errno.
      lastError = errno;
      close(fd);
      if (lastError == EADDRINUSE) {
        break;  // the IPv4 socket would collide as well
      }
    }
    if (lastError == EADDRINUSE) {
      break;
    }
  }
  error = "cannot listen on " + (bind.empty() ? "port " + address.port : local.Text()) + ": " +
          ErrorText(lastError);
  if (lastError == EADDRINUSE) {
    error += " (another program listens there)";
  }
  return -1;
}

bool PeerFilter::Resolve(const NetAddress& address, std::string& error) {
  address_ = address;
  // An empty list means that any peer may connect. It is also empty after a failure, so a caller
  // must not go on to accept when this returns false.
  allowed_.clear();
  if (address.host.empty()) {
    return true;
  }
  AddrInfoList list = pipetool::Resolve({address.host, address.port}, false, error);
  if (!list) {
    return false;
  }
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage entry{};
    std::memcpy(&entry, ai->ai_addr, ai->ai_addrlen);
    Normalise(entry);
    allowed_.push_back(entry);
  }
  return true;
}

int PeerFilter::AcceptPending(int listenFd, std::string& refused, std::string& error) const {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // The client gave up before it was accepted, or a signal came; neither concerns the
      // listener, so the next connection is tried.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = "cannot accept a connection on port " + address_.port + ": " + ErrorText(errno);
      }
      return -1;
    }
    Normalise(peer);
    // True from the start when no host was named; otherwise one match is enough.
    bool ok = allowed_.empty();
    for (const sockaddr_storage& entry : allowed_) {
      ok = ok || SameHost(entry, peer);
    }
    if (ok) {
      TuneStreamSocket(fd);
      return fd;
    }
    close(fd);
    // Returns after a single refusal so the caller can report it; further connections stay queued
    // for the next call.
    refused = "refused a connection from " + HostText(peer) + ": only " + address_.host +
              " may send; still waiting";
    return -1;
  }
}

int Connect(const NetAddress& address, int family, double retrySeconds,
            const std::atomic<bool>* cancel, std::string& error, double namedSeconds) {
  // A limit of zero or less puts the deadline at now. As it is tested only after a round, every
  // address is still tried once.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(retrySeconds > 0 ? retrySeconds : 0));
  for (;;) {
    // Resolved anew each round, so a changed name record is picked up during a long wait.
    AddrInfoList list = Resolve(address, false, error);
    if (!list) {
      return -1;
    }
    int lastError = EAFNOSUPPORT;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
      if (family != AF_UNSPEC && ai->ai_family != family) {
        continue;
      }
      const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      // A peer behind a link that is down answers nothing: with a retry limit, an attempt
      // waits no longer than that (the system's own limit is minutes).
      const int waitMs =
          retrySeconds > 0
              ? static_cast<int>(std::max<long long>(
                    kShortestAttemptMs,
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count()))
              : -1;
      lastError = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, waitMs);
      if (lastError == 0) {
        TuneStreamSocket(fd);
        return fd;
      }
      close(fd);
      // An interruption ends the round; the remaining addresses are not tried.
      if (lastError == EINTR) {
        break;
      }
    }
    // `cancel` is read once per round, so setting it does not wake a wait in progress; a signal
    // does that.
    if (Cancelled(cancel) || lastError == EINTR) {
      error = "interrupted while connecting to " + address.Text();
      errno = EINTR;
      return -1;
    }
    if (Clock::now() >= deadline) {
      error = "cannot connect to " + address.Text() + ": " + ErrorText(lastError);
      if (retrySeconds > 0) {
        // With 30 s given by the user and 12 s left for this call, the message says 30.
        error += " (gave up after " + SecondsText(namedSeconds > 0 ? namedSeconds : retrySeconds) +
                 " s)";
      }
      return -1;
    }
    // Poll without descriptors serves as a sleep that a signal cuts short;
    // std::this_thread::sleep_for would sleep on.
    if (poll(nullptr, 0, static_cast<int>(kRetryPause.count())) < 0 && errno == EINTR) {
      error = "interrupted while connecting to " + address.Text();
      errno = EINTR;
      return -1;
    }
  }
}

void SetNonBlocking(int fd, bool on) {
  // Read first so that the descriptor's other status flags survive the change.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  }
}

void TuneStreamSocket(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return "?";
  }
  Normalise(peer);
  // Stays in network byte order until ntohs below.
  in_port_t port = 0;
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &peer, sizeof v4);
    port = v4.sin_port;
  } else if (peer.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &peer, sizeof v6);
    port = v6.sin6_port;
  }
  return NetAddress{HostText(peer), std::to_string(ntohs(port))}.Text();
}

// Gives "?" when the socket has no peer, for example because the connection is already gone.
std::string PeerName(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return "?";
  }
  Normalise(peer);
  return HostText(peer);
}

}  // namespace pipetool
