// -c: several pelora-pipes on one terminal, each keeping a line of its own.
//
// They agree through a small file per terminal and user in $TMPDIR (or /tmp), locked (flock)
// around every change to the screen: it lists the instances in the order they joined, one
// process id a line, and between draws the cursor rests at the start of the line below the
// last of them. One that joins adds a line with a line feed; to draw, an instance goes up to
// its own line, rewrites it and comes back down, all under the lock, so that each finds the
// cursor where the others left it. The lines of instances that have ended stay as they were
// left; when every listed instance has ended, the next one starts a new block where the cursor
// is. No terminal query is needed, so a pipeline whose input is the terminal loses no bytes to
// the answers.
#ifndef PELORA_PIPE_REPORT_SHAREDLINES_H_
#define PELORA_PIPE_REPORT_SHAREDLINES_H_

#include <cstddef>
#include <string>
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

 private:
  std::vector<long> ReadList();  // under the lock
  void WriteList(const std::vector<long>& pids);

  int terminal_ = -1;
  int lock_ = -1;
  std::size_t slot_ = 0;  // this instance's place in the list
};

// The text that moves from the line below a block of `count` lines up to line `slot` (from 0),
// replaces it with `line` and comes back.
std::string DrawAtSlot(const std::string& line, std::size_t slot, std::size_t count);

}  // namespace pipetool

#endif  // PELORA_PIPE_REPORT_SHAREDLINES_H_
