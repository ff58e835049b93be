// -c: several pelora-pipes on one terminal, each keeping a line of its own.
//
// They agree through a small file per terminal and user in $TMPDIR (or /tmp), locked (flock)
// around every change to the screen. It holds the height of the block of lines the instances
// own and, for each instance, its process id and its line in the block; between draws the
// cursor rests at the start of the line below the block. One that joins adds a line with a line
// feed; to draw, an instance goes up to its own line, rewrites it and comes back down, all under
// the lock, so that each finds the cursor where the others left it. A message printed through
// Print() goes below the block and becomes part of it, so that it moves no one's line. The
// lines of instances that have ended stay as they were left; when every listed instance has
// ended, the next one starts a new block where the cursor is. No terminal query is needed, so
// a pipeline whose input is the terminal loses no bytes to the answers.
#ifndef PELORA_PIPE_REPORT_SHAREDLINES_H_
#define PELORA_PIPE_REPORT_SHAREDLINES_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pipetool {

class SharedLines {
 public:
  SharedLines() = default;
  ~SharedLines();
  SharedLines(const SharedLines&) = delete;
  SharedLines& operator=(const SharedLines&) = delete;

  // Takes a line on the terminal `fd` is. False if that cannot be shared: draw without -c then.
  bool Join(int fd);
  // Replaces what this instance's line shows with `line` (no line feed in it).
  void Draw(const std::string& line);
  // Writes `text` (whole lines) below the block, which grows by its lines.
  void Print(const std::string& text);

  // The shared file's contents.
  struct Block {
    std::size_t height = 0;
    std::vector<std::pair<long, std::size_t>> lines;  // process id, line from the top
  };
  static Block Parse(const std::string& text);
  static std::string Text(const Block& block);

 private:
  Block Read();  // under the lock
  void Write(const Block& block);

  int terminal_ = -1;
  int lock_ = -1;
  std::size_t line_ = 0;  // this instance's line in the block
};

// The text that moves from the line below a block of `height` lines up to line `line` (from 0),
// replaces it with `text` and comes back.
std::string DrawAtLine(const std::string& text, std::size_t line, std::size_t height);

}  // namespace pipetool

#endif  // PELORA_PIPE_REPORT_SHAREDLINES_H_
