// The listener's set-up slots and limits (net/stream/Listener.h): who is pushed out, who is told to
// try again, and how long a set-up may take on a long path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "net/stream/Listener.h"
#include "net/transport/Address.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(NetListenerTest, SetUpLimitGrowsWithTheRoundTripOnLongPathsOnly) {
  struct Case {
    std::uint32_t roundTripUs;
    unsigned connections;
    int limitMs;
  } const cases[] = {
      {0, 1, 5000},               // not measured yet
      {100, 16, 5000},            // loopback
      {200000, 6, 5600},          // 200 ms: 28 round trips for six connections
      {3600000, 1, 28800},        // 1.8 s one way: 8 round trips for one connection
      {3600000, 6, 100800},       // and 28 for a stream of six
      {4000000000U, 16, 600000},  // a round trip out of all reason: the longest limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.roundTripUs) + " us, " + std::to_string(c.connections));
    EXPECT_EQ(pipetool::SetUpLimitMs(5000, c.roundTripUs, c.connections), c.limitMs);
  }
  // A sender needs two round trips for each connection, one after another, and one for the
  // last hello: always within the limit.
  for (unsigned n = 1; n <= 16; ++n) {
    const std::uint32_t roundTripUs = 1800000;
    EXPECT_GE(pipetool::SetUpLimitMs(5000, roundTripUs, n), static_cast<int>((2 * n + 1) * 1800));
  }
  EXPECT_EQ(pipetool::SetUpLimitMs(900000, 3600000, 1), 900000);  // never below the limit
}

std::mutex gLinesMutex;
std::vector<std::string> gLines;  // what the listener reported

void Collect(const std::string& line) {
  const std::lock_guard<std::mutex> lock(gLinesMutex);
  gLines.push_back(line);
}

bool Reported(const std::string& part) {
  const std::lock_guard<std::mutex> lock(gLinesMutex);
  for (const std::string& line : gLines) {
    if (line.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A connection from 127.0.0.`host` to the listener, which sends `bytes`; reads wait 10 s at
// most.
int From(int host, int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ("127.0.0." + std::to_string(host)).c_str(), &address.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pipetool::SetReceiveTimeout(fd, 10000);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Everything the listener sends on `fd` until it closes it (or 10 s pass).
std::string Answer(int fd) {
  std::string all;
  char bytes[256];
  ssize_t got;
  while ((got = recv(fd, bytes, sizeof bytes, 0)) > 0) {
    all.append(bytes, static_cast<std::size_t>(got));
  }
  return got == 0 ? all : all + "(no end)";
}

// Whether the listener has closed `fd`, without waiting.
bool Closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// With every slot taken, a newcomer pushes out a connection that has sent nothing before one
// that has, and then the oldest of the host that holds the most; a newcomer from that host
// itself is told to try again instead. A real sender gets through all the same.
TEST(NetListenerTest, FullSlotsPushOutTheIdleThenTheBiggestHogAndRefuseTheHogItself) {
  const testsupport::Watchdog watchdog("full slots", seconds(60));
  std::string error;
  const int listenFd = pipetool::Listen({"127.0.0.1", "0"}, "127.0.0.1", AF_INET, error);
  ASSERT_GE(listenFd, 0) << error;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const int port = ntohs(bound.sin_port);
  pipetool::PeerFilter anyone;
  ASSERT_TRUE(anyone.Resolve({"", std::to_string(port)}, error)) << error;
  pipetool::ListenRules rules;
  rules.maxPending = 4;
  rules.resumeMs = 1500;
  std::atomic<bool> cancel{false};
  pipetool::Gathered stream;
  std::string failure;
  std::thread listener([&] {
    stream = pipetool::GatherStream(listenFd, anyone, rules, &cancel, &Collect, failure);
  });
  // Time for the set-ups to see the bytes that came: no other way to tell from outside.
  const auto settle = [] { std::this_thread::sleep_for(milliseconds(500)); };

  const std::vector<int> hog{From(2, port, "x"), From(2, port, "x"), From(2, port, "x")};
  const int idle = From(3, port, "");
  settle();
  const int speaker = From(5, port, "x");
  // Pushed out, though the hog holds more, and told to try again: it may be a sender whose
  // first bytes are late.
  const std::string full("R\0\0\0\0\0\0\x07", 8);
  EXPECT_EQ(Answer(idle), full);
  settle();
  for (const int fd : hog) {
    EXPECT_FALSE(Closed(fd));
  }
  const int more = From(2, port, "x");
  EXPECT_EQ(Answer(more), full);  // the hog's own: refused
  // A real stream's first connection pushes out the hog's oldest.
  std::string hello = std::string("H\0\0\0\0\0\0\x20", 8) + "PLRP\x06\x01\x01";
  hello += std::string(1, '\0') + "\x01\x02\x03\x04\x05\x06\x07\x08" + std::string(4, '\0');
  hello += std::string("\x00\x10\x00\x00", 4);
  hello += std::string("\x01\x00\x00\x00", 4);  // a window of 16 MiB
  hello += std::string(4, '\0');                // no flags
  const int sender = From(4, port, hello);
  char accepted[8 + 16] = {};
  EXPECT_EQ(recv(sender, accepted, sizeof accepted, MSG_WAITALL),
            static_cast<ssize_t>(sizeof accepted));
  EXPECT_EQ(accepted[0], 'A');
  EXPECT_EQ(accepted[8 + 11], static_cast<char>(1500 % 256));  // the resume time it waits
  listener.join();
  EXPECT_EQ(stream.links.size(), 1U) << failure;
  EXPECT_EQ(stream.peer, "127.0.0.4");
  EXPECT_EQ(Answer(hog[0]), "");  // it had sent a byte: cut
  EXPECT_TRUE(Reported("evicted a connection from 127.0.0.3 to make room: it had sent nothing"));
  EXPECT_TRUE(Reported("evicted a connection from 127.0.0.2 to make room: its host held 3"));
  EXPECT_TRUE(Reported("refused a connection from 127.0.0.2: 4 connections are being set up"));
  stream.links.clear();
  for (const int fd : hog) {
    close(fd);
  }
  for (const int fd : {idle, speaker, more, sender}) {
    close(fd);
  }
  close(listenFd);
}

}  // namespace
