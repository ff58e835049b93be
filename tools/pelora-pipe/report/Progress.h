// What pelora-pipe shows on standard error: the progress line, redrawn in place and fitted to
// the terminal, the numeric lines of -n, and the summary at the end. The formatting functions
// are pure; ProgressDisplay owns the screen.
#ifndef PELORA_PIPE_REPORT_PROGRESS_H_
#define PELORA_PIPE_REPORT_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

namespace pipetool {

// "512 B", "12.3 KiB", "1.50 GiB": three significant digits from KiB up.
std::string FormatBytes(double bytes);

// "0:00:07", "1:02:03", "27:46:40": hours, minutes, seconds, rounded down.
std::string FormatDuration(double seconds);

struct ProgressFigures {
  std::uint64_t written = 0;  // by the slowest output
  std::uint64_t dropped = 0;
  std::uint64_t total = 0;  // expected bytes; 0 if not known
  double currentRate = 0;   // bytes per second over the last second or so
  double seconds = 0;       // since the start
  unsigned fillPercent = 0;
  bool drop = false;  // show the drops
};

// The progress line after `prefix` ("pelora-pipe: "), at most `width` characters with it. The
// fields go in by importance until the width is used up: what was written, the percentage (when
// the total is known), the drops, the current rate, the ETA, the ring's fill, the elapsed time,
// the average rate; a bar takes what room is left when the total is known.
std::string ProgressLine(const ProgressFigures& figures, const std::string& prefix,
                         std::size_t width);

// -n: the percentage when the total is known, else the bytes written.
std::string NumericLine(const ProgressFigures& figures);

struct SummaryFigures {
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  double seconds = 0;
  unsigned peakFillPercent = 0;
  const char* stoppedBy = nullptr;  // the name of the signal that stopped the run, if one did
};

// "2147483648 bytes (2.00 GiB) in 1.62 s, 1.23 GiB/s, peak fill 12%, 0 bytes dropped"
std::string SummaryLine(const SummaryFigures& figures);

// The line on standard error. Main thread only.
class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // `terminal`: standard error is one (lines are rubbed out with an escape, not with spaces).
  ProgressDisplay(std::string prefix, bool numeric, bool terminal, std::FILE* out)
      : prefix_(std::move(prefix)), numeric_(numeric), terminal_(terminal), out_(out) {}

  // Columns of the terminal; 0 when unknown (80 is assumed).
  void SetWidth(std::size_t columns) noexcept { width_ = columns != 0 ? columns : 80; }
  // Bytes per second over the last second or so, from the counts seen by earlier calls.
  double CurrentRate(Clock::time_point now, std::uint64_t written);
  void Draw(const ProgressFigures& figures);
  // Replaces the progress line, if one is shown, with a final line.
  void Finish(const std::string& line);
  // Ends the progress line so that a message starts on a line of its own.
  void Break();

 private:
  void Show(const std::string& line);

  const std::string prefix_;
  const bool numeric_;
  const bool terminal_;
  std::FILE* const out_;
  std::size_t width_ = 80;
  std::size_t shown_ = 0;  // length of the line on screen, 0 if none
  std::deque<std::pair<Clock::time_point, std::uint64_t>> history_;
};

}  // namespace pipetool

#endif  // PELORA_PIPE_REPORT_PROGRESS_H_
