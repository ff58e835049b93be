// PipeRing: the CBufferManager of pelora-pipe with the bookkeeping its two threads share.
//
// The reader thread puts pieces (one read each) and the writer thread borrows runs in place,
// writes them straight from the ring and gives them back. The ring never grows, and a piece
// that does not fit empties it (-3), so the two modes differ only on the reader's side:
//
//   * lossless: the reader waits for room before every piece. It knows the capacity and what
//     the writer has released, so the -3 never happens;
//   * drop: the reader never waits. A piece that does not fit empties the ring as the library
//     does; everything that was buffered is counted as dropped and the piece goes into the
//     empty ring. The output stays a sequence of whole pieces in order: the writer borrows
//     whole pieces only, and the reader does not overwrite a run the writer still sends after
//     the ring was emptied under it (such a piece is dropped instead).
//
// Threads: Put and EndInput from the reader, Borrow, Release and WaitForData from the writer,
// the rest from any thread.
#ifndef PELORA_TOOLS_PIPERING_H_
#define PELORA_TOOLS_PIPERING_H_

#include <pelora/BufferManager.h>
#include <pelora/PlrEvent.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pipetool {

class PipeRing {
 public:
  // A ring of `capacity` bytes, a whole multiple of `blockSize` and at least two blocks, and
  // pieces of at most `blockSize` bytes. Check Ok(): false when memory could not be had.
  PipeRing(std::uint32_t capacity, std::uint32_t blockSize, bool drop);

  PipeRing(const PipeRing&) = delete;
  PipeRing& operator=(const PipeRing&) = delete;

  bool Ok() const noexcept { return base_ != nullptr; }
  std::uint32_t Capacity() const noexcept { return capacity_; }

  enum class PutResult { kStored, kDropped, kStopped, kFailed };

  // Reader. Stores a piece of 1..blockSize bytes. Lossless mode waits for room and returns
  // kStopped if Stop() is called meanwhile; drop mode never waits (kDropped: the piece could
  // not be placed). kFailed when the ring refuses a piece it should take (a library fault).
  PutResult Put(const unsigned char* data, std::uint32_t length);
  // Reader. Where the next piece will start in the ring, for aligning the read buffer to it.
  const unsigned char* NextPutAddress() const noexcept { return base_ + putOffset_; }
  // Reader. No more pieces; wakes the writer.
  void EndInput() noexcept;

  struct Run {
    const unsigned char* data = nullptr;
    std::uint32_t length = 0;  // 0: nothing to borrow now
    bool failed = false;       // the ring refused a loan (a library fault)
  };
  // Writer. Lends the oldest buffered bytes in place, at most blockSize of them (drop mode:
  // whole pieces, at least one). Gives back nothing: call Release first.
  Run Borrow();
  // Writer. Gives back the run of the last Borrow.
  void Release();
  // Writer. Sleeps until a piece arrives, the input ends, the reader waits for room, or Wake().
  // May return without any of these: check again after every return.
  void WaitForData() noexcept { ring_.WaitForData(); }

  // Wakes a reader waiting for room for good: its Put returns kStopped.
  void Stop() noexcept;
  // Wakes the writer from WaitForData.
  void Wake() noexcept { ring_.CancelWait(); }

  bool InputEnded() const noexcept { return inputEnded_.load(std::memory_order_acquire); }
  bool ReaderWaiting() const noexcept { return readerWaiting_.load(std::memory_order_acquire); }
  // Bytes buffered, lent ones included, as both threads account them (a piece counts from the
  // moment its Put starts).
  std::uint64_t Fill() const noexcept { return fill_.load(std::memory_order_acquire); }
  // Bytes dropped so far (drop mode).
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // The highest fill in percent that a Put has reported.
  unsigned PeakFill() const noexcept { return peakFill_.load(std::memory_order_relaxed); }

 private:
  PutResult PutLossless(const unsigned char* data, std::uint32_t length);
  PutResult PutDropping(const unsigned char* data, std::uint32_t length);
  bool Store(const unsigned char* data, std::uint32_t length);
  // True if a piece at the next put offset would overwrite the run still being sent from a ring
  // that was emptied under it. Needs mutex_.
  bool HitsOrphanedRun(std::uint32_t length) const noexcept;
  void AddFill(std::uint64_t delta) noexcept;
  void SetFill(std::uint64_t value) noexcept;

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

  CBufferManager ring_;
  const unsigned char* base_ = nullptr;  // the ring's first byte
  const std::uint32_t capacity_;
  const std::uint32_t block_;
  const bool drop_;

  CPlrEvent room_;  // auto reset; set by every Release and by Stop

  std::mutex mutex_;  // guards the accounting below against the ring's state
  std::atomic<std::uint64_t> fill_{0};
  Pieces pieces_;
  struct Loan {
    std::uint32_t offset = 0;  // in the ring
    std::uint32_t inRing = 0;  // bytes of it in the ring proper (the rest is in the spare)
    std::uint32_t length = 0;  // 0: nothing lent
    bool orphaned = false;     // the ring was emptied while it was lent
  } loan_;

  std::uint32_t putOffset_ = 0;  // reader only
  std::atomic<bool> stopped_{false};
  std::atomic<bool> inputEnded_{false};
  std::atomic<bool> readerWaiting_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<unsigned> peakFill_{0};
};

}  // namespace pipetool

#endif  // PELORA_TOOLS_PIPERING_H_
