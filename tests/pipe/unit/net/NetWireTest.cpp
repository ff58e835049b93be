// The record layout on the wire (net/Wire.h).
#include <gtest/gtest.h>

#include <cstring>

#include "net/Wire.h"

namespace {

// Checks the eight header bytes of a record: type, three zero bytes, then the length with its
// highest byte first, and that decoding refuses a nonzero padding byte or an unknown type.
TEST(NetWireTest, RecordHeadersRejectUnknownTypesAndPadding) {
  unsigned char bytes[pipetool::kRecordHeader];
  pipetool::EncodeRecordHeader({pipetool::RecordType::kData, 0xA1B2C3D4}, bytes);
  const unsigned char expected[] = {'D', 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
  pipetool::RecordHeader header;
  ASSERT_TRUE(pipetool::DecodeRecordHeader(bytes, header));
  EXPECT_EQ(header.type, pipetool::RecordType::kData);
  EXPECT_EQ(header.length, 0xA1B2C3D4U);
  bytes[2] = 1;
  EXPECT_FALSE(pipetool::DecodeRecordHeader(bytes, header));
  // Restores the padding so that the type alone causes the next rejection.
  bytes[2] = 0;
  bytes[0] = 'Z';
  EXPECT_FALSE(pipetool::DecodeRecordHeader(bytes, header));
}

}  // namespace
