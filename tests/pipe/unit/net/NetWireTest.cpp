// The record layout on the wire (net/wire/Wire.h).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/wire/Wire.h"

namespace {

// Checks the byte layout of record headers and the rules for end records by encoding, decoding
// and, for headers, damaging single bytes. Headers are compared with bytes written out by hand, so
// an encoder and decoder that agree on a wrong layout still fail.
TEST(NetWireTest, RecordHeadersRejectUnknownTypesAndPadding) {
  unsigned char bytes[pipetool::kRecordHeader];
  pipetool::EncodeRecordHeader({pipetool::RecordType::kData, 0xA1B2C3D4}, bytes);
  // The type letter, three zero bytes, then the length with its highest byte first.
  const unsigned char expected[] = {'D', 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
  pipetool::RecordHeader header;
  ASSERT_TRUE(pipetool::DecodeRecordHeader(bytes, header));
  EXPECT_EQ(header.type, pipetool::RecordType::kData);
  EXPECT_EQ(header.length, 0xA1B2C3D4U);
  bytes[2] = 1;
  EXPECT_FALSE(pipetool::DecodeRecordHeader(bytes, header));
  // Put back to zero so that the unknown type alone is to blame for the next refusal.
  bytes[2] = 0;
  bytes[0] = 'X';
  EXPECT_FALSE(pipetool::DecodeRecordHeader(bytes, header));
}

// Each end record field only where its `how` gives it a meaning: damage to it shows.
TEST(NetWireTest, EndRecordsCarryASignalOrAMessageOnlyWhereTheirEndingHasOne) {
  using pipetool::EndHow;
  struct Case {
    // A plain number, so that the table can also hold 4 and 255, which must be refused.
    unsigned how;
    int signal;
    const char* message;
    bool valid;
  } const cases[] = {
      {0, 0, "", true},           {1, 15, "", true},
      {2, 0, "read error", true}, {3, 0, "another", true},
      {3, 0, "", true},           {0, 0, "x", false},
      {1, 15, "x", false},        {1, 0, "", false},
      {3, 15, "another", false},  {2, 9, "read error", false},
      {4, 0, "", false},          {255, 0, "", false},
  };
  for (const Case& c : cases) {
    pipetool::EndRecord end;
    end.bytes = 123456789;
    end.checksum = 0xA1B2C3D4E5F60718;
    end.how = static_cast<EndHow>(c.how);
    end.signal = c.signal;
    end.message = c.message;
    // The encoder writes invalid combinations too; refusing them is left to DecodeEnd. For
    // example, how 1 passes with signal 15 but not with signal 0.
    const std::vector<unsigned char> payload = pipetool::EncodeEnd(end);
    pipetool::EndRecord back;
    EXPECT_EQ(pipetool::DecodeEnd(payload.data(), payload.size(), back), c.valid)
        << c.how << " " << c.signal << " " << c.message;
    if (c.valid) {
      EXPECT_EQ(back.bytes, end.bytes);
      EXPECT_EQ(back.checksum, end.checksum);
      EXPECT_EQ(back.how, end.how);
      EXPECT_EQ(back.signal, end.signal);
      EXPECT_EQ(back.message, end.message);
    }
  }
  EXPECT_EQ(static_cast<unsigned>(EndHow::kAborted), 3U);  // on the wire
}

}  // namespace
