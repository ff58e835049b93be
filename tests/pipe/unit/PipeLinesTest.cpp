// Line mode's counts: the separators of a piece, counted at every length and alignment, and the
// log that tells the lines before the position an output has reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/Lines.h"

namespace {

using pipetool::CountSeparators;
using pipetool::LineLog;

std::uint64_t Naive(const unsigned char* data, std::size_t length, unsigned char separator) {
  return static_cast<std::uint64_t>(std::count(data, data + length, separator));
}

TEST(PipeLines, SeparatorsAreCountedAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<unsigned char> bytes(20000);
  for (unsigned char& byte : bytes) {  // a separator in eight, the others anything else
    byte = rng() % 8 == 0 ? '\n' : rng() % 2 == 0 ? '\0' : static_cast<unsigned char>(rng());
  }
  // Around the sizes of the counter's rounds (16 lanes, 255 at a time) and across them.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 4079, 4080, 4081, 8160, 8161, 19993};
  for (const std::size_t length : lengths) {
    for (const std::size_t offset : {0U, 1U, 7U}) {
      for (const unsigned char separator : {std::uint8_t{'\n'}, std::uint8_t{'\0'}}) {
        SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(offset));
        EXPECT_EQ(CountSeparators(bytes.data() + offset, length, separator),
                  Naive(bytes.data() + offset, length, separator));
      }
    }
  }
  // All separators: a byte-wide counter must not wrap at 256.
  const std::vector<unsigned char> all(10000, '\n');
  EXPECT_EQ(CountSeparators(all.data(), all.size(), '\n'), 10000U);
}

TEST(PipeLines, TheLogCountsTheLinesOfWholePiecesBeforeAPosition) {
  LineLog log('\n', 1);
  const std::string pieces[] = {"a\nb", "c\n\n", "no line", "d\ne\nf\n", "tail"};
  std::uint64_t position = 0;
  std::vector<std::uint64_t> ends;
  for (const std::string& piece : pieces) {
    log.Add(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    position += piece.size();
    ends.push_back(position);
  }
  EXPECT_EQ(log.Read(), 6U);  // the final line without a line feed is not one
  struct Case {
    std::uint64_t position;
    std::uint64_t lines;
  };
  const Case cases[] = {
      {0, 0},       {2, 0},  // inside the first piece: not counted yet
      {ends[0], 1},          // "a\nb"
      {ends[1], 3}, {ends[2], 3}, {ends[3] - 1, 3},
      {ends[3], 6}, {ends[4], 6}, {ends[4] + 100, 6},  // past what was read: all of it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log.Before(c.position), c.lines) << c.position;
  }
}

TEST(PipeLines, TheLogKeepsNotesApartAndStaysExactAtTheNewest) {
  // Notes every 1000 bytes at least, from pieces of 100 bytes with one line each.
  LineLog log('\0', 1000);
  const std::string piece = std::string(99, 'x') + '\0';
  const std::uint64_t pieces = 100000;  // ten million bytes: far more notes than are kept
  for (std::uint64_t k = 0; k < pieces; ++k) {
    log.Add(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }
  const std::uint64_t end = pieces * piece.size();
  EXPECT_EQ(log.Read(), pieces);
  EXPECT_EQ(log.Before(end), pieces);
  // Within the notes kept: at most a note's spacing (10 lines) short, never more than there are.
  for (const std::uint64_t back : {1U, 999U, 1000U, 123456U, 4000000U}) {
    const std::uint64_t lines = log.Before(end - back);
    const std::uint64_t truth = (end - back) / piece.size();
    EXPECT_LE(lines, truth) << back;
    EXPECT_GE(lines + 11, truth) << back;
  }
  // Older than every note kept: a count below the truth, not above.
  EXPECT_LE(log.Before(1000), 10U);
}

}  // namespace
