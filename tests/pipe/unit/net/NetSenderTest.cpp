// The sending side of a framed stream (net/Sender.h), against the receiver.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "net/Sender.h"

namespace {

using nettest::FrameSender;
using nettest::MemoryTransport;
using nettest::Receive;
using nettest::Received;
using nettest::SeededBytes;
using nettest::WireOf;

// Checks what a frame sender puts on the wire and when it reports success, using in-memory
// transports instead of sockets. The round trip sends seeded bytes through WireOf and Receive and
// compares the result. The other tests feed the sender canned answers: Write succeeds without one,
// and Finish decides from the record that comes back. WireOf supplies the delivered answer itself,
// so the round trip passes only if the sender finds it on the first connection.
TEST(NetSenderTest, FramedStreamArrivesWholeAndVerifiedOverOneOrSeveralConnections) {
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    // Size 0 makes no Write call at all, only Finish. WireOf writes at most 70000 bytes at a time,
    // so 3 MiB takes at least 45 writes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
      const std::vector<unsigned char> data = SeededBytes(size, 11);
      const Received got = Receive(WireOf(data, links));
      EXPECT_TRUE(got.whole) << links << " " << size << ": " << got.error;
      EXPECT_TRUE(got.data == data) << links << " " << size;
      EXPECT_TRUE(got.confirmed) << links << " " << size;
    }
  }
}

TEST(NetSenderTest, SenderFailsWithoutTheReceiversConfirmation) {
  // With nothing incoming, the first Read returns 0, as if the receiver had closed the connection.
  MemoryTransport silent({});
  FrameSender sender({&silent}, "peer");
  const unsigned char byte = 1;
  EXPECT_EQ(sender.Write(&byte, 1), 1);
  EXPECT_FALSE(sender.Finish());
  EXPECT_NE(sender.Error().find("did not confirm"), std::string::npos) << sender.Error();
}

std::vector<unsigned char> Record(pipetool::RecordType type, const std::string& payload = {}) {
  std::vector<unsigned char> bytes(pipetool::kRecordHeader);
  // The header's length field must equal the payload size, or the sender would lose its place in
  // the records that follow.
  pipetool::EncodeRecordHeader({type, static_cast<std::uint32_t>(payload.size())}, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

TEST(NetSenderTest, SenderSucceedsOnlyWhenTheReceiverSaysItsOutputsTookTheStream) {
  using pipetool::RecordType;
  const std::vector<unsigned char> keepalive = Record(RecordType::kKeepalive);
  struct Case {
    std::vector<std::vector<unsigned char>> answer;
    bool ok;
    const char* error;
  } const cases[] = {
      {{Record(RecordType::kDelivered)}, true, ""},
      {{keepalive, keepalive, Record(RecordType::kDelivered)}, true, ""},
      {{keepalive, Record(RecordType::kUndelivered, "write error on standard output: Broken pipe")},
       false,
       "receiver: write error on standard output: Broken pipe"},
      {{Record(RecordType::kUndelivered, "/backup/x: No space left on device")},
       false,
       "receiver: /backup/x: No space left on device"},
      {{keepalive}, false, "did not confirm"},
      {{Record(RecordType::kAccepted)}, false, "did not confirm"},
  };
  for (const Case& c : cases) {
    // The records are joined into one byte run, because the transport delivers pieces of random
    // length that ignore record borders.
    std::vector<unsigned char> incoming;
    for (const auto& record : c.answer) {
      incoming.insert(incoming.end(), record.begin(), record.end());
    }
    MemoryTransport link(incoming);
    FrameSender sender({&link}, "peer");
    const unsigned char byte = 1;
    EXPECT_EQ(sender.Write(&byte, 1), 1);
    EXPECT_EQ(sender.Finish(), c.ok) << c.error;
    EXPECT_NE(sender.Error().find(c.error), std::string::npos) << sender.Error();
  }
}

}  // namespace
