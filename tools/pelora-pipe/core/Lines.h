// Lines: line mode's counts (-l, -0). The reader counts the separators of each piece it has read,
// once, and notes where the stream stands; the main thread asks how many lines lie before the
// position an output has reached, so that the writers never look at the bytes they send.
#ifndef PELORA_PIPE_CORE_LINES_H_
#define PELORA_PIPE_CORE_LINES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ThreadAnnotations.h"

namespace pipetool {

// How many bytes `separator` there are in `data`.
std::uint64_t CountSeparators(const unsigned char* data, std::size_t length,
                              unsigned char separator) noexcept;

class LineLog {
 public:
  // `spacing`: the stream bytes between two notes kept, at least (a fraction of the ring, so
  // that the notes cover everything the ring can hold back). A note is a few bytes; a few
  // thousand are kept at most.
  LineLog(unsigned char separator, std::uint64_t spacing);

  // The reader, for each piece in stream order: counts its lines and notes the position after
  // it. Returns the lines read so far.
  std::uint64_t Add(const unsigned char* data, std::size_t length);

  // Any thread: the lines in the stream before `position`, counted up to the end of the last
  // piece that lies wholly before it; exact for the position the reader has reached. A position
  // further back than the notes kept (more than the ring holds) gives a count that is too low.
  std::uint64_t Before(std::uint64_t position) const;

  // Any thread: the lines read so far.
  std::uint64_t Read() const;

 private:
  struct Note {
    std::uint64_t end = 0;    // stream position after a piece
    std::uint64_t lines = 0;  // separators before `end`
  };
  static constexpr std::size_t kNotes = 4096;

  const unsigned char separator_;
  const std::uint64_t spacing_;
  mutable Mutex mutex_;
  // A circle of notes, oldest at first_; the newest is always the reader's last piece.
  std::vector<Note> notes_ PIPE_GUARDED_BY(mutex_);
  std::size_t first_ PIPE_GUARDED_BY(mutex_) = 0;
  std::size_t count_ PIPE_GUARDED_BY(mutex_) = 0;
  Note last_ PIPE_GUARDED_BY(mutex_);
  Note floor_ PIPE_GUARDED_BY(mutex_);  // the newest note given up for a new one
};

}  // namespace pipetool

#endif  // PELORA_PIPE_CORE_LINES_H_
