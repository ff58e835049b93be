// What pelora-pipe shows on standard error: the progress line, redrawn in place and fitted to
// the terminal, the numeric lines of -n, and the summary at the end. The formatting functions
// are pure; ProgressDisplay owns the screen.
#ifndef PELORA_PIPE_REPORT_PROGRESS_H_
#define PELORA_PIPE_REPORT_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace pipetool {

class SharedLines;

// "512 B", "12.3 KiB", "1.50 GiB": three significant digits from KiB up, counted after the
// rounding, and a value that rounds up to 1024 of a unit in the next one ("1.00 MiB").
std::string FormatBytes(double bytes);

// "1 line", "812 lines", "12.3k lines", "1.50M lines": as FormatBytes, in powers of 1000.
std::string FormatLines(double lines);

// "0:00:07", "1:02:03", "27:46:40": hours, minutes, seconds, rounded down.
std::string FormatDuration(double seconds);

// The counts are of bytes, or of lines when `lines` is set; the drops are always bytes.
struct ProgressFigures {
  std::uint64_t written = 0;  // by the slowest output
  std::uint64_t dropped = 0;
  std::uint64_t read = 0;   // from the input
  std::uint64_t total = 0;  // expected bytes; 0 if not known
  bool lines = false;       // line mode: written, read, total and the rates count lines
  double currentRate = 0;   // bytes per second over the last second or so
  double recentRate = 0;    // over the last ten seconds or so, for the ETA; 0: the average
  double seconds = 0;       // since the start
  unsigned fillPercent = 0;
  bool drop = false;      // show the drops
  bool stopping = false;  // a stop signal came: only what was read is still to go
  std::string link;       // a network end's state ("reconnecting", "resumed 2x"); empty: none
  std::time_t now = 0;    // the wall clock, for the time of arrival
};

// The default progress line, `name` ("src: ", or "") first, at most `width` characters. As the
// width shrinks, fields go in this order: the ring's fill, the average rate, the time of arrival,
// the bar, the elapsed time, the ETA, the rate, the drops, the percentage, the link's state
// (last on the line); the bytes stay. The drops follow the bytes: "4.38 MiB (24.6 MiB dropped)".
// After a stop signal, the percentage, bar and ETA are about what is left to flush.
std::string ProgressLine(const ProgressFigures& figures, const std::string& name,
                         std::size_t width);

// -F: `format` with its fields filled in (see FormatError); %p takes what the width leaves.
// `name` is -N's value.
std::string FormatLine(const std::string& format, const ProgressFigures& figures,
                       const std::string& name, std::size_t width);

// Empty if `format` is a valid -F string, else what is wrong with it.
std::string FormatError(const std::string& format);

// The -F string that pv's display switches (-b, -t, -r, -a, -T, -p, -e, -I) ask for: the fields
// of `fields` (letters of -F, each once) in the order of the default line, %N first when
// `named`. "tb" gives "%b %t".
std::string SwitchedFormat(const std::string& fields, bool named);

// -n: one line of plain numbers. Without a format: the percentage when the total is known, else
// the bytes written; with one, its fields as numbers (%t in seconds, rates in bytes a second).
std::string NumericLine(const ProgressFigures& figures, const std::string& format = "");

struct SummaryFigures {
  std::uint64_t written = 0;  // bytes
  std::uint64_t lines = 0;    // in those bytes, in line mode
  bool lineMode = false;      // the count and the rate are of lines, the bytes follow them
  std::uint64_t dropped = 0;
  double seconds = 0;
  unsigned peakFillPercent = 0;
  const char* stoppedBy = nullptr;  // the name of the signal that stopped the run, if one did
};

// "2147483648 bytes (2.00 GiB) in 1.62 s, 1.23 GiB/s, peak fill 12%, 0 bytes dropped" after
// `prefix`; in line mode "5000 lines (2147483648 bytes) in 1.62 s, 3.09k lines/s, ...". With a
// width, the parts that matter least are left out until it fits (the bytes, the time, the drops and
// the stop signal stay); 0: all of them.
std::string SummaryLine(const SummaryFigures& figures, const std::string& prefix = "",
                        std::size_t width = 0);

// How the progress is shown, from the command line.
struct ProgressStyle {
  std::string name;      // -N
  std::string format;    // -F; empty for the default line
  bool numeric = false;  // -n
  bool cursor = false;   // -c: a line of its own among the other instances on the terminal
};

// The line on standard error. The main thread draws; Message() may come from any thread.
class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // `terminal`: `out` is one (lines are rubbed out with an escape, not with spaces).
  ProgressDisplay(ProgressStyle style, bool terminal, std::FILE* out);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Columns of the terminal; 0 when unknown (80 is assumed).
  void SetWidth(std::size_t columns) noexcept { width_ = columns != 0 ? columns : 80; }
  // Bytes per second over the last second or so, from the counts seen by earlier calls.
  double CurrentRate(Clock::time_point now, std::uint64_t written);
  // Fills in the recent rate and the wall clock, if not set, and draws.
  void Draw(ProgressFigures figures);
  // The end of the run: the summary in place of the progress line, or under -n the last
  // numeric line (`last` as the final Draw would have had it).
  void Finish(const SummaryFigures& summary, const ProgressFigures& last);
  // Ends the progress line so that a message starts on a line of its own.
  void Break();
  // Prints `message` (a whole line, without its line feed) on a line of its own; under -c below
  // the lines of the instances, which then stay where they are.
  void Message(const std::string& message);

 private:
  std::string Line(ProgressFigures figures);
  void Show(const std::string& line);  // with screen_ held

  const ProgressStyle style_;
  const bool terminal_;
  std::FILE* const out_;
  std::size_t width_ = 80;
  std::mutex screen_;      // over what goes to `out_` and shown_
  std::size_t shown_ = 0;  // length of the line on screen, 0 if none
  std::deque<std::pair<Clock::time_point, std::uint64_t>> history_;
  std::unique_ptr<SharedLines> lines_;  // -c on a terminal
};

}  // namespace pipetool

#endif  // PELORA_PIPE_REPORT_PROGRESS_H_
