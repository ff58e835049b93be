// The progress line, the -F and -n lines and the summary, as pure text, at the widths of
// common terminals and narrower; and the recent rate the display works out for the ETA.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "report/Progress.h"
#include "report/SharedLines.h"

namespace {

using pipetool::ProgressFigures;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Half of 6 GiB in 4000 s (an ETA of 1:06:40 on the average), lately at 3 GiB in 1000 s
// (0:16:40 on the recent rate).
ProgressFigures Known() {
  // The three rates differ so much that a mix-up shows in the text: 812e6 B/s prints as 774 MiB/s,
  // the average (3 GiB in 4000 s) as 786 KiB/s, and the recent rate gives 1000 s to go where the
  // average gives 4000 s.
  ProgressFigures f;
  f.written = 3 * kGiB;
  // The 64 MiB read beyond what is written must not show up in the bytes or the percentage, which
  // go by `written`.
  f.read = 3 * kGiB + 64 * kMiB;
  f.total = 6 * kGiB;
  f.currentRate = 812e6;
  f.recentRate = 3.0 * kGiB / 1000;
  f.seconds = 4000;
  f.fillPercent = 42;
  // A fixed clock, so that an arrival time is a plain sum: 1000 s to go gives 1700001000.
  f.now = 1700000000;
  return f;
}

ProgressFigures Unknown() {
  ProgressFigures f = Known();
  // A total of 0 stands for a size not known: no percentage and no ETA on the line, and a moving
  // mark in place of the filling bar.
  f.total = 0;
  return f;
}

ProgressFigures Dropping() {
  ProgressFigures f = Known();
  f.drop = true;
  f.dropped = 5 * kMiB;
  return f;
}

// After a stop: 100 MiB read and not yet written.
ProgressFigures Stopping() {
  // Built on an unknown total, so the percentage and ETA expected after a stop can come only from
  // `read` and `written`.
  ProgressFigures f = Unknown();
  f.read = 3 * kGiB + 100 * kMiB;
  f.stopping = true;
  return f;
}

// A network end waiting for its connections to come back.
ProgressFigures Linked(const char* note) {
  ProgressFigures f = Unknown();
  f.link = note;
  return f;
}

bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST(ProgressLine, DurationsAndSizes) {
  // Parts of a second are cut off, not rounded: 7.9 gives 7.
  EXPECT_EQ(pipetool::FormatDuration(7.9), "0:00:07");
  EXPECT_EQ(pipetool::FormatDuration(3723), "1:02:03");
  // Hours run on past a day: 100000 s is 27 h (97200 s), 46 min (2760 s) and 40 s.
  EXPECT_EQ(pipetool::FormatDuration(100000), "27:46:40");
  EXPECT_EQ(pipetool::FormatBytes(512), "512 B");
  EXPECT_EQ(pipetool::FormatBytes(12.3 * 1024), "12.3 KiB");
  EXPECT_EQ(pipetool::FormatBytes(1.5 * (1 << 30)), "1.50 GiB");
}

TEST(ProgressLine, SizesNextToAUnitsEdgeAreShownAsTheyRound) {
  struct Case {
    double units;  // of each unit in turn
    const char* number;
    std::size_t step;  // 1: the next unit
  };
  // Three digits are kept, and both their number after the point and the unit go by the rounded
  // value. 9.996 would be 10.00 with two decimals, so it shows as 10.0; 1023.6 rounds to 1024, so
  // it moves on to 1.00 of the next unit.
  const Case cases[] = {
      {9.994, "9.99", 0},    {9.996, "10.0", 0},  {9.9999, "10.0", 0}, {99.94, "99.9", 0},
      {99.96, "100", 0},     {99.9999, "100", 0}, {1023.4, "1023", 0}, {1023.6, "1.00", 1},
      {1023.999, "1.00", 1}, {1.004, "1.00", 0},  {10.04, "10.0", 0},  {100.4, "100", 0},
  };
  const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  for (std::size_t unit = 0; unit < 6; ++unit) {
    for (const Case& c : cases) {
      // The scale is an exact power of two (1024 to the power of `unit`), so no rounding error of
      // its own pushes a value over an edge.
      const double bytes = c.units * std::ldexp(1.0, 10 * static_cast<int>(unit));
      std::string expected;
      if (unit == 0 && c.step == 0) {  // whole bytes
        // Bytes carry no decimals, so the table's text does not apply: 9.994 is expected as 9 B
        // and 99.96 as 100 B.
        expected = std::to_string(std::llround(c.units)) + " B";
      } else if (unit + c.step == std::size(units)) {  // no unit past PiB
        // Reached for 1023.6 and 1023.999 PiB, which round up but have no next unit to go to. It
        // also keeps the index in the branch below inside `units`.
        expected = "1024 PiB";
      } else {
        expected = std::string(c.number) + " " + units[unit + c.step];
      }
      EXPECT_EQ(pipetool::FormatBytes(bytes), expected) << c.units << " " << units[unit];
    }
  }
  // One byte short of an edge: 1048575 B is 1023.999 KiB, which rounds to 1024 and so moves up a
  // unit, while 1023 B is a whole number and stays as it is.
  EXPECT_EQ(pipetool::FormatBytes(1048575), "1.00 MiB");
  EXPECT_EQ(pipetool::FormatBytes(1023), "1023 B");
  EXPECT_EQ(pipetool::FormatBytes(10 * kMiB - 1), "10.0 MiB");
  EXPECT_EQ(pipetool::FormatBytes(100 * kMiB - 1), "100 MiB");
  EXPECT_EQ(pipetool::FormatBytes(kGiB - 1), "1.00 GiB");
  // The same on the progress line and in the summary.
  ProgressFigures f = Unknown();
  f.written = kMiB - 1;
  f.currentRate = 10 * kMiB - 1;
  // `rfind` with position 0 can match only at the start, so a result of 0 means the line begins
  // with this text. The fields after it are left open.
  EXPECT_EQ(pipetool::ProgressLine(f, "", 79).rfind("1.00 MiB 1:06:40 [10.0 MiB/s]", 0), 0U);
  pipetool::SummaryFigures summary;
  summary.written = kMiB - 1;
  summary.seconds = 1;
  EXPECT_EQ(
      pipetool::SummaryLine(summary).rfind("1048575 bytes (1.00 MiB) in 1.00 s, 1.00 MiB/s", 0),
      0U);
}

// With a known total the average, the ring and the arrival go first, then the bar and the elapsed
// time, then the ETA, the rate and last the percentage. A change to that order, or to the width of
// a field, moves the widths at which these cases hold.
TEST(ProgressLine, FieldsGiveWayInOrderAsTheTerminalNarrows) {
  struct Case {
    const char* what;
    ProgressFigures figures;
    std::size_t width;
    std::vector<std::string> shown;
    // Parts that must be gone at this width. Some guard the wording instead: "dropped 5" would
    // mean that the amount came after the word.
    std::vector<std::string> left;
  };
  const std::string bytes = "3.00 GiB";
  const std::string rate = "[774 MiB/s]";
  // The elapsed time and the ETA on the average are both 1:06:40 here, so the check against the
  // wrong ETA has to include the word "ETA".
  const std::string elapsed = "1:06:40";
  const std::string eta = "ETA 0:16:40";  // from the recent rate, not the average
  const std::string dropped = bytes + " (5.00 MiB dropped)";
  const Case cases[] = {
      {"known",
       Known(),
       131,
       {bytes, elapsed, rate, "[==", "50%", eta, "avg ", "ring 42%", "at "},
       {"written", "ETA 1:06:40"}},
      {"known", Known(), 79, {bytes, elapsed, rate, "[==", "50%", eta}, {"avg ", "ring", "at "}},
      {"known", Known(), 39, {bytes, rate, "50%", eta}, {elapsed, "[=", "avg ", "ring"}},
      {"known", Known(), 33, {bytes, "50%", rate}, {"ETA", elapsed}},
      {"known", Known(), 29, {bytes, "50%", rate}, {"ETA", elapsed}},
      {"known", Known(), 22, {bytes, "50%"}, {rate, "ring", "avg "}},
      {"known", Known(), 11, {bytes}, {"50%"}},
      {"unknown", Unknown(), 131, {bytes, elapsed, rate, "avg ", "ring 42%"}, {"50%", "ETA", "=="}},
      {"unknown", Unknown(), 79, {bytes, elapsed, rate, "avg ", "ring 42%"}, {"ETA", "=="}},
      {"unknown", Unknown(), 39, {bytes, elapsed, rate}, {"avg "}},
      {"unknown", Unknown(), 19, {bytes}, {rate, elapsed}},
      // The drops right after the bytes written, and told apart from them.
      {"dropping",
       Dropping(),
       131,
       {dropped, rate, "50%", eta, "avg ", "ring 42%"},
       {"dropped 5", "MiB dropped 50%"}},
      {"dropping", Dropping(), 79, {dropped, rate, "50%", eta}, {"dropped 5"}},
      {"dropping", Dropping(), 39, {dropped + " 50%"}, {"dropped 5", rate}},
      {"dropping", Dropping(), 29, {bytes, "50%"}, {"dropped", "("}},
      // After a stop: what is left to flush, and its ETA at the recent rate (100 MiB at
      // 3 MiB/s), instead of the whole input's.
      {"stopping", Stopping(), 79, {bytes, "100 MiB to flush", "ETA 0:00:32", rate}, {"50%", "=="}},
      {"stopping", Stopping(), 39, {bytes, "100 MiB to flush", rate}, {"50%", elapsed}},
      // A network end's state goes last on the line, and before everything but the bytes.
      {"reconnecting", Linked("reconnecting"), 79, {bytes, elapsed, rate, "reconnecting"}, {}},
      {"reconnecting", Linked("reconnecting"), 22, {bytes, "reconnecting"}, {rate, elapsed}},
      {"resumed", Linked("resumed 2x"), 79, {bytes, rate, "ring 42% resumed 2x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.width));
    const std::string line = pipetool::ProgressLine(c.figures, "", c.width);
    // The width is a hard limit: a line one column longer would wrap on a terminal.
    EXPECT_LE(line.size(), c.width) << line;
    EXPECT_EQ(line.rfind(bytes, 0), 0U) << line;
    for (const std::string& part : c.shown) {
      EXPECT_TRUE(Has(line, part)) << part << " missing from: " << line;
    }
    for (const std::string& part : c.left) {
      EXPECT_FALSE(Has(line, part)) << part << " should have gone from: " << line;
    }
    // The name costs its own columns; nothing else changes place.
    const std::string named = pipetool::ProgressLine(c.figures, "src: ", c.width + 5);
    EXPECT_EQ(named, "src: " + line);
  }
}

TEST(ProgressLine, TheBarShowsThePercentageAndTakesTheRoomLeft) {
  for (const std::size_t width : {79U, 131U}) {
    SCOPED_TRACE(width);
    ProgressFigures f = Known();
    // 1.5 of 6 GiB, which makes 25%.
    f.written = f.total / 4;
    const std::string line = pipetool::ProgressLine(f, "", width);
    // The rate has a bracket too, but a digit follows it, so "[=" finds the bar. The search for
    // the closing bracket starts from there, past the one that ends the rate.
    const std::size_t open = line.find("[=");
    const std::size_t close = line.find(']', open);
    // Covers a missing bar as well: if "[=" was not found, `open` is npos and the search for the
    // bracket from there also gives npos.
    ASSERT_NE(close, std::string::npos) << line;
    const std::string inside = line.substr(open + 1, close - open - 1);
    EXPECT_GE(inside.size(), width == 79 ? 20U : 40U) << line;
    // The filled part is rounded down, as the integer division does: a bar of 30 cells at 25% has
    // 7 signs, not 8.
    EXPECT_EQ(static_cast<std::size_t>(std::count(inside.begin(), inside.end(), '=')),
              inside.size() / 4)
        << line;
    EXPECT_TRUE(Has(line, " 25% ")) << line;
    // Up to two columns may stay unused, but no more.
    EXPECT_GE(line.size(), width - 2) << "the bar should use the room: " << line;
  }
  ProgressFigures done = Known();
  done.written = done.total + 10;  // more than announced: full, not past it
  // The bytes left are held at zero too: 10 bytes past the total must not turn into a negative or
  // huge ETA.
  EXPECT_TRUE(Has(pipetool::ProgressLine(done, "", 79), "] 100% ETA 0:00:00"));
}

TEST(ProgressLine, ArrivalIsTheLocalClockTimeWithTheDateWhenFarOff) {
  struct Case {
    double recentRate;
    const char* pattern;
  };
  // With 3 GiB to go the first rate takes 1000 s and gives a time alone. The second takes 100000
  // s, more than a day, so the date is needed to tell which day is meant, and the seconds are left
  // out.
  for (const Case& c :
       {Case{3.0 * kGiB / 1000, "at %H:%M:%S"}, Case{3.0 * kGiB / 100000, "at %Y-%m-%d %H:%M"}}) {
    ProgressFigures f = Known();
    f.recentRate = c.recentRate;
    const std::time_t when =
        f.now + static_cast<std::time_t>(std::llround(3.0 * kGiB / c.recentRate));
    // The expected text is made with the local time zone of the machine, so the test holds
    // wherever it runs.
    std::tm local{};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    char expected[64];
    // `strftime` returns 0 if the text does not fit, and the buffer must not be read then.
    ASSERT_GT(std::strftime(expected, sizeof expected, c.pattern, &local), 0U);
    EXPECT_TRUE(Has(pipetool::FormatLine("%I", f, "", 80), expected)) << expected;
  }
}

TEST(ProgressFormat, FieldsAsPvNamesThem) {
  const ProgressFigures f = Known();
  struct Case {
    const char* format;
    std::string expected;
  };
  // The name is set to the right in nine columns before its colon. `%e` takes the recent rate and
  // `%E` the average, `%D` prints a zero where the usual line leaves the drops out, and `%%` gives
  // one percent sign.
  const Case cases[] = {
      {"%b %t %r", "3.00 GiB 1:06:40 [774 MiB/s]"},
      {"%N|%a|%T", "      src:|avg 786 KiB/s|ring 42%"},
      {"%e / %E", "ETA 0:16:40 / avg ETA 1:06:40"},
      {"%D, %L, 100%%", "dropped 0 B, 3.00 GiB to go, 100%"},
      {"no fields", "no fields"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipetool::FormatLine(c.format, f, "src", 80), c.expected) << c.format;
    EXPECT_EQ(pipetool::FormatError(c.format), "") << c.format;
  }
  // Without a name the padding and the colon go as well, so the line starts with the bytes.
  EXPECT_EQ(pipetool::FormatLine("%N%b", f, "", 80), "3.00 GiB");  // no -N, no name
}

TEST(ProgressFormat, TheBarFillsTheWidthWhateverElseIsThere) {
  for (const std::size_t width : {131U, 79U, 39U, 30U}) {
    for (const char* format : {"%p", "%b %p %e", ">%p<"}) {
      SCOPED_TRACE(std::to_string(width) + " " + format);
      const std::string line = pipetool::FormatLine(format, Known(), "", width);
      // Exactly the width, not just at most: the bar gets the columns that the other fields and
      // the literal text leave over.
      EXPECT_EQ(line.size(), width) << line;
      EXPECT_TRUE(Has(line, "] 50%")) << line;
      const std::string moving = pipetool::FormatLine(format, Unknown(), "", width);
      EXPECT_EQ(moving.size(), width) << moving;
      // Without a total there is nothing to fill, so a mark moves along the bar and no percentage
      // follows it.
      EXPECT_TRUE(Has(moving, "<=>")) << moving;
      EXPECT_FALSE(Has(moving, "50%")) << moving;
    }
  }
  // Too narrow for a bar: the rest is kept and cut at the width.
  EXPECT_EQ(pipetool::FormatLine("%b %t %p", Known(), "", 12), "3.00 GiB 1:0");
}

TEST(ProgressFormat, BadStringsAreNamed) {
  struct Case {
    const char* format;
    const char* says;
  };
  const Case cases[] = {
      {"%b %x", "%x is not a field"},
      {"%p %p", "%p (the bar) can be given once"},
      {"rate %", "ends in a lone %"},
      {"%b\n", "line break"},
  };
  for (const Case& c : cases) {
    // Only a part of the message is compared, so its wording around that can change. A good format
    // gives an empty message, which would fail here.
    EXPECT_TRUE(Has(pipetool::FormatError(c.format), c.says))
        << c.format << ": " << pipetool::FormatError(c.format);
  }
}

TEST(ProgressNumeric, PlainNumbersOnly) {
  struct Case {
    ProgressFigures figures;
    const char* format;
    std::string expected;
  };
  // An empty format gives the percentage, or the bytes written if there is no total. Values are
  // cut to whole numbers: after a stop 3072 of 3172 MiB is 96.8%, shown as 96, and 100 MiB at
  // 3.072 MiB/s is 32.55 s, shown as 32.
  const Case cases[] = {
      {Known(), "", "50"},
      {Unknown(), "", std::to_string(3 * kGiB)},
      {Known(), "%t %b %p", "4000.00 3221225472 50"},
      {Known(), "%r %a %e %E", "812000000 805306 1000 4000"},
      {Known(), "%T %D %L %I", "42 0 3221225472 1700001000"},
      {Stopping(), "%L %e %p", std::to_string(100 * kMiB) + " 32 96"},
      {Unknown(), "%p %e", "0 0"},  // no total: nothing to tell, still a number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipetool::NumericLine(c.figures, c.format), c.expected) << c.format;
  }
}

TEST(ProgressSummary, FitsTheWidthKeepingWhatCounts) {
  pipetool::SummaryFigures f;
  // 1.5 MiB in 0.75 s, so the rate is an even 2.00 MiB/s.
  f.written = 1572864;
  f.seconds = 0.75;
  f.peakFillPercent = 12;
  const std::string prefix = "pelora-pipe: ";
  const std::string all =
      "pelora-pipe: 1572864 bytes (1.50 MiB) in 0.75 s, 2.00 MiB/s, peak fill 12%, 0 bytes "
      "dropped";
  EXPECT_EQ(pipetool::SummaryLine(f, prefix), all);
  struct Case {
    std::size_t width;
    const char* expected;
  };
  // As the width shrinks the zero drops go first, then the peak fill, then the rate together with
  // the size in brackets. The byte count and the time stay, even where they do not fit.
  const Case cases[] = {
      {131,
       "pelora-pipe: 1572864 bytes (1.50 MiB) in 0.75 s, 2.00 MiB/s, peak fill 12%, 0 bytes "
       "dropped"},
      {79, "pelora-pipe: 1572864 bytes (1.50 MiB) in 0.75 s, 2.00 MiB/s, peak fill 12%"},
      {59, "pelora-pipe: 1572864 bytes (1.50 MiB) in 0.75 s, 2.00 MiB/s"},
      {39, "pelora-pipe: 1572864 bytes in 0.75 s"},
      {20, "pelora-pipe: 1572864 bytes in 0.75 s"},  // wraps rather than lose the count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipetool::SummaryLine(f, prefix, c.width), c.expected) << c.width;
  }
  f.dropped = 4096;
  f.stoppedBy = "SIGINT";
  // Drops that did happen and the signal that ended the run are kept at any width: at 39 columns
  // this line is far too long, yet only the size, the rate and the peak fill are gone.
  EXPECT_EQ(pipetool::SummaryLine(f, prefix, 39),
            "pelora-pipe: 1572864 bytes in 0.75 s, 4096 bytes dropped, stopped by SIGINT");
}

TEST(ProgressLines, CountsAreShownInPowersOfAThousand) {
  struct Case {
    double lines;
    const char* shown;
  };
  // Below a thousand the count is a whole number. The step to the next prefix goes by the rounded
  // value here too: 999499 stays 999k, but 999999 would be 1000k and becomes 1.00M.
  const Case cases[] = {
      {0, "0 lines"},         {1, "1 line"},          {2, "2 lines"},
      {999, "999 lines"},     {999.6, "1.00k lines"}, {1000, "1.00k lines"},
      {12345, "12.3k lines"}, {999499, "999k lines"}, {999999, "1.00M lines"},
      {1.5e9, "1.50G lines"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipetool::FormatLines(c.lines), c.shown) << c.lines;
  }
}

// 3 million lines of 6 million, lately 3000 lines a second.
ProgressFigures Lines() {
  ProgressFigures f = Known();
  f.lines = true;
  f.written = 3000000;
  // 100 lines are read and not yet written, the amount to flush once the run is stopping.
  f.read = 3000100;
  f.total = 6000000;
  f.currentRate = 2500;
  f.recentRate = 3000;
  return f;
}

TEST(ProgressLines, EveryCountOfTheLineIsOfLines) {
  const ProgressFigures f = Lines();
  const std::string line = pipetool::ProgressLine(f, "", 131);
  EXPECT_EQ(line.rfind("3.00M lines 1:06:40 [2.50k lines/s] avg 750 lines/s ring 42% [=", 0), 0U)
      << line;
  EXPECT_TRUE(Has(line, "] 50% ETA 0:16:40")) << line;  // 3 million to go at 3000 a second
  // No other field has a capital B, so a single one means that some count was still printed as
  // bytes.
  EXPECT_FALSE(Has(line, "B")) << line;
  struct Case {
    const char* format;
    std::string expected;
  };
  const Case cases[] = {
      {"%b|%r|%a", "3.00M lines|[2.50k lines/s]|avg 750 lines/s"},
      {"%L, %e, %E", "3.00M lines to go, ETA 0:16:40, avg ETA 1:06:40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pipetool::FormatLine(c.format, f, "", 80), c.expected) << c.format;
  }
  EXPECT_EQ(pipetool::NumericLine(f, "%b %r %a %L"), "3000000 2500 750 3000000");
  EXPECT_EQ(pipetool::NumericLine(f), "50");
  ProgressFigures stopping = f;
  stopping.stopping = true;
  // The total is still known here, but a stopping run will not reach it, so the line tells the 100
  // lines between `read` and `written` instead.
  EXPECT_TRUE(Has(pipetool::ProgressLine(stopping, "", 79), " 100 lines to flush "));
}

TEST(ProgressLines, TheSummaryCountsLinesAndGivesTheBytes) {
  pipetool::SummaryFigures f;
  f.lineMode = true;
  f.lines = 3000;
  f.written = 1572864;
  f.seconds = 0.75;
  f.peakFillPercent = 12;
  // The rate is of lines, 3000 in 0.75 s, while the drops are still counted in bytes.
  EXPECT_EQ(pipetool::SummaryLine(f, "pelora-pipe: "),
            "pelora-pipe: 3000 lines (1572864 bytes) in 0.75 s, 4.00k lines/s, peak fill 12%, 0 "
            "bytes dropped");
  EXPECT_EQ(pipetool::SummaryLine(f, "pelora-pipe: ", 39), "pelora-pipe: 3000 lines in 0.75 s");
  f.lines = 1;
  EXPECT_EQ(pipetool::SummaryLine(f, "", 20), "1 line in 0.75 s");
}

TEST(ProgressFormat, PvsDisplaySwitchesMakeAFormatInTheOrderOfTheLine) {
  struct Case {
    const char* fields;
    bool named;
    const char* format;
  };
  // The letters may come in any order; the fields come out in one fixed order, with the name in
  // front if there is one.
  const Case cases[] = {
      {"b", false, "%b"},
      {"tb", false, "%b %t"},
      {"Ieparb", false, "%b %r %a %p %e %I"},
      {"Tt", true, "%N %t %T"},
      {"btraTpeI", false, "%b %t %r %a %T %p %e %I"},
  };
  for (const Case& c : cases) {
    const std::string format = pipetool::SwitchedFormat(c.fields, c.named);
    EXPECT_EQ(format, c.format) << c.fields;
    // A format made from switches has to pass the same check as one typed by hand.
    EXPECT_EQ(pipetool::FormatError(format), "") << format;
  }
  // As -F draws it: the bar takes the width left.
  const std::string line = pipetool::FormatLine("%t %p %e", Known(), "", 60);
  EXPECT_EQ(line.size(), 60U) << line;
  EXPECT_EQ(line.rfind("1:06:40 [===", 0), 0U) << line;
}

TEST(ProgressDisplay, TheEtaFollowsTheLastSecondsNotTheLastTick) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  pipetool::ProgressStyle style;
  style.numeric = true;
  style.format = "%r %e";
  pipetool::ProgressDisplay display(style, false, out);
  // The times are made up by adding seconds to one starting point, so 21 seconds of samples need
  // no waiting.
  const auto start = pipetool::ProgressDisplay::Clock::now();
  ProgressFigures f;
  f.total = 100 * kMiB;
  // 1 MiB/s for twenty seconds, then 10 MiB/s for one.
  for (int s = 0; s <= 20; ++s) {
    // Each call also leaves a sample in the display, from which the recent rate is worked out, so
    // the calls must go forward in time. Their results are not needed until the last one.
    f.written = static_cast<std::uint64_t>(s) * kMiB;
    (void)display.CurrentRate(start + std::chrono::seconds(s), f.written);
  }
  f.written += 10 * kMiB;
  f.currentRate = display.CurrentRate(start + std::chrono::seconds(21), f.written);
  f.seconds = 21;
  // `recentRate` is still unset in these figures, so the ETA can come only from the display's own
  // samples: from second 11 (11 MiB) to second 21 (30 MiB) that is 19 MiB in 10 s.
  display.Draw(f);
  std::rewind(out);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  std::fclose(out);
  // The last second's 10 MiB/s is the rate; the ETA takes the last ten seconds' 1.9 MiB/s
  // (70 MiB left: 36 s), not the 10 MiB/s (7 s) nor the whole run's 1.43 MiB/s (49 s).
  EXPECT_EQ(std::string(line), std::to_string(10 * kMiB) + " 36\n");
}

TEST(ProgressDisplay, AMessageGetsALineOfItsOwnAndTheSummaryTheNext) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    pipetool::ProgressDisplay display({}, false, out);
    // The first line takes 37 columns with the ring, so the average no longer fits in 40. The
    // message is longer than 40 and still must come out whole.
    display.SetWidth(40);
    ProgressFigures f = Unknown();
    display.Draw(f);
    display.Message("pelora-pipe: cannot write b: No space left on device");
    f.written = 4 * kGiB;
    display.Draw(f);
    pipetool::SummaryFigures summary;
    summary.written = 4 * kGiB;
    summary.seconds = 2;
    display.Finish(summary, f);
  }
  std::rewind(out);
  std::string text;
  // `c` is an int so that EOF can be told from a byte of value 255.
  for (int c; (c = std::fgetc(out)) != EOF;) {
    text += static_cast<char>(c);
  }
  std::fclose(out);
  // Not a terminal: the whole summary, however narrow the width.
  EXPECT_EQ(
      text,
      "3.00 GiB 1:06:40 [774 MiB/s] ring 42%\npelora-pipe: cannot write b: No space left on "
      "device\n4.00 GiB 1:06:40 [774 MiB/s] ring 42%\rpelora-pipe: 4294967296 bytes (4.00 GiB) "
      "in 2.00 s, 2.00 GiB/s, peak fill 0%, 0 bytes dropped\n");
}

TEST(SharedLines, EachInstanceDrawsOnItsOwnLineAndComesBack) {
  EXPECT_EQ(pipetool::DrawAtLine("a", 0, 3), "\r\033[3Aa\033[K\r\033[3B");
  EXPECT_EQ(pipetool::DrawAtLine("b", 2, 3), "\r\033[1Ab\033[K\r\033[1B");
}

TEST(SharedLines, TheFileKeepsTheBlockAndRefusesWhatIsNotOne) {
  pipetool::SharedLines::Block block;
  block.height = 5;  // two instances, a message of two lines, a third instance
  block.lines = {{4242, 0}, {4243, 1}, {77, 4}};
  const std::string text = pipetool::SharedLines::Text(block);
  EXPECT_EQ(text, "5\n4242 0\n4243 1\n77 4\n");
  const pipetool::SharedLines::Block back = pipetool::SharedLines::Parse(text);
  EXPECT_EQ(back.height, 5U);
  EXPECT_EQ(back.lines, block.lines);
  // Empty, foreign or damaged: an empty block, so that the next instance starts afresh.
  for (const char* bad : {"", "hello", "2\n10 2\n", "3\n10\n"}) {
    const pipetool::SharedLines::Block none = pipetool::SharedLines::Parse(bad);
    EXPECT_TRUE(none.lines.empty()) << bad;
  }
}

}  // namespace
