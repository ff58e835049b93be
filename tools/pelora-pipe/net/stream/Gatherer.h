// The inner part of a listener's wait (Listener.h): the slots for the connections being set up,
// who is pushed out or told to try again when they are all taken, and the gathering of the
// connections that were set up into their streams. A Gatherer is its listening thread's; each
// set-up runs in a thread of its own and hands its Arrival back under `mutex_`.
#ifndef PELORA_PIPE_NET_STREAM_GATHERER_H_
#define PELORA_PIPE_NET_STREAM_GATHERER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/stream/Admit.h"
#include "net/stream/Listener.h"
#include "net/transport/Transport.h"
#include "net/wire/Wire.h"

namespace pipetool {

// How often the listener looks at its clock, and how long it waits for the few bytes of an 'A'.
constexpr int kTickMs = 100;

// One line per stranger, at most a few a second; the rest are counted. The listening thread's.
class Reporter {
 public:
  explicit Reporter(void (*report)(const std::string&)) : report_(report) {}
  void Say(std::string line);
  // Says how many lines were not said, if any.
  void Flush();

 private:
  using Clock = std::chrono::steady_clock;

  void (*report_)(const std::string&);
  Clock::time_point window_{};
  int said_ = 0;
  std::uint64_t unsaid_ = 0;
};

class Gatherer {
 public:
  Gatherer(const ListenRules& rules, Reporter& reporter);
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;
  // Cuts the set-ups still running and joins their threads.
  ~Gatherer();

  // Readable when a set-up has finished: time to Tend.
  int WakeFd() const noexcept { return wake_; }

  // Starts setting up a connection, making room for it when every slot is taken, or refuses it
  // for want of room (kFull: its sender tries again).
  void Start(int fd);

  // Handles what has arrived and what has taken too long; the stream once it is whole.
  bool Tend(Gathered& stream);

 private:
  using Clock = std::chrono::steady_clock;

  // Why a set-up was cut.
  enum class Cut { kNone, kExpired, kEvicted };

  struct Pending {
    std::thread thread;
    int watch = -1;      // a copy of its socket, to cut a set-up that takes too long
    std::string source;  // the peer's host, whose share of the slots it is
    Clock::time_point since;
    Clock::time_point deadline;
    int limitMs = 0;
    std::atomic<bool> spoke{false};  // set by its thread once a first byte has come
    Cut cut = Cut::kNone;
  };
  struct Reaped {
    Cut cut = Cut::kNone;
    int limitMs = 0;
  };
  // The connections of one stream id as they come.
  struct Gathering {
    std::string peer;
    Hello hello;
    unsigned streams = 1;
    std::vector<std::unique_ptr<Transport>> links;
    std::size_t arrived = 0;
    Clock::time_point since;
    Clock::time_point deadline;
  };

  // In the connection's own thread.
  void SetUp(int fd, std::uint64_t id, int limitMs, std::atomic<bool>& spoke);

  // The set-ups not cut: how many in all, and how many of them from `source`.
  std::pair<std::size_t, std::size_t> Live(const std::string& source) const;

  // Whether a connection from `source` may be set up, with a slot freed for it if need be. The
  // connections that have sent nothing go first, then those of the host holding the most slots,
  // the oldest first; a host already at its share loses its own oldest idle one. A newcomer whose
  // host holds as many as the one it would push out is refused instead: a host can push out only
  // its own or a bigger hog's connections.
  bool MakeRoom(const std::string& source);

  // Joins the threads that are done (all of them when `all`).
  void Reap(bool all);

  // Why a hello cannot join what this listener takes; empty if it can. Refuses it on the wire.
  std::string Misfit(const Arrival& arrival);

  // Adds a finished set-up to its stream, or reports why not; true once `stream` is whole.
  bool Take(Arrival& arrival, Gathered& stream);

  // Sends the 'A' of a first hello: a few bytes on a connection that has sent nothing else, so
  // that the wait is only a bound.
  bool Accept(Transport& transport, const std::string& peer);

  // Cuts the set-ups that take too long, and drops the streams that are not whole in time. On a
  // long path the limits grow with the round trip measured by then.
  void Expire();

  const ListenRules& rules_;
  Reporter& reporter_;
  int wake_;
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, Pending> pending_;  // the main thread's, by id: oldest first
  std::map<std::uint64_t, Reaped> reaped_;    // set-ups reaped, until their arrival is taken
  // By stream id and generation.
  std::map<std::pair<std::uint64_t, std::uint32_t>, Gathering> gatherings_;
  std::mutex mutex_;
  std::deque<Arrival> arrivals_;         // guarded by mutex_
  std::vector<std::uint64_t> finished_;  // guarded by mutex_
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_GATHERER_H_
