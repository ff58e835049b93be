// The set-up of one connection a listener has accepted (Listener.h): what the sender speaks,
// the refusals this side sends it in the clear, the TLS handshake. Admit runs in the
// connection's own thread; the rest in any thread.
#ifndef PELORA_PIPE_NET_STREAM_ADMIT_H_
#define PELORA_PIPE_NET_STREAM_ADMIT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/stream/Listener.h"
#include "net/transport/Transport.h"
#include "net/wire/Wire.h"

namespace pipetool {

// The round trip TCP has measured on a connected socket, in microseconds; 0 if none yet.
std::uint32_t RoundTripUs(int fd);

// Tells a sender there is no room to set its connection up now, in the clear before any TLS
// (Wire.h), unless the stream is raw. Nothing of the connection's must have been read or sent.
void SayNoRoom(int fd, bool raw);

// SayNoRoom, then closes the connection. What it sent is read first, so that it sees the
// refusal and an end, not a reset.
void RefuseForRoom(int fd, bool raw);

// Turns an accepted socket into a transport: looks at what the sender speaks, refuses what this
// side does not take (with a message for both), runs the TLS handshake, each wait bounded by
// `limitMs`. Takes `fd` over; sets `spoke` once a first byte has come. A connection closed
// before its first byte (a port scan, say) gives null with `silent` set.
std::unique_ptr<Transport> Admit(int fd, const ListenRules& rules, int limitMs,
                                 const std::string& peer, std::atomic<bool>& spoke, bool& silent,
                                 std::string& error);

// What the set-up of one connection came to.
struct Arrival {
  std::uint64_t id = 0;
  std::unique_ptr<Transport> transport;  // null: refused, see error
  Hello hello;
  std::string peer;
  std::string error;
  bool silent = false;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_ADMIT_H_
