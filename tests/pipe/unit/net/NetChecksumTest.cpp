// The stream checksum of the end record (net/wire/Checksum.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "NetTestSupport.h"
#include "net/wire/Checksum.h"

namespace {

using nettest::SeededBytes;
using pipetool::StreamChecksum;

TEST(NetChecksumTest, PiecesAddUpToTheWholeAndMatchXxhsum) {
  // What `xxhsum -H3` prints for an empty file and for "abc": the checksum a user can compare.
  StreamChecksum empty;
  EXPECT_EQ(empty.Value(), 0x2D06800538D394C2ULL);
  StreamChecksum abc;
  abc.Update("a", 1);
  abc.Update("bc", 2);
  EXPECT_EQ(abc.Value(), 0x78AF5F94892F3950ULL);

  const std::vector<unsigned char> data = SeededBytes(100000, 3);
  StreamChecksum whole;
  whole.Update(data.data(), data.size());
  StreamChecksum pieces;
  for (std::size_t at = 0; at < data.size(); at += 777) {
    pieces.Update(data.data() + at, std::min<std::size_t>(777, data.size() - at));
  }
  EXPECT_EQ(pieces.Value(), whole.Value());
  StreamChecksum moved = std::move(pieces);
  EXPECT_EQ(moved.Value(), whole.Value());
}

}  // namespace
