// Parts that NetOutput and NetInput share: the summary note, the time helpers, and the
// counting of a stream's cuts.
#ifndef PELORA_PIPE_NET_STREAM_LINKPARTS_H_
#define PELORA_PIPE_NET_STREAM_LINKPARTS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/stream/Link.h"
#include "net/transport/Transport.h"

namespace pipetool {

using Clock = std::chrono::steady_clock;

// "WHAT: N bytes, stream checksum X" for the summary.
std::string Note(const std::string& what, std::uint64_t bytes, std::uint64_t checksum);
// --timeout in ms, as the heartbeat takes it.
int TimeoutMs(const LinkOptions& options);
// Seconds since `start`.
double Since(Clock::time_point start);
// "3.1": seconds for messages.
std::string Seconds(double seconds);
std::uint32_t Milliseconds(double seconds);
// The transports, as the sender, the receiver and the heartbeat take them.
std::vector<Transport*> Raw(const std::vector<std::unique_ptr<Transport>>& transports);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_LINKPARTS_H_
