#include "net/transport/Path.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "report/Messages.h"

namespace pipetool {
namespace {

// Reads up to `count` numbers from the first line of `path` into `values`; the rest stay 0.
void ReadNumbers(const char* path, std::uint64_t* values, int count) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    return;
  }
  char text[128] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  (void)std::fclose(file);
  const char* at = text;
  for (int k = 0; read && k < count; ++k) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (end == at) {
      return;
    }
    values[k] = value;
    at = end;
  }
}

BufferLimits ReadLimits() {
  BufferLimits limits;
  ReadNumbers("/proc/sys/net/core/wmem_max", &limits.wmemMax, 1);
  ReadNumbers("/proc/sys/net/core/rmem_max", &limits.rmemMax, 1);
  ReadNumbers("/proc/sys/net/ipv4/tcp_wmem", limits.tcpWmem, 3);
  ReadNumbers("/proc/sys/net/ipv4/tcp_rmem", limits.tcpRmem, 3);
  return limits;
}

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// "4 MiB", "208 KiB": what a user compares with sysctl's bytes.
std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes >= kMiB) {
    return std::to_string(CeilDiv(bytes, kMiB)) + " MiB";
  }
  return std::to_string(CeilDiv(bytes, 1024)) + " KiB";
}

std::uint64_t PowerOfTwoAbove(std::uint64_t bytes) {
  std::uint64_t power = 4096;
  while (power < bytes) {
    power *= 2;
  }
  return power;
}

// The warning's line: the limits, what they hold, what kWarnRate needs, and the setting that
// lets autotuning reach it (the third field of tcp_wmem or tcp_rmem, the first two kept).
std::string Warning(PathSide side, double rttSeconds, const BufferLimits& limits, unsigned streams,
                    std::uint64_t held, const std::string& where) {
  const bool send = side == PathSide::kSend;
  const std::uint64_t* tcp = send ? limits.tcpWmem : limits.tcpRmem;
  const char* setting = send ? "net.ipv4.tcp_wmem" : "net.ipv4.tcp_rmem";
  const auto wanted = static_cast<std::uint64_t>(kWarnRate * rttSeconds);
  // Autotuning lets a connection keep about half its buffer in flight.
  const std::uint64_t raised = PowerOfTwoAbove(2 * CeilDiv(wanted, streams));
  const long long ms = std::llround(rttSeconds * 1000);
  const std::string connections =
      std::to_string(streams) + (streams == 1 ? " connection holds " : " connections hold ");
  return std::string("the kernel caps TCP ") + (send ? "send" : "receive") + " buffers at " +
         SizeText(tcp[2]) + " (" + setting + "; " +
         (send ? "net.core.wmem_max " : "net.core.rmem_max ") +
         SizeText(send ? limits.wmemMax : limits.rmemMax) + "): " + connections + SizeText(held) +
         " in flight, below the " + SizeText(wanted) + " that 1 Gbit/s needs over the " +
         std::to_string(ms) + " ms path " + where + "; raise it with sysctl -w " + setting + "='" +
         std::to_string(tcp[0]) + " " + std::to_string(tcp[1]) + " " + std::to_string(raised) + "'";
}

}  // namespace

const BufferLimits& KernelLimits() {
  static const BufferLimits limits = ReadLimits();
  return limits;
}

std::chrono::microseconds RoundTrip(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(info.tcpi_rtt);
}

PathPlan PlanPath(PathSide side, std::chrono::microseconds rtt, const BufferLimits& limits,
                  unsigned fewest, unsigned most, const std::string& where) {
  PathPlan plan;
  plan.streams = std::max(fewest, 1U);
  const bool send = side == PathSide::kSend;
  const std::uint64_t tcpMax = send ? limits.tcpWmem[2] : limits.tcpRmem[2];
  // What one connection keeps in flight: about half of what autotuning may grow its buffer to,
  // or what a fixed buffer asks for (the kernel doubles it for its own overhead).
  const std::uint64_t tuned = tcpMax / 2;
  const std::uint64_t fixed = std::min<std::uint64_t>(send ? limits.wmemMax : limits.rmemMax,
                                                      std::numeric_limits<int>::max() / 2);
  const std::uint64_t each = std::max(tuned, fixed);
  const double seconds = std::chrono::duration<double>(rtt).count();
  if (send && rtt >= kLongPath) {
    plan.unsentLow = kUnsentLowWater;
  }
  if (rtt.count() <= 0 || each == 0) {
    return plan;
  }
  const std::uint64_t need =
      std::min(static_cast<std::uint64_t>(kPathRate * seconds), kMostInFlight);
  const auto wanted = static_cast<unsigned>(std::min<std::uint64_t>(CeilDiv(need, each), most));
  plan.streams = std::clamp(wanted, plan.streams, std::max(most, plan.streams));
  const std::uint64_t share = CeilDiv(need, plan.streams);
  if (tuned < share && fixed > tuned) {
    plan.buffer = static_cast<int>(std::min(share, fixed));
  }
  const std::uint64_t held =
      plan.streams * std::max<std::uint64_t>(tuned, static_cast<std::uint64_t>(plan.buffer));
  if (rtt >= kLongPath && tcpMax != 0 && static_cast<double>(held) < kWarnRate * seconds) {
    plan.warning = Warning(side, seconds, limits, plan.streams, held, where);
  }
  return plan;
}

void SetPathBuffer(int fd, PathSide side, int bytes) {
  if (bytes <= 0) {
    return;
  }
  if (side == PathSide::kSend) {
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return;
  }
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // The clamp was set from the buffer the connection had at its handshake.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &bytes, sizeof bytes);
}

void ApplyPath(int fd, PathSide side, const PathPlan& plan) {
  SetPathBuffer(fd, side, plan.buffer);
  if (side == PathSide::kSend && plan.unsentLow > 0) {
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &plan.unsentLow, sizeof plan.unsentLow);
  }
}

void WarnOnce(PathSide side, const std::string& warning) {
  static std::atomic<bool> said[2] = {};
  if (!warning.empty() && !said[side == PathSide::kSend ? 0 : 1].exchange(true)) {
    Complain(warning);
  }
}

}  // namespace pipetool
