/*
 * Keeps a stream's connections alive from a thread of its own and, on the sender's side, reads
 * what the receiver sends back. Run polls for wakes and incoming bytes; Take collects them, Parse
 * splits them into records, Allowed checks these against what was reported through Sent and
 * AnswerDue, and Settle keeps the one final answer that AwaitAnswer returns. A record that comes
 * before the report needed to judge it stays on its link until a wake leads to TakeDeferred. On
 * the receiver's side the thread only writes confirmations and keepalives. The mutex guards the
 * answer and the reports, and a lock in each link keeps records from mixing.
 */
#include "net/stream/Heartbeat.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "net/stream/SignalsBlocked.h"
#include "net/wire/Records.h"
#include "net/wire/Wire.h"
#include "report/Messages.h"

namespace pipetool {
namespace {

// The sender's heartbeat waits no longer for the rest of a record that has begun.
constexpr int kReadSliceMs = 200;
// How long AnswerDue waits for the thread to read what the receiver sent before the end record.
constexpr int kSweepMs = 1000;
// The most reads of one connection in a sweep: a receiver has only short records to send.
constexpr int kSweepReads = 64;
// A floor for small limits: a quarter of 100 ms would be 25 ms, and 50 is used instead.
constexpr int kShortestPeriodMs = 50;
// With no limit of its own a side still proves it is alive: at a quarter of the shortest limit a
// peer is likely to be given (one second), as a side with that limit would.
constexpr int kPeriodWithoutLimitMs = 250;

std::int64_t Ticks(std::chrono::steady_clock::time_point at) {
  return at.time_since_epoch().count();
}

}  // namespace

void SetTcpKeepalive(int fd, int timeoutMs) {
  if (timeoutMs <= 0) {
    return;
  }
  // Probes after half the limit, three of them within the other half.
  const int idle = std::max(1, timeoutMs / 2000);
  // The kernel counts these in whole seconds. A limit of 30000 ms gives 15 s idle and probes 5 s
  // apart, 15 + 3 * 5 = 30 s in all. One of 2000 ms would round the interval to 0, so it is raised
  // to 1 and detection takes about 1 + 3 * 1 = 4 s.
  const int interval = std::max(1, timeoutMs / 6000);
  const int count = 3;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string SilenceMessage(const std::string& peer, int timeoutMs) {
  return "no sign of life from " + peer + " for " + SecondsText(timeoutMs / 1000.0) + " s";
}

Heartbeat::Heartbeat(Role role, const std::vector<Transport*>& links, int timeoutMs,
                     std::string peer, std::function<void(std::uint64_t)> confirmed,
                     std::uint64_t confirmEvery, std::function<void()> settled)
    : role_(role),
      timeoutMs_(timeoutMs),
      peer_(std::move(peer)),
      heard_(Clock::now()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      answerFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      progressFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      confirmed_(std::move(confirmed)),
      settled_(std::move(settled)),
      confirmEvery_(confirmEvery) {
  for (Transport* transport : links) {
    auto link = std::make_unique<Link>();
    link->transport = transport;
    // Counted as sent now, so the first keepalive is due one period from here and not at once.
    link->sent = Ticks(heard_);
    SetTcpKeepalive(transport->Fd(), timeoutMs);
    if (role == Role::kSender) {
      transport->SetQuiet(kReadSliceMs, -1);
    } else if (timeoutMs > 0) {
      transport->SetQuiet(timeoutMs, -1);  // the reader's wait for the sender
    }
    links_.push_back(std::move(link));
  }
  const SignalsBlocked blocked;
  // Started last, since Run walks links_ without a lock and the list must be complete and
  // unchanging by then.
  thread_ = std::thread([this] { Run(); });
}

Heartbeat::~Heartbeat() {
  // The thread writes to these descriptors, so it is joined before they are closed. A Stop called
  // earlier makes this one do nothing, as the thread is no longer joinable.
  Stop();
  for (const int fd : {wake_, answerFd_, progressFd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void Heartbeat::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)write(wake_, &one, sizeof one);
    thread_.join();
  }
}

// Any write counts as a sign of life: a link that carries data gets no keepalive until it has been
// quiet for a period.
void Heartbeat::Wrote(std::size_t k) noexcept { links_[k]->sent = Ticks(Clock::now()); }

void Heartbeat::Progress(std::uint64_t position) noexcept {
  progress_.store(position, std::memory_order_release);
  // The position is stored each time, but the thread is woken only after enough new bytes; a tick
  // picks up the rest. With a step of 100 and announced_ at 0, positions 40 and 90 are just
  // stored, 130 wakes the thread, and 200 does not, being only 70 further.
  if (confirmEvery_ != 0 && position - announced_ >= confirmEvery_) {
    announced_ = position;
    const std::uint64_t one = 1;
    (void)write(progressFd_, &one, sizeof one);
  }
}

std::string Heartbeat::Dead() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dead_;
}

bool Heartbeat::Settled() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return answer_ != kNone;
}

// Returns 1 for delivered, 0 for undelivered with the receiver's message, -1 when the connection
// ended, fell silent or gave no answer in time, or kDamaged or kInterrupted. A negative ms waits
// without limit. The answer is looked at before the clock, so an ms of 0 still returns one that is
// already there.
int Heartbeat::AwaitAnswer(std::string& message, int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (answer_ != kNone) {
        message = message_;
        return answer_;
      }
    }
    int wait = -1;
    if (ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        message = "no answer";
        return -1;
      }
      wait = static_cast<int>(left);
    }
    // poll(2), not a condition variable: the tool's kick must end the wait.
    pollfd p{answerFd_, POLLIN, 0};
    // The descriptor is left unread: Settle sets the answer before writing it, so the next turn of
    // the loop returns.
    if (poll(&p, 1, wait) < 0 && errno == EINTR) {
      return kInterrupted;
    }
  }
}

void Heartbeat::Settle(int answer, const std::string& message) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The first answer stands. A receiver that reports delivery and then closes stays delivered,
    // because the -1 for the close is ignored here.
    if (answer_ != kNone) {
      return;
    }
    answer_ = answer;
    message_ = message;
  }
  const std::uint64_t one = 1;
  (void)write(answerFd_, &one, sizeof one);
  // Called without the mutex, so that the callback may ask Settled or Dead without deadlock. It
  // runs on the heartbeat thread.
  if (settled_) {
    settled_();
  }
}

void Heartbeat::Run() {
  // A quarter of the limit leaves room for several keepalives within it: 8000 ms gives one every
  // 2000 ms, so one or two delayed ones do not look like silence.
  const int period =
      timeoutMs_ > 0 ? std::max(timeoutMs_ / 4, kShortestPeriodMs) : kPeriodWithoutLimitMs;
  const bool sender = role_ == Role::kSender;
  // The receiver turns at least every kConfirmMs, so that progress too small to wake the thread is
  // still confirmed.
  const int tick = sender ? period : std::min(period, kConfirmMs);
  constexpr std::size_t kFirstLink = 2;  // after the two eventfds
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt each turn with revents at zero, so a failed poll reads as nothing ready. Links not
    // to be read get descriptor -1, which poll skips, and so keep their place: link k is at k + 2.
    fds.assign({pollfd{wake_, POLLIN, 0}, pollfd{progressFd_, POLLIN, 0}});
    for (const auto& link : links_) {
      fds.push_back({sender && !link->closed ? link->transport->Fd() : -1, POLLIN, 0});
    }
    (void)poll(fds.data(), fds.size(), tick);
    if ((fds[0].revents & POLLIN) != 0) {
      Finished();
      return;
    }
    const bool woken = (fds[1].revents & POLLIN) != 0;
    if (woken) {
      std::uint64_t count = 0;
      (void)read(progressFd_, &count, sizeof count);
    }
    if (woken && sender) {
      // Records held back are judged first, because Sweep passes over a link that is still
      // waiting.
      TakeDeferred();
      Sweep();
    }
    for (std::size_t k = 0; k < links_.size(); ++k) {
      if (fds[k + kFirstLink].revents != 0) {
        Take(k);
      }
    }
    const auto now = Clock::now();
    if (!sender) {
      SendConfirmations(now);
    }
    SendKeepalives(now, std::chrono::milliseconds(period));
    // heard_ is shared by the links, so bytes on one of them keep the whole stream alive. The
    // check follows the reads of this turn, which may just have renewed it.
    if (sender && timeoutMs_ > 0 && now - heard_ > std::chrono::milliseconds(timeoutMs_)) {
      const std::string why = SilenceMessage(peer_, timeoutMs_);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The reason is stored before the sockets are shut down, so that a writer whose call then
        // fails finds it in Dead.
        dead_ = why;
      }
      Settle(-1, why);
      for (const auto& link : links_) {
        shutdown(link->transport->Fd(), SHUT_RDWR);  // a writer blocked on them returns
      }
      Finished();
      return;
    }
  }
}

void Heartbeat::Sweep() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!sweepAsked_) {
      return;
    }
  }
  for (std::size_t k = 0; k < links_.size(); ++k) {
    Link& link = *links_[k];
    // The mutex is not held while reading, as Parse takes it in Allowed and Settle. A poll of 0 ms
    // ends the turn for a link with nothing to read.
    for (int reads = 0; reads < kSweepReads && !link.closed && !link.waiting; ++reads) {
      pollfd ready{link.transport->Fd(), POLLIN, 0};
      if (poll(&ready, 1, 0) != 1) {
        break;
      }
      Take(k);
    }
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    sweepAsked_ = false;
    // AnswerDue waits for this count to pass the value it saw, so it rises only after every link
    // has had its turn.
    ++sweeps_;
  }
  swept_.notify_all();
}

void Heartbeat::Finished() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  swept_.notify_all();
}

bool Heartbeat::Send(Link& link, RecordType type, const unsigned char* payload,
                     std::size_t length) {
  pollfd room{link.transport->Fd(), POLLOUT, 0};
  if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
    return false;  // its peer is not reading: it is not waiting for us either
  }
  // The lock keeps a short record from landing inside a data record. It is only tried, since
  // waiting for a blocked writer would also stop the reading and the silence check; a false result
  // leaves the link due, and a later turn tries again.
  std::unique_lock<std::mutex> hold(link.lock, std::try_to_lock);
  if (!hold.owns_lock()) {
    return false;  // data is going out on it
  }
  return WriteRecord(*link.transport, type, static_cast<std::uint32_t>(length), payload, length);
}

void Heartbeat::SendConfirmations(Clock::time_point now) {
  const std::uint64_t position = progress_.load(std::memory_order_acquire);
  unsigned char payload[kConfirmPayload];
  PutBig(payload, position, 8);
  for (const auto& link : links_) {
    // Positions are totals, so a link may skip some: one that was busy at 500 simply gets 900
    // next. Each link is told separately.
    if (link->confirmedSent < position &&
        Send(*link, RecordType::kConfirmed, payload, sizeof payload)) {
      link->confirmedSent = position;
      link->sent = Ticks(now);
    }
  }
}

void Heartbeat::SendKeepalives(Clock::time_point now, std::chrono::milliseconds period) {
  for (const auto& link : links_) {
    // Confirmations are sent earlier in the same turn and stamp the link too, so one that got
    // through makes a keepalive needless.
    if (now.time_since_epoch().count() - link->sent.load() <
        std::chrono::duration_cast<Clock::duration>(period).count()) {
      continue;
    }
    if (Send(*link, RecordType::kKeepalive, nullptr, 0)) {
      link->sent = Ticks(now);
    }
  }
}

void Heartbeat::Take(std::size_t k) {
  Link& link = *links_[k];
  unsigned char bytes[4096];
  const ssize_t got = link.transport->Read(bytes, sizeof bytes);
  if (got > 0) {
    // Any bytes count as life, even part of a record; Parse leaves an unfinished one in incoming
    // for the next read.
    heard_ = Clock::now();
    link.incoming.insert(link.incoming.end(), bytes, bytes + got);
    Parse(link, k == 0);
    return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  link.closed = true;
  // The final answer is accepted on the first link alone, so only its end settles the outcome. The
  // end of another link just stops the polling of it.
  if (k == 0) {
    const std::string why = got == 0 ? "it closed the connection" : link.transport->Failure();
    if (link.waiting) {
      link.closing = why;  // the record before it counts first
    } else {
      Settle(-1, why);
    }
  }
}

void Heartbeat::Parse(Link& link, bool first) {
  bool waited = link.waiting;  // the first record in `incoming` is the one that waited
  link.waiting = false;
  for (; link.incoming.size() >= kRecordHeader; waited = false) {
    RecordHeader header;
    const bool known = DecodeRecordHeader(link.incoming.data(), header);
    const auto is = [&](RecordType type) { return known && header.type == type; };
    const bool delivered = first && is(RecordType::kDelivered) && header.length == 0;
    const bool undelivered = first && is(RecordType::kUndelivered) && header.length <= kMaxMessage;
    const bool confirmation = is(RecordType::kConfirmed) && header.length == kConfirmPayload;
    // Type and length are checked on the header alone, before the payload is awaited, so a false
    // length is not buffered for. An answer on a link other than the first is damage as well.
    if (!delivered && !undelivered && !confirmation &&
        !(is(RecordType::kKeepalive) && header.length == 0)) {
      Damaged(link, "");
      return;
    }
    const std::size_t whole = kRecordHeader + header.length;
    if (link.incoming.size() < whole) {
      return;
    }
    const unsigned char* payload = link.incoming.data() + kRecordHeader;
    const std::uint64_t position = confirmation ? GetBig(payload, 8) : 0;
    if (delivered || confirmation) {
      std::string why;
      const int allowed = Allowed(link, delivered, position, waited, why);
      if (allowed < 0) {
        Damaged(link, why);
        return;
      }
      if (allowed == 0) {
        // The record stays at the front of incoming and holds back those behind it, which keeps
        // their order.
        link.waiting = true;  // until the sender says where it stands
        return;
      }
    }
    if (delivered) {
      Settle(1, "");
    } else if (undelivered) {
      Settle(0, std::string(payload, payload + header.length));
    } else if (confirmation) {
      // On the sender's side this field holds the last position received on the link. Order is
      // checked within a link only, so the callback may hear 900 from one and then 500 from
      // another.
      link.confirmedSent = position;
      if (confirmed_) {
        confirmed_(position);
      }
    }
    link.incoming.erase(link.incoming.begin(), link.incoming.begin() + static_cast<long>(whole));
  }
}

// Returns 1 to accept the record, 0 to hold it until the sender has reported, and -1 for a record
// that cannot be true.
int Heartbeat::Allowed(const Link& link, bool delivered, std::uint64_t position, bool waited,
                       std::string& why) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A record that waited is judged by what the sender said first after it came, not later.
  const Due due = waited && dueForWaiting_ != Due::kUnknown ? dueForWaiting_ : due_;
  // If a confirmation of 200 waited, and Sent then said 100 and soon after 300, the bound is still
  // 100 and the record is refused: the receiver confirmed bytes not yet sent when it wrote.
  const bool bounded = waited && boundForWaiting_;
  const std::uint64_t sent = bounded ? boundForWaiting_.value() : sent_;
  // The flag is raised under the mutex that Sent and AnswerDue take, so a report cannot slip in
  // between this test and the flag and leave the record waiting.
  if (delivered ? due == Due::kUnknown : !(bounded || sentKnown_)) {
    (delivered ? answerWaits_ : confirmationWaits_) = true;
    return 0;
  }
  if (delivered) {
    why = "it reported the stream delivered before its end";
    return due == Due::kYes ? 1 : -1;
  }
  if (position > sent) {
    why = "it confirmed " + std::to_string(position) + " bytes of the " + std::to_string(sent) +
          " sent";
    return -1;
  }
  // An equal position is accepted; only a step back is damage.
  if (position < link.confirmedSent) {
    why = "its confirmations went back from " + std::to_string(link.confirmedSent) + " to " +
          std::to_string(position) + " bytes";
    return -1;
  }
  return 1;
}

void Heartbeat::Damaged(Link& link, const std::string& why) {
  link.closed = true;
  // Settled before the links are shut down, so the ends that follow cannot replace this reason.
  Settle(kDamaged, "its answer is damaged" + (why.empty() ? "" : ": " + why));
  for (const auto& each : links_) {
    shutdown(each->transport->Fd(), SHUT_RDWR);  // a writer blocked on them returns
  }
}

void Heartbeat::Sent(std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The total never falls, even if a smaller number is reported late.
  sent_ = std::max(sent_, bytes);
  sentKnown_ = true;
  if (confirmationWaits_ && !boundForWaiting_) {
    boundForWaiting_ = bytes;
    Wake();
  }
}

void Heartbeat::AnswerDue(bool due) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (due && due_ != Due::kYes && role_ == Role::kSender && !finished_ && answer_ == kNone) {
    // What the receiver sent before the end record goes out was sent before it, whenever this
    // thread reads it: the thread reads what is there first, under the old word.
    sweepAsked_ = true;
    const std::uint64_t target = sweeps_ + 1;
    Wake();
    // Waiting releases the mutex, which the sweep needs. It ends early if the thread stops or an
    // answer comes, and after a second the end record is no longer held up.
    swept_.wait_for(lock, std::chrono::milliseconds(kSweepMs),
                    [&] { return sweeps_ >= target || finished_ || answer_ != kNone; });
  }
  // Changed only after the sweep: a delivery report read while the word was still kNo is judged as
  // premature, which an earlier change would have let pass.
  due_ = due ? Due::kYes : Due::kNo;
  if (answerWaits_ && dueForWaiting_ == Due::kUnknown) {
    dueForWaiting_ = due_;
    Wake();
  }
}

void Heartbeat::Wake() {
  const std::uint64_t one = 1;
  (void)write(progressFd_, &one, sizeof one);
}

void Heartbeat::TakeDeferred() {
  bool waiting = false;
  for (std::size_t k = 0; k < links_.size(); ++k) {
    Link& link = *links_[k];
    if (link.waiting) {
      Parse(link, k == 0);
      // Comes after the held record was judged: if that was the delivery report, this later -1 has
      // no effect.
      if (!link.waiting && !link.closing.empty()) {
        Settle(-1, link.closing);  // the connection's end, held back behind the record
      }
    }
    waiting = waiting || link.waiting;
  }
  // The flags and bounds are shared by the links, so they are cleared only when none still waits;
  // otherwise a held record would lose the report it is to be judged by.
  if (!waiting) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answerWaits_ = confirmationWaits_ = false;
    dueForWaiting_ = Due::kUnknown;
    boundForWaiting_.reset();
  }
}

}  // namespace pipetool
