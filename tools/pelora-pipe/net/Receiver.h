// Receiver: the receiving side of a framed stream (Wire.h), after the hellos. Reads the pieces
// of a round in parallel, straight into the caller's buffer (the ring), puts them back in
// order, checks the end record against what arrived and confirms it ('F').
//
// Resuming. With AllowResume, a stream whose connections break before its end record leaves
// the receiver Cut() instead of failed: what arrived stays, and Relink goes on over the
// sender's new connections from exactly there.
//
// Read and Relink are called by one thread at a time (the caller keeps them apart); Read reads
// the first connection's piece in the calling thread and the others on a Crew. A call
// interrupted by a signal (EINTR) ends the stream for good: the connections are shut down, and
// every later call fails. Failures describe themselves in Error().
#ifndef PELORA_PIPE_NET_RECEIVER_H_
#define PELORA_PIPE_NET_RECEIVER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/Checksum.h"
#include "net/Transport.h"
#include "net/Wire.h"

namespace pipetool {

class Crew;

// How long a receiver that has sent its answer waits for the sender to close its side, and
// after a cut for the sender to rejoin and hear it again, at most (and no longer than the
// resume time). A sender that lost the answer to a broken connection sees the break when this
// side does and reconnects at once, or as soon as a short outage is over; a longer outage, or
// a silence that the sender notices only after --timeout, is not worth holding outputs that
// have every byte: the sender then fails without the confirmation it waits for.
constexpr std::uint32_t kAnswerLingerMs = 5000;

class FrameReceiver {
 public:
  FrameReceiver(const std::vector<Transport*>& links, std::string peer);
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // Reads the next stream bytes into `into`: > 0 bytes, 0 at the verified end of a complete
  // stream, -1 with errno EINTR or EPROTO (Error() says: "stream ended after N bytes without
  // its end record[: WHY]", "checksum mismatch ...", "the sender was stopped by SIGTERM after N
  // bytes", "the sender stopped the stream after N bytes: WHY"). The bytes returned are always
  // exactly the stream's next ones; a failure is reported by the call after the last good
  // bytes.
  ssize_t Read(void* into, std::size_t capacity);
  // Once what arrived is written: tells the sender that it was ('F', after a valid end record
  // only) or that an output failed with `failure` ('W', at any time), and ends the
  // connections. False if nothing could be sent. A sender that stopped the stream for a
  // failure of its own (kAborted) is not waited for: it does not rejoin to hear the answer.
  bool Answer(const std::string& failure);

  // True once a valid end record has arrived (the stream may still have been stopped).
  bool Ended() const noexcept { return ended_; }
  // The stream checksum of what arrived (see Wire.h): the end record's, once Ended().
  std::uint64_t Checksum() const { return checksum_.Value(); }

  // A cut stream waits for a rejoin (see Cut) rather than failing; the sender is told that
  // this side waits `resumeMs` (Wire.h's 'A').
  void AllowResume(std::uint32_t resumeMs) noexcept { resumeMs_ = resumeMs; }
  // True after a Read that failed because the connections broke (or the sender fell silent)
  // before the end record: Relink can go on. Error() says why, as for a failure.
  bool Cut() const noexcept { return cut_; }
  // True after a failure that no rejoin mends (damage, a stopped sender, an interruption).
  bool Failed() const noexcept { return broken_ && !cut_; }
  // What cut it ("Connection reset by peer", "no sign of life from ... for 2 s").
  const std::string& CutReason() const noexcept { return cutReason_; }
  // Goes on over `links`, the sender's new connections (their hellos taken, kept alive by the
  // caller): tells the sender on each where the stream stands ('A'). Also for a stream that is
  // not Cut() because no Read has met the break yet. False if that could not be sent: the next
  // Read reports a cut then.
  bool Relink(const std::vector<Transport*>& links);
  // Lets go of the connections before the caller closes them: a cut stream until Relink.
  void Unlink() noexcept {
    links_.clear();
    broken_ = true;
  }

  // The reason given when a read waited its limit (Transport::SetQuiet) for the sender:
  // "no sign of life from HOST:PORT for N s".
  void SetSilence(std::string message) { silence_ = std::move(message); }

  // True when the stream was given up for the sender's silence: Error() names the sender then.
  bool Silent() const noexcept { return silent_; }

  std::uint64_t BytesReceived() const noexcept { return received_; }
  const std::string& Error() const noexcept { return error_; }

 private:
  struct Link {
    Transport* transport = nullptr;
    unsigned char header[kRecordHeader] = {};
    std::size_t headerHave = 0;
    bool inRecord = false;  // a data record's header is read
    std::size_t left = 0;   // of its payload
  };
  // One piece of a run: `length` bytes of link `link` at `offset` of the caller's buffer.
  struct Slice {
    std::size_t link = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t got = 0;  // of them, read
    int status = 1;       // ReadExactly's answer
    int error = 0;        // its errno
  };
  ssize_t Fail(const std::string& message);
  std::string Why(const Link& link, int error);
  ssize_t Interrupted() noexcept;
  std::string CutText() const;
  // A failure that a rejoin may mend, when resuming is allowed; Fail otherwise.
  ssize_t Cutting(const std::string& message);
  std::string Report() const;
  // Reads the header of link k's next record if it has none; false on failure or interruption.
  bool NextHeader(Link& link);
  // The pieces that fit in `capacity`, one per link at most, in stream order. False when
  // interrupted; a failure is left for Read to report after the pieces before it.
  bool Plan(std::size_t capacity, std::vector<Slice>& slices);
  // Reads the planned pieces: the first here, the others in parallel. False when interrupted.
  bool Fetch(unsigned char* bytes, std::vector<Slice>& slices);
  // Keeps the whole pieces in order, and of the first incomplete one what arrived: how much.
  std::size_t Keep(const std::vector<Slice>& slices);
  ssize_t End();
  // After the answer: true once the sender has closed its side, false if the connection broke.
  bool SenderLeft();
  void ShutDown() noexcept;

  std::vector<Link> links_;
  const std::string peer_;
  std::unique_ptr<Crew> crew_;
  StreamChecksum checksum_;
  std::uint64_t received_ = 0;
  std::size_t cursor_ = 0;  // the link whose piece comes next
  bool atEnd_ = false;      // link 0 has sent its end record header
  std::size_t endLength_ = 0;
  bool ended_ = false;    // and its valid payload
  bool aborted_ = false;  // which says the sender stopped the stream (kAborted)
  bool done_ = false;
  bool broken_ = false;
  // A failure met after good bytes is reported by the next call: what it was, and why.
  enum class Failure { kNone, kCut, kDamaged } failure_ = Failure::kNone;
  std::string failureReason_;
  std::string silence_;
  bool silent_ = false;
  std::uint32_t resumeMs_ = 0;
  bool cut_ = false;
  std::string cutReason_;
  std::string error_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_RECEIVER_H_
