#include "core/Lines.h"

#include <algorithm>

namespace pipetool {

// Byte-wide counters over 16 lanes, emptied before they can wrap: the compiler makes vector
// compares of it, which run at memory speed whatever the length of the lines (std::count, with
// its 64-bit counter, and a memchr loop on short lines, run at a tenth of that).
std::uint64_t CountSeparators(const unsigned char* data, std::size_t length,
                              unsigned char separator) noexcept {
  constexpr std::size_t kLanes = 16;
  constexpr std::size_t kRound = 255 * kLanes;
  std::uint64_t total = 0;
  while (length > 0) {
    const std::size_t round = std::min(length, kRound);
    unsigned char lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= round; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        lanes[j] = static_cast<unsigned char>(lanes[j] + (data[i + j] == separator ? 1 : 0));
      }
    }
    for (const unsigned char lane : lanes) {
      total += lane;
    }
    for (; i < round; ++i) {
      total += data[i] == separator ? 1 : 0;
    }
    data += round;
    length -= round;
  }
  return total;
}

LineLog::LineLog(unsigned char separator, std::uint64_t spacing)
    : separator_(separator), spacing_(std::max<std::uint64_t>(spacing, 1)), notes_(kNotes) {}

std::uint64_t LineLog::Add(const unsigned char* data, std::size_t length) {
  const std::uint64_t lines = CountSeparators(data, length, separator_);
  const MutexLock lock(mutex_);
  last_.end += length;
  last_.lines += lines;
  const Note* newest = count_ != 0 ? &notes_[(first_ + count_ - 1) % kNotes] : nullptr;
  if (newest == nullptr || last_.end - newest->end >= spacing_) {
    if (count_ == kNotes) {
      floor_ = notes_[first_];  // older than anything an output can still be at
      first_ = (first_ + 1) % kNotes;
      --count_;
    }
    notes_[(first_ + count_) % kNotes] = last_;
    ++count_;
  }
  return last_.lines;
}

std::uint64_t LineLog::Before(std::uint64_t position) const {
  const MutexLock lock(mutex_);
  if (position >= last_.end) {
    return last_.lines;
  }
  // The newest note at or before `position`; the notes grow with their index from first_.
  std::size_t low = 0;
  std::size_t high = count_;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (notes_[(first_ + middle) % kNotes].end <= position) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) {
    return floor_.end <= position ? floor_.lines : 0;
  }
  return notes_[(first_ + low - 1) % kNotes].lines;
}

std::uint64_t LineLog::Read() const {
  const MutexLock lock(mutex_);
  return last_.lines;
}

}  // namespace pipetool
