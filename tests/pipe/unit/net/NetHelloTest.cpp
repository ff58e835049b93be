// The hello handshake and its refusals (net/Hello.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "net/Hello.h"

namespace {

using nettest::MemoryTransport;

TEST(NetHelloTest, HelloCarriesTheStreamAndIsAnsweredOrRefused) {
  pipetool::Hello hello;
  hello.streams = 3;
  hello.index = 2;
  hello.streamId = 0x0123456789ABCDEFULL;
  MemoryTransport out({});
  std::string error;
  ASSERT_TRUE(pipetool::SendHello(out, hello, "peer", error)) << error;
  std::vector<unsigned char> wire = out.Outgoing();
  ASSERT_TRUE(pipetool::LooksLikeHello(wire.data(), wire.size()));

  MemoryTransport in(wire);
  pipetool::Hello taken;
  ASSERT_TRUE(pipetool::TakeHello(in, taken, "peer", error)) << error;
  EXPECT_EQ(taken.streams, 3U);
  EXPECT_EQ(taken.index, 2U);
  EXPECT_EQ(taken.streamId, hello.streamId);
  MemoryTransport answered(in.Outgoing());
  EXPECT_TRUE(pipetool::AwaitAcceptance(answered, "peer", error)) << error;

  std::vector<unsigned char> other = wire;
  other[pipetool::kRecordHeader + 4] = 9;  // another version
  MemoryTransport refusing(other);
  EXPECT_FALSE(pipetool::TakeHello(refusing, taken, "peer", error));
  EXPECT_NE(error.find("version 9"), std::string::npos) << error;
  MemoryTransport refused(refusing.Outgoing());
  EXPECT_FALSE(pipetool::AwaitAcceptance(refused, "peer", error));
  EXPECT_NE(error.find("another version"), std::string::npos) << error;

  for (const auto reason : {pipetool::RefuseReason::kNeedsKey, pipetool::RefuseReason::kRaw}) {
    MemoryTransport answer({});
    pipetool::SendRefusal(answer, reason);
    MemoryTransport back(answer.Outgoing());
    EXPECT_FALSE(pipetool::AwaitAcceptance(back, "peer", error));
    EXPECT_NE(error.find(reason == pipetool::RefuseReason::kRaw ? "--raw" : "--key"),
              std::string::npos)
        << error;
  }
}

}  // namespace
