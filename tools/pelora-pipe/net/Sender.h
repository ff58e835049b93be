// Sender: the sending side of a framed stream (Wire.h), after the hellos. Spreads each run it
// is given over the connections in one round, checksums the stream, and ends it with the end
// record, which says how it ended. It reports success only once the receiver has written the
// whole stream ('F'): a sender whose receiver vanished, or whose receiver's output failed,
// fails.
//
// Resuming. With Retain, every run stays where it was given (in the tool's ring) until the
// receiver confirms it ('C', taken by the heartbeat: Confirmed). A Write or Finish that fails
// because the connections broke, while the receiver is not known to have stopped, leaves the
// sender Cut(): the caller sets up new connections, learns from the receiver where to go on,
// and hands both to Resume, which sends everything after that position again. The checksum
// covers each byte once, however often it is sent.
//
// Write, Finish and Resume are called by one thread at a time; they run the first connection's
// piece in the calling thread and the others on a Crew. A call interrupted by a signal (EINTR)
// ends the stream for good: the connections are shut down, and every later call fails (a
// rejoin in progress may be called again). Failures describe themselves in Error().
#ifndef PELORA_PIPE_NET_SENDER_H_
#define PELORA_PIPE_NET_SENDER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/Checksum.h"
#include "net/Transport.h"
#include "net/Wire.h"

namespace pipetool {

class Crew;
class Heartbeat;

class FrameSender {
 public:
  // Sends over `links` (each accepted, kept alive by the caller); `peer` names them in messages.
  FrameSender(std::vector<Transport*> links, std::string peer);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Keeps the runs given to Write until they are confirmed, so that the stream can resume.
  void Retain() noexcept { retain_ = true; }

  // Sends all of `data` as the next round: `length` (> 0), or -1 with errno.
  ssize_t Write(const void* data, std::size_t length);
  // Sends the end record (how the stream ended, see Wire.h; `message` for kInputFailed and
  // kAborted) and waits for the receiver to say that its outputs took it (no time limit: it
  // may be draining a full ring into a slow sink). False with errno; Error() is "receiver:
  // MESSAGE" when the receiver's output failed, and says "its answer is damaged" when the
  // receiver sent what it cannot have meant (an 'F' before the end, a 'C' of bytes not sent).
  bool Finish(EndHow how = EndHow::kComplete, int signal = 0, const std::string& message = {});

  // From now on `beat` (kept alive by the caller) sends the keepalives between the records
  // and takes the receiver's answer; it is told how much was sent and whether the end record
  // was, so that it can tell a forged confirmation or answer (Heartbeat::Sent, AnswerDue).
  void Attach(Heartbeat* beat);

  // The heartbeat's thread: the receiver holds the stream's first `position` bytes.
  void Confirmed(std::uint64_t position) noexcept;
  std::uint64_t ConfirmedBytes() const noexcept {
    return confirmed_.load(std::memory_order_acquire);
  }

  // True after a failed Write or Finish that a rejoin can mend: the connections broke, the
  // receiver did not say that it failed, and the runs since its last confirmation are kept.
  bool Cut() const noexcept { return cut_; }
  // The reason of the cut, for messages ("Connection reset by peer").
  const std::string& CutReason() const noexcept { return cutReason_; }
  // Goes on over the new `links` (accepted by the receiver, kept alive by the caller) from
  // `position`, where the receiver said it stands: sends the rest of what was given to Write
  // again, in rounds. False with errno (Cut() again if these connections broke too); EPROTO
  // when `position` is not one the receiver can hold.
  bool Resume(std::vector<Transport*> links, std::uint64_t position, bool receiverEnded);
  // The connections are gone while nothing was being sent (the heartbeat saw them go): Cut()
  // when the stream can resume, else failed with `reason`. False then.
  bool Interrupt(const std::string& reason);
  // Lets go of the connections before the caller closes them (after a cut, until Resume).
  void Unlink() noexcept {
    links_.clear();
    beat_ = nullptr;
    unlinked_ = true;
  }

  // Bytes given to Write (the stream so far), and of them sent more than once.
  std::uint64_t BytesSent() const noexcept { return frontier_; }
  std::uint64_t BytesResent() const noexcept { return resent_; }
  // The stream checksum of what was sent (see Wire.h).
  std::uint64_t Checksum() const { return checksum_.Value(); }
  const std::string& Error() const noexcept { return error_; }

 private:
  // A run given to Write: where it starts in the stream, and where it lies in memory.
  struct Run {
    std::uint64_t position = 0;
    const unsigned char* data = nullptr;
    std::size_t length = 0;
  };
  bool Fail(const std::string& message, int error);
  // Sends one round; 0, or the errno of the first connection that failed (in `failed`).
  // `fresh`: bytes sent for the first time, which the checksum takes in.
  int SendRound(const unsigned char* bytes, std::size_t length, std::size_t& failed, bool fresh);
  // After a round failed on connection `k` with `error`: a cut when it may be mended, else a
  // failure. -1 either way.
  ssize_t Broken(std::size_t k, int error);
  // After a failure: what the receiver said before it went ('W'), read for a moment; empty if
  // it said nothing.
  std::string ReceiverSays(std::string& dead);
  bool SendEnd();
  bool AwaitAnswer();  // from the heartbeat
  bool ReadAnswer();   // from the first connection
  void Forget();       // the runs the receiver has confirmed
  void ShutDown() noexcept;

  std::vector<Transport*> links_;
  const std::string peer_;
  std::unique_ptr<Crew> crew_;
  Heartbeat* beat_ = nullptr;
  StreamChecksum checksum_;
  std::uint64_t frontier_ = 0;  // bytes given to Write
  std::uint64_t sent_ = 0;      // of them, handed whole to the current connections
  std::uint64_t resent_ = 0;
  std::atomic<std::uint64_t> confirmed_{0};
  bool retain_ = false;
  std::deque<Run> runs_;   // kept for a resume, oldest first
  bool endSent_ = false;   // on the current connections
  bool unlinked_ = false;  // between Unlink and Resume
  EndRecord end_;
  bool broken_ = false;
  bool cut_ = false;
  bool interrupted_ = false;  // a signal ended the wait for the receiver's word
  std::string cutReason_;
  std::string error_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_SENDER_H_
