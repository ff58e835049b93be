/*
 * Gathers the connections of one sender's stream from a listening socket, and keeps doing so in a
 * thread while the stream runs. GatherStream accepts and hands sockets to a Gatherer until a set
 * is whole or the wait is cancelled. Rejoins::Run calls it in a loop and leaves each newer set in
 * ready_, under mutex_, where Await collects it. The generation in rejoin_.after, moved on by
 * Await, decides which sets are still news.
 */
#include "net/stream/Listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "net/stream/Gatherer.h"
#include "net/stream/SignalsBlocked.h"
#include "net/wire/Hello.h"
#include "net/wire/Wire.h"

namespace pipetool {
namespace {

using Clock = std::chrono::steady_clock;

// However long the round trip, a set-up is given no more than this.
constexpr std::uint64_t kLongestSetUpMs = 600000;

}  // namespace

int SetUpLimitMs(int limitMs, std::uint32_t roundTripUs, unsigned connections) {
  // A sender sets its connections up one after another, each in two round trips (TCP, then
  // TLS) with its hello in a third; twice that and some to spare.
  const std::uint64_t trips = 4 * std::uint64_t{std::max(connections, 1U)} + 4;
  // Microseconds to milliseconds: 8 connections at 200,000 us make 36 trips, so 7200 ms.
  const std::uint64_t ms = trips * roundTripUs / 1000;
  const auto floor = static_cast<std::uint64_t>(std::max(limitMs, 0));
  // The inner max keeps clamp's bounds in order when `limitMs` itself is above the ceiling.
  return static_cast<int>(std::clamp(ms, floor, std::max(floor, kLongestSetUpMs)));
}

// Returns an empty `links` with `error` set when accepting fails or `cancel` ends the wait.
Gathered GatherStream(int listenFd, const PeerFilter& filter, const ListenRules& rules,
                      const std::atomic<bool>* cancel, void (*report)(const std::string& line),
                      std::string& error) {
  Reporter reporter(report);
  Gathered stream;
  {
    Gatherer gatherer(rules, reporter);
    while (cancel == nullptr || !cancel->load(std::memory_order_acquire)) {
      // The result of poll is not needed: after a wake-up, a signal or a tick alike, the loop
      // accepts what is there, tends the set-ups and looks at `cancel` again.
      pollfd fds[3] = {
          {listenFd, POLLIN, 0}, {gatherer.WakeFd(), POLLIN, 0}, {rules.stopFd, POLLIN, 0}};
      (void)poll(fds, 3, kTickMs);
      // Takes the whole backlog in one go; a refused peer is reported and does not end the loop.
      for (;;) {
        std::string refused;
        const int fd = filter.AcceptPending(listenFd, refused, error);
        if (fd >= 0) {
          gatherer.Start(fd);
        } else if (!refused.empty()) {
          reporter.Say(refused);
        } else if (!error.empty()) {
          return {};
        } else {
          break;
        }
      }
      if (gatherer.Tend(stream)) {
        break;
      }
    }
  }  // the other set-ups are cut and their threads joined
  reporter.Flush();
  if (stream.links.empty()) {
    error = "interrupted while waiting for a sender";
  }
  return stream;
}

Rejoins::Rejoins(int listenFd, PeerFilter filter, ListenRules rules, RejoinRules rejoin,
                 void (*report)(const std::string& line), Arrived arrived)
    : listenFd_(listenFd),
      filter_(std::move(filter)),
      rules_(rules),
      report_(report),
      arrived_(std::move(arrived)),
      readyFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      rejoin_(std::move(rejoin)) {
  const SignalsBlocked blocked;
  // Started in the body, once every member that Run uses is initialised.
  thread_ = std::thread([this] { Run(); });
}

Rejoins::~Rejoins() {
  // The flag goes first, so that the thread finds it set when stopFd_ wakes it. The descriptors
  // are closed only after the join, since Run polls them until then.
  stop_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)write(stopFd_, &one, sizeof one);
  thread_.join();
  close(listenFd_);
  for (const int fd : {readyFd_, stopFd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void Rejoins::Run() {
  while (!stop_.load(std::memory_order_acquire)) {
    // Each round works on its own copy of rejoin_, as Await may change the original while
    // GatherStream runs without the lock.
    ListenRules rules = rules_;
    RejoinRules rejoin;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      rejoin = rejoin_;
    }
    rules.rejoin = &rejoin;
    rules.stopFd = stopFd_;
    rules.givenUp = &givenUp_;
    std::string error;
    Gathered fresh = GatherStream(listenFd_, filter_, rules, &stop_, report_, error);
    if (fresh.links.empty()) {
      if (!stop_.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));  // a failing accept
      }
      continue;
    }
    // GiveUp may have come while this set was being gathered.
    if (givenUp_.load(std::memory_order_acquire)) {
      for (const auto& link : fresh.links) {
        SendRefusal(*link, RefuseReason::kStopped);
      }
      continue;
    }
    // Read before `fresh` is moved from, for the callback below.
    const std::uint32_t generation = fresh.hello.generation;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Await may have taken a set meanwhile: with `after` at 3, a set of generation 3 is dropped
      // and one of 4 kept.
      if (generation <= rejoin_.after) {
        continue;
      }
      ready_ = std::move(fresh);  // a newer set replaces one not yet taken
    }
    const std::uint64_t one = 1;
    (void)write(readyFd_, &one, sizeof one);
    if (arrived_) {
      // Called without mutex_, so that the callback can use Pending or Await, which lock it.
      arrived_(*this, generation);
    }
  }
}

void Rejoins::GiveUp() {
  // Set before ready_ is emptied, so that Run refuses sets it completes from here on. The refusals
  // go out after the lock is released, so that a slow connection does not hold up the others who
  // need it.
  givenUp_.store(true, std::memory_order_release);
  Gathered waiting;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting = std::move(ready_);
    ready_ = Gathered{};
  }
  for (const auto& link : waiting.links) {
    SendRefusal(*link, RefuseReason::kStopped);
  }
}

bool Rejoins::Pending() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !ready_.links.empty() && ready_.hello.generation > rejoin_.after;
}

Gathered Rejoins::Await(std::chrono::steady_clock::time_point deadline, bool& interrupted) {
  interrupted = false;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Looked at before the deadline, so that a set already there is taken even when no time is
      // left.
      if (!ready_.links.empty() && ready_.hello.generation > rejoin_.after) {
        rejoin_.after = ready_.hello.generation;
        Gathered taken = std::move(ready_);
        ready_ = Gathered{};
        return taken;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return {};
    }
    // poll(2), not a condition variable: the tool's kick must end the wait.
    pollfd p{readyFd_, POLLIN, 0};
    // Waits of a second at most keep the value within an int; the loop then works out the time
    // left afresh.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno == EINTR) {
      interrupted = true;
      return {};
    }
    // Resets the eventfd's count, or the next poll would return at once. A wake-up left over from
    // a set already taken costs one more round.
    std::uint64_t count = 0;
    (void)read(readyFd_, &count, sizeof count);
  }
}

}  // namespace pipetool
