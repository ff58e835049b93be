// Listener: a receiver's wait for the one stream it is to take, which outlasts everything else
// that connects.
//
// Each connection is set up in a thread of its own (the TLS handshake and the hello), so that
// a slow or idle stranger cannot hold the real sender back; each within `limitMs` (longer on a
// path with a long round trip, see SetUpLimitMs), and at most `maxPending` at a time. When
// every slot is taken, a newcomer pushes out a connection that has sent nothing yet, else one
// of the host that holds the most slots (if its own holds fewer); failing that, it is refused
// in the clear with kFull (Wire.h), which its sender takes as "try again". One host holds at
// most a stream's worth of slots. A connection that fails before its stream is taken (nothing
// sent, garbage, another protocol or version, no key or another key, too slow, a hello for a
// stream that is not there, more connections than its stream announced) is reported in one
// line, at most a few a second with the rest counted, and the wait goes on. So does a stream
// whose connections are not all there within `limitMs` of its first (longer on a long path
// too): it is dropped. A first hello is answered ('A') only once it fits the stream awaited.
#ifndef PELORA_PIPE_NET_STREAM_LISTENER_H_
#define PELORA_PIPE_NET_STREAM_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/Address.h"
#include "net/transport/Tls.h"
#include "net/transport/Transport.h"
#include "net/wire/Wire.h"

namespace pipetool {

// The stream a rejoin must belong to: the same id and number of connections, a later
// generation than `after`, and (unless `host` is empty) the same sender's host.
struct RejoinRules {
  std::uint64_t streamId = 0;
  unsigned streams = 1;
  std::uint32_t after = 0;
  std::string host;
};

struct ListenRules {
  bool raw = false;             // bare bytes: the first connection with bytes is the stream
  TlsContext* tls = nullptr;    // encrypted streams only; null: plaintext only
  int limitMs = 5000;           // for one connection's set-up, and for all of a stream's
  std::size_t maxPending = 64;  // connections being set up at once
  std::uint32_t resumeMs = 0;   // what the first 'A' says this side waits for a rejoin
  // Set: only a rejoin of this stream is taken, unanswered (a new stream is refused as busy).
  // Null: only a new stream is taken (a rejoin is refused: this side has no stream).
  const RejoinRules* rejoin = nullptr;
  int stopFd = -1;  // readable: stop waiting (with `cancel` set)
  // Set: a rejoin of the stream is refused as stopped (the receiver has given it up).
  const std::atomic<bool>* givenUp = nullptr;
};

// How long a set-up may take on a path whose round trip TCP has measured as `roundTripUs` (0:
// not yet): `limitMs`, or on a long path a generous multiple of the round trips that a sender
// needs to set up `connections` connections (1: one connection's own limit), within bounds.
// Any thread.
int SetUpLimitMs(int limitMs, std::uint32_t roundTripUs, unsigned connections);

// What GatherStream found.
struct Gathered {
  std::vector<std::unique_ptr<Transport>> links;  // in their order; empty: none
  std::string peer;                               // the sender's host
  Hello hello;                                    // of the first connection
};

// The connections of the stream that arrived on `listenFd`, in their order, all accepted
// ('A' sent) unless they rejoin. Empty with a message in `error` when the listener fails or
// `*cancel` is set. `report` gets the lines about strangers.
Gathered GatherStream(int listenFd, const PeerFilter& filter, const ListenRules& rules,
                      const std::atomic<bool>* cancel, void (*report)(const std::string& line),
                      std::string& error);

// The sender's new connections for a stream that runs: taken from the listening socket the
// stream arrived on, in a thread of its own, so that a rejoin is set up while the reader still
// waits on the broken connections. Every other connection is refused as GatherStream refuses
// strangers. `arrived` (its thread) is told when a whole new set of `generation` is there, so
// that the reader can be freed from connections the sender has given up, and the set answered
// at once (it may Await it with a deadline of now) rather than when the reader next reads.
class Rejoins {
 public:
  using Arrived = std::function<void(Rejoins& from, std::uint32_t generation)>;
  // Takes `listenFd` over.
  Rejoins(int listenFd, PeerFilter filter, ListenRules rules, RejoinRules rejoin,
          void (*report)(const std::string& line), Arrived arrived);
  ~Rejoins();
  Rejoins(const Rejoins&) = delete;
  Rejoins& operator=(const Rejoins&) = delete;

  // Waits until a whole set of connections of a later generation than the last one taken has
  // arrived, or until `deadline`: empty then. `interrupted` when a signal ended the wait.
  Gathered Await(std::chrono::steady_clock::time_point deadline, bool& interrupted);
  // True while a set has arrived that Await has not given out yet. Any thread.
  bool Pending();
  // The stream is over on this side: a rejoin waiting to be taken, and every later one, is
  // refused as stopped, so that its sender does not try again.
  void GiveUp();

 private:
  void Run();

  const int listenFd_;
  const PeerFilter filter_;
  const ListenRules rules_;
  void (*const report_)(const std::string& line);
  const Arrived arrived_;
  const int readyFd_;  // eventfd: ready_ is set
  const int stopFd_;   // eventfd: the destructor wants the thread to end
  std::atomic<bool> stop_{false};
  std::atomic<bool> givenUp_{false};
  std::mutex mutex_;
  RejoinRules rejoin_;  // guarded by mutex_; `after` grows as sets are taken
  Gathered ready_;      // guarded by mutex_
  std::thread thread_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_LISTENER_H_
