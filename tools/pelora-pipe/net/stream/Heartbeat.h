// Heartbeat: --timeout on the connections of a framed stream, in a thread of its own.
//
// Both sides send a keepalive record ('K', Wire.h) on each connection that has carried nothing
// for a quarter of the limit, whether the data path is idle (a source that pauses) or held up
// (a ring full because a sink is slow); only when the socket has room, since a connection whose
// peer is not reading needs no proof. TCP keepalive is set to match, as a backstop.
//
// The sender's heartbeat also reads everything the receiver sends after the hellos (its
// keepalives and its answer, 'F' or 'W') and gives up once nothing has come for the limit: it
// shuts the connections down, so that a writer blocked on them returns, and Dead() says why.
// It does so too when the receiver says what it cannot know (see Sent and AnswerDue): the
// answer is then damaged (kDamaged), never taken for a delivery.
// The receiver needs no watch of its own: its reader waits for at most the limit (see
// Transport::SetQuiet), and only while it waits for the sender.
//
// Confirmations ('C'): the receiver's heartbeat tells the sender on every connection how much
// of the stream it holds (Progress), every kConfirmMs while it grows and at once after each
// `confirmEvery` bytes; the sender's hands each to `confirmed`. The sender's calls `settled`
// (its thread) once the answer is in or the receiver is given up, for a writer with nothing to
// send that would not notice.
//
// Whoever else writes on connection k holds WriteLock(k) meanwhile and calls Wrote(k) after.
#ifndef PELORA_PIPE_NET_STREAM_HEARTBEAT_H_
#define PELORA_PIPE_NET_STREAM_HEARTBEAT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/Transport.h"
#include "net/wire/Wire.h"

namespace pipetool {

class Heartbeat {
 public:
  enum class Role { kSender, kReceiver };

  // `timeoutMs` 0: no limit, and a keepalive every second still, for a peer that has one (the
  // sender's heartbeat still reads the answer).
  // `peer` names the other side in messages ("HOST:PORT").
  Heartbeat(Role role, const std::vector<Transport*>& links, int timeoutMs, std::string peer,
            std::function<void(std::uint64_t)> confirmed = {}, std::uint64_t confirmEvery = 0,
            std::function<void()> settled = {});
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  std::mutex& WriteLock(std::size_t k) { return links_[k]->lock; }
  void Wrote(std::size_t k) noexcept;

  // Receiver, its reader's thread: the stream's first `position` bytes are in.
  void Progress(std::uint64_t position) noexcept;

  // Sender, its writer's thread: what the receiver may say. The stream's first `bytes` bytes
  // have gone (or are going) to the connections: a confirmation of more is damage, and so is
  // one of less than the one before it on the same connection. `due`: the end record has gone
  // out, or on a rejoin the receiver holds it; an 'F' before is damage. Until the first call
  // of each, the records it judges wait, unread. AnswerDue(true), called just before the end
  // record goes out, first has the thread read what the receiver has sent so far (waiting up
  // to kSweepMs for it), so that an 'F' that came before the end record is judged as such even
  // when the thread had not read it yet.
  void Sent(std::uint64_t bytes);
  void AnswerDue(bool due);

  // Sender: waits for the receiver's answer for at most `ms` (-1: no limit), or until the
  // stream is given up. 1 delivered ('F'); 0 not delivered, with the receiver's message; -1
  // none, with why in `message` (closed, silent, damaged, the time passed); kInterrupted when
  // a signal came first.
  // kDamaged: the receiver sent something that is not an answer.
  static constexpr int kInterrupted = -2;
  static constexpr int kDamaged = -3;
  int AwaitAnswer(std::string& message, int ms);
  // True once AwaitAnswer would return at once: the answer is in, or the stream given up.
  bool Settled() const;
  // Set once the peer has been silent for the limit: "no sign of life from HOST:PORT for N s".
  std::string Dead() const;
  // Ends the thread (the destructor does too); no keepalive goes out after.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Link {
    Transport* transport = nullptr;
    std::mutex lock;
    std::atomic<std::int64_t> sent{0};  // Clock ticks of the last record out
    std::vector<unsigned char> incoming;
    bool closed = false;
    std::uint64_t confirmedSent = 0;  // the receiver's last 'C' on it
    bool waiting = false;             // a record in `incoming` waits for Sent or AnswerDue
    std::string closing;              // and after it the connection ended: why
  };
  enum class Due { kUnknown, kNo, kYes };
  static constexpr int kNone = 2;
  void Run();
  void SendKeepalives(Clock::time_point now, std::chrono::milliseconds period);
  void SendConfirmations(Clock::time_point now);
  // Writes one short record on `link` if its socket has room and nobody else writes on it.
  bool Send(Link& link, RecordType type, const unsigned char* payload, std::size_t length);
  void Take(std::size_t k);
  void Parse(Link& link, bool first);
  // Whether the receiver may say this ('F', or 'C' of `position`) now: 1 yes, 0 not known yet
  // (it waits), -1 damage with `why`. `waited`: the record waited for the sender's word.
  int Allowed(const Link& link, bool delivered, std::uint64_t position, bool waited,
              std::string& why);
  // Gives the stream up: the receiver sent what it cannot have meant.
  void Damaged(Link& link, const std::string& why);
  void Wake();          // the thread, to judge the records that wait
  void TakeDeferred();  // the thread's, once woken after Sent or AnswerDue
  void Sweep();         // the thread's: reads what is there, when AnswerDue asked
  void Finished();      // the thread's, as it ends
  void Settle(int answer, const std::string& message);

  const Role role_;
  std::vector<std::unique_ptr<Link>> links_;
  const int timeoutMs_;
  const std::string peer_;
  Clock::time_point heard_;  // the thread's own
  int wake_ = -1;            // eventfd: Stop
  int answerFd_ = -1;        // eventfd: answer_ is set
  int progressFd_ = -1;      // eventfd: a confirmation is due
  const std::function<void(std::uint64_t)> confirmed_;
  const std::function<void()> settled_;  // the sender's answer is in, or the stream given up
  const std::uint64_t confirmEvery_;
  std::atomic<std::uint64_t> progress_{0};
  std::uint64_t announced_ = 0;  // the reader's: progress at the last wake-up
  mutable std::mutex mutex_;
  int answer_ = kNone;  // guarded by mutex_
  // Guarded by mutex_ too: what the sender said (Sent, AnswerDue); whether an 'F' or a 'C'
  // waits for it, and what it said first after that.
  std::uint64_t sent_ = 0;
  bool sentKnown_ = false;
  Due due_ = Due::kUnknown;
  bool answerWaits_ = false;
  bool confirmationWaits_ = false;
  Due dueForWaiting_ = Due::kUnknown;
  std::optional<std::uint64_t> boundForWaiting_;
  // Guarded by mutex_ too: the sweeps done, AnswerDue's request to read what is there, and
  // whether the thread has ended (nobody sweeps then).
  std::uint64_t sweeps_ = 0;
  bool sweepAsked_ = false;
  bool finished_ = false;
  std::condition_variable swept_;
  std::string message_;
  std::string dead_;
  std::thread thread_;
};

// TCP keepalive for a connection given up after `timeoutMs` of silence (0: off).
void SetTcpKeepalive(int fd, int timeoutMs);

// "no sign of life from PEER for SEC s", with SEC as exact as --timeout gave it ("1.5").
std::string SilenceMessage(const std::string& peer, int timeoutMs);

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_HEARTBEAT_H_
