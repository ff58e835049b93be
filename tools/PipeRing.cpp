#include "PipeRing.h"

#include <algorithm>

namespace pipetool {
namespace {

// Pieces listed at most in drop mode (a megabyte of lengths). Tiny blocks in a large ring would
// otherwise cost more for the list than for the ring; past this a piece is dropped.
constexpr std::size_t kMaxPieces = std::size_t{1} << 18;

}  // namespace

PipeRing::PipeRing(std::uint32_t capacity, std::uint32_t blockSize, bool drop)
    // The library keeps one block of the request back: ask for one more to get `capacity`.
    : ring_(blockSize, static_cast<unsigned long>(capacity) + blockSize),
      capacity_(capacity),
      block_(blockSize),
      drop_(drop),
      room_(false, false),
      // Any two neighbouring entries hold more than a block (else they would have merged), and
      // the reserved pieces can take the total one block past the capacity.
      pieces_(drop ? std::min(2 * (static_cast<std::size_t>(capacity) / blockSize) + 8, kMaxPieces)
                   : 0) {
  unsigned char* first = nullptr;
  // A zero-length loan on the empty ring points at its first byte and lends nothing.
  if (!ring_.GetError() && ring_.GetData(&first, 0) == 0) {
    base_ = first;
  }
}

void PipeRing::AddFill(std::uint64_t delta) noexcept {
  fill_.store(fill_.load(std::memory_order_relaxed) + delta, std::memory_order_release);
}

void PipeRing::SetFill(std::uint64_t value) noexcept {
  fill_.store(value, std::memory_order_release);
}

PipeRing::PutResult PipeRing::Put(const unsigned char* data, std::uint32_t length) {
  return drop_ ? PutDropping(data, length) : PutLossless(data, length);
}

bool PipeRing::Store(const unsigned char* data, std::uint32_t length) {
  unsigned int percent = 0;
  if (ring_.PutData(data, length, &percent) != static_cast<int>(length)) {
    return false;
  }
  putOffset_ = static_cast<std::uint32_t>((std::uint64_t{putOffset_} + length) % capacity_);
  if (percent > peakFill_.load(std::memory_order_relaxed)) {
    peakFill_.store(percent, std::memory_order_relaxed);
  }
  return true;
}

PipeRing::PutResult PipeRing::PutLossless(const unsigned char* data, std::uint32_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (capacity_ - Fill() < length) {
    if (stopped_.load(std::memory_order_acquire)) {
      readerWaiting_.store(false, std::memory_order_release);
      return PutResult::kStopped;
    }
    readerWaiting_.store(true, std::memory_order_release);
    lock.unlock();
    ring_.CancelWait();  // a writer held back by -P must start now: the ring is as full as it gets
    room_.wait();
    lock.lock();
  }
  readerWaiting_.store(false, std::memory_order_release);
  // Counted before the copy, so that the fill never reads low while the writer releases.
  AddFill(length);
  lock.unlock();
  return Store(data, length) ? PutResult::kStored : PutResult::kFailed;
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
      std::lock_guard<std::mutex> lock(mutex_);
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
      AddFill(length);
    }
    if (Store(data, length)) {
      return PutResult::kStored;
    }
    if (retried) {  // the ring is empty now; a piece of at most a block must fit
      return PutResult::kFailed;
    }
    // Refused with -3: the ring was emptied, a run on loan included. That run is still being
    // sent, so it is not lost; everything else that was buffered is.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t sending = loan_.length != 0 && !loan_.orphaned ? loan_.length : 0;
    dropped_.fetch_add(Fill() - length - sending, std::memory_order_relaxed);
    SetFill(0);
    pieces_.Clear();
    if (loan_.length != 0) {
      loan_.orphaned = true;
    }
    putOffset_ = 0;
  }
}

void PipeRing::EndInput() noexcept {
  inputEnded_.store(true, std::memory_order_release);
  ring_.CancelWait();
}

void PipeRing::Stop() noexcept {
  stopped_.store(true, std::memory_order_release);
  room_.set();
}

PipeRing::Run PipeRing::Borrow() {
  std::lock_guard<std::mutex> lock(mutex_);
  Run run;
  unsigned char* oldest = nullptr;
  if (ring_.GetData(&oldest, 0) != 0) {
    run.failed = true;
    return run;
  }
  const auto offset = static_cast<std::uint32_t>(oldest - base_);
  const std::uint32_t toEnd = capacity_ - offset;
  unsigned char* data = nullptr;
  std::uint32_t length = 0;
  if (drop_) {
    // Whole pieces only, so that emptying the ring never cuts one that is half sent. The last
    // may cross the end of the ring: the library copies its tail (at most a block) into the
    // spare area behind the ring.
    std::size_t take = 0;
    while (take < pieces_.Size() && length < toEnd) {
      const std::uint32_t next = pieces_[take];
      if (take > 0 && length + next > block_) {
        break;
      }
      length += next;
      ++take;
    }
    if (length == 0 || ring_.GetData(&data, static_cast<int>(length)) != static_cast<int>(length)) {
      return run;  // nothing listed, or the last piece is still being copied in
    }
    pieces_.Pop(take);
  } else {
    // Up to the end of the ring at most, so the loan is never copied.
    length = std::min(block_, toEnd);
    if (ring_.GetData(&data, static_cast<int>(length)) != static_cast<int>(length)) {
      int available = 0;
      const int rest = ring_.FlushBuffer(&data, &available);
      if (rest < 0) {
        run.failed = true;
        return run;
      }
      if (available <= 0) {
        return run;
      }
      length = static_cast<std::uint32_t>(available);
    }
  }
  loan_ = Loan{offset, std::min(length, toEnd), length, false};
  run.data = data;
  run.length = length;
  return run;
}

void PipeRing::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.ReleaseData();
    if (!loan_.orphaned) {
      SetFill(Fill() - loan_.length);
    }
    loan_ = Loan{};
  }
  room_.set();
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
