// Byte counts as the command line reads them and as messages name them.
#include <gtest/gtest.h>

#include <cstdint>

#include "cli/Sizes.h"

namespace {

TEST(PipeSizes, ParseAsMbufferUsersTypeThem) {
  struct Case {
    const char* text;
    std::uint64_t percentOf;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"4096", 0, true, 4096},       {"128k", 0, true, 131072},
      {"64M", 0, true, 64ULL << 20}, {"1.5G", 0, true, 3ULL << 29},
      {"0.5k", 0, true, 512},        {"2T", 0, true, 2ULL << 40},
      {"0.3k", 0, true, 307},  // a fraction of a unit is rounded down to whole bytes
      {"1.0", 0, true, 1},           {"18446744073709551615", 0, true, UINT64_MAX},
      {"10%", 1000, true, 100},      {"2.5%", 1000, true, 25},
      {"100%", 1000, true, 1000},    {"10%", 0, false, 0},  // no memory to take a share of
      {"101%", 1000, false, 0},      {"18446744073709551616", 0, false, 0},
      {"16777216T", 0, false, 0},    {"", 0, false, 0},
      {"abc", 0, false, 0},          {"-1", 0, false, 0},
      {"1.", 0, false, 0},           {".5", 0, false, 0},
      {"1.2.3", 0, false, 0},        {"1.5Q", 0, false, 0},
      {"5kk", 0, false, 0},          {"1.5", 0, false, 0},  // a fraction of a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t value = 0;
    EXPECT_EQ(pipetool::ParseSize(c.text, value, c.percentOf), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(PipeSizes, AFractionOfAByteOrMoreThanAllIsToldApartFromNoSize) {
  std::uint64_t value = 0;
  EXPECT_EQ(pipetool::ReadSize("1.5", value), pipetool::SizeParse::kFraction);
  EXPECT_EQ(pipetool::ReadSize("0.1", value), pipetool::SizeParse::kFraction);
  EXPECT_EQ(pipetool::ReadSize("1.5x", value), pipetool::SizeParse::kBad);
  EXPECT_EQ(pipetool::ReadSize("100.5%", value, 1 << 30), pipetool::SizeParse::kOverAll);
  EXPECT_EQ(pipetool::ReadSize("200%", value, 1 << 30), pipetool::SizeParse::kOverAll);
  EXPECT_EQ(pipetool::ReadSize("200%", value), pipetool::SizeParse::kBad);  // no percentages
  EXPECT_EQ(pipetool::ReadSize("1.5k", value), pipetool::SizeParse::kOk);
  EXPECT_EQ(value, 1536U);
}

TEST(PipeSizes, LimitIsNamedInTheUnitTheUserTyped) {
  EXPECT_EQ(pipetool::SizeInUnitsOf(4291821568, "5G"), "3.99G");
  EXPECT_EQ(pipetool::SizeInUnitsOf(1536, "2k"), "1.5k");
  EXPECT_EQ(pipetool::SizeInUnitsOf(4291821568, "9999999999"), "4291821568");
  // Below one of the user's unit: the largest unit it fills, never "0T".
  EXPECT_EQ(pipetool::SizeInUnitsOf(std::uint64_t{23} << 30, "1T"), "23G");
  EXPECT_EQ(pipetool::SizeInUnitsOf(1536, "1t"), "1.5k");
  EXPECT_EQ(pipetool::SizeInUnitsOf(100, "1G"), "100");
  // A percentage of the memory it was typed as.
  EXPECT_EQ(pipetool::SizeInUnitsOf(4291821568, "100%", std::uint64_t{16} << 30), "24.98%");
  std::uint64_t back = 0;
  ASSERT_TRUE(pipetool::ParseSize("3.99G", back));
  EXPECT_LE(back, 4291821568U);  // the size named is one that fits
}

}  // namespace
