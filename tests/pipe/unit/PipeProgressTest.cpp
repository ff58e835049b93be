// The progress line and the summary, formatted without a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "report/Progress.h"

namespace {

// Formats fixed figures into progress lines and checks them by searching the text, so the layout
// may change as long as the promised parts remain. Three sets of figures, one plain, one with a
// known total and one dropping, go through a range of widths; a wide line is then taken apart for
// its bar and times. The numeric line and the duration and size formats are checked directly.
TEST(PipeProgressLine, FitsEveryWidthAndShowsWhatMattersFirst) {
  pipetool::ProgressFigures plain;
  plain.written = 3ULL << 30;
  plain.currentRate = 812e6;
  plain.seconds = 4000;
  plain.fillPercent = 42;
  pipetool::ProgressFigures known = plain;
  // Half of the total is written, which gives the 50% and the half-filled bar expected below.
  known.total = 6ULL << 30;
  pipetool::ProgressFigures dropping = plain;
  dropping.drop = true;
  dropping.dropped = 5 << 20;
  const std::string prefix = "pelora-pipe: ";
  for (const std::size_t width : {10U, 30U, 39U, 50U, 79U, 119U, 200U}) {
    SCOPED_TRACE(width);
    for (const auto* figures : {&plain, &known, &dropping}) {
      const std::string line = pipetool::ProgressLine(*figures, prefix, width);
      EXPECT_LE(line.size(), width) << line;
      // A search from the end limited to position 0 is a test for "starts with". The prefix has 13
      // characters, so at width 10 only its first 10 are expected.
      EXPECT_EQ(line.rfind(width >= prefix.size() ? prefix : prefix.substr(0, width), 0), 0U);
      // Narrower lines are held only to their length and prefix.
      if (width >= 39) {
        EXPECT_NE(line.find("3.00 GiB written"), std::string::npos) << line;
      }
      if (figures == &known && width >= 39) {
        EXPECT_NE(line.find("50%"), std::string::npos) << line;
      }
      if (figures == &dropping && width >= 50) {
        EXPECT_NE(line.find("5.00 MiB dropped"), std::string::npos) << line;
      }
    }
  }
  const std::string wide = pipetool::ProgressLine(known, prefix, 119);
  const std::size_t open = wide.find('[');
  const std::size_t close = wide.find(']');
  ASSERT_NE(close, std::string::npos) << wide;
  const std::string bar = wide.substr(open + 1, close - open - 1);
  EXPECT_GE(bar.size(), 10U);
  // The division rounds down, so a bar of odd length, say 25, must have 12 marks.
  EXPECT_EQ(std::count(bar.begin(), bar.end(), '='), static_cast<long>(bar.size() / 2)) << wide;
  // The estimate follows the average rate: 3 GiB took 4000 seconds and 3 GiB remain, so 4000 more.
  // The current rate of 812e6 would give about 4 seconds.
  EXPECT_NE(wide.find("ETA 1:06:40"), std::string::npos) << wide;
  EXPECT_NE(wide.find("1:06:40, "), std::string::npos) << wide;  // elapsed
  EXPECT_EQ(pipetool::ProgressLine(plain, prefix, 79).find('['), std::string::npos);
  // A percentage if the total is known, otherwise the plain count of bytes written.
  EXPECT_EQ(pipetool::NumericLine(known), "50");
  EXPECT_EQ(pipetool::NumericLine(plain), std::to_string(3ULL << 30));
}

TEST(PipeProgressLine, DurationsAndSizes) {
  // Fractions of a second are cut off, not rounded.
  EXPECT_EQ(pipetool::FormatDuration(7.9), "0:00:07");
  EXPECT_EQ(pipetool::FormatDuration(3723), "1:02:03");
  // Hours run on past 24 instead of turning into days.
  EXPECT_EQ(pipetool::FormatDuration(100000), "27:46:40");
  EXPECT_EQ(pipetool::FormatBytes(512), "512 B");
  EXPECT_EQ(pipetool::FormatBytes(12.3 * 1024), "12.3 KiB");
  EXPECT_EQ(pipetool::FormatBytes(1.5 * (1 << 30)), "1.50 GiB");
}

}  // namespace
