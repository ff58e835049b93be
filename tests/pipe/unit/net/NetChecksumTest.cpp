// The stream checksum of the end record (net/Checksum.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "NetTestSupport.h"
#include "net/Checksum.h"

namespace {

using nettest::SeededBytes;
using pipetool::CombineShares;
using pipetool::StreamChecksum;

std::vector<StreamChecksum> Shares(const std::vector<std::vector<unsigned char>>& pieces) {
  std::vector<StreamChecksum> shares(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    shares[k].Update(pieces[k].data(), pieces[k].size());
  }
  return shares;
}

TEST(NetChecksumTest, PiecesAddUpToTheWholeAndSharesKeepTheirPlace) {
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

  const std::vector<unsigned char> a = SeededBytes(5000, 4);
  const std::vector<unsigned char> b = SeededBytes(5000, 5);
  const std::uint64_t ab = CombineShares(Shares({a, b}));
  EXPECT_EQ(ab, CombineShares(Shares({a, b})));
  EXPECT_NE(ab, CombineShares(Shares({b, a})));
  EXPECT_NE(ab, CombineShares(Shares({a, b, {}})));
  std::vector<unsigned char> changed = b;
  changed[4999] ^= 1;
  EXPECT_NE(ab, CombineShares(Shares({a, changed})));
}

}  // namespace
