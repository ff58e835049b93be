// Socket buffers and connections for the path (net/transport/Path.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "net/transport/Path.h"

namespace {

using pipetool::BufferLimits;
using pipetool::PathPlan;
using pipetool::PathSide;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Checks how a plan for a TCP path is made from the round trip, the kernel's buffer limits and the
// allowed number of connections, and that applying it changes real sockets. The planning tests
// feed made-up limits to PlanPath, so their results don't depend on the machine; the others read
// the system's own settings or open loopback connections. Sizes in the cases follow from bandwidth
// times round trip: 1 Gbit/s over 200 ms keeps 25,000,000 bytes in flight.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A stock Linux: small fixed buffers allowed, autotuning to 4 and 6 MiB.
BufferLimits Stock() {
  BufferLimits limits;
  // 212992 bytes are the 208 KiB that the expected warning text quotes.
  limits.wmemMax = limits.rmemMax = 212992;
  // The three fields are the minimum, the default and the maximum, in the order the kernel lists
  // them; index 2 is how far autotuning may grow a buffer.
  limits.tcpWmem[0] = limits.tcpRmem[0] = 4096;
  limits.tcpWmem[1] = 16384;
  limits.tcpRmem[1] = 131072;
  limits.tcpWmem[2] = 4 * kMiB;
  limits.tcpRmem[2] = 6 * kMiB;
  return limits;
}
// Fixed buffers allowed up to `most`, above what autotuning reaches.
BufferLimits FixedUpTo(std::uint64_t most) {
  BufferLimits limits = Stock();
  limits.wmemMax = limits.rmemMax = most;
  return limits;
}
// Autotuning allowed up to `most`, fixed buffers small.
BufferLimits TunedUpTo(std::uint64_t most) {
  BufferLimits limits = Stock();
  limits.tcpWmem[2] = limits.tcpRmem[2] = most;
  return limits;
}
// Buffers too small for anything but a short path.
BufferLimits Tiny() {
  // Autotuning's 64 KiB still exceeds the 16 KiB allowed for a fixed buffer, so asking for a fixed
  // size gains nothing here.
  BufferLimits limits = TunedUpTo(64 * 1024);
  limits.wmemMax = limits.rmemMax = 16 * 1024;
  return limits;
}
// A container that shows none of the settings.
BufferLimits Hidden() { return BufferLimits{}; }

TEST(NetPathTest, BuffersAndConnectionsFollowTheRoundTripAndTheLimits) {
  struct Case {
    const char* what;
    // Zero stands for a round trip that is not known, and gets the same plan as loopback.
    microseconds rtt;
    BufferLimits limits;
    PathSide side;
    // The bounds for the number of connections. Where both are equal the count is settled
    // beforehand, and the plan can change only the buffer and the warning.
    unsigned fewest;
    unsigned most;
    // An autotuned buffer counts for half its maximum in flight. Over 20 ms, ten connections of 2
    // MiB hold about 21 MB; over 5 ms fewer would do, so the floor of six decides.
    unsigned streams;
    // Bytes to ask for on each socket, or 0 to leave the size to the kernel. With large fixed
    // buffers over 200 ms the total is the same on both sides: 4 x 50,000,000 for the sender and
    // 16 x 12,500,000 for the receiver are both 200,000,000.
    int buffer;
    // Sixteen stock senders hold 32 MiB, about 33.5 MB: enough for the 25 MB of 200 ms, but not
    // for the 37.5 MB of 300 ms. The tiny buffers over 500 us give no warning although 1 Gbit/s
    // needs 62,500 bytes there and half of 64 KiB is 32,768: so short a path is left alone.
    bool warns;
  } const cases[] = {
      {"loopback keeps the default", microseconds(30), Stock(), PathSide::kSend, 4, 16, 4, 0,
       false},
      {"unknown round trip keeps the default", microseconds(0), Stock(), PathSide::kSend, 4, 16, 4,
       0, false},
      {"hidden limits keep the default", milliseconds(200), Hidden(), PathSide::kSend, 4, 16, 4, 0,
       false},
      {"20 ms: ten autotuned connections", milliseconds(20), Stock(), PathSide::kSend, 4, 16, 10, 0,
       false},
      {"200 ms: sixteen autotuned connections carry 1 Gbit/s", milliseconds(200), Stock(),
       PathSide::kSend, 4, 16, 16, 0, false},
      {"300 ms: sixteen are not enough", milliseconds(300), Stock(), PathSide::kSend, 4, 16, 16, 0,
       true},
      {"--key's floor of six", milliseconds(5), Stock(), PathSide::kSend, 6, 16, 6, 0, false},
      {"fixed buffers above autotuning's", milliseconds(200), FixedUpTo(4 * kMiB), PathSide::kSend,
       4, 16, 16, 4 * 1048576, false},
      {"large fixed buffers, few connections", milliseconds(200), FixedUpTo(64 * kMiB),
       PathSide::kSend, 4, 16, 4, 50000000, false},
      {"autotuning that reaches far is left alone", milliseconds(200), TunedUpTo(128 * kMiB),
       PathSide::kSend, 4, 16, 4, 0, false},
      {"a long path's need is bounded", milliseconds(2000), FixedUpTo(64 * kMiB), PathSide::kSend,
       4, 16, 4, 64 * 1048576, false},
      {"--streams 1 over 100 ms", milliseconds(100), Stock(), PathSide::kSend, 1, 1, 1, 0, true},
      {"tiny buffers over a short path", microseconds(500), Tiny(), PathSide::kSend, 1, 1, 1, 0,
       false},
      {"tiny buffers over 2 ms", milliseconds(2), Tiny(), PathSide::kSend, 1, 1, 1, 0, true},
      {"a receiver of 4 over 200 ms", milliseconds(200), Stock(), PathSide::kReceive, 4, 4, 4, 0,
       true},
      {"a receiver of 16 over 200 ms", milliseconds(200), Stock(), PathSide::kReceive, 16, 16, 16,
       0, false},
      {"a receiver with large fixed buffers", milliseconds(200), FixedUpTo(64 * kMiB),
       PathSide::kReceive, 16, 16, 16, 12500000, false},
  };
  for (const Case& c : cases) {
    const PathPlan plan = pipetool::PlanPath(c.side, c.rtt, c.limits, c.fewest, c.most, "to h:1");
    EXPECT_EQ(plan.streams, c.streams) << c.what;
    EXPECT_EQ(plan.buffer, c.buffer) << c.what;
    EXPECT_EQ(!plan.warning.empty(), c.warns) << c.what << ": " << plan.warning;
  }
}

TEST(NetPathTest, TheWarningNamesTheSettingAndAValueThatReachesAGigabit) {
  const PathPlan send =
      pipetool::PlanPath(PathSide::kSend, milliseconds(100), Stock(), 1, 1, "to backup:9000");
  // The whole text is compared, so any change of wording or rounding shows here. 100 ms need
  // 12,500,000 bytes, printed as 12 MiB. A maximum of 16 MiB would hold only 8 MiB in flight, so
  // the suggestion is 32 MiB; the first two fields keep their present values.
  EXPECT_EQ(send.warning,
            "the kernel caps TCP send buffers at 4 MiB (net.ipv4.tcp_wmem; net.core.wmem_max "
            "208 KiB): 1 connection holds 2 MiB in flight, below the 12 MiB that 1 Gbit/s needs "
            "over the 100 ms path to backup:9000; raise it with sysctl -w "
            "net.ipv4.tcp_wmem='4096 16384 33554432'");
  const PathPlan receive =
      pipetool::PlanPath(PathSide::kReceive, milliseconds(200), Stock(), 4, 4, "from backup");
  EXPECT_NE(receive.warning.find("TCP receive buffers at 6 MiB (net.ipv4.tcp_rmem"),
            std::string::npos)
      << receive.warning;
  // Half of the 6 MiB maximum for each of four connections makes 12 MiB, short of the nearly 24
  // MiB needed over 200 ms.
  EXPECT_NE(receive.warning.find("4 connections hold 12 MiB in flight"), std::string::npos)
      << receive.warning;
  EXPECT_NE(receive.warning.find("net.ipv4.tcp_rmem='4096 131072 16777216'"), std::string::npos)
      << receive.warning;
  // What the value suggested gives is enough: no warning once it is set.
  BufferLimits raised = Stock();
  // Four connections at half of 16 MiB hold 32 MiB, above the 25,000,000 bytes needed; 8 MiB would
  // have given only 16 MiB.
  raised.tcpRmem[2] = 16 * kMiB;
  EXPECT_EQ(
      pipetool::PlanPath(PathSide::kReceive, milliseconds(200), raised, 4, 4, "from h").warning,
      "");
}

TEST(NetPathTest, KernelLimitsAreTheSystemsSettings) {
  std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
  std::uint64_t fields[3] = {};
  // Some systems don't show this setting; the test is then skipped, since there is nothing to
  // compare with.
  if (!(file >> fields[0] >> fields[1] >> fields[2])) {
    GTEST_SKIP() << "net.ipv4.tcp_wmem cannot be read here";
  }
  const BufferLimits& limits = pipetool::KernelLimits();
  EXPECT_EQ(limits.tcpWmem[0], fields[0]);
  EXPECT_EQ(limits.tcpWmem[1], fields[1]);
  EXPECT_EQ(limits.tcpWmem[2], fields[2]);
  EXPECT_GT(limits.tcpRmem[2], 0U);
  // The same address on a second call shows that callers share one object, so a reference to it
  // may be kept.
  EXPECT_EQ(&pipetool::KernelLimits(), &limits);
}

// A connected loopback TCP pair and its listener, closed at the end of the scope.
struct LoopbackPair {
  // Each descriptor stays -1 until it is opened, which tells the destructor what there is to
  // close.
  int listener = -1;
  int client = -1;
  int server = -1;
  // A constructor can't use ASSERT to stop the test, so a failing step just returns and leaves
  // server at -1. Whoever makes a pair has to check server before using it.
  LoopbackPair() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0 for the kernel to choose; getsockname then writes the chosen one into
    // address, which connect needs below.
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    // One thread can do both ends: the kernel completes the connection in the listener's backlog,
    // so connect returns before accept is called.
    server = accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (const int fd : {server, client, listener}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  // A copy would close the same descriptors a second time.
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
};

// The unsent limit a socket has: 0 when none was set on it.
int UnsentLow(int fd) {
  // -2 marks a failed call, so that it can't pass for the 0 of a socket without a limit.
  int value = -2;
  socklen_t size = sizeof value;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &size) != 0) {
    return -2;
  }
  return value;
}

// The limit starts at exactly 1 ms: 999 us give 0. It depends on the round trip and the side, not
// on the buffers, so it is set even when the kernel's limits are hidden.
TEST(NetPathTest, OnlyALongPathsSenderLimitsWhatItsSocketsHoldUnsent) {
  struct Case {
    const char* what;
    microseconds rtt;
    BufferLimits limits;
    PathSide side;
    int unsentLow;
  } const cases[] = {
      {"loopback", microseconds(30), Stock(), PathSide::kSend, 0},
      {"a LAN just under a millisecond", microseconds(999), Stock(), PathSide::kSend, 0},
      {"an unknown round trip", microseconds(0), Stock(), PathSide::kSend, 0},
      {"a millisecond", milliseconds(1), Stock(), PathSide::kSend, pipetool::kUnsentLowWater},
      {"200 ms", milliseconds(200), Stock(), PathSide::kSend, pipetool::kUnsentLowWater},
      {"200 ms with fixed buffers", milliseconds(200), FixedUpTo(64 * kMiB), PathSide::kSend,
       pipetool::kUnsentLowWater},
      {"200 ms with hidden limits", milliseconds(200), Hidden(), PathSide::kSend,
       pipetool::kUnsentLowWater},
      {"the receiver of a long path", milliseconds(200), Stock(), PathSide::kReceive, 0},
  };
  for (const Case& c : cases) {
    const PathPlan plan = pipetool::PlanPath(c.side, c.rtt, c.limits, 4, 16, "to h:1");
    EXPECT_EQ(plan.unsentLow, c.unsentLow) << c.what;

    // A new pair for each case, so that a limit set by the one before can't carry over.
    LoopbackPair pair;
    ASSERT_GE(pair.server, 0) << c.what;
    const int fd = c.side == PathSide::kSend ? pair.client : pair.server;
    const int before = UnsentLow(fd);
    // Starting from 0 proves that a limit found afterwards came from ApplyPath.
    ASSERT_EQ(before, 0) << c.what;
    pipetool::ApplyPath(fd, c.side, plan);
    EXPECT_EQ(UnsentLow(fd), c.unsentLow) << c.what;
  }
}

TEST(NetPathTest, ARoundTripIsMeasuredOnAConnectedSocketAndBuffersAreSet) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  // No data has been sent, so these estimates rest on the handshake alone. The upper bound is
  // loose on purpose, to leave room for a busy machine.
  EXPECT_GT(pipetool::RoundTrip(client).count(), 0);
  EXPECT_LT(pipetool::RoundTrip(client), milliseconds(500));
  EXPECT_GT(pipetool::RoundTrip(server).count(), 0);
  // A descriptor that can't be asked gives 0, which PlanPath takes as an unknown round trip.
  EXPECT_EQ(pipetool::RoundTrip(-1).count(), 0);

  // A small size that any system grants: the kernel doubles it for its overhead.
  constexpr int kAsked = 64 * 1024;
  pipetool::SetPathBuffer(client, PathSide::kSend, kAsked);
  pipetool::SetPathBuffer(server, PathSide::kReceive, kAsked);
  int granted = 0;
  socklen_t size = sizeof granted;
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_SNDBUF, &granted, &size), 0);
  EXPECT_EQ(granted, 2 * kAsked);
  ASSERT_EQ(getsockopt(server, SOL_SOCKET, SO_RCVBUF, &granted, &size), 0);
  EXPECT_EQ(granted, 2 * kAsked);
  // The window clamp is not doubled as the buffer is: 65536 asked for gives a buffer of 131072 and
  // a clamp of 65536.
  ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_WINDOW_CLAMP, &granted, &size), 0);
  EXPECT_EQ(granted, kAsked);
  close(server);
  close(client);
  close(listener);
}

}  // namespace
