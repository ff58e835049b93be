/*
 * Formats the figures of a run as text for people to read. Both lines work out the average rate
 * themselves from bytes and seconds and use FormatBytes for scaled amounts; nothing is printed or
 * kept here.
 */
#include "PipeReport.h"

#include <cstdio>
#include <string>

namespace pipetool {

std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so larger values stay in PiB. 1536 is divided once and comes out as
  // "1.50 KiB".
  while (bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    (void)std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    (void)std::snprintf(text, sizeof text,
                        bytes < 10    ? "%.2f %s"
                        : bytes < 100 ? "%.1f %s"
                                      : "%.0f %s",
                        bytes, kUnits[unit]);
  }
  return text;
}

std::string ProgressLine(const ProgressFigures& f) {
  // With no time elapsed the average is shown as 0 instead of dividing by zero.
  const double average = f.seconds > 0 ? static_cast<double>(f.written) / f.seconds : 0;
  // The percentage is padded to three places so that the line keeps its width as the ring fills.
  char fill[24];
  (void)std::snprintf(fill, sizeof fill, "ring %3u%% full", f.fillPercent);
  std::string line = FormatBytes(static_cast<double>(f.written)) + " written, " +
                     FormatBytes(f.currentRate) + "/s now, " + FormatBytes(average) +
                     "/s average, " + fill;
  if (f.drop) {
    line += ", " + FormatBytes(static_cast<double>(f.dropped)) + " dropped";
  }
  return line;
}

std::string SummaryLine(const SummaryFigures& f) {
  const double average = f.seconds > 0 ? static_cast<double>(f.written) / f.seconds : 0;
  char seconds[32];
  (void)std::snprintf(seconds, sizeof seconds, "%.2f s", f.seconds);
  // Gives the exact byte count beside the rounded one, and names the drops even when there are
  // none.
  std::string line = std::to_string(f.written) + " bytes (" +
                     FormatBytes(static_cast<double>(f.written)) + ") in " + seconds + ", " +
                     FormatBytes(average) + "/s, peak fill " + std::to_string(f.peakFillPercent) +
                     "%, " + std::to_string(f.dropped) + " bytes dropped";
  if (f.stoppedBy != nullptr) {
    line += ", stopped by ";
    line += f.stoppedBy;
  }
  return line;
}

}  // namespace pipetool
