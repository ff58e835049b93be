// The sending side of a framed stream (net/Sender.h), against the receiver.
#include <gtest/gtest.h>

#include <cstddef>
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

TEST(NetSenderTest, FramedStreamArrivesWholeAndVerifiedOverOneOrSeveralConnections) {
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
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
  MemoryTransport silent({});
  FrameSender sender({&silent}, "peer");
  const unsigned char byte = 1;
  EXPECT_EQ(sender.Write(&byte, 1), 1);
  EXPECT_FALSE(sender.Finish());
  EXPECT_NE(sender.Error().find("did not confirm"), std::string::npos) << sender.Error();
}

}  // namespace
