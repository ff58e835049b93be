// Receiver: the receiving side of a framed stream (Wire.h), after the hellos. One thread per
// connection reads its records: each piece straight into its place in a pool of `window` bytes
// (the hello's), addressed by position, after checking that the sender may send it there. Read
// hands the bytes on in order, checks the end record against what arrived and confirms it
// ('F').
//
// In place. ReadInPlace lends the readers the caller's room (a run of its ring): a piece, or its
// first part, whose place lies inside it is read straight there, so that only what arrived
// past the room goes through the pool and is copied once more.
//
// Compressed pieces. With Decompress, a 'Z' is read into its reader's own buffer and expanded
// by its reader's own zstd context straight into its place in the pool (through a second
// buffer when it wraps round the pool's end). Its announced length is checked as a 'D''s is,
// before anything is read or allocated for it; a frame that is not exactly that piece is
// damage.
//
// Resuming. With AllowResume, a stream whose connections break before its end record leaves
// the receiver Cut() instead of failed: what arrived in order stays, and Relink goes on over
// the sender's new connections from exactly where Read stands; what was held past it is
// dropped (the sender sends it again).
//
// Read, Answer, Relink and Unlink are called by one thread at a time (the caller keeps them
// apart). A Read interrupted by a signal (EINTR) ends the stream for good: the connections are
// shut down, and every later call fails. Failures describe themselves in Error().
#ifndef PELORA_PIPE_NET_STREAM_RECEIVER_H_
#define PELORA_PIPE_NET_STREAM_RECEIVER_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/stream/Sender.h"
#include "net/transport/Transport.h"
#include "net/wire/Checksum.h"
#include "net/wire/Compression.h"
#include "net/wire/Wire.h"

namespace pipetool {

// How long a receiver that has sent its answer waits for the sender to close its side, and
// after a cut for the sender to rejoin and hear it again, at most (and no longer than the
// resume time). A sender that lost the answer to a broken connection sees the break when this
// side does and reconnects at once, or as soon as a short outage is over; a longer outage, or
// a silence that the sender notices only after --timeout, is not worth holding outputs that
// have every byte: the sender then fails without the confirmation it waits for.
constexpr std::uint32_t kAnswerLingerMs = 5000;

class FrameReceiver {
 public:
  FrameReceiver(std::vector<Transport*> links, std::string peer,
                std::uint32_t window = kSmallestWindow);
  ~FrameReceiver();
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  // False when the memory for the window could not be had: use it no further.
  bool Ok() const noexcept { return pool_ != nullptr && event_ >= 0; }

  // Copies the next stream bytes into `into`: > 0 bytes, 0 at the verified end of a complete
  // stream, -1 with errno EINTR or EPROTO (Error() says: "stream ended after N bytes without
  // its end record[: WHY]", "checksum mismatch ...", "the sender was stopped by SIGTERM after N
  // bytes", "the sender stopped the stream after N bytes: WHY", "the sender at PEER sent bytes
  // at N twice" and the like for a piece it may not send). Blocks until bytes are in order, the
  // end is verified, or the stream failed or was cut. The bytes returned are always exactly
  // the stream's next ones; a failure is reported by the call after the last good bytes.
  ssize_t Read(void* into, std::size_t capacity);
  // Read, with `room` bytes (at least `capacity`) at `into` that the readers may fill directly
  // while the call waits: `into` must hold the stream's next bytes where an earlier call's room
  // held them (it goes on where the bytes that call returned end, as a ring's free run does),
  // and the room that earlier calls lent past what they returned stays the receiver's and
  // untouched until it is returned. A call whose room lies elsewhere (or a Read) first moves
  // whatever arrived into the old room into the pool, waiting for the pieces being read there.
  // Costs no copy for what arrived inside the room.
  ssize_t ReadInPlace(unsigned char* into, std::size_t capacity, std::size_t room);
  // Once what arrived is written: tells the sender that it was ('F', after a valid end record
  // only) or that an output failed with `failure` ('W', at any time), and ends the
  // connections. False if nothing could be sent. A sender that stopped the stream for a
  // failure of its own (kAborted) is not waited for: it does not rejoin to hear the answer.
  bool Answer(const std::string& failure);

  // True once a valid end record has arrived and every byte it counts (the stream may still
  // have been stopped).
  bool Ended() const noexcept { return ended_; }
  // The stream checksum of what was read (see Wire.h): the end record's, once Ended().
  std::uint64_t Checksum() const { return checksum_.Value(); }

  // Takes compressed pieces ('Z'; the hello said they may come), which are damage otherwise.
  // Before the first Read.
  void Decompress() noexcept { decompress_ = true; }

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
  // Lets go of the connections before the caller closes them (a cut stream until Relink): shuts
  // them down and ends their readers.
  void Unlink();

  // The reason given when a read waited its limit (Transport::SetQuiet) for the sender:
  // "no sign of life from HOST:PORT for N s".
  void SetSilence(std::string message) { silence_ = std::move(message); }

  // True when the stream was given up for the sender's silence: Error() names the sender then.
  bool Silent() const;

  // Bytes Read has returned: the stream's first, in order.
  std::uint64_t BytesReceived() const noexcept { return delivered_; }
  const std::string& Error() const noexcept { return error_; }

 private:
  // What stopped a connection's reader, kept for the first one: reported once the bytes in
  // order before it are read.
  enum class Failure { kNone, kCut, kDamaged };
  // Ranges of the stream [first, second) by their start.
  using Ranges = std::map<std::uint64_t, std::uint64_t>;

  ssize_t Fail(const std::string& message);
  ssize_t Interrupted() noexcept;
  std::string CutText() const;
  // A failure that a rejoin may mend, when resuming is allowed; Fail otherwise.
  ssize_t Cutting(const std::string& message);
  std::string Report() const;  // with mutex_ held
  ssize_t End();               // the end record's checks, once every byte it counts is read
  // After the answer: true once the sender has closed its side, false if the connection broke.
  bool SenderLeft();

  // The readers: one per connection, from the first Read after the connections are set.
  void StartReaders();
  void StopReaders(bool keepFirst);
  // A reader's own means of expanding compressed pieces.
  struct Unpacker {
    explicit Unpacker(std::size_t limit) : frames(limit) {}
    PieceDecompressor frames;
    std::vector<unsigned char> frame;   // the record's frame, grown to the longest
    std::vector<unsigned char> bounce;  // a piece that wraps round the pool's end
  };
  void Serve(std::size_t k);
  // Connection k's next record, handled: false once its reader stops (its end, a failure).
  bool Take(std::size_t k, Unpacker* unpacker);
  bool TakePiece(std::size_t k, std::uint32_t length);
  bool TakeCompressed(std::size_t k, std::uint32_t length, Unpacker& unpacker);
  // Where a claimed piece goes: its first `lentBytes` bytes to `lent` (the caller's room), the
  // rest into the pool.
  struct Place {
    unsigned char* lent = nullptr;
    std::size_t lentBytes = 0;
  };
  // With mutex_ held: [position, end) may be read (the piece is checked and marked as being
  // read, and `place` says where it goes; `whole`: into the caller's room only if all of it
  // fits); false (the reader stops) if it may not.
  bool Claim(std::uint64_t position, std::uint64_t end, bool whole, Place& place);
  // With mutex_ held: a reader is done writing its piece at `position` to `place` (`kept`:
  // it arrived whole).
  void Placed(std::uint64_t position, const Place& place, bool kept);
  // Copies what arrived into the caller's room past what Read returned into the pool, once no
  // reader writes there, and forgets the room. With `lock` (on mutex_) held.
  void TakeBack(std::unique_lock<std::mutex>& lock);
  // The common part of Read and ReadInPlace: hands on the next bytes in order into `into`
  // (`inPlace`: the caller's room).
  ssize_t Next(unsigned char* into, std::size_t capacity, std::size_t room, bool inPlace);
  // With mutex_ held: the piece [position, end) has arrived.
  void Arrived(std::uint64_t position, std::uint64_t end);
  // Reads `n` bytes from connection k for stream position `position`, to where `place` says.
  int ReadInto(std::size_t k, std::uint64_t position, std::size_t n, const Place& place);
  bool TakeEnd(std::uint32_t length);
  // With mutex_ held: records the first failure, wakes Read; false, for the reader to stop.
  // `ended`: the connection ended between two records, which a sender does after its last.
  bool Stop(Failure failure, const std::string& text, bool ended = false);
  // With mutex_ held: why piece [position, end) may not be taken now; empty if it may.
  std::string Refusal(std::uint64_t position, std::uint64_t end) const;
  std::string Why(std::size_t k, int error);  // with mutex_ held
  void Signal() noexcept;                     // wakes Read

  std::vector<Transport*> links_;
  const std::string peer_;
  const std::uint32_t window_;
  std::unique_ptr<unsigned char[]> pool_;  // position p lies at p % window_
  int event_ = -1;                         // eventfd: the readers have news for Read
  StreamChecksum checksum_;                // Read's
  // Read's: the parts of the bytes it hands on that it copies from the pool.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> copies_;
  std::vector<std::thread> readers_;
  bool decompress_ = false;

  // Guarded by mutex_: what the readers found.
  mutable std::mutex mutex_;
  std::uint64_t delivered_ = 0;  // set by Read
  std::uint64_t inOrder_ = 0;    // every byte before it has arrived
  Ranges held_;                  // arrived past inOrder_
  Ranges reading_;               // being read into the pool
  std::size_t running_ = 0;      // readers not stopped
  // The caller's room (ReadInPlace): stream position lentStart_ lies at lent_, and the readers
  // may write the bytes of [lentStart_, lentEnd_) there.
  unsigned char* lent_ = nullptr;
  std::uint64_t lentStart_ = 0;
  std::uint64_t lentEnd_ = 0;
  Ranges inLent_;            // parts of pieces past delivered_ written (or being) there
  std::size_t lending_ = 0;  // readers writing there now
  std::condition_variable lendingDone_;
  std::vector<bool> live_;  // which
  bool endSeen_ = false;
  EndRecord end_;
  Failure failure_ = Failure::kNone;
  bool brokenLink_ = false;  // a connection failed, or ended within a record
  std::string failureText_;  // a cut's reason, or the damage
  bool silent_ = false;

  bool ended_ = false;    // Read's: the end record is valid and every byte it counts read
  bool aborted_ = false;  // which says the sender stopped the stream (kAborted)
  bool done_ = false;
  bool broken_ = false;
  std::string silence_;
  std::uint32_t resumeMs_ = 0;
  bool cut_ = false;
  std::string cutReason_;
  std::string error_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_NET_STREAM_RECEIVER_H_
