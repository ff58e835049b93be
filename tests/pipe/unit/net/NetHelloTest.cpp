// The hello handshake and its refusals (net/wire/Hello.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "NetTestSupport.h"
#include "net/wire/Hello.h"

namespace {

using nettest::MemoryTransport;

// Plays both ends of the handshake in memory: what one MemoryTransport collected as outgoing
// becomes the input of the next. SendHello's bytes go to TakeHello, and the answer from
// SendAcceptance, SendRefusal or TakeHello itself goes to AwaitAcceptance. The first test covers a
// fresh stream, a rejoin, hellos that do not fit and the bare refusal reasons; the second covers
// the compression flag and the padding. Damaged variants are made by patching single bytes of a
// good hello, so they depend on the record's layout.
TEST(NetHelloTest, HelloCarriesTheStreamAndIsAnsweredOrRefused) {
  pipetool::Hello hello;
  hello.streams = 3;
  hello.index = 2;
  hello.streamId = 0x0123456789ABCDEFULL;
  hello.generation = 0;
  hello.confirmEvery = 1U << 20;
  hello.window = 48U << 20;
  MemoryTransport out({});
  std::string error;
  ASSERT_TRUE(pipetool::SendHello(out, hello, "peer", error)) << error;
  // A copy, kept with generation 0: the misfits further down are all cut or patched from these
  // bytes.
  std::vector<unsigned char> wire = out.Outgoing();
  ASSERT_TRUE(pipetool::LooksLikeHello(wire.data(), wire.size()));

  MemoryTransport in(wire);
  pipetool::Hello taken;
  ASSERT_TRUE(pipetool::TakeHello(in, taken, "peer", error)) << error;
  EXPECT_EQ(taken.streams, 3U);
  EXPECT_EQ(taken.index, 2U);
  EXPECT_EQ(taken.streamId, hello.streamId);
  EXPECT_EQ(taken.confirmEvery, 1U << 20);
  EXPECT_EQ(taken.window, 48U << 20);
  // Not answered yet: the listener first sees whether the stream fits what it waits for.
  EXPECT_TRUE(in.Outgoing().empty());
  // The position is left at its default, and the sender must read it as 0: a fresh stream starts
  // at the beginning.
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
  // The position needs more than 32 bits, so an answer that cut it to four bytes would fail the
  // comparison below.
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

  // A hello this side does not speak is refused for what differs first, both sides name it,
  // and a version-3 sender's shorter hello is not waited for.
  std::vector<unsigned char> old(wire.begin(), wire.begin() + pipetool::kRecordHeader + 16);
  // Byte 4 of the payload holds the version and byte 5 the checksum kind. Numbers are sent high
  // byte first, so byte 7 of the record is the low end of its length.
  old[pipetool::kRecordHeader + 4] = 3;
  old[7] = 16;  // its length
  std::vector<unsigned char> other = wire;
  other[pipetool::kRecordHeader + 4] = 9;
  other[pipetool::kRecordHeader + 5] = 2;  // not named: the version differs already
  std::vector<unsigned char> checksum = wire;
  checksum[pipetool::kRecordHeader + 5] = 2;
  // The record keeps 24 payload bytes while its header is set to 20. The refusal reports the
  // header's figure, and the version still matches, so the length is what differs first.
  std::vector<unsigned char> shorter(wire.begin(), wire.end() - 8);
  shorter[7] = 20;
  // A window of nothing, or over the most a receiver holds.
  std::vector<unsigned char> noWindow = wire;
  pipetool::PutBig(noWindow.data() + pipetool::kRecordHeader + 24, 0, 4);
  std::vector<unsigned char> hugeWindow = wire;
  // One more than the maximum, 1073741825, still fits the four bytes of the field, so it arrives
  // unchanged and is refused for its size.
  pipetool::PutBig(hugeWindow.data() + pipetool::kRecordHeader + 24, pipetool::kMaxWindow + 1, 4);
  struct Misfit {
    const char* name;
    std::vector<unsigned char> hello;
    pipetool::RefuseReason reason;
    const char* receiverSays;
    const char* senderSays;
  } const misfits[] = {
      {"version 3", old, pipetool::RefuseReason::kVersion,
       "the sender at peer speaks version 3 of the stream, this side version 6",
       "refused the stream: it speaks another version of pelora-pipe"},
      {"version 9", other, pipetool::RefuseReason::kVersion,
       "the sender at peer speaks version 9 of the stream, this side version 6",
       "refused the stream: it speaks another version of pelora-pipe"},
      {"checksum kind 2", checksum, pipetool::RefuseReason::kChecksum,
       "the sender at peer uses checksum kind 2, this side knows only 1 (XXH3-64)",
       "the receiver at peer does not know this side's checksum kind 1 (XXH3-64)"},
      {"20 bytes", shorter, pipetool::RefuseReason::kHelloLength,
       "the sender at peer sent a hello of 20 bytes where version 6's has 32",
       "the receiver at peer speaks version 6 with a hello of another length than this side's "
       "32 bytes"},
      {"window 0", noWindow, pipetool::RefuseReason::kWindow,
       "the sender at peer asks for a window of 0 bytes, this side takes 1 to 1073741824",
       "the receiver at peer refused this side's window: it takes at most 1073741824 bytes"},
      {"window over 1 GiB", hugeWindow, pipetool::RefuseReason::kWindow,
       "the sender at peer asks for a window of 1073741825 bytes, this side takes 1 to "
       "1073741824",
       "refused this side's window"},
  };
  // Each misfit is followed through both ends: TakeHello fails and writes the refusal itself,
  // unlike for a good hello, and that answer is then read as the sender would read it.
  for (const Misfit& m : misfits) {
    SCOPED_TRACE(m.name);
    MemoryTransport refusing(m.hello);
    EXPECT_FALSE(pipetool::TakeHello(refusing, taken, "peer", error));
    EXPECT_NE(error.find(m.receiverSays), std::string::npos) << error;
    const std::vector<unsigned char>& answer = refusing.Outgoing();
    // A refusal is a bare record header without payload; the reason travels in the length field.
    ASSERT_EQ(answer.size(), pipetool::kRecordHeader);
    pipetool::RecordHeader header;
    ASSERT_TRUE(pipetool::DecodeRecordHeader(answer.data(), header));
    EXPECT_EQ(header.type, pipetool::RecordType::kRefused);
    EXPECT_EQ(header.length, static_cast<std::uint32_t>(m.reason));
    MemoryTransport refused(answer);
    EXPECT_FALSE(pipetool::AwaitAcceptance(refused, "peer", acceptance, error));
    EXPECT_TRUE(acceptance.refused);
    EXPECT_NE(error.find(m.senderSays), std::string::npos) << error;
  }

  // These reasons are sent directly with SendRefusal, without a hello that would cause them, so
  // only the sender's reading of them is tested.
  const std::pair<pipetool::RefuseReason, const char*> reasons[] = {
      {pipetool::RefuseReason::kNeedsKey, "--key"},
      {pipetool::RefuseReason::kRaw, "--raw"},
      {pipetool::RefuseReason::kUnknownStream, "does not have this stream"},
      {pipetool::RefuseReason::kBusy, "another stream"},
      {pipetool::RefuseReason::kStopped, "was stopped"},
      // A reason of a later version, as older senders read every reason they did not know.
      {static_cast<pipetool::RefuseReason>(77), "speaks another version of pelora-pipe"},
      {pipetool::RefuseReason::kFull, "busy setting up other connections"},
  };
  for (const auto& [reason, says] : reasons) {
    MemoryTransport answer({});
    pipetool::SendRefusal(answer, reason);
    MemoryTransport back(answer.Outgoing());
    // A new Acceptance for each reason, so that a flag set by an earlier refusal cannot carry over
    // into the checks.
    pipetool::Acceptance none;
    EXPECT_FALSE(pipetool::AwaitAcceptance(back, "peer", none, error));
    EXPECT_TRUE(none.refused);
    // Only a refusal for want of room is worth another try.
    EXPECT_EQ(none.full, reason == pipetool::RefuseReason::kFull);
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

// The compression flag travels in the hello; any other flag, or a byte in the padding after
// it, makes a damaged hello, refused without an answer.
TEST(NetHelloTest, HelloSaysWhetherPiecesComeCompressed) {
  struct Case {
    const char* name;
    // The 8 is the record header, so 8 + 28 is the flag byte, right after the four bytes of the
    // window at 24, and 8 + 30 lies in the padding.
    std::size_t offset;  // in the record; 0: as sent
    unsigned char value;
    bool taken;
    bool compressed;
  } const cases[] = {
      {"compressed", 0, 0, true, true},
      {"not compressed", 8 + 28, 0, true, false},
      {"an unknown flag", 8 + 28, 3, false, false},
      {"a byte in the padding", 8 + 30, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipetool::Hello hello;
    // Every case starts from a hello sent as compressed; "not compressed" then clears the flag
    // byte on the wire and must be taken as a plain one.
    hello.compressed = true;
    MemoryTransport out({});
    std::string error;
    ASSERT_TRUE(pipetool::SendHello(out, hello, "peer", error)) << error;
    std::vector<unsigned char> wire = out.Outgoing();
    // Has to hold before the bytes are indexed and patched below.
    ASSERT_EQ(wire.size(), 8 + pipetool::kHelloPayload);
    EXPECT_EQ(wire[8 + 28], pipetool::kHelloCompressed);
    if (c.offset != 0) {
      wire[c.offset] = c.value;
    }
    MemoryTransport in(wire);
    pipetool::Hello taken;
    EXPECT_EQ(pipetool::TakeHello(in, taken, "peer", error), c.taken) << error;
    if (c.taken) {
      EXPECT_EQ(taken.compressed, c.compressed);
    } else {
      // The whole message is compared here, not a part of it, since a damaged hello is reported
      // without saying which byte was wrong.
      EXPECT_EQ(error, "the sender at peer sent a damaged hello");
      // No refusal record is written, unlike for a hello with another version, checksum kind,
      // length or window.
      EXPECT_TRUE(in.Outgoing().empty());
    }
  }
}

}  // namespace
