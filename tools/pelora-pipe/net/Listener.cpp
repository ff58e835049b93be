#include "net/Listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "net/Crew.h"
#include "net/Hello.h"
#include "net/Wire.h"

namespace pipetool {
namespace {

using Clock = std::chrono::steady_clock;

// Enough of the first bytes to tell a hello from a TLS handshake from anything else.
constexpr std::size_t kPeekBytes = kRecordHeader + 4;
// A raw stream may start with a trickle: look at its first bytes for this long at most.
constexpr int kRawPeekMs = 2000;
constexpr int kReportsPerSecond = 3;
constexpr int kTickMs = 100;
// One host may hold this many of the slots for connections being set up: a whole stream's.
constexpr std::size_t kPendingPerHost = kMaxStreams;
// However long the round trip, a set-up is given no more than this.
constexpr std::uint64_t kLongestSetUpMs = 600000;

// The round trip TCP has measured on a connected socket, in microseconds; 0 if none yet.
std::uint32_t RoundTripUs(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return 0;
  }
  return info.tcpi_rtt;
}

// Waits (bounded by the receive timeout) for the first bytes without taking them: how many
// there are, 0 if the peer closed without sending any, -1 if none came in time. `spoke` is set
// as soon as one has come.
ssize_t PeekStart(int fd, unsigned char* into, std::atomic<bool>& spoke) {
  for (std::size_t want = 1;;) {
    const ssize_t got = recv(fd, into, want, MSG_PEEK | MSG_WAITALL);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0 || want == kPeekBytes) {
      return got;
    }
    spoke.store(true, std::memory_order_release);
    want = kPeekBytes;
  }
}

// Tells a sender there is no room to set its connection up now, in the clear before any TLS
// (Wire.h), unless the stream is raw. Nothing of the connection's must have been read or sent.
void SayNoRoom(int fd, bool raw) {
  if (!raw) {
    unsigned char record[kRecordHeader];
    EncodeRecordHeader({RecordType::kRefused, static_cast<std::uint32_t>(RefuseReason::kFull)},
                       record);
    (void)send(fd, record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

// SayNoRoom, then closes the connection. What it sent is read first, so that it sees the
// refusal and an end, not a reset.
void RefuseForRoom(int fd, bool raw) {
  SayNoRoom(fd, raw);
  unsigned char sent[4096];
  for (int k = 0; k < 4 && recv(fd, sent, sizeof sent, MSG_DONTWAIT) > 0; ++k) {
  }
  close(fd);
}

// Turns an accepted socket into a transport: looks at what the sender speaks, refuses what this
// side does not take (with a message for both), runs the TLS handshake, each wait bounded by
// `limitMs`. Takes `fd` over; sets `spoke` once a first byte has come. A connection closed
// before its first byte (a port scan, say) gives null with `silent` set.
std::unique_ptr<Transport> Admit(int fd, const ListenRules& rules, int limitMs,
                                 const std::string& peer, std::atomic<bool>& spoke, bool& silent,
                                 std::string& error) {
  SetReceiveTimeout(fd, rules.raw && rules.tls == nullptr ? kRawPeekMs : limitMs);
  unsigned char start[kPeekBytes] = {};
  const ssize_t peeked = PeekStart(fd, start, spoke);
  SetReceiveTimeout(fd, limitMs);
  silent = peeked == 0;
  if (silent) {
    close(fd);
    return nullptr;
  }
  const std::size_t seen = peeked > 0 ? static_cast<std::size_t>(peeked) : 0;
  if (LooksLikeHello(start, seen) && (rules.raw || rules.tls != nullptr)) {
    PlainTransport plain(fd);
    SendRefusal(plain, rules.raw ? RefuseReason::kRaw : RefuseReason::kNeedsKey);
    error = "refused the sender at " + peer +
            (rules.raw ? ": it frames its stream, and this side takes bare bytes (--raw): "
                         "give --raw to both sides or to neither"
                       : ": it does not encrypt (it has no --key), and this side takes "
                         "encrypted streams only");
    return nullptr;
  }
  if (rules.tls != nullptr) {
    if (seen > 0 && !LooksLikeTls(start, seen)) {
      close(fd);
      error = "refused the sender at " + peer + ": it does not encrypt (it has no --key)";
      return nullptr;
    }
    return rules.tls->Handshake(fd, peer, error);
  }
  if (LooksLikeTls(start, seen)) {
    close(fd);
    error = "refused the sender at " + peer +
            ": it encrypts; give this side --key with the same key file";
    return nullptr;
  }
  return std::make_unique<PlainTransport>(fd);
}

// What the set-up of one connection came to.
struct Arrival {
  std::uint64_t id = 0;
  std::unique_ptr<Transport> transport;  // null: refused, see error
  Hello hello;
  std::string peer;
  std::string error;
  bool silent = false;
};

// One line per stranger, at most kReportsPerSecond a second; the rest are counted.
class Reporter {
 public:
  explicit Reporter(void (*report)(const std::string&)) : report_(report) {}
  void Say(std::string line) {
    const auto now = Clock::now();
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
  void Flush() {
    if (unsaid_ > 0 && report_ != nullptr) {
      report_(std::to_string(unsaid_) + " more connections were refused, not shown");
    }
    unsaid_ = 0;
  }

 private:
  void (*report_)(const std::string&);
  Clock::time_point window_{};
  int said_ = 0;
  std::uint64_t unsaid_ = 0;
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

class Gatherer {
 public:
  Gatherer(const ListenRules& rules, Reporter& reporter)
      : rules_(rules), reporter_(reporter), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;
  ~Gatherer() {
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
      shutdown(entry.second.watch, SHUT_RDWR);
    }
    Reap(true);
    if (wake_ >= 0) {
      close(wake_);
    }
  }

  int WakeFd() const noexcept { return wake_; }

  // Starts setting up a connection, making room for it when every slot is taken, or refuses it
  // for want of room (kFull: its sender tries again).
  void Start(int fd) {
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
    pending.watch = dup(fd);
    pending.source = source;
    pending.since = Clock::now();
    pending.limitMs = SetUpLimitMs(rules_.limitMs, RoundTripUs(fd), 1);
    pending.deadline = pending.since + std::chrono::milliseconds(pending.limitMs);
    std::atomic<bool>* spoke = &pending.spoke;
    const int limitMs = pending.limitMs;
    pending.thread =
        std::thread([this, fd, id, spoke, limitMs] { SetUp(fd, id, limitMs, *spoke); });
  }

  // Handles what has arrived and what has taken too long; the stream once it is whole.
  bool Tend(Gathered& stream) {
    std::uint64_t count = 0;
    (void)read(wake_, &count, sizeof count);
    std::deque<Arrival> arrivals;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      arrivals.swap(arrivals_);
    }
    Reap(false);
    for (Arrival& arrival : arrivals) {
      if (Take(arrival, stream)) {
        return true;
      }
    }
    Expire();
    return false;
  }

 private:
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

  // In the connection's own thread.
  void SetUp(int fd, std::uint64_t id, int limitMs, std::atomic<bool>& spoke) {
    Arrival arrival;
    arrival.id = id;
    arrival.peer = PeerName(fd);
    arrival.transport =
        Admit(fd, rules_, limitMs, arrival.peer, spoke, arrival.silent, arrival.error);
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
      arrivals_.push_back(std::move(arrival));
      finished_.push_back(id);
    }
    const std::uint64_t one = 1;
    (void)write(wake_, &one, sizeof one);
  }

  // The set-ups not cut: how many in all, and how many of them from `source`.
  std::pair<std::size_t, std::size_t> Live(const std::string& source) const {
    std::pair<std::size_t, std::size_t> live{0, 0};
    for (const auto& entry : pending_) {
      if (entry.second.cut == Cut::kNone) {
        ++live.first;
        live.second += entry.second.source == source ? 1U : 0U;
      }
    }
    return live;
  }

  // Whether a connection from `source` may be set up, with a slot freed for it if need be. The
  // connections that have sent nothing go first, then those of the host holding the most slots,
  // the oldest first; a host already at its share loses its own oldest idle one. A newcomer whose
  // host holds as many as the one it would push out is refused instead: a host can push out only
  // its own or a bigger hog's connections.
  bool MakeRoom(const std::string& source) {
    std::map<std::string, std::size_t> held;
    std::size_t live = 0;
    for (const auto& entry : pending_) {
      if (entry.second.cut == Cut::kNone) {
        ++held[entry.second.source];
        ++live;
      }
    }
    const std::size_t mine = held[source];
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
    victim->cut = Cut::kEvicted;
    // One that has sent nothing may be a sender all the same, whose ClientHello or hello is on
    // its way: it is told to try again. Its set-up has neither read nor sent a byte yet.
    if (victimIdle) {
      SayNoRoom(victim->watch, rules_.raw);
    }
    shutdown(victim->watch, SHUT_RDWR);
    return true;
  }

  // Joins the threads that are done (all of them when `all`).
  void Reap(bool all) {
    std::vector<std::uint64_t> done;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done.swap(finished_);
    }
    if (all) {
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

  // Why a hello cannot join what this listener takes; empty if it can. Refuses it on the wire.
  std::string Misfit(const Arrival& arrival) {
    const Hello& hello = arrival.hello;
    const RejoinRules* rejoin = rules_.rejoin;
    if (rules_.raw) {
      return "";
    }
    RefuseReason reason = RefuseReason::kUnknownStream;
    std::string why;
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

  bool Take(Arrival& arrival, Gathered& stream) {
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
      reporter_.Say("refused a connection from " + arrival.peer + ": " + misfit +
                    "; still waiting");
      return false;
    }
    const Hello& hello = arrival.hello;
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
    gathering.links[index] = std::move(arrival.transport);
    if (++gathering.arrived < gathering.streams) {
      return false;
    }
    stream.links = std::move(gathering.links);
    stream.peer = gathering.peer;
    stream.hello = gathering.hello;
    gatherings_.erase(found);
    return true;
  }

  // Sends the 'A' of a first hello: a few bytes on a connection that has sent nothing else, so
  // that the wait is only a bound.
  bool Accept(Transport& transport, const std::string& peer) {
    Acceptance fresh;
    fresh.resumeMs = rules_.resumeMs;
    transport.SetQuiet(kTickMs, kTickMs);
    const bool sent = SendAcceptance(transport, fresh);
    transport.SetQuiet(-1, -1);
    if (!sent) {
      reporter_.Say("cannot answer " + peer + ": " + transport.Failure() + "; still waiting");
    }
    return sent;
  }

  // Cuts the set-ups that take too long, and drops the streams that are not whole in time. On a
  // long path the limits grow with the round trip measured by then.
  void Expire() {
    const auto now = Clock::now();
    for (auto& entry : pending_) {
      Pending& p = entry.second;
      if (p.cut != Cut::kNone || now < p.deadline) {
        continue;
      }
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

}  // namespace

int SetUpLimitMs(int limitMs, std::uint32_t roundTripUs, unsigned connections) {
  // A sender sets its connections up one after another, each in two round trips (TCP, then
  // TLS) with its hello in a third; twice that and some to spare.
  const std::uint64_t trips = 4 * std::uint64_t{std::max(connections, 1U)} + 4;
  const std::uint64_t ms = trips * roundTripUs / 1000;
  const auto floor = static_cast<std::uint64_t>(std::max(limitMs, 0));
  return static_cast<int>(std::clamp(ms, floor, std::max(floor, kLongestSetUpMs)));
}

Gathered GatherStream(int listenFd, const PeerFilter& filter, const ListenRules& rules,
                      const std::atomic<bool>* cancel, void (*report)(const std::string& line),
                      std::string& error) {
  Reporter reporter(report);
  Gathered stream;
  {
    Gatherer gatherer(rules, reporter);
    while (cancel == nullptr || !cancel->load(std::memory_order_acquire)) {
      pollfd fds[3] = {
          {listenFd, POLLIN, 0}, {gatherer.WakeFd(), POLLIN, 0}, {rules.stopFd, POLLIN, 0}};
      (void)poll(fds, 3, kTickMs);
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
  thread_ = std::thread([this] { Run(); });
}

Rejoins::~Rejoins() {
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
    if (givenUp_.load(std::memory_order_acquire)) {
      for (const auto& link : fresh.links) {
        SendRefusal(*link, RefuseReason::kStopped);
      }
      continue;
    }
    const std::uint32_t generation = fresh.hello.generation;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (generation <= rejoin_.after) {
        continue;
      }
      ready_ = std::move(fresh);  // a newer set replaces one not yet taken
    }
    const std::uint64_t one = 1;
    (void)write(readyFd_, &one, sizeof one);
    if (arrived_) {
      arrived_(*this, generation);
    }
  }
}

void Rejoins::GiveUp() {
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
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno == EINTR) {
      interrupted = true;
      return {};
    }
    std::uint64_t count = 0;
    (void)read(readyFd_, &count, sizeof count);
  }
}

}  // namespace pipetool
