/*
 * Takes accepted sockets through their set-up and sorts them into whole streams. Start claims a
 * slot and launches a thread on SetUp, which does the slow exchange with the peer, queues an
 * Arrival and writes the wake eventfd; Tend then joins the finished threads, places the arrivals
 * and applies the deadlines. The two queues cross threads under the mutex, and the flag for a
 * first byte is atomic; the maps are touched by the listening thread alone. An arrival is judged
 * after its thread is reaped, because reaping records whether the set-up had been cut.
 */
#include "net/stream/Gatherer.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/transport/Address.h"
#include "net/wire/Hello.h"
#include "net/wire/Wire.h"

namespace pipetool {
namespace {

constexpr int kReportsPerSecond = 3;
// One host may hold this many of the slots for connections being set up: a whole stream's.
constexpr std::size_t kPendingPerHost = kMaxStreams;

}  // namespace

void Reporter::Say(std::string line) {
  const auto now = Clock::now();
  // A window opens with the first line said a second or more after the last one opened. Of five
  // lines in one window three are reported and two counted, and the first line of the next window
  // ends with "(2 more refused before, not shown)".
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    said_ = 0;
  }
  if (said_ >= kReportsPerSecond) {
    ++unsaid_;
    return;
  }
  ++said_;
  if (unsaid_ > 0) {
    line += " (" + std::to_string(unsaid_) + " more refused before, not shown)";
    unsaid_ = 0;
  }
  if (report_ != nullptr) {
    report_(line);
  }
}

void Reporter::Flush() {
  // The remainder is reported outside the rate limit, so that the count is not lost when no
  // further line follows to carry it.
  if (unsaid_ > 0 && report_ != nullptr) {
    report_(std::to_string(unsaid_) + " more connections were refused, not shown");
  }
  unsaid_ = 0;
}

Gatherer::Gatherer(const ListenRules& rules, Reporter& reporter)
    : rules_(rules), reporter_(reporter), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Gatherer::~Gatherer() {
  // A stream given up on this side: the sender's connections hear it, rather than a close that
  // would look like a cut to rejoin again.
  if (rules_.givenUp != nullptr && rules_.givenUp->load(std::memory_order_acquire)) {
    for (auto& entry : gatherings_) {
      for (const auto& link : entry.second.links) {
        if (link) {
          SendRefusal(*link, RefuseReason::kStopped);
        }
      }
    }
  }
  for (auto& entry : pending_) {
    // shutdown acts on the connection, not on one descriptor, so the set-up thread's blocked read
    // returns. Without it the join in Reap would last until the set-up's own limit ran out.
    shutdown(entry.second.watch, SHUT_RDWR);
  }
  // The threads use this object and write to wake_, so they are joined before the descriptor is
  // closed.
  Reap(true);
  if (wake_ >= 0) {
    close(wake_);
  }
}

void Gatherer::Start(int fd) {
  const std::string source = PeerName(fd);
  if (!MakeRoom(source)) {
    const auto live = Live(source);
    reporter_.Say("refused a connection from " + source + ": " + std::to_string(live.first) +
                  " connections are being set up already (" + std::to_string(live.second) +
                  " from " + source + "); told it to try again; still waiting");
    RefuseForRoom(fd, rules_.raw);
    return;
  }
  const std::uint64_t id = ++lastId_;
  Pending& pending = pending_[id];
  // A second descriptor stays usable for shutdown until Reap closes it, whatever the set-up does
  // with the first.
  pending.watch = dup(fd);
  pending.source = source;
  pending.since = Clock::now();
  pending.limitMs = SetUpLimitMs(rules_.limitMs, RoundTripUs(fd), 1);
  pending.deadline = pending.since + std::chrono::milliseconds(pending.limitMs);
  // A map keeps its elements in place while others come and go, and Reap joins the thread before
  // erasing the entry, so the pointer outlives its use. The limit is passed by value because
  // Expire may change the entry's while the thread runs.
  std::atomic<bool>* spoke = &pending.spoke;
  const int limitMs = pending.limitMs;
  pending.thread = std::thread([this, fd, id, spoke, limitMs] { SetUp(fd, id, limitMs, *spoke); });
}

bool Gatherer::Tend(Gathered& stream) {
  // The wake count is cleared before the queues are read. SetUp queues first and writes
  // afterwards, so one that finishes after this read makes the descriptor readable again and is
  // not missed.
  std::uint64_t count = 0;
  (void)read(wake_, &count, sizeof count);
  std::deque<Arrival> arrivals;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    arrivals.swap(arrivals_);
  }
  // Reaped after the arrivals are swapped out, so each of them has its verdict in reaped_ by the
  // time Take asks. A set-up finishing between the two is reaped now and its verdict kept for the
  // next call.
  Reap(false);
  for (Arrival& arrival : arrivals) {
    if (Take(arrival, stream)) {
      return true;
    }
  }
  // Deadlines come last: a connection that has already arrived is counted before its stream can be
  // dropped as incomplete.
  Expire();
  return false;
}

void Gatherer::SetUp(int fd, std::uint64_t id, int limitMs, std::atomic<bool>& spoke) {
  Arrival arrival;
  arrival.id = id;
  arrival.peer = PeerName(fd);
  arrival.transport =
      Admit(fd, rules_, limitMs, arrival.peer, spoke, arrival.silent, arrival.error);
  // The limits cover the reading of the hello and are lifted again below, so that a link waiting
  // for its siblings does not carry them into the stream.
  if (arrival.transport) {
    arrival.transport->SetQuiet(limitMs, limitMs);
  }
  if (arrival.transport && !rules_.raw &&
      !TakeHello(*arrival.transport, arrival.hello, arrival.peer, arrival.error)) {
    arrival.transport.reset();
  }
  if (arrival.transport) {
    arrival.transport->SetQuiet(-1, -1);
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A failed set-up is queued too, with no transport: its slot must be freed and its error
    // reported.
    arrivals_.push_back(std::move(arrival));
    finished_.push_back(id);
  }
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
}

std::pair<std::size_t, std::size_t> Gatherer::Live(const std::string& source) const {
  std::pair<std::size_t, std::size_t> live{0, 0};
  for (const auto& entry : pending_) {
    if (entry.second.cut == Cut::kNone) {
      ++live.first;
      live.second += entry.second.source == source ? 1U : 0U;
    }
  }
  return live;
}

// Counts the live set-ups by host, then picks one victim if the newcomer does not fit. Suppose 8
// slots are taken by connections that have all spoken, 5 from A and 3 from B, all below the host
// share. A newcomer from B or from a new host pushes out A's oldest; another one from A is
// refused, since 5 is not less than 5.
bool Gatherer::MakeRoom(const std::string& source) {
  std::map<std::string, std::size_t> held;
  std::size_t live = 0;
  for (const auto& entry : pending_) {
    if (entry.second.cut == Cut::kNone) {
      ++held[entry.second.source];
      ++live;
    }
  }
  const std::size_t mine = held[source];
  // At its share a host is limited even while other slots are free, and only its own silent
  // connections may then be chosen. If all of them have spoken there is no victim and the newcomer
  // is refused.
  const bool ownShare = mine >= kPendingPerHost;
  if (!ownShare && live < rules_.maxPending) {
    return true;
  }
  Pending* victim = nullptr;
  bool victimIdle = false;
  std::size_t victimHeld = 0;
  for (auto& entry : pending_) {  // oldest first
    Pending& p = entry.second;
    const bool idle = !p.spoke.load(std::memory_order_acquire);
    if (p.cut != Cut::kNone || (ownShare && (p.source != source || !idle))) {
      continue;
    }
    const std::size_t h = held[p.source];
    // A silent connection beats one that has spoken; between equals the larger holder loses. The
    // strict comparison keeps the earlier entry on a tie, which is the older one.
    if (victim == nullptr || (idle && !victimIdle) || (idle == victimIdle && h > victimHeld)) {
      victim = &p;
      victimIdle = idle;
      victimHeld = h;
    }
  }
  if (victim == nullptr || (!victimIdle && mine >= victimHeld)) {
    return false;
  }
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - victim->since).count();
  reporter_.Say("evicted a connection from " + victim->source + " to make room: " +
                (victimIdle ? "it had sent nothing in " + std::to_string(age) + " ms"
                            : "its host held " + std::to_string(victimHeld) + " of the " +
                                  std::to_string(live) + " connections being set up") +
                "; still waiting");
  // The mark frees the slot at once, as cut entries are not counted, though the entry stays until
  // its thread ends. Take reads the mark later to drop the arrival without a second report.
  victim->cut = Cut::kEvicted;
  // One that has sent nothing may be a sender all the same, whose ClientHello or hello is on
  // its way: it is told to try again. Its set-up has neither read nor sent a byte yet.
  if (victimIdle) {
    SayNoRoom(victim->watch, rules_.raw);
  }
  shutdown(victim->watch, SHUT_RDWR);
  return true;
}

void Gatherer::Reap(bool all) {
  std::vector<std::uint64_t> done;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    done.swap(finished_);
  }
  if (all) {
    // The list is rebuilt from the map, because a finished set-up is still in it and would
    // otherwise be listed twice.
    done.clear();
    for (auto& entry : pending_) {
      done.push_back(entry.first);
    }
  }
  for (const std::uint64_t id : done) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) {
      continue;
    }
    it->second.thread.join();
    close(it->second.watch);
    reaped_[id] = Reaped{it->second.cut, it->second.limitMs};
    pending_.erase(it);
  }
}

std::string Gatherer::Misfit(const Arrival& arrival) {
  const Hello& hello = arrival.hello;
  const RejoinRules* rejoin = rules_.rejoin;
  if (rules_.raw) {
    return "";
  }
  RefuseReason reason = RefuseReason::kUnknownStream;
  std::string why;
  // Generation 0 is a new stream and anything higher a rejoin. A listener without rejoin rules
  // takes the first kind, one with them the second, and then only a generation above the last:
  // after 2, a 2 is refused and a 3 passes.
  if (rejoin == nullptr && hello.generation != 0) {
    why = "it rejoins a stream that this side does not have";
  } else if (rejoin != nullptr && hello.generation == 0) {
    reason = RefuseReason::kBusy;
    why = "a new stream, while this side takes one";
  } else if (rejoin != nullptr &&
             (hello.streamId != rejoin->streamId || hello.streams != rejoin->streams ||
              (!rejoin->host.empty() && arrival.peer != rejoin->host))) {
    why = "it is not part of the stream from " +
          (rejoin->host.empty() ? std::string("the sender") : rejoin->host);
  } else if (rejoin != nullptr && hello.generation <= rejoin->after) {
    why = "it belongs to an earlier attempt to rejoin";
  } else {
    return "";
  }
  SendRefusal(*arrival.transport, reason);
  return why;
}

bool Gatherer::Take(Arrival& arrival, Gathered& stream) {
  const Reaped reaped = reaped_[arrival.id];
  reaped_.erase(arrival.id);
  // A cut connection reads as closed, and one that made it just in time is shut down all the
  // same. An evicted one was reported as it was.
  if (reaped.cut == Cut::kEvicted) {
    return false;
  }
  if (reaped.cut == Cut::kExpired) {
    reporter_.Say("refused a connection from " + arrival.peer + ": no stream set up in " +
                  std::to_string(reaped.limitMs / 1000) + " s; still waiting");
    return false;
  }
  if (arrival.silent) {
    reporter_.Say("a connection from " + arrival.peer +
                  " closed without sending anything; still waiting");
    return false;
  }
  if (!arrival.transport) {
    reporter_.Say(arrival.error + "; still waiting");
    return false;
  }
  if (const std::string misfit = Misfit(arrival); !misfit.empty()) {
    reporter_.Say("refused a connection from " + arrival.peer + ": " + misfit + "; still waiting");
    return false;
  }
  const Hello& hello = arrival.hello;
  // Keyed by generation as well as id, so that connections from two attempts of one stream are not
  // mixed. A raw connection has no hello: it is a stream of one link at index 0, whole as soon as
  // it arrives.
  const auto key = std::make_pair(hello.streamId, hello.generation);
  auto found = gatherings_.find(key);
  if (found == gatherings_.end()) {
    Gathering fresh;
    fresh.peer = arrival.peer;
    fresh.hello = hello;
    fresh.streams = rules_.raw ? 1 : hello.streams;
    fresh.links.resize(fresh.streams);
    fresh.since = Clock::now();
    fresh.deadline = fresh.since + std::chrono::milliseconds(rules_.limitMs);
    found = gatherings_.emplace(key, std::move(fresh)).first;
  }
  Gathering& gathering = found->second;
  const unsigned index = rules_.raw ? 0 : hello.index;
  // The first arrival fixed the peer and the number of links, and later ones must agree. An index
  // already filled is a duplicate and is refused, leaving the earlier link in place.
  if (gathering.streams != (rules_.raw ? 1 : hello.streams) || gathering.peer != arrival.peer ||
      gathering.links[index] != nullptr) {
    reporter_.Say("refused a connection from " + arrival.peer +
                  ": it is not part of the stream from " + gathering.peer + "; still waiting");
    return false;
  }
  // A first hello is answered only now that it fits; a rejoin by the stream it rejoins.
  if (!rules_.raw && hello.generation == 0 && !Accept(*arrival.transport, arrival.peer)) {
    return false;
  }
  // Each index is filled once, so when arrived equals streams no link is null.
  gathering.links[index] = std::move(arrival.transport);
  if (++gathering.arrived < gathering.streams) {
    return false;
  }
  stream.links = std::move(gathering.links);
  stream.peer = gathering.peer;
  stream.hello = gathering.hello;
  // With the links moved out the entry must go, or Expire would later report the finished stream
  // as dropped.
  gatherings_.erase(found);
  return true;
}

bool Gatherer::Accept(Transport& transport, const std::string& peer) {
  Acceptance fresh;
  fresh.resumeMs = rules_.resumeMs;
  // The answer is sent from the listening thread, so a stalled peer would hold up every other
  // connection; hence the short limit.
  transport.SetQuiet(kTickMs, kTickMs);
  const bool sent = SendAcceptance(transport, fresh);
  transport.SetQuiet(-1, -1);
  if (!sent) {
    reporter_.Say("cannot answer " + peer + ": " + transport.Failure() + "; still waiting");
  }
  return sent;
}

void Gatherer::Expire() {
  const auto now = Clock::now();
  for (auto& entry : pending_) {
    Pending& p = entry.second;
    if (p.cut != Cut::kNone || now < p.deadline) {
      continue;
    }
    // The round trip is measured again only once the old deadline has passed, and the new limit
    // still counts from the start. If 5000 ms have gone and the limit is now 8000 ms, the set-up
    // keeps its slot for another 3000 ms.
    p.limitMs = SetUpLimitMs(rules_.limitMs, RoundTripUs(p.watch), 1);
    p.deadline = p.since + std::chrono::milliseconds(p.limitMs);
    if (now >= p.deadline) {
      p.cut = Cut::kExpired;
      shutdown(p.watch, SHUT_RDWR);
    }
  }
  for (auto it = gatherings_.begin(); it != gatherings_.end();) {
    Gathering& gathering = it->second;
    std::uint32_t roundTripUs = 0;
    for (const auto& link : gathering.links) {
      // The slowest link decides for the whole stream; places still empty count as 0.
      roundTripUs = std::max(roundTripUs, link ? RoundTripUs(link->Fd()) : 0);
    }
    const int limitMs = SetUpLimitMs(rules_.limitMs, roundTripUs, gathering.streams);
    gathering.deadline = gathering.since + std::chrono::milliseconds(limitMs);
    if (now < gathering.deadline) {
      ++it;
      continue;
    }
    reporter_.Say("dropped a stream from " + gathering.peer + ": " +
                  std::to_string(gathering.arrived) + " of its " +
                  std::to_string(gathering.streams) + " connections came within " +
                  std::to_string(limitMs / 1000) + " s; still waiting");
    it = gatherings_.erase(it);
  }
}

}  // namespace pipetool
