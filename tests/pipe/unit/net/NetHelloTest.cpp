// The hello handshake and its refusals (net/Hello.h).
#include <gtest/gtest.h>

#include <string>
#include <utility>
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
  hello.generation = 0;
  hello.confirmEvery = 1U << 20;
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
  EXPECT_EQ(taken.confirmEvery, 1U << 20);
  // Not answered yet: the listener first sees whether the stream fits what it waits for.
  EXPECT_TRUE(in.Outgoing().empty());
  pipetool::Acceptance fresh;
  fresh.resumeMs = 2500;
  ASSERT_TRUE(pipetool::SendAcceptance(in, fresh));
  MemoryTransport answered(in.Outgoing());
  pipetool::Acceptance acceptance;
  EXPECT_TRUE(pipetool::AwaitAcceptance(answered, "peer", acceptance, error)) << error;
  EXPECT_EQ(acceptance.position, 0U);
  EXPECT_EQ(acceptance.resumeMs, 2500U);
  EXPECT_FALSE(acceptance.ended);

  // A rejoin is left for its stream to answer, with where it stands.
  hello.generation = 7;
  MemoryTransport rejoinOut({});
  ASSERT_TRUE(pipetool::SendHello(rejoinOut, hello, "peer", error)) << error;
  MemoryTransport rejoin(rejoinOut.Outgoing());
  ASSERT_TRUE(pipetool::TakeHello(rejoin, taken, "peer", error)) << error;
  EXPECT_EQ(taken.generation, 7U);
  EXPECT_TRUE(rejoin.Outgoing().empty());
  pipetool::Acceptance where;
  where.position = 0x123456789AULL;
  where.resumeMs = 4000;
  where.ended = true;
  ASSERT_TRUE(pipetool::SendAcceptance(rejoin, where));
  MemoryTransport told(rejoin.Outgoing());
  ASSERT_TRUE(pipetool::AwaitAcceptance(told, "peer", acceptance, error)) << error;
  EXPECT_EQ(acceptance.position, where.position);
  EXPECT_EQ(acceptance.resumeMs, 4000U);
  EXPECT_TRUE(acceptance.ended);

  // A version-3 sender's shorter hello is refused by its version, not waited for.
  std::vector<unsigned char> old(wire.begin(), wire.begin() + pipetool::kRecordHeader + 16);
  old[pipetool::kRecordHeader + 4] = 3;
  old[7] = 16;  // its length
  MemoryTransport older(old);
  EXPECT_FALSE(pipetool::TakeHello(older, taken, "peer", error));
  EXPECT_NE(error.find("version 3 of the stream, this side version 5"), std::string::npos) << error;

  std::vector<unsigned char> other = wire;
  other[pipetool::kRecordHeader + 4] = 9;  // another version
  MemoryTransport refusing(other);
  EXPECT_FALSE(pipetool::TakeHello(refusing, taken, "peer", error));
  EXPECT_NE(error.find("version 9"), std::string::npos) << error;
  MemoryTransport refused(refusing.Outgoing());
  EXPECT_FALSE(pipetool::AwaitAcceptance(refused, "peer", acceptance, error));
  EXPECT_TRUE(acceptance.refused);
  EXPECT_NE(error.find("another version"), std::string::npos) << error;

  const std::pair<pipetool::RefuseReason, const char*> reasons[] = {
      {pipetool::RefuseReason::kNeedsKey, "--key"},
      {pipetool::RefuseReason::kRaw, "--raw"},
      {pipetool::RefuseReason::kUnknownStream, "does not have this stream"},
      {pipetool::RefuseReason::kBusy, "another stream"},
      {pipetool::RefuseReason::kFull, "busy setting up other connections"},
  };
  for (const auto& [reason, says] : reasons) {
    MemoryTransport answer({});
    pipetool::SendRefusal(answer, reason);
    MemoryTransport back(answer.Outgoing());
    pipetool::Acceptance none;
    EXPECT_FALSE(pipetool::AwaitAcceptance(back, "peer", none, error));
    EXPECT_TRUE(none.refused);
    // Only a refusal for want of room is worth another try.
    EXPECT_EQ(none.full, reason == pipetool::RefuseReason::kFull);
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

}  // namespace
