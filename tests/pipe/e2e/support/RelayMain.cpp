// pelora-pipe-test-relay PORT TARGET_PORT LIFETIME_SEC [--stall N MS | --slow N BYTES_PER_SEC]
//
// A hop between two pelora-pipes that a test can kill: listens on 127.0.0.1:PORT and copies
// every connection both ways to and from a connection of its own to 127.0.0.1:TARGET_PORT. Killed
// (SIGKILL), it takes every connection through it down at once; started again a moment later, it
// binds the same port (SO_REUSEADDR), as a restarted middlebox would. It ends by itself after
// LIFETIME_SEC, so that a test that forgets it leaves nothing behind for long.
//
// One connection can be held back while the others run: the Nth it accepts (from 0) stops
// forwarding towards the receiver for MS ms once it has carried 64 KiB (--stall), or carries
// at most BYTES_PER_SEC that way (--slow). It says on standard error when the stall begins
// ("relay: connection N stalls"), how much the other connections carried towards the receiver
// meanwhile ("relay: connection N stalled MS ms; the others carried BYTES bytes"), and for
// every connection, when that direction ends, what it carried ("relay: connection N carried
// BYTES bytes").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// How one direction of a connection is held back: a pause of `stallMs` once `stallAfter` bytes
// have gone, and at most `bytesPerSecond` (0: no limit).
struct Holdback {
  long stallMs = 0;
  std::uint64_t stallAfter = std::uint64_t{64} << 10;
  long bytesPerSecond = 0;
};

void Report(long index, std::uint64_t carried) {
  std::fprintf(stderr, "relay: connection %ld carried %llu bytes\n", index,
               static_cast<unsigned long long>(carried));
}

// Bytes every connection has carried towards the receiver.
std::atomic<std::uint64_t> forwarded{0};

// Waits as `hold` says before connection `index` passes on `got` more bytes after `carried`.
void HoldBack(long index, const Holdback& hold, std::uint64_t carried, ssize_t got) {
  if (hold.stallMs > 0 && carried < hold.stallAfter &&
      carried + static_cast<std::uint64_t>(got) >= hold.stallAfter) {
    std::fprintf(stderr, "relay: connection %ld stalls\n", index);
    const std::uint64_t before = forwarded.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(hold.stallMs));
    std::fprintf(stderr, "relay: connection %ld stalled %ld ms; the others carried %llu bytes\n",
                 index, hold.stallMs, static_cast<unsigned long long>(forwarded.load() - before));
  }
  if (hold.bytesPerSecond > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(got * 1000000 / hold.bytesPerSecond));
  }
}

// Copies `source` into `sink` until the end of `source`, which is passed on as the end of
// `sink`'s stream; a failure either way cuts the whole connection, as a broken hop would.
// Connection `index` towards the receiver (index >= 0) is held back as `hold` says, and says
// what it carried.
void Copy(const std::shared_ptr<Hop>& hop, int source, int sink, long index = -1,
          Holdback hold = {}) {
  char buffer[1 << 16];
  std::uint64_t carried = 0;
  const std::size_t chunk =
      hold.bytesPerSecond > 0 ? std::min<std::size_t>(sizeof buffer, 4096) : sizeof buffer;
  for (;;) {
    const ssize_t got = read(source, buffer, chunk);
    if (got == 0) {
      shutdown(sink, SHUT_WR);
      if (index >= 0) {
        Report(index, carried);
      }
      return;
    }
    if (got > 0 && index >= 0) {
      HoldBack(index, hold, carried, got);
      carried += static_cast<std::uint64_t>(got);
      forwarded += static_cast<std::uint64_t>(got);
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
  if (index >= 0) {
    Report(index, carried);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::uint16_t target = 0;
  const long lifetime = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  long victim = -1;
  Holdback hold;
  if (argc == 7 && std::strcmp(argv[4], "--stall") == 0) {
    victim = std::strtol(argv[5], nullptr, 10);
    hold.stallMs = std::strtol(argv[6], nullptr, 10);
  } else if (argc == 7 && std::strcmp(argv[4], "--slow") == 0) {
    victim = std::strtol(argv[5], nullptr, 10);
    hold.bytesPerSecond = std::strtol(argv[6], nullptr, 10);
  }
  if ((argc != 4 && victim < 0) || !ParsePort(argv[1], &port) || !ParsePort(argv[2], &target) ||
      lifetime < 1) {
    std::fprintf(
        stderr, "usage: %s PORT TARGET_PORT LIFETIME_SEC [--stall N MS | --slow N BYTES_PER_SEC]\n",
        argv[0]);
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
  for (long accepted = 0;; ++accepted) {
    const int from = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (from < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        --accepted;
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
    const Holdback held = accepted == victim ? hold : Holdback{0, 0, 0};
    std::thread([hop, accepted, held] { Copy(hop, hop->from, hop->to, accepted, held); }).detach();
    std::thread([hop] { Copy(hop, hop->to, hop->from); }).detach();
  }
}
