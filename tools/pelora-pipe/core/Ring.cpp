#include "core/Ring.h"

#include <algorithm>
#include <climits>

namespace pipetool {
namespace {

// Pieces listed at most in drop mode (a megabyte of lengths). Tiny blocks in a large ring would
// otherwise cost more for the list than for the ring; past this a piece is dropped.
constexpr std::size_t kMaxPieces = std::size_t{1} << 18;

// CBufferManager keeps its storage (the ring and two spare blocks) in 32 bits.
constexpr std::uint64_t kStorageLimit = UINT32_MAX;
// Rings past one segment need the address space of a 64-bit host.
constexpr bool kSegmented = sizeof(std::size_t) >= 8;

std::uint64_t Percent(std::uint64_t capacity, unsigned percent) {
  return (capacity * percent + 99) / 100;
}

// The largest segment with blocks of `block`.
std::uint64_t LargestSegment(std::uint64_t block) noexcept {
  return (kStorageLimit / block - 2) * block;
}

bool Fits(const PipeRing::Config& config) noexcept {
  const PipeRing::Sizing sizing = PipeRing::Fit(config.capacity, config.blockSize, 0, config.drop);
  return sizing.verdict == PipeRing::Sizing::Verdict::kOk && sizing.capacity == config.capacity;
}

// What the watermarks are shares of.
std::uint64_t MarkBase(const PipeRing::Config& config) noexcept {
  return config.unsentLimit != 0 && !config.drop ? std::min(config.unsentLimit, config.capacity)
                                                 : config.capacity;
}

}  // namespace

PipeRing::Sizing PipeRing::Fit(std::uint64_t ringSize, std::uint64_t blockSize,
                               std::uint64_t memory, bool oneSegment) noexcept {
  Sizing sizing;
  if (blockSize == 0 || blockSize > kMaxBlock) {
    sizing.verdict = Sizing::Verdict::kBlockTooLarge;
    return sizing;
  }
  const std::uint64_t capacity = ringSize / blockSize * blockSize;
  const std::uint64_t memoryLimit = memory != 0 ? memory / blockSize * blockSize : UINT64_MAX;
  const std::uint64_t segmentLimit =
      oneSegment || !kSegmented ? LargestSegment(blockSize) : UINT64_MAX;
  if (capacity < 2 * blockSize) {
    sizing.verdict = Sizing::Verdict::kTooSmall;
  } else if (capacity > std::min(memoryLimit, segmentLimit)) {
    sizing.verdict = Sizing::Verdict::kTooLarge;
    sizing.largest = std::min(memoryLimit, segmentLimit);
    sizing.oneSegment = segmentLimit < memoryLimit;
  } else {
    sizing.capacity = capacity;
  }
  return sizing;
}

// The library keeps one block of the request back: ask for one more to get `size`.
PipeRing::Segment::Segment(std::uint32_t block, std::uint32_t size)
    : ring(block, static_cast<unsigned long>(size) + block), capacity(size) {
  unsigned char* first = nullptr;
  // A zero-length loan on the empty ring points at its first byte and lends nothing.
  if (!ring.GetError() && ring.GetData(&first, 0) == 0) {
    base = first;
  }
}

// As few segments as the library's limit allows, in whole blocks, their sizes at most a block
// apart; false when one could not be had.
bool PipeRing::AddSegments(std::uint64_t capacity, std::uint64_t segmentLimit) {
  std::uint64_t limit = LargestSegment(block_);
  if (segmentLimit != 0) {
    // At least four blocks, so that no segment is below the library's two.
    limit = std::max<std::uint64_t>(4 * std::uint64_t{block_},
                                    std::min(limit, segmentLimit / block_ * block_));
  }
  const std::uint64_t blocks = capacity / block_;
  const std::uint64_t count = (blocks + limit / block_ - 1) / (limit / block_);
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = (blocks / count + (i < blocks % count ? 1 : 0)) * block_;
    auto segment = std::make_unique<Segment>(block_, static_cast<std::uint32_t>(size));
    if (segment->base == nullptr) {
      return false;
    }
    segment->start = start;
    start += size;
    segments_.push_back(std::move(segment));
  }
  return true;
}

PipeRing::Segment& PipeRing::SegmentOf(std::uint64_t position,
                                       std::uint32_t& offset) const noexcept {
  const std::uint64_t at = position % capacity_;
  // The last segment that starts at or before `at`; there are a few at most.
  std::size_t i = segments_.size() - 1;
  while (segments_[i]->start > at) {
    --i;
  }
  Segment& segment = *segments_[i];
  offset = static_cast<std::uint32_t>(at - segment.start);
  return segment;
}

PipeRing::PipeRing(const Config& config)
    : capacity_(Fits(config) ? config.capacity : 0),
      block_(Fits(config) ? static_cast<std::uint32_t>(config.blockSize) : 0),
      drop_(config.drop),
      outputs_(config.drop ? 1 : config.outputs),
      // Shares of the size asked for: past the unsent limit the ring holds only what retaining
      // outputs have sent, which the reader never fills.
      high_(Percent(MarkBase(config), config.highPercent)),
      low_(Percent(MarkBase(config), config.lowPercent)),
      unsentLimit_(config.drop ? 0 : config.unsentLimit),
      // Any two neighbouring entries hold more than a block (else they would have merged), and
      // the reserved pieces can take the total one block past the capacity.
      pieces_(config.drop && block_ != 0
                  ? std::min(static_cast<std::size_t>(2 * (capacity_ / block_) + 8), kMaxPieces)
                  : 0) {
  holding_.store(high_ > 0, std::memory_order_relaxed);
  cursors_ = std::make_unique<Cursor[]>(outputs_);
  ok_ = capacity_ != 0 && AddSegments(capacity_, config.segmentLimit);
}

std::uint64_t PipeRing::Fill() const noexcept {
  if (drop_) {
    return fill_.load(std::memory_order_acquire);
  }
  // Released first: read the other way round, a release in between could make it negative.
  const std::uint64_t released = released_.load(std::memory_order_acquire);
  return committed_.load(std::memory_order_acquire) - released;
}

PipeRing::Space PipeRing::GetSpace(std::uint32_t max) {
  // A release or the cancel of Stop ends the wait (a cancel that comes first is held for it);
  // the bound is only there because the call wants one.
  constexpr int kWaitMs = 60000;
  for (;;) {
    if (stopped_.load(std::memory_order_acquire)) {
      return {};
    }
    std::uint32_t offset = 0;
    Segment& segment = SegmentOf(committed_.load(std::memory_order_relaxed), offset);
    unsigned char* run = nullptr;
    int room = 0;
    // The library's free run starts where this segment's part of the stream goes on.
    if (segment.ring.GetSpace(&run, &room) < 0 || (room > 0 && run != segment.base + offset)) {
      Space failed;
      failed.failed = true;
      return failed;
    }
    const std::uint64_t unsent = UnsentRoom();
    if (room > 0 && unsent > 0) {
      Space space;
      space.data = run;
      space.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          {max, static_cast<std::uint32_t>(room), segment.capacity - offset, unsent}));
      return space;
    }
    if (room > 0) {
      AwaitUnsentRoom();
    } else {
      segment.ring.WaitForSpace(1, kWaitMs);
    }
  }
}

std::uint64_t PipeRing::UnsentRoom() const noexcept {
  if (unsentLimit_ == 0) {
    return UINT64_MAX;
  }
  const std::uint64_t committed = committed_.load(std::memory_order_relaxed);
  std::uint64_t slowest = committed;
  for (std::size_t k = 0; k < outputs_; ++k) {
    const Cursor& cursor = cursors_[k];
    if (cursor.attached.load(std::memory_order_seq_cst)) {
      slowest = std::min(slowest, cursor.sent.load(std::memory_order_seq_cst));
    }
  }
  const std::uint64_t unsent = committed - slowest;
  return unsent < unsentLimit_ ? unsentLimit_ - unsent : 0;
}

void PipeRing::AwaitUnsentRoom() {
  constexpr int kWaitMs = 60000;  // a bound only: a release, a detach or Stop ends the wait
  // Pairs with the writers' stores of `sent` (and `attached`) before they look at it: either
  // the second look sees their bytes, or they see this and wake the reader.
  readerWaiting_.store(true, std::memory_order_seq_cst);
  if (UnsentRoom() == 0 && !stopped_.load(std::memory_order_seq_cst)) {
    readerWake_.wait(kWaitMs);
  }
  readerWaiting_.store(false, std::memory_order_relaxed);
}

bool PipeRing::Commit(std::uint32_t length) {
  std::uint32_t offset = 0;
  Segment& segment = SegmentOf(committed_.load(std::memory_order_relaxed), offset);
  unsigned int percent = 0;
  if (segment.ring.CommitData(length, &percent) != static_cast<int>(length)) {
    return false;
  }
  if (length == 0) {
    return true;
  }
  const std::uint64_t committed = committed_.load(std::memory_order_relaxed) + length;
  NotePeak(committed);
  // Pairs with the writer's store of `waiting` before it looks at `committed_` again.
  committed_.store(committed, std::memory_order_seq_cst);
  WakeWriters();
  return true;
}

void PipeRing::WakeWriters() {
  for (std::size_t k = 0; k < outputs_; ++k) {
    if (cursors_[k].waiting.load(std::memory_order_seq_cst)) {
      cursors_[k].wake.set();
    }
  }
}

PipeRing::PutResult PipeRing::Put(const unsigned char* data, std::uint32_t length) {
  return PutDropping(data, length);
}

bool PipeRing::Store(const unsigned char* data, std::uint32_t length) {
  unsigned int percent = 0;
  if (Only().PutData(data, length, &percent) != static_cast<int>(length)) {
    return false;
  }
  putOffset_ = static_cast<std::uint32_t>((std::uint64_t{putOffset_} + length) % capacity_);
  NotePercent(percent);  // the library's own count of its one ring: exact
  return true;
}

void PipeRing::NotePercent(unsigned percent) noexcept {
  if (percent > peakFill_.load(std::memory_order_relaxed)) {
    peakFill_.store(percent, std::memory_order_relaxed);
  }
}

// A writer gives bytes back to the library before it counts them in released_, and the reader
// may fill the room so freed at once: read without the lock, committed - released_ can pass the
// fill by a whole release, and the capacity with it. Under the lock, which every release holds
// from the library's give-back to the count, the two agree and the difference is the fill. The
// estimate never falls short of it, so only one that would be a new peak costs the lock.
void PipeRing::NotePeak(std::uint64_t committed) {
  const auto percent = [&](std::uint64_t released) {
    return static_cast<unsigned>((committed - released) * 100 / capacity_);
  };
  if (percent(released_.load(std::memory_order_acquire)) <= PeakFill()) {
    return;
  }
  MutexLock lock(mutex_);
  NotePercent(percent(released_.load(std::memory_order_acquire)));
}

bool PipeRing::HitsOrphanedRun(std::uint32_t length) const noexcept {
  if (loan_.length == 0 || !loan_.orphaned) {
    return false;
  }
  const std::uint64_t guardStart = loan_.offset;
  const std::uint64_t guardEnd = guardStart + loan_.inRing;
  const auto hits = [&](std::uint64_t start, std::uint64_t end) {
    return start < guardEnd && guardStart < end;
  };
  const std::uint64_t start = putOffset_;
  const std::uint64_t end = start + length;
  if (end <= capacity_) {
    return hits(start, end);
  }
  return hits(start, capacity_) || hits(0, end - capacity_);
}

PipeRing::PutResult PipeRing::PutDropping(const unsigned char* data, std::uint32_t length) {
  for (bool retried = false;; retried = true) {
    {
      MutexLock lock(mutex_);
      if (HitsOrphanedRun(length)) {
        dropped_.fetch_add(length, std::memory_order_relaxed);
        return PutResult::kDropped;
      }
      // Listed before the copy: the writer may try to borrow it early, and then simply finds
      // too few bytes and waits for the event this put sets.
      if (!pieces_.Push(length, block_)) {  // too many small pieces buffered
        dropped_.fetch_add(length, std::memory_order_relaxed);
        return PutResult::kDropped;
      }
      fill_.store(fill_.load(std::memory_order_relaxed) + length, std::memory_order_release);
    }
    if (Store(data, length)) {
      return PutResult::kStored;
    }
    if (retried) {  // the ring is empty now; a piece of at most a block must fit
      return PutResult::kFailed;
    }
    // Refused with -3: the ring was emptied, a run on loan included. That run is still being
    // sent, so it is not lost; everything else that was buffered is.
    MutexLock lock(mutex_);
    const std::uint64_t sending = loan_.length != 0 && !loan_.orphaned ? loan_.length : 0;
    dropped_.fetch_add(fill_.load(std::memory_order_relaxed) - length - sending,
                       std::memory_order_relaxed);
    fill_.store(0, std::memory_order_release);
    pieces_.Clear();
    if (loan_.length != 0) {
      loan_.orphaned = true;
    }
    putOffset_ = 0;
  }
}

void PipeRing::EndInput() noexcept {
  inputEnded_.store(true, std::memory_order_seq_cst);
  Wake();
}

void PipeRing::Stop() noexcept {
  stopped_.store(true, std::memory_order_seq_cst);
  readerWake_.set();
  for (const auto& segment : segments_) {  // the reader waits on any one of them
    segment->ring.CancelSpaceWait();
  }
}

void PipeRing::Wake() noexcept {
  if (drop_) {
    Only().CancelWait();
    return;
  }
  for (std::size_t k = 0; k < outputs_; ++k) {
    cursors_[k].wake.set();
  }
}

bool PipeRing::HeldBack() {
  if (high_ == 0) {
    return false;
  }
  const std::uint64_t fill = Fill();
  if (holding_.load(std::memory_order_acquire)) {
    if (fill < high_ && !InputEnded()) {
      return true;
    }
    holding_.store(false, std::memory_order_release);
    return false;
  }
  // Ran low (or empty): fill up again first.
  if ((fill == 0 || fill < low_) && !InputEnded()) {
    holding_.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

PipeRing::Run PipeRing::Borrow(std::size_t output, std::uint32_t max, bool exact) {
  if (failed_.load(std::memory_order_acquire)) {
    Run run;
    run.failed = true;
    return run;
  }
  return drop_ ? BorrowDropping() : BorrowLossless(output, max, exact);
}

PipeRing::Run PipeRing::BorrowLossless(std::size_t output, std::uint32_t max, bool exact) {
  Cursor& cursor = cursors_[output];
  // Read before the stream's end: once the input has ended, everything is in the ring.
  const bool ended = InputEnded();
  const std::uint64_t committed = committed_.load(std::memory_order_acquire);
  cursor.seen = committed;
  if (HeldBack()) {
    return {};
  }
  const std::uint64_t sent = cursor.sent.load(std::memory_order_relaxed);
  const std::uint64_t available = committed - sent;
  std::uint32_t offset = 0;
  const Segment& segment = SegmentOf(sent, offset);
  auto length = std::min<std::uint64_t>({available, segment.capacity - offset, max});
  if (exact && length < max && !(ended && length == available)) {
    length = 0;  // a whole block, or the last bytes of the stream
  }
  if (cursor.retaining.load(std::memory_order_relaxed) &&
      sent + length > cursor.lent.load(std::memory_order_relaxed)) {
    cursor.lent.store(sent + length, std::memory_order_release);
  }
  Run run;
  run.data = segment.base + offset;
  run.length = static_cast<std::uint32_t>(length);
  return run;
}

PipeRing::Run PipeRing::BorrowDropping() {
  MutexLock lock(mutex_);
  Run run;
  if (HeldBack()) {
    return run;
  }
  CBufferManager& ring = Only();
  unsigned char* oldest = nullptr;
  if (ring.GetData(&oldest, 0) != 0) {
    run.failed = true;
    return run;
  }
  const auto offset = static_cast<std::uint32_t>(oldest - segments_.front()->base);
  const auto toEnd = static_cast<std::uint32_t>(capacity_ - offset);
  // Whole pieces only, so that emptying the ring never cuts one that is half sent. The last may
  // cross the end of the ring: the library copies its tail (at most a block) into the spare
  // area behind the ring.
  std::uint32_t length = 0;
  std::size_t take = 0;
  while (take < pieces_.Size() && length < toEnd) {
    const std::uint32_t next = pieces_[take];
    if (take > 0 && length + next > block_) {
      break;
    }
    length += next;
    ++take;
  }
  unsigned char* data = nullptr;
  if (length == 0 || ring.GetData(&data, static_cast<int>(length)) != static_cast<int>(length)) {
    return run;  // nothing listed, or the last piece is still being copied in
  }
  pieces_.Pop(take);
  loan_ = Loan{offset, std::min(length, toEnd), length, false};
  run.data = data;
  run.length = length;
  return run;
}

void PipeRing::ReleaseUpTo(std::uint64_t position) {
  std::uint64_t released = released_.load(std::memory_order_relaxed);
  while (released < position) {
    std::uint32_t offset = 0;
    Segment& segment = SegmentOf(released, offset);
    // Never across the end of a segment, so that the library copies nothing.
    const auto length = static_cast<int>(
        std::min<std::uint64_t>({position - released, segment.capacity - offset, INT_MAX}));
    unsigned char* data = nullptr;
    if (segment.ring.GetData(&data, length) != length) {
      failed_.store(true, std::memory_order_release);
      break;
    }
    segment.ring.ReleaseData();
    released += static_cast<std::uint64_t>(length);
    released_.store(released, std::memory_order_release);
  }
}

void PipeRing::Release(std::size_t output, std::uint32_t length) {
  if (drop_) {
    MutexLock lock(mutex_);
    Only().ReleaseData();
    if (!loan_.orphaned) {
      fill_.store(fill_.load(std::memory_order_relaxed) - loan_.length, std::memory_order_release);
    }
    loan_ = Loan{};
    return;
  }
  Cursor& cursor = cursors_[output];
  const std::uint64_t sent = cursor.sent.load(std::memory_order_relaxed) + length;
  cursor.sent.store(sent, std::memory_order_seq_cst);
  if (readerWaiting_.load(std::memory_order_seq_cst)) {
    readerWake_.set();
  }
  MutexLock lock(mutex_);
  ReleaseUpTo(Oldest());
}

std::uint64_t PipeRing::Oldest() const noexcept {
  std::uint64_t oldest = UINT64_MAX;
  for (std::size_t k = 0; k < outputs_; ++k) {
    const Cursor& cursor = cursors_[k];
    if (cursor.attached.load(std::memory_order_acquire)) {
      oldest = std::min(oldest, cursor.sent.load(std::memory_order_acquire));
      if (cursor.retaining.load(std::memory_order_acquire)) {
        oldest = std::min(oldest, cursor.acked.load(std::memory_order_acquire));
      }
    }
  }
  // Nobody left to wait for: everything committed can go.
  return oldest != UINT64_MAX ? oldest : committed_.load(std::memory_order_acquire);
}

void PipeRing::Detach(std::size_t output) {
  if (drop_) {
    return;
  }
  cursors_[output].attached.store(false, std::memory_order_seq_cst);
  if (readerWaiting_.load(std::memory_order_seq_cst)) {
    readerWake_.set();
  }
  MutexLock lock(mutex_);
  ReleaseUpTo(Oldest());
}

void PipeRing::Retain(std::size_t output) noexcept {
  if (!drop_) {
    cursors_[output].retaining.store(true, std::memory_order_release);
  }
}

void PipeRing::Acknowledge(std::size_t output, std::uint64_t position) {
  if (drop_) {
    return;
  }
  Cursor& cursor = cursors_[output];
  // Never past what was lent: a byte not yet lent may still be unwritten, and must be held.
  position = std::min(position, cursor.lent.load(std::memory_order_acquire));
  std::uint64_t acked = cursor.acked.load(std::memory_order_relaxed);
  do {
    if (position <= acked) {
      return;
    }
  } while (!cursor.acked.compare_exchange_weak(acked, position, std::memory_order_release,
                                               std::memory_order_relaxed));
  // The library's ReleaseData wakes a reader that waits for the room.
  MutexLock lock(mutex_);
  ReleaseUpTo(Oldest());
}

void PipeRing::WaitForData(std::size_t output) {
  if (drop_) {
    Only().WaitForData();
    return;
  }
  Cursor& cursor = cursors_[output];
  cursor.waiting.store(true, std::memory_order_seq_cst);
  if (committed_.load(std::memory_order_seq_cst) == cursor.seen && !InputEnded()) {
    cursor.wake.wait();
  }
  cursor.waiting.store(false, std::memory_order_relaxed);
}

bool PipeRing::Pieces::Push(std::uint32_t length, std::uint32_t mergeLimit) noexcept {
  if (count_ != 0) {
    std::uint32_t& last = slots_[(head_ + count_ - 1) % slots_.size()];
    if (last + length <= mergeLimit) {
      last += length;
      return true;
    }
  }
  if (count_ == slots_.size()) {
    return false;
  }
  slots_[(head_ + count_) % slots_.size()] = length;
  ++count_;
  return true;
}

void PipeRing::Pieces::Pop(std::size_t n) noexcept {
  head_ = (head_ + n) % slots_.size();
  count_ -= n;
}

}  // namespace pipetool
