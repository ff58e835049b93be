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
      {"4096", 0, true, 4096},
      {"128k", 0, true, 131072},
      {"64M", 0, true, 64ULL << 20},
      {"1.5G", 0, true, 3ULL << 29},
      {"0.5k", 0, true, 512},
      {"2T", 0, true, 2ULL << 40},
      {"1.5", 0, true, 1},  // rounded down to whole bytes
      {"18446744073709551615", 0, true, UINT64_MAX},
      {"10%", 1000, true, 100},
      {"2.5%", 1000, true, 25},
      {"100%", 1000, true, 1000},
      {"10%", 0, false, 0},  // no memory to take a share of
      {"101%", 1000, false, 0},
      {"18446744073709551616", 0, false, 0},
      {"16777216T", 0, false, 0},
      {"", 0, false, 0},
      {"abc", 0, false, 0},
      {"-1", 0, false, 0},
      {"1.", 0, false, 0},
      {".5", 0, false, 0},
      {"1.2.3", 0, false, 0},
      {"1.5Q", 0, false, 0},
      {"5kk", 0, false, 0},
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

TEST(PipeSizes, LimitIsNamedInTheUnitTheUserTyped) {
  EXPECT_EQ(pipetool::SizeInUnitsOf(4291821568, "5G"), "3.99G");
  EXPECT_EQ(pipetool::SizeInUnitsOf(1536, "2k"), "1.5k");
  EXPECT_EQ(pipetool::SizeInUnitsOf(4291821568, "9999999999"), "4291821568");
  std::uint64_t back = 0;
  ASSERT_TRUE(pipetool::ParseSize("3.99G", back));
  EXPECT_LE(back, 4291821568U);  // the size named is one that fits
}

}  // namespace
