// Sender: the sending side of a framed stream (Wire.h), after the hellos (Sender.cpp: the pool
// and the connections' threads; SenderEnd.cpp: the end, the answer and resuming). Copies each run
// it is given into a pool of its own (the window), cut into numbered pieces; one thread per
// connection takes the lowest piece not yet sent whenever its connection is free, so that a fast
// connection carries more and a stalled one holds back only the pieces it took. It checksums the
// stream and ends it with the end record, which says how it ended. It reports success only once the
// receiver has written the whole stream ('F'): a sender whose receiver vanished, or whose
// receiver's output failed, fails.
//
// The pool. It holds `window` bytes at most, allocated at the first Write: every piece from the
// receiver's last confirmation ('C', taken by the heartbeat: Confirmed) on, sent or not, so
// that the receiver never has to hold more than the window and a cut stream can resume.
// Without a heartbeat nothing confirms: a piece is let go once it is written. With SendInPlace
// there is no pool: the runs given to Write stay where they are (the caller's ring keeps them)
// until the receiver confirms them, and the pieces go out from there.
//
// Resuming. With Retain, a Write or Finish that fails because the connections broke, while the
// receiver is not known to have stopped, leaves the sender Cut(): the caller sets up new
// connections, learns from the receiver where to go on, and hands both to Resume, which sends
// every piece from that position on again. The checksum covers each byte once, however often
// it is sent.
//
// Compression. With Compress, each connection's thread compresses the piece it takes, in a
// zstd context of its own, and sends it as a 'Z' when it shrank by ShrinkMargin, else as a 'D'.
// With --compress=auto the writer feeds the level's controller (AdaptiveLevel) about every
// kLevelPeriodMs, and the threads read the level it sets as they take a piece.
//
// Write, Finish, Resume, Interrupt and Unlink are called by one thread at a time (the writer);
// Confirmed by the heartbeat's. A call interrupted by a signal (EINTR) ends the stream for good:
// the connections are shut down, and every later call fails (a rejoin in progress may be called
// again). Failures describe themselves in Error().
#ifndef PELORA_PIPE_NET_STREAM_SENDER_H_
#define PELORA_PIPE_NET_STREAM_SENDER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/Transport.h"
#include "net/wire/Checksum.h"
#include "net/wire/Compression.h"
#include "net/wire/Wire.h"

namespace pipetool {

class Heartbeat;

// The longest piece: long enough that a record's header costs nothing, short enough that a
// stalled connection holds back little of the window.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// The window when none is given, and the least the tool chooses.
constexpr std::uint32_t kSmallestWindow = std::uint32_t{16} << 20;
// --compress=auto: the highest level it tries (over 100 MB/s per core on text; above it a
// level costs several times the CPU for a few percent less on the wire), and how often the
// writer tells it how the stream went.
constexpr int kAutoCeiling = 9;
constexpr int kLevelPeriodMs = 100;

class FrameSender {
 public:
  // Sends over `links` (each accepted, kept alive by the caller) with a pool of `window` bytes
  // (the hello's); `peer` names them in messages.
  FrameSender(std::vector<Transport*> links, std::string peer,
              std::uint32_t window = kSmallestWindow);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // A cut stream may resume: a broken connection leaves the sender Cut(), not failed.
  void Retain() noexcept { retain_ = true; }
  // Sends the runs given to Write from where they lie, copying nothing: the caller keeps every
  // byte it wrote, unchanged and at its address, until the heartbeat confirms it (Confirmed
  // with a position past it), or, without a heartbeat, until Finish. Before the first Write.
  void SendInPlace() noexcept { inPlace_ = true; }
  // Compresses the pieces (the hello said they may come compressed): at `choice.level`, or
  // automatically from level `start` (kRawLevel..kAutoCeiling). Before the first Write; the
  // writer's.
  void Compress(const CompressChoice& choice, int start = kMinCompressLevel);

  // What went out as pieces, counted again for a piece sent again: the stream's bytes, and the
  // bytes that carried them (frames, or the raw pieces). Any thread.
  std::uint64_t PieceBytes() const noexcept { return pieceBytes_.load(std::memory_order_relaxed); }
  std::uint64_t WireBytes() const noexcept { return wireBytes_.load(std::memory_order_relaxed); }
  // The lowest and the highest level a piece was compressed at; 0 for both while none was.
  int LowestLevel() const noexcept { return lowest_.load(std::memory_order_relaxed); }
  int HighestLevel() const noexcept { return highest_.load(std::memory_order_relaxed); }
  bool Compressing() const noexcept { return compressing_; }

  // Copies up to `length` (> 0) bytes of `data` into the pool as the next pieces and returns
  // how many, as soon as they are copied: blocks only while the pool is full. -1 with errno
  // when the stream failed or was cut (Cut()), EINTR when a signal came while it waited.
  ssize_t Write(const void* data, std::size_t length);
  // Waits until every piece is out, sends the end record (how the stream ended, see Wire.h;
  // `message` for kInputFailed and kAborted) and waits for the receiver to say that its outputs
  // took it (no time limit: it may be draining a full ring into a slow sink). False with errno;
  // Error() is "receiver: MESSAGE" when the receiver's output failed, and says "its answer is
  // damaged" when the receiver sent what it cannot have meant (an 'F' before the end, a 'C' of
  // bytes not sent).
  bool Finish(EndHow how = EndHow::kComplete, int signal = 0, const std::string& message = {});

  // From now on `beat` (kept alive by the caller) sends the keepalives between the records
  // and takes the receiver's answer; it is told how much was sent and whether the end record
  // was, so that it can tell a forged confirmation or answer (Heartbeat::Sent, AnswerDue).
  void Attach(Heartbeat* beat);

  // The heartbeat's thread: the receiver holds the stream's first `position` bytes; the pool
  // lets them go.
  void Confirmed(std::uint64_t position);
  std::uint64_t ConfirmedBytes() const noexcept {
    return confirmed_.load(std::memory_order_acquire);
  }

  // True after a failed Write or Finish that a rejoin can mend: the connections broke, the
  // receiver did not say that it failed, and the pieces since its last confirmation are kept.
  bool Cut() const noexcept { return cut_; }
  // The reason of the cut, for messages ("Connection reset by peer").
  const std::string& CutReason() const noexcept { return cutReason_; }
  // Goes on over the new `links` (accepted by the receiver, kept alive by the caller) from
  // `position`, where the receiver said it stands: every piece from there on goes out again,
  // on whichever connection takes it. False with errno EPROTO when `position` is not one the
  // receiver can hold; a failure of the new connections shows in the next Write or Finish.
  bool Resume(std::vector<Transport*> links, std::uint64_t position, bool receiverEnded);
  // The connections are gone while nothing was being sent (the heartbeat saw them go): Cut()
  // when the stream can resume, else failed with `reason`. False then.
  bool Interrupt(const std::string& reason);
  // Lets go of the connections before the caller closes them (after a cut, until Resume): shuts
  // them down and ends the connections' threads.
  void Unlink();
  // Ends the connections' threads (shutting the connections down for writing first when one
  // is writing), which use the heartbeat: before the heartbeat goes. The next Resume starts
  // them again.
  void Stop();

  // Bytes given to Write (the stream so far), and of them sent more than once.
  std::uint64_t BytesSent() const noexcept { return frontier_; }
  std::uint64_t BytesResent() const noexcept { return resent_; }
  // The stream checksum of what was given to Write (see Wire.h).
  std::uint64_t Checksum() const { return checksum_.Value(); }
  const std::string& Error() const noexcept { return error_; }

 private:
  // A run of the pool, [position, position + length), never across the pool's end.
  struct Piece {
    std::uint64_t position = 0;
    const unsigned char* data = nullptr;  // its bytes: in the pool, or the caller's
    std::size_t length = 0;
    int owner = kUnsent;  // the connection sending it, or kUnsent, kDone
  };
  static constexpr int kUnsent = -1;
  static constexpr int kDone = -2;

  bool Fail(const std::string& message, int error);
  // Copies `n` bytes of the stream into the pool and adds them to the checksum.
  void CopyAndSum(unsigned char* to, const unsigned char* from, std::size_t n);
  // After connection `k` failed with `error`: a cut when it may be mended, else a failure. -1
  // either way.
  ssize_t Broken(std::size_t k, int error);
  // After a failure: what the receiver said before it went ('W'), read for a moment; empty if
  // it said nothing.
  std::string ReceiverSays(std::string& dead);
  // Waits until `ready` holds (with mutex_ held), a connection fails (its index and error in
  // `failed`, `error`) or a signal comes (EINTR in `error`). True when ready.
  bool WaitFor(const std::function<bool()>& ready, std::size_t& failed, int& error);
  void Serve(std::size_t k);  // connection k's thread
  // Connection k's thread: sends `piece`, compressed with `packer` (null: raw) when it shrinks.
  int SendTaken(Transport& link, Heartbeat* beat, std::size_t k, const Piece& piece,
                PieceCompressor* packer);
  void NoteLevel(int level) noexcept;
  void Adapt();  // the writer's: a sample for the automatic level, once a period is over
  void StartThreads();
  void StopThreads();
  // With mutex_ held: the stream's bytes from `position` on, `length` of them at `data`, are
  // pieces to send.
  void Publish(std::uint64_t position, const unsigned char* data, std::size_t length);
  // Drops the bytes of `piece` before stream position `to` (inside it).
  static void Skip(Piece& piece, std::uint64_t to) noexcept;
  void Collect();  // with mutex_ held: lets go of the front pieces that are done with
  std::uint64_t Written() const;  // with mutex_ held: the bytes out in order
  void Signal() noexcept;         // wakes the writer
  bool SendEnd();
  bool AwaitAnswer();  // from the heartbeat
  bool ReadAnswer();   // from the first connection
  void ShutDown() noexcept;

  std::vector<Transport*> links_;
  const std::string peer_;
  const std::uint32_t window_;
  std::unique_ptr<unsigned char[]> pool_;  // position p lies at p % window_; none in place
  bool inPlace_ = false;
  int event_ = -1;  // eventfd: a piece is out, the pool has room, or a connection failed
  StreamChecksum checksum_;
  std::atomic<std::uint64_t> confirmed_{0};

  // Guarded by mutex_: the pieces held, oldest first, covering [base, frontier_).
  mutable std::mutex mutex_;
  std::condition_variable work_;  // a piece to send, or the threads' end
  std::deque<Piece> pieces_;
  std::size_t next_ = 0;  // no piece before this index is unsent
  Heartbeat* beat_ = nullptr;
  bool quit_ = false;
  int failedLink_ = -1;  // the first connection that failed, and its errno
  int failedError_ = 0;
  std::uint64_t frontier_ = 0;  // bytes given to Write; set by the writer

  // Compression: set before the threads start; the level is the writer's to set. Connection
  // k's thread alone uses packers_[k] (made by the writer as the threads start).
  std::unique_ptr<AdaptiveLevel> adaptive_;
  std::vector<std::unique_ptr<PieceCompressor>> packers_;
  std::atomic<std::uint64_t> pieceBytes_{0};
  std::atomic<std::uint64_t> wireBytes_{0};
  std::atomic<std::uint64_t> compressNanos_{0};  // summed over the threads
  // The writer's: the period being measured, and the pool's fill at each Write in it.
  std::int64_t periodStart_ = 0;  // steady clock, ns
  std::uint64_t periodPieces_ = 0;
  std::uint64_t periodWire_ = 0;
  std::uint64_t periodNanos_ = 0;
  double fillSum_ = 0;
  unsigned fillCount_ = 0;
  std::atomic<int> level_{kRawLevel};
  std::atomic<int> lowest_{0};
  std::atomic<int> highest_{0};

  std::vector<std::thread> threads_;  // the writer's
  std::uint64_t resent_ = 0;
  bool retain_ = false;
  bool compressing_ = false;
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

#endif  // PELORA_PIPE_NET_STREAM_SENDER_H_
