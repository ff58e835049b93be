// The progress line and the summary line of pelora-pipe.
#ifndef PELORA_TOOLS_PIPEREPORT_H_
#define PELORA_TOOLS_PIPEREPORT_H_

#include <cstdint>
#include <string>

namespace pipetool {

// "512 B", "12.3 KiB", "1.50 GiB": three significant digits from KiB up.
std::string FormatBytes(double bytes);

struct ProgressFigures {
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  double currentRate = 0;  // bytes per second over the last second or so
  double seconds = 0;      // since the start
  unsigned fillPercent = 0;
  bool drop = false;  // show the drops
};

// "1.20 GiB written, 812 MiB/s now, 640 MiB/s average, ring  42% full[, 3.00 MiB dropped]"
std::string ProgressLine(const ProgressFigures& figures);

struct SummaryFigures {
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  double seconds = 0;
  unsigned peakFillPercent = 0;
  const char* stoppedBy = nullptr;  // the name of the signal that stopped the run, if one did
};

// "2147483648 bytes (2.00 GiB) in 1.62 s, 1.23 GiB/s, peak fill 12%, 0 bytes dropped"
std::string SummaryLine(const SummaryFigures& figures);

}  // namespace pipetool

#endif  // PELORA_TOOLS_PIPEREPORT_H_
