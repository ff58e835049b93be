// pelora-pipe-test-relay PORT TARGET_PORT LIFETIME_SEC
//
// A hop between two pelora-pipes that a test can kill: listens on 127.0.0.1:PORT and copies
// every connection both ways to and from a connection of its own to 127.0.0.1:TARGET_PORT. Killed
// (SIGKILL), it takes every connection through it down at once; started again a moment later, it
// binds the same port (SO_REUSEADDR), as a restarted middlebox would. It ends by itself after
// LIFETIME_SEC, so that a test that forgets it leaves nothing behind for long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

bool ParsePort(const char* text, std::uint16_t* port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 65535) {
    return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Both sockets of one connection through the relay, closed once both directions are done.
struct Hop {
  Hop(int sender, int receiver) : from(sender), to(receiver) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    close(from);
    close(to);
  }
  int from;
  int to;
};

// Copies `source` into `sink` until the end of `source`, which is passed on as the end of
// `sink`'s stream; a failure either way cuts the whole connection, as a broken hop would.
void Copy(const std::shared_ptr<Hop>& hop, int source, int sink) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(source, buffer, sizeof buffer);
    if (got == 0) {
      shutdown(sink, SHUT_WR);
      return;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          send(sink, buffer + done, static_cast<std::size_t>(got - done), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        shutdown(hop->from, SHUT_RDWR);
        shutdown(hop->to, SHUT_RDWR);
        return;
      }
      done += put;
    }
  }
  shutdown(hop->from, SHUT_RDWR);
  shutdown(hop->to, SHUT_RDWR);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::uint16_t target = 0;
  const long lifetime = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (argc != 4 || !ParsePort(argv[1], &port) || !ParsePort(argv[2], &target) || lifetime < 1) {
    std::fprintf(stderr, "usage: %s PORT TARGET_PORT LIFETIME_SEC\n", argv[0]);
    return 2;
  }
  // SIGALRM's default action ends the process, whatever its threads are doing.
  alarm(static_cast<unsigned>(lifetime));

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const sockaddr_in address = Loopback(port);
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    std::fprintf(stderr, "relay: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return 1;
  }
  for (;;) {
    const int from = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (from < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      std::fprintf(stderr, "relay: accept: %s\n", std::strerror(errno));
      return 1;
    }
    const int to = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in onward = Loopback(target);
    if (to < 0 || connect(to, reinterpret_cast<const sockaddr*>(&onward), sizeof onward) != 0) {
      std::fprintf(stderr, "relay: cannot connect to 127.0.0.1:%u: %s\n", target,
                   std::strerror(errno));
      close(from);
      if (to >= 0) {
        close(to);
      }
      continue;
    }
    const auto hop = std::make_shared<Hop>(from, to);
    std::thread([hop] { Copy(hop, hop->from, hop->to); }).detach();
    std::thread([hop] { Copy(hop, hop->to, hop->from); }).detach();
  }
}
