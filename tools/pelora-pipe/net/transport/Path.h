// Path: socket buffers and the number of connections for the path between the two hosts.
//
// A TCP connection carries at most what its buffers hold per round trip. The kernel grows a
// connection's buffers by itself (its autotuning, up to the third field of net.ipv4.tcp_wmem
// and tcp_rmem), and a socket may ask for a fixed size instead (SO_SNDBUF, SO_RCVBUF, up to
// net.core.wmem_max and rmem_max), which turns that tuning off. So:
//
//   * KernelLimits reads those four settings once;
//   * RoundTrip reads what the kernel measured on a connected socket (the handshake is one
//     sample, so it is known as soon as connect(2) or accept(2) returns);
//   * PlanPath chooses, for a side of a path of that round trip, how many connections it
//     needs (the sender's choice, when --streams is not given) and whether a fixed buffer
//     holds more than autotuning would, aiming at kPathRate; and whether the limits keep
//     the connections below kWarnRate, which is said once (WarnOnce);
//   * SetPathBuffer applies a plan's buffer to a socket, ApplyPath the whole plan.
//
// On a long path the sender also bounds what each connection queues unsent (TCP_NOTSENT_LOWAT):
// a socket takes more only once fewer than kUnsentLowWater of its bytes wait to go out. A
// large send buffer otherwise fills with bytes that are not in flight yet, the window's bytes
// sit in the sockets' queues while the wire is half empty, and a connection with a small
// congestion window (in slow start, after a loss) holds pieces that the others could carry.
// On a short path (loopback, a LAN) the queue drains at once and the limit would only add
// wake-ups, so it is left alone there.
//
// The sender plans on its first connection, before the hello that names the number, and sets
// its send buffers on every connection; the receiver plans once the stream's connections are
// there (the hello says how many) and sets its receive buffers. A receive buffer set after
// the handshake still takes effect: the kernel scales the window for the largest buffer the
// settings allow, whatever the socket asked for, and SetPathBuffer raises the window's clamp
// to match.
//
// Everything here may be called from any thread; KernelLimits reads the files on its first call
// only.
#ifndef PELORA_PIPE_NET_TRANSPORT_PATH_H_
#define PELORA_PIPE_NET_TRANSPORT_PATH_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace pipetool {

// What a fast path should carry: buffers are planned for this rate (bytes per second).
constexpr double kPathRate = 1e9;
// Below this rate (1 Gbit/s) the kernel's limits are worth a word to the user.
constexpr double kWarnRate = 125e6;
// What all the connections of a stream hold at most, however long the path.
constexpr std::uint64_t kMostInFlight = std::uint64_t{256} << 20;
// A path of this round trip or longer is long: its sender bounds the unsent bytes.
constexpr std::chrono::microseconds kLongPath{1000};
// The most a long path's connection keeps queued unsent before it takes the next piece: at
// 1 Gbit/s shared by 16 connections, what one sends in over 100 ms, far longer than its
// thread takes to hand it more.
constexpr int kUnsentLowWater = 1 << 20;

// The kernel's buffer settings in bytes; 0 where the file could not be read (a container may
// hide them).
struct BufferLimits {
  std::uint64_t wmemMax = 0;      // net.core.wmem_max: the most SO_SNDBUF is granted
  std::uint64_t rmemMax = 0;      // net.core.rmem_max
  std::uint64_t tcpWmem[3] = {};  // net.ipv4.tcp_wmem: min, default, autotuning's max
  std::uint64_t tcpRmem[3] = {};  // net.ipv4.tcp_rmem
};

// This host's limits, read on the first call.
const BufferLimits& KernelLimits();

// The smoothed round trip the kernel measured on connected TCP socket `fd`; zero when it has
// none (not TCP, no sample yet).
std::chrono::microseconds RoundTrip(int fd);

enum class PathSide { kSend, kReceive };

struct PathPlan {
  unsigned streams = 1;  // connections to open (the sender) or that were opened
  // SO_SNDBUF or SO_RCVBUF for each connection; 0: leave the kernel's autotuning alone.
  int buffer = 0;
  // TCP_NOTSENT_LOWAT for each sending connection (kUnsentLowWater on a long path); 0: the
  // kernel's default (no limit).
  int unsentLow = 0;
  // One line for the user when the limits hold the connections below kWarnRate; else empty.
  std::string warning;
};

// The plan for `side` of a path of round trip `rtt` (zero: unknown, which keeps `fewest`
// connections and the kernel's own tuning), with between `fewest` and `most` connections
// (equal when the number is given). `where` names the path in the warning ("to HOST:PORT",
// "from HOST"). Short paths (under kLongPath, as loopback) never warn, and only a long path's
// sending side gets an unsent limit.
PathPlan PlanPath(PathSide side, std::chrono::microseconds rtt, const BufferLimits& limits,
                  unsigned fewest, unsigned most, const std::string& where);

// Sets `bytes` (> 0) as the socket's buffer for `side`; for receiving also the window's clamp.
// Nothing when `bytes` is 0.
void SetPathBuffer(int fd, PathSide side, int bytes);

// Applies `plan` (PlanPath's for `side`) to socket `fd`: its buffer, and when it has one its
// unsent limit. Failures are ignored: the socket keeps the kernel's defaults.
void ApplyPath(int fd, PathSide side, const PathPlan& plan);

// Says `warning` on standard error (Complain), unless it is empty or this process has said one
// for `side` already.
void WarnOnce(PathSide side, const std::string& warning);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_TRANSPORT_PATH_H_
