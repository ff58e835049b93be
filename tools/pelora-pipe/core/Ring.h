// Ring: the CBufferManager of pelora-pipe, and the rules by which one reader thread and one
// writer thread per output share it. No other unit of the tool touches the ring.
//
// The reader fills the ring, the writers send runs straight from it. The ring never grows, and
// the two modes differ in what happens when it is full:
//
//   * lossless: the reader reads into the free run of the ring itself (GetSpace, Commit) and
//     waits for room when there is none. Every output sends the whole stream from its own
//     position, at its own pace; a byte is freed once every output still attached has sent it.
//     A low and a high watermark can hold all outputs back until the ring has filled up;
//   * drop (one output): the reader never waits. It puts each piece it has read (Put); a piece
//     that does not fit empties the ring as the library does, everything that was buffered is
//     counted as dropped and the piece goes into the empty ring. The output stays a sequence of
//     whole pieces in order: the writer borrows whole pieces only, and the reader does not
//     overwrite a run the writer still sends after the ring was emptied under it (such a piece
//     is dropped instead).
//
// The library's ring keeps its lengths and offsets in 32 bits. A lossless ring past that is made
// of several of them, segments of about equal size that the stream fills in turn: stream position p
// lies in the segment that holds p modulo the capacity, and no read or loan crosses from one
// segment into the next, so that the reader and the writers still work in place. Drop mode keeps to
// one segment: it empties its ring as the library does.
//
// An output may retain what it has sent (lossless mode): it has to send it again should its
// connection break, from where it lies in the ring. A byte is then freed once every attached
// output has sent it and every attached retaining one has acknowledged it too.
//
// Threads: GetSpace, Commit, Put and EndInput from the reader; Borrow, Release, Detach and
// WaitForData for output k from its writer only; Retain before the writers start; the rest from
// any thread.
#ifndef PELORA_PIPE_CORE_RING_H_
#define PELORA_PIPE_CORE_RING_H_

#include <pelora/BufferManager.h>
#include <pelora/PlrEvent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ThreadAnnotations.h"

namespace pipetool {

class PipeRing {
 public:
  // The largest block: two of them in a segment and two spare ones must fit in 32 bits.
  static constexpr std::uint64_t kMaxBlock = std::uint64_t{512} << 20;

  // What a ring of `ringSize` bytes in blocks of `blockSize` comes to.
  struct Sizing {
    enum class Verdict { kOk, kBlockTooLarge, kTooSmall, kTooLarge };
    Verdict verdict = Verdict::kOk;
    std::uint64_t capacity = 0;  // kOk: `ringSize` rounded down to whole blocks
    std::uint64_t largest = 0;   // kTooLarge: the largest ring there is with these blocks
    bool oneSegment = false;     // kTooLarge: because the ring cannot be split (drop, 32 bits)
  };
  // The ring's size rules, the only place that knows the library's storage layout: whole
  // blocks, at least two, kMaxBlock at most, and no more than `memory` bytes (0: no limit). A
  // ring that must be one segment (`oneSegment`, and every ring on a 32-bit host) holds at most
  // what one of the library's rings can.
  static Sizing Fit(std::uint64_t ringSize, std::uint64_t blockSize, std::uint64_t memory = 0,
                    bool oneSegment = false) noexcept;

  struct Config {
    std::uint64_t capacity = 0;  // a whole multiple of blockSize that Fit accepts
    std::uint64_t blockSize = 0;
    bool drop = false;
    std::size_t outputs = 1;   // drop mode: exactly one
    unsigned highPercent = 0;  // lossless: hold the outputs until the ring is this full (of the
                               // unsent limit, where one is set)
    unsigned lowPercent = 0;   // ... and hold them again once it has run below this (0: empty)
    // Lossless: the reader waits once the slowest attached output has this many bytes it has
    // not been lent and given back yet (0: only the capacity bounds the reader). The capacity
    // past it is room for what retaining outputs have sent and still hold.
    std::uint64_t unsentLimit = 0;
    // The largest segment, in bytes (whole blocks); 0: as large as the library allows. Tests
    // set it small to exercise several segments.
    std::uint64_t segmentLimit = 0;
  };

  // Check Ok(): false when memory could not be had, or the sizes break Fit's rules.
  explicit PipeRing(const Config& config);

  PipeRing(const PipeRing&) = delete;
  PipeRing& operator=(const PipeRing&) = delete;

  bool Ok() const noexcept { return ok_; }
  std::uint64_t Capacity() const noexcept { return capacity_; }
  std::size_t Segments() const noexcept { return segments_.size(); }

  // --- Reader, lossless mode.
  struct Space {
    unsigned char* data = nullptr;
    std::uint32_t length = 0;  // 0 with !failed: Stop() was called
    bool failed = false;       // the ring refused (a library fault)
  };
  // Borrows free room for the next read, at most `max` bytes (at least 1), and no more than the
  // unsent limit leaves; waits for room while there is none, until Stop().
  Space GetSpace(std::uint32_t max);
  // Appends the first `length` bytes of the borrowed room to the stream. False on a library
  // fault. Takes the writers' lock for a moment when the fill may be a new peak.
  bool Commit(std::uint32_t length);

  // --- Reader, drop mode.
  enum class PutResult { kStored, kDropped, kFailed };
  // Stores a piece of 1..blockSize bytes without waiting (kDropped: it could not be placed).
  PutResult Put(const unsigned char* data, std::uint32_t length);

  // Reader. Where the next piece will start in the ring, for aligning a read buffer to it.
  const unsigned char* NextPutAddress() const noexcept {
    return segments_.front()->base + putOffset_;
  }
  // Reader. No more input; wakes the writers.
  void EndInput() noexcept;

  // --- Writer of output k.
  struct Run {
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;  // 0: nothing to send now
    bool failed = false;       // the ring refused a loan (a library fault)
  };
  // Lends the oldest bytes output k has not sent, in place, at most `max` of them (at least 1)
  // and never across the end of the ring. With `exact`, only exactly `max` bytes, or the rest of
  // the stream once the input has ended. Drop mode lends whole pieces (at least one, `max` and
  // `exact` aside). Holds back while the watermark says so.
  Run Borrow(std::size_t output, std::uint32_t max, bool exact);
  // Output k has sent the first `length` bytes of its run (drop mode: all of it or nothing that
  // matters, the loan ends either way).
  void Release(std::size_t output, std::uint32_t length);
  // Output k is gone: the others no longer wait for it, nor for what it retained.
  void Detach(std::size_t output);
  // Sleeps until output k has something to borrow, the input ends, or Wake(). May return
  // without any of these: borrow again after every return.
  void WaitForData(std::size_t output);

  // --- Retaining outputs (lossless mode; nothing in drop mode).
  // Before the writers start: output k's bytes stay in the ring after its Release, until it
  // acknowledges them.
  void Retain(std::size_t output) noexcept;
  // Output k may let go of the stream's bytes before `position`. Idempotent; a position below
  // an earlier one changes nothing, one past what output k has been lent counts as that. Wakes
  // a reader waiting for the room this frees.
  void Acknowledge(std::size_t output, std::uint64_t position);

  // Wakes a reader waiting for room for good: GetSpace returns no room from now on.
  void Stop() noexcept;
  // Wakes every writer from WaitForData.
  void Wake() noexcept;

  bool InputEnded() const noexcept { return inputEnded_.load(std::memory_order_acquire); }
  // Bytes buffered and not yet sent by every output, or sent and still retained: they occupy
  // the ring all the same (and count for the watermarks).
  std::uint64_t Fill() const noexcept;
  // Bytes dropped so far (drop mode).
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // The highest fill the ring reached, in whole percent of Capacity() (so at most 100),
  // retained bytes included; taken each time the reader adds bytes.
  unsigned PeakFill() const noexcept { return peakFill_.load(std::memory_order_relaxed); }

 private:
  PutResult PutDropping(const unsigned char* data, std::uint32_t length);
  bool Store(const unsigned char* data, std::uint32_t length);
  bool HitsOrphanedRun(std::uint32_t length) const noexcept PIPE_REQUIRES(mutex_);
  Run BorrowLossless(std::size_t output, std::uint32_t max, bool exact);
  Run BorrowDropping();
  bool HeldBack();
  // Lossless: the bytes the unsent limit still lets the reader add (UINT64_MAX: no limit).
  std::uint64_t UnsentRoom() const noexcept;
  // The reader: waits for an output to give bytes back, or for Stop().
  void AwaitUnsentRoom();
  void ReleaseUpTo(std::uint64_t position) PIPE_REQUIRES(mutex_);
  std::uint64_t Oldest() const noexcept;
  void WakeWriters();

  // One of the library's rings, and where it lies in the stream's cycle.
  struct Segment {
    Segment(std::uint32_t block, std::uint32_t size);
    CBufferManager ring;
    unsigned char* base = nullptr;  // its first byte
    std::uint64_t start = 0;        // offset of `base` in the whole capacity
    std::uint32_t capacity = 0;
  };
  bool AddSegments(std::uint64_t capacity, std::uint64_t segmentLimit);
  // Drop mode's one ring.
  CBufferManager& Only() const noexcept { return segments_.front()->ring; }
  // The reader, after a commit that brings the stream to `committed` bytes (lossless mode).
  void NotePeak(std::uint64_t committed);
  void NotePercent(unsigned percent) noexcept;  // the reader: a fill it has just made
  // The segment of stream position `position`, and the offset of that position in it.
  Segment& SegmentOf(std::uint64_t position, std::uint32_t& offset) const noexcept;

  // Lengths of the pieces in the ring, oldest first, small neighbours merged up to a block
  // (drop mode only). Sized for a ring full of pieces, up to a bound independent of the ring.
  class Pieces {
   public:
    explicit Pieces(std::size_t slots) : slots_(slots) {}
    bool Empty() const noexcept { return count_ == 0; }
    std::size_t Size() const noexcept { return count_; }
    std::uint32_t operator[](std::size_t i) const noexcept {
      return slots_[(head_ + i) % slots_.size()];
    }
    bool Push(std::uint32_t length, std::uint32_t mergeLimit) noexcept;
    void Pop(std::size_t n) noexcept;
    void Clear() noexcept { head_ = count_ = 0; }

   private:
    std::vector<std::uint32_t> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  // One per output (lossless mode).
  struct Cursor {
    std::atomic<std::uint64_t> sent{0};  // stream position; written by its writer only
    std::atomic<bool> attached{true};
    std::atomic<bool> waiting{false};  // in WaitForData
    std::uint64_t seen = 0;            // committed_ at the last Borrow; its writer's own
    CPlrEvent wake{false, false};
    // Set before the writers start; atomic all the same, as an acknowledgement from an output
    // that took up its offer may come while the next one is being offered.
    std::atomic<bool> retaining{false};
    std::atomic<std::uint64_t> lent{0};   // the end of the furthest loan; written by its writer
    std::atomic<std::uint64_t> acked{0};  // at most `lent`
  };

  std::vector<std::unique_ptr<Segment>> segments_;  // in the order the stream fills them
  const std::uint64_t capacity_;
  const std::uint32_t block_;
  const bool drop_;
  bool ok_ = false;

  // Lossless mode.
  std::unique_ptr<Cursor[]> cursors_;
  const std::size_t outputs_;
  std::atomic<std::uint64_t> committed_{0};  // stream bytes in the ring; written by the reader
  std::uint64_t high_ = 0;                   // watermarks in bytes
  std::uint64_t low_ = 0;
  std::atomic<bool> holding_{false};
  const std::uint64_t unsentLimit_;
  std::atomic<bool> readerWaiting_{false};  // in AwaitUnsentRoom
  CPlrEvent readerWake_{false, false};

  Mutex mutex_;  // guards the consumer side of the ring and the accounting below
  std::atomic<std::uint64_t> released_{0};  // stream bytes given back to the ring
  // Drop mode.
  std::atomic<std::uint64_t> fill_{0};
  Pieces pieces_ PIPE_GUARDED_BY(mutex_);
  struct Loan {
    std::uint32_t offset = 0;  // in the ring (drop mode has one segment)
    std::uint32_t inRing = 0;  // bytes of it in the ring proper (the rest is in the spare)
    std::uint32_t length = 0;  // 0: nothing lent
    bool orphaned = false;     // the ring was emptied while it was lent
  } loan_ PIPE_GUARDED_BY(mutex_);

  std::uint32_t putOffset_ = 0;  // reader only
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};  // the ring refused to give back a run
  std::atomic<bool> inputEnded_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<unsigned> peakFill_{0};
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_RING_H_
